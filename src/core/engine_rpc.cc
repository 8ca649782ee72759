// The engine's client methods, registered on the protocol server.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/engine.h"
#include "core/engine_internal.h"
#include "core/lookup.h"
#include "rpc/server.h"

namespace rr::core {

namespace {

namespace j = base::json;

// Binds the engine's operations to named protocol methods and shapes their answers. The parameter
// structs list their JSON members for the decoder, and Register connects each method name to a
// handler that calls the engine, its history or its connection log. Both history methods pass
// through historyRange, so they read a request's time span alike. Errors are returned to the
// server as they come, and methods with no result of their own answer true.
struct SnapshotParams {
  bool flows = false;
  static constexpr auto JsonFields() { return std::make_tuple(j::Field("flows", &SnapshotParams::flows)); }
};

struct RemoveParams {
  std::vector<std::string> ids;
  static constexpr auto JsonFields() { return std::make_tuple(j::Field("ids", &RemoveParams::ids)); }
};

// The member is called "auto" on the wire; the field needs another name because auto is a C++
// keyword.
struct ProfilesParams {
  std::vector<Profile> profiles;
  std::string active;
  bool autoProfile = false;
  static constexpr auto JsonFields() {
    using F = ProfilesParams;
    return std::make_tuple(j::Field("profiles", &F::profiles), j::Field("active", &F::active),
                           j::Field("auto", &F::autoProfile));
  }
};

struct IdParams {
  std::string id;
  static constexpr auto JsonFields() { return std::make_tuple(j::Field("id", &IdParams::id)); }
};

// Shared by both history methods. A known range word takes precedence over from and to; the limit
// matters to history.connections alone.
struct HistoryParams {
  base::Time from;
  base::Time to;
  std::string range;
  std::string app;
  int limit = 0;
  static constexpr auto JsonFields() {
    using F = HistoryParams;
    return std::make_tuple(j::Field("from", &F::from), j::Field("to", &F::to), j::Field("range", &F::range),
                           j::Field("app", &F::app), j::Field("limit", &F::limit));
  }
};

struct LogParams {
  std::string q;
  uint64_t after = 0;
  int limit = 0;
  static constexpr auto JsonFields() {
    using F = LogParams;
    return std::make_tuple(j::Field("q", &F::q), j::Field("after", &F::after), j::Field("limit", &F::limit));
  }
};

struct QuotaResetParams {
  std::string ruleId;
  static constexpr auto JsonFields() { return std::make_tuple(j::Field("ruleId", &QuotaResetParams::ruleId)); }
};

struct LookupParams {
  std::string ip;
  static constexpr auto JsonFields() { return std::make_tuple(j::Field("ip", &LookupParams::ip)); }
};

constexpr size_t kMaxLookupText = 1024;

rpc::Reply reply(std::string json) { return rpc::Reply::FromJSON(std::move(json)); }

}  // namespace

// The same twenty names that Register binds. A method added or renamed there must be changed here
// too, since nothing ties the two lists together.
std::vector<std::string> EngineMethodNames() {
  return {"status.get",    "monitor.snapshot", "config.get",      "config.set",          "rules.add",
          "rules.update",  "rules.status",     "rules.remove",    "profiles.set",        "ask.pending",
          "ask.decide",    "flow.kill",        "history.query",   "history.connections", "log.query",
          "quota.status",  "quota.reset",      "lookup",          "export",              "import"};
}

// Goes straight to the quota object without taking mu_.
std::map<std::string, QuotaState> Engine::QuotaStatus() { return quota_->Status(); }

// An error from the reset itself ends the call before anything is saved or applied. An error from
// saving is only logged, and the reset still counts as done.
base::Error Engine::QuotaReset(const std::string& ruleId, const base::ContextPtr& ctx) {
  if (base::Error err = quota_->Reset(ruleId)) return err;
  // Answered once the reset is stored (no engine lock is held meanwhile); a
  // failed save keeps it in memory for the next one.
  if (base::Error err = quota_->Save()) logf("warn", "save quota usage: " + err.message());
  // The policy may still hold the quota's block, speed limit or profile, so it is applied again
  // after the reset.
  applyForChange(ctx);
  return {};
}

// The span a history request covers.
static base::Result<std::pair<base::Time, base::Time>> historyRange(const HistoryParams& p, base::Time now,
                                                                    History& hist) {
  // Checked only when no range word is given and both ends are set; equal ends pass.
  if (p.range.empty() && !p.from.IsZero() && !p.to.IsZero() && p.to.Before(p.from)) {
    return base::Error::WithCode("BAD_PARAMS", "the range ends before it starts");
  }
  // Converted first, because the day, month and year spans below are counted on the local
  // calendar.
  now = now.Local();
  base::Time from, to = now;
  const std::string& r = p.range;
  if (r == "hour") {
    from = now.Add(-std::chrono::hours(1));
  } else if (r == "6h") {
    from = now.Add(-std::chrono::hours(6));
  } else if (r == "24h") {
    from = now.Add(-std::chrono::hours(24));
  } else if (r == "today") {
    from = now.StartOfLocalDay();
  } else if (r == "7d") {
    from = now.AddLocalDays(-7);
  } else if (r == "30d") {
    from = now.AddLocalDays(-30);
  } else if (r == "month") {
    base::Civil c = now.Calendar();
    from = base::Time::LocalDate(c.year, c.month, 1);
  } else if (r == "year") {
    base::Civil c = now.Calendar();
    // LocalDate is given whole seconds, so the fraction is added back afterwards.
    from = base::Time::LocalDate(c.year - 1, c.month, c.day, c.hour, c.minute, c.second).Add(
        std::chrono::nanoseconds(c.nanosecond));
  } else if (r == "all") {
    // Reaches back from the start of today by the number of days the history keeps.
    from = now.StartOfLocalDay().AddLocalDays(-hist.Keep());
  } else {
    // An empty or unknown range word ends up here. A missing start becomes one hour before now,
    // and a missing end becomes now.
    from = p.from.IsZero() ? now.Add(-std::chrono::hours(1)) : p.from;
    to = p.to.IsZero() ? now : p.to;
  }
  // The history has the last word on the span, so callers must use the returned ends and not those
  // requested.
  return hist.Clamp(from, to);
}

// Strict methods refuse params that do not decode ("invalid parameters:
// ..."); lenient ones go on with whatever members could be read. Methods
// without params are lenient: they ignore whatever they are sent.
void Engine::Register(rpc::Server& server, std::shared_ptr<const void> owner) {
  using rpc::NoParams;
  using Ctx = base::ContextPtr;
  using Done = base::Result<bool>;  // answers true
  constexpr auto kStrict = rpc::ParamsMode::kStrict;
  constexpr auto kLenient = rpc::ParamsMode::kLenient;
  // The handlers below hold a bare this, so the engine must stay alive for as long as the server
  // can call them.
  rpc::Binder bind(server, std::move(owner));

  bind.Method("status.get", kLenient,
              [this](const Ctx&, NoParams) -> base::Result<rpc::Reply> { return reply(Status()); });
  bind.Method("monitor.snapshot", kLenient, [this](const Ctx&, const SnapshotParams& p) -> base::Result<rpc::Reply> {
    return reply(Snapshot(p.flows));
  });
  bind.Method("config.get", kLenient, [this](const Ctx&, NoParams) -> base::Result<Config> { return GetConfig(); });
  // The settings members given, as a patch: which members came matters, and
  // its failures have words of their own (see SetSettings).
  bind.Raw("config.set", [this](const Ctx& ctx, std::string_view raw) { return SetSettings(raw, ctx); });
  bind.Method("rules.add", kStrict, [this](const Ctx& ctx, Rule r) { return AddRule(std::move(r), ctx); });
  bind.Method("rules.update", kStrict, [this](const Ctx& ctx, Rule r) { return UpdateRule(std::move(r), ctx); });
  bind.Method("rules.status", kLenient,
              [this](const Ctx&, NoParams) -> base::Result<std::vector<RuleStatus>> { return RuleStatuses(); });
  // Lenient, so ids that cannot be read leave the list empty and do not refuse the request.
  bind.Method("rules.remove", kLenient, [this](const Ctx& ctx, const RemoveParams& p) -> Done {
    if (base::Error err = RemoveRules(p.ids, ctx)) return err;
    return true;
  });
  bind.Method("profiles.set", kStrict, [this](const Ctx& ctx, ProfilesParams p) {
    return SetProfiles(std::move(p.profiles), std::move(p.active), p.autoProfile, ctx);
  });
  bind.Method("ask.pending", kLenient,
              [this](const Ctx&, NoParams) -> base::Result<std::vector<AskRequest>> { return Pending(); });
  bind.Method("ask.decide", kStrict, [this](const Ctx&, const Decision& d) -> Done {
    if (base::Error err = Decide(d.id, d.allow, d.remember, d.minutes)) return err;
    return true;
  });
  bind.Method("flow.kill", kLenient, [this](const Ctx&, const IdParams& p) -> Done {
    if (base::Error err = Kill(p.id)) return err;
    return true;
  });
  bind.Method("history.query", kStrict, [this](const Ctx&, const HistoryParams& p) -> base::Result<rpc::Reply> {
    auto span = historyRange(p, clock_->Now(), *hist_);
    if (!span.ok()) return span.error();
    SeriesResult s = hist_->Series(span->first, span->second, p.app);
    engine_internal::Object o;
    // The ends after clamping, so the client learns which span the series really covers.
    o.Set("from", span->first);
    o.Set("to", span->second);
    {
      j::Writer w;
      // An empty list goes out as null and not as []; the apps below and the skipped list of
      // "import" do the same.
      if (s.points.empty()) w.Null(); else j::Write(w, s.points);
      o.SetRaw("series", w.take());
    }
    {
      j::Writer w;
      if (s.apps.empty()) w.Null(); else j::Write(w, s.apps);
      o.SetRaw("apps", w.take());
    }
    o.Set("step", s.step);
    return reply(o.Encode());
  });
  bind.Method("history.connections", kStrict,
              [this](const Ctx&, const HistoryParams& p) -> base::Result<std::vector<ConnAgg>> {
                auto span = historyRange(p, clock_->Now(), *hist_);
                if (!span.ok()) return span.error();
                // Zero or a negative limit means 2000, and larger wishes stop at 10000: 500 stays
                // 500, while 50000 becomes 10000.
                int limit = p.limit <= 0 ? 2000 : std::min(p.limit, 10000);
                return hist_->Connections(span->first, span->second, p.app, limit);
              });
  bind.Method("log.query", kLenient, [this](const Ctx&, const LogParams& p) -> base::Result<std::vector<ConnEvent>> {
    // The limit goes on unchanged, zero included; unlike for history.connections, no default or
    // ceiling is set here.
    return clog_->Query(p.q, p.after, p.limit);
  });
  bind.Method("quota.status", kLenient,
              [this](const Ctx&, NoParams) -> base::Result<std::map<std::string, QuotaState>> {
                return QuotaStatus();
              });
  bind.Method("quota.reset", kLenient, [this](const Ctx& ctx, const QuotaResetParams& p) -> Done {
    if (base::Error err = QuotaReset(p.ruleId, ctx)) return err;
    return true;
  });
  bind.Method("lookup", kStrict, [](const Ctx& ctx, const LookupParams& p) -> base::Result<base::json::Value> {
    // Overlong text is refused before Lookup sees it, with 1024 bytes still accepted. This handler
    // uses nothing of the engine, hence the empty capture.
    if (p.ip.size() > kMaxLookupText) return base::Error::New("not an IP address");
    return Lookup(ctx, p.ip);
  });
  bind.Method("export", kLenient, [this](const Ctx&, NoParams) -> base::Result<rpc::Reply> { return reply(Export()); });
  // Takes the request by value so that its contents can be moved into Import. The answer gives the
  // result's rules and skipped members, and is built only if the import succeeded.
  bind.Method("import", kStrict, [this](const Ctx& ctx, ImportRequest req) -> base::Result<rpc::Reply> {
    auto res = Import(std::move(req), ctx);
    if (!res.ok()) return res.error();
    engine_internal::Object o;
    o.Set("rules", res->rules);
    j::Writer w;
    if (res->skipped.empty()) w.Null(); else j::Write(w, res->skipped);
    o.SetRaw("skipped", w.take());
    return reply(o.Encode());
  });
}

}  // namespace rr::core
