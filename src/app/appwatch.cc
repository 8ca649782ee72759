/*
 * Ties the app's reports to a periodic check that can end in removing the service. The hook stores
 * the server in a shared slot and registers the method whose reports reach the app record;
 * anyClient later asks that same server for its client count. watchApp only decides and calls
 * back, while retireService does the undoing and then the removal.
 */
#include "app/appwatch.h"

#include <string>

#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"
#include "svc/paths.h"

namespace rr::app {

namespace {

struct ServiceAppParams {
  std::string path;
  std::string proxyState;
  static constexpr auto JsonFields() {
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("path", &ServiceAppParams::path),
                           j::Field("proxyState", &ServiceAppParams::proxyState));
  }
};

// The server the hook was given; read by the any-client test.
struct ServerSlot {
  base::Mutex mu;  // a leaf lock
  std::shared_ptr<rpc::Server> srv GUARDED_BY(mu);
};

}  // namespace

AppReports appReports(const base::Logger& log, const Spec& spec, const svc::Env& env) {
  // Both closures share ownership of the slot, so it outlives this call. The service.app handler
  // does not capture it: the slot owns the server, so a handler owning the slot would form a
  // reference cycle.
  auto slot = std::make_shared<ServerSlot>();
  AppReports r;
  r.hook = [slot, log, spec, env](const std::shared_ptr<rpc::Server>& srv) {
    {
      base::MutexLock lk(slot->mu);
      slot->srv = srv;
    }
    srv->Handle("service.app", [log, spec, env](const base::ContextPtr&, rpc::Conn&,
                                                std::string_view raw) -> base::Result<rpc::Reply> {
      ServiceAppParams p;
      if (!raw.empty() && raw != "null") {
        if (base::Error err = base::json::Decode(raw, p)) {
          return rpc::Errorf("BAD_PARAMS", "service.app: {}", err.message());
        }
      }
      // A failure here is only logged and the client still gets true; only undecodable parameters
      // produce an error reply.
      if (base::Error err = svc::NoteApp(p.path, p.proxyState, spec, env)) {
        log.Printf("app check: {}", err.message());
      }
      return rpc::Reply::FromJSON("true");
    });
  };
  r.anyClient = [slot] {
    // Copying the pointer out lets Clients() run after the leaf lock is released. Until the hook
    // has run it is null and the answer is false.
    std::shared_ptr<rpc::Server> srv;
    {
      base::MutexLock lk(slot->mu);
      srv = slot->srv;
    }
    return srv && srv->Clients() > 0;
  };
  return r;
}

void watchApp(const base::ContextPtr& ctx, const AppCheck& check, base::Duration first, base::Duration interval,
              const base::Logger& log, const std::function<void()>& retire, const base::Clock& clock) {
  base::Duration wait = first;
  for (;;) {
    if (ctx->WaitFor(wait)) return;
    svc::CheckResult res = check(clock.Now());
    if (res.error) log.Printf("app check: {}", res.error.message());
    if (res.retire) {
      std::string path = res.record ? res.record->path : std::string();
      // Division truncates toward zero, so a negative remainder takes off one more to round down:
      // 1500 gives 1, -1500 gives -1 - 1 = -2, and -2000 stays -2.
      const int64_t sinceMs = res.record ? res.record->missingSince : 0;
      // Whole seconds in local time (the record keeps milliseconds).
      const int64_t sinceSec = sinceMs / 1000 - (sinceMs % 1000 < 0 ? 1 : 0);
      log.Printf("the app {} has been missing since {}: removing the service and undoing its changes", path,
                 base::Time::FromUnix(sinceSec).Local().ToRFC3339());
      retire();
      return;
    }
    wait = interval;
  }
}

int retireService(const base::Logger& log, const std::function<base::Error(base::Time)>& postpone,
                  const std::function<base::Error()>& remove, const App& app, const svc::Env& env) {
  if (app.Cleanup) {
    base::LogFunc lf = [log](std::string_view level, std::string_view message) {
      if (level == "debug") return;
      log.Printf("{}: {}", level, message);
    };
    // Removal is reached only when cleanup succeeded or there is none, so a failure leaves the
    // service in place to retry.
    if (base::Error err = app.Cleanup(lf)) {
      log.Printf("the app is gone, but some changes could not be undone: {}; the service stays and tries again in {}",
                 err.message(), base::FormatDuration(kRetirePostpone));
      if (base::Error perr = postpone(env.Clock().Now().Add(kRetirePostpone))) {
        log.Printf("app check: {}", perr.message());
      }
      return 1;
    }
  }
  log.Printf("removing the service; its settings stay in {}", svc::DataDir(app.Spec, env));
  if (base::Error err = remove()) {
    log.Printf("remove the service: {}", err.message());
    return 1;
  }
  return 0;
}

}  // namespace rr::app
