// The engine's client methods, registered on the protocol server.
#include <algorithm>
#include <tuple>
#include <type_traits>

#include "base/text.h"
#include "core/engine.h"
#include "core/engine_internal.h"
#include "core/lookup.h"
#include "rpc/server.h"

namespace rr::core {

namespace {

namespace j = base::json;

struct NoParams {
  static constexpr auto JsonFields() { return std::make_tuple(); }
};

struct SnapshotParams {
  bool flows = false;
  static constexpr auto JsonFields() { return std::make_tuple(j::Field("flows", &SnapshotParams::flows)); }
};

struct RemoveParams {
  std::vector<std::string> ids;
  static constexpr auto JsonFields() { return std::make_tuple(j::Field("ids", &RemoveParams::ids)); }
};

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

// Reads the params into a record; unreadable params fail with BAD_PARAMS.
template <class T>
base::Error readParams(std::string_view raw, T& out) {
  if (raw.empty() || raw == "null") return {};
  if (base::Error err = j::Decode(raw, out)) {
    return base::Error::WithCode("BAD_PARAMS", "invalid parameters: " + err.message());
  }
  return {};
}

// Lenient methods go on with whatever could be read, member by member: a
// member that does not decode leaves its field as it was. One pass over the
// request's text; members naming no field are skipped unparsed, so the cost
// stays linear in the size of the request. Of several members naming one
// field (in any mix of case) the last readable one counts.
template <class T>
T readLenient(std::string_view raw) {
  T out{};
  if (raw.empty() || raw == "null") return out;
  auto members = j::ScanObject(raw);
  if (!members.ok()) return out;
  for (const j::Member& m : *members) {
    std::apply(
        [&](const auto&... field) {
          auto one = [&](const auto& f) {
            if (!base::EqualFold(m.name, f.name)) return false;
            using M = std::remove_cvref_t<decltype(out.*(f.member))>;
            if (m.raw == "null") {
              // Decoding null into the field itself: lists empty, scalars stay.
              (void)j::Decode(m.raw, out.*(f.member));
              return true;
            }
            M v{};
            if (!j::Decode(m.raw, v)) out.*(f.member) = std::move(v);
            return true;
          };
          (one(field) || ...);
        },
        T::JsonFields());
  }
  return out;
}

rpc::Reply reply(std::string json) { return rpc::Reply::FromJSON(std::move(json)); }

template <class T>
base::Result<rpc::Reply> replyOf(const T& v) {
  return rpc::Reply::Of(v);
}

using Fn = std::function<base::Result<rpc::Reply>(const base::ContextPtr&, std::string_view)>;

}  // namespace

std::vector<std::string> EngineMethodNames() {
  return {"status.get",    "monitor.snapshot", "config.get",      "config.set",          "rules.add",
          "rules.update",  "rules.status",     "rules.remove",    "profiles.set",        "ask.pending",
          "ask.decide",    "flow.kill",        "history.query",   "history.connections", "log.query",
          "quota.status",  "quota.reset",      "lookup",          "export",              "import"};
}

std::map<std::string, QuotaState> Engine::QuotaStatus() { return quota_->Status(); }

base::Error Engine::QuotaReset(const std::string& ruleId) {
  if (base::Error err = quota_->Reset(ruleId)) return err;
  ApplyPolicy(false);
  return {};
}

// The span a history request covers.
static base::Result<std::pair<base::Time, base::Time>> historyRange(const HistoryParams& p, base::Time now,
                                                                    History& hist) {
  if (p.range.empty() && !p.from.IsZero() && !p.to.IsZero() && p.to.Before(p.from)) {
    return base::Error::WithCode("BAD_PARAMS", "the range ends before it starts");
  }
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
    from = base::Time::LocalDate(c.year - 1, c.month, c.day, c.hour, c.minute, c.second).Add(
        std::chrono::nanoseconds(c.nanosecond));
  } else if (r == "all") {
    from = now.StartOfLocalDay().AddLocalDays(-hist.Keep());
  } else {
    from = p.from.IsZero() ? now.Add(-std::chrono::hours(1)) : p.from;
    to = p.to.IsZero() ? now : p.to;
  }
  return hist.Clamp(from, to);
}

