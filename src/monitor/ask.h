// Ask holds: the packet filter cannot pause one connection while the user
// decides, so the backend asks per app. A new connection of an app that must
// be asked about files one question for the whole app; the backend's filter
// blocks all of that app's sockets until the answer arrives. An answer is held for 5
// seconds, long enough for the engine to turn it into a rule and hand over a
// new Policy; policyApplied() then forgets it.
//
// Per app key: no question -> pending (evaluate) -> held allow or block for
// 5 s (decide) -> gone (expire, or at once on policyApplied). A pending
// question has no time limit.
//
// Thread safety: none. AskState lives under the backend's state lock; every
// call must hold it. The free functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time.h"
#include "core/records.h"
#include "monitor/apps.h"
#include "monitor/tracker.h"

namespace rr::monitor {

// How long an answer counts before the engine's new Policy takes over.
inline constexpr base::Duration kAnswerHold = std::chrono::seconds(5);

struct HeldAnswer {
  bool allow = false;
  base::Time until;  // counts while the current time is before it

  friend bool operator==(const HeldAnswer&, const HeldAnswer&) = default;
};

// Whether a flow can be asked about, and whether that is final.
struct Eligibility {
  bool eligible = false;
  bool settled = false;

  friend bool operator==(const Eligibility&, const Eligibility&) = default;
};

// Listening sockets, flows without a process, the backend's own flows and
// loopback flows: never. A flow with a peer: yes. A UDP flow without a peer
// that has carried bytes: yes. Otherwise not yet (look again next time).
Eligibility askEligible(const Flow& f, int self);

// Whether a block or allow entry covers the flow: app (when named), protocol,
// direction, remote prefixes, zone and remote ports must all hold.
bool flowMatches(const core::Block& entry, const Flow& f);

class AskState {
 public:
  // `exempt` is the platform's list of system services, never asked about
  // under "ask all".
  explicit AskState(Exemptions exempt) : exempt_(std::move(exempt)) {}

  // New questions for the candidate flows (present, neither pre-existing nor
  // already checked), in flow order; marks the flows it is done with as
  // askChecked: every flow while asking is off, else those whose eligibility
  // is settled. At most one question per app is pending.
  std::vector<core::AskRequest> evaluate(const std::vector<Flow*>& candidates, int self, base::Time now,
                                         const core::Policy& policy);

  // Records the answer to a pending request and holds it for kAnswerHold.
  // False when the id is not pending.
  bool decide(uint64_t id, bool allow, base::Time now);

  // App keys whose held answer is `allow` and still counts at `now`.
  core::AppSet heldKeys(base::Time now, bool allow) const;
  // App keys to block: every pending key and every held "block" answer.
  core::AppSet blocked(base::Time now) const;
  // Drops held answers that ran out; whether any did.
  bool expire(base::Time now);
  // The engine's Policy now carries the answers: forget them all.
  void policyApplied();

  // Whether the process (by app key or name key) has a pending question.
  bool isPending(const core::Proc& p) const;

  // Whether this flow needs a question under the policy (held answers and
  // entries checked in a fixed order).
  bool needsAsk(const Flow& f, base::Time now, const core::Policy& policy) const;

  uint64_t lastID() const { return nextID_; }
  const std::unordered_map<std::string, uint64_t>& pending() const { return pending_; }
  const std::unordered_map<std::string, HeldAnswer>& held() const { return held_; }

 private:
  class Index;
  struct ProcView;
  ProcView view(const core::Proc& p, base::Time now, const Index& index) const;
  static bool needsAsk(const Flow& f, const ProcView& v, const core::Policy& policy, const Index& index);

  Exemptions exempt_;                                    // fixed at construction
  uint64_t nextID_ = 0;                                  // last id issued
  std::unordered_map<std::string, uint64_t> pending_;    // app key -> request id
  std::unordered_map<uint64_t, std::string> byID_;       // request id -> app key
  std::unordered_map<std::string, HeldAnswer> held_;     // app key -> recent answer
};

}  // namespace rr::monitor