void Engine::Register(rpc::Server& server, std::shared_ptr<const void> owner) {
  auto add = [&server, &owner](const std::string& name, Fn fn) {
    server.Handle(
        name,
        [fn = std::move(fn)](const base::ContextPtr& ctx, rpc::Conn&, std::string_view raw) { return fn(ctx, raw); },
        owner);
  };

  add("status.get", [this](const base::ContextPtr&, std::string_view) -> base::Result<rpc::Reply> {
    return reply(Status());
  });
  add("monitor.snapshot", [this](const base::ContextPtr&, std::string_view raw) -> base::Result<rpc::Reply> {
    return reply(Snapshot(readLenient<SnapshotParams>(raw).flows));
  });
  add("config.get", [this](const base::ContextPtr&, std::string_view) -> base::Result<rpc::Reply> {
    return replyOf(GetConfig());
  });
  add("config.set", [this](const base::ContextPtr&, std::string_view raw) -> base::Result<rpc::Reply> {
    auto c = SetSettings(raw);
    if (!c.ok()) return c.error();
    return replyOf(*c);
  });
  add("rules.add", [this](const base::ContextPtr&, std::string_view raw) -> base::Result<rpc::Reply> {
    Rule r;
    if (base::Error err = readParams(raw, r)) return err;
    auto stored = AddRule(std::move(r));
    if (!stored.ok()) return stored.error();
    return replyOf(*stored);
  });
  add("rules.update", [this](const base::ContextPtr&, std::string_view raw) -> base::Result<rpc::Reply> {
    Rule r;
    if (base::Error err = readParams(raw, r)) return err;
    auto stored = UpdateRule(std::move(r));
    if (!stored.ok()) return stored.error();
    return replyOf(*stored);
  });
  add("rules.status", [this](const base::ContextPtr&, std::string_view) -> base::Result<rpc::Reply> {
    return replyOf(RuleStatuses());
  });
  add("rules.remove", [this](const base::ContextPtr&, std::string_view raw) -> base::Result<rpc::Reply> {
    if (base::Error err = RemoveRules(readLenient<RemoveParams>(raw).ids)) return err;
    return reply("true");
  });
  add("profiles.set", [this](const base::ContextPtr&, std::string_view raw) -> base::Result<rpc::Reply> {
    ProfilesParams p;
    if (base::Error err = readParams(raw, p)) return err;
    auto c = SetProfiles(std::move(p.profiles), std::move(p.active), p.autoProfile);
    if (!c.ok()) return c.error();
    return replyOf(*c);
  });
  add("ask.pending", [this](const base::ContextPtr&, std::string_view) -> base::Result<rpc::Reply> {
    return replyOf(Pending());
  });
  add("ask.decide", [this](const base::ContextPtr&, std::string_view raw) -> base::Result<rpc::Reply> {
    Decision d;
    if (base::Error err = readParams(raw, d)) return err;
    if (base::Error err = Decide(d.id, d.allow, d.remember, d.minutes)) return err;
    return reply("true");
  });
  add("flow.kill", [this](const base::ContextPtr&, std::string_view raw) -> base::Result<rpc::Reply> {
    if (base::Error err = Kill(readLenient<IdParams>(raw).id)) return err;
    return reply("true");
  });
  add("history.query", [this](const base::ContextPtr&, std::string_view raw) -> base::Result<rpc::Reply> {
    HistoryParams p;
    if (base::Error err = readParams(raw, p)) return err;
    auto span = historyRange(p, clock_->Now(), *hist_);
    if (!span.ok()) return span.error();
    SeriesResult s = hist_->Series(span->first, span->second, p.app);
    engine_internal::Object o;
    o.Set("from", span->first);
    o.Set("to", span->second);
    {
      j::Writer w;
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
  add("history.connections", [this](const base::ContextPtr&, std::string_view raw) -> base::Result<rpc::Reply> {
    HistoryParams p;
    if (base::Error err = readParams(raw, p)) return err;
    auto span = historyRange(p, clock_->Now(), *hist_);
    if (!span.ok()) return span.error();
    int limit = p.limit <= 0 ? 2000 : std::min(p.limit, 10000);
    return replyOf(hist_->Connections(span->first, span->second, p.app, limit));
  });
  add("log.query", [this](const base::ContextPtr&, std::string_view raw) -> base::Result<rpc::Reply> {
    LogParams p = readLenient<LogParams>(raw);
    return replyOf(clog_->Query(p.q, p.after, p.limit));
  });
  add("quota.status", [this](const base::ContextPtr&, std::string_view) -> base::Result<rpc::Reply> {
    return replyOf(QuotaStatus());
  });
  add("quota.reset", [this](const base::ContextPtr&, std::string_view raw) -> base::Result<rpc::Reply> {
    if (base::Error err = QuotaReset(readLenient<QuotaResetParams>(raw).ruleId)) return err;
    return reply("true");
  });
  add("lookup", [](const base::ContextPtr& ctx, std::string_view raw) -> base::Result<rpc::Reply> {
    LookupParams p;
    if (base::Error err = readParams(raw, p)) return err;
    if (p.ip.size() > kMaxLookupText) return base::Error::New("not an IP address");
    auto res = Lookup(ctx, p.ip);
    if (!res.ok()) return res.error();
    return replyOf(*res);
  });
  add("export", [this](const base::ContextPtr&, std::string_view) -> base::Result<rpc::Reply> {
    return reply(Export());
  });
  add("import", [this](const base::ContextPtr&, std::string_view raw) -> base::Result<rpc::Reply> {
    ImportRequest req;
    if (base::Error err = readParams(raw, req)) return err;
    auto res = Import(std::move(req));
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
