// The network watcher, paced by a clock the test drives.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sysnet/captures.h"
#include "base/fake_runner.h"
#include "sysnet/host.h"
#include "base/wait_clock.h"

namespace rr::sysnet {
namespace {

namespace cap = captures;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The watcher runs beside the test and uses the fixture's runner and clock, so it has to finish
// before they are destroyed. Tests change the tool answers while the watcher is waiting on the
// clock, then advance the clock to make it probe again.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_shared<base::testing::FakeRunner>();
    runner_->FailUnknown();
    OnWiFi(cap::kNetstatPlain);
    host_.os = "darwin";
    host_.runner = runner_;
    host_.clock = &clock_;
    auto pair = base::WithCancel(base::Background());
    ctx_ = pair.ctx;
    cancel_ = pair.cancel;
  }
  void TearDown() override {
    // Cancelling comes first: the watcher closes the queue only once it is cancelled, and the loop
    // below ends only when the queue is closed and empty.
    cancel_();
    // The watcher closes its queue on the way out.
    if (q_) {
      while (q_->Pop(nullptr)) {
      }
    }
  }
  // These are the four commands one probe runs. The netstat table is the part that varies, since
  // it decides the VPN flag.
  void OnWiFi(const char* netstat) {
    runner_->Clear();
    runner_->Answer("/sbin/route -n get default", cap::kRouteGetEn0);
    runner_->Answer("/usr/sbin/netstat -rn -f inet", netstat);
    runner_->Answer("/usr/sbin/networksetup -listallhardwareports", cap::kHardwarePorts);
    runner_->Answer("/usr/sbin/ipconfig getsummary en0", cap::kSummaryWiFi);
  }
  void Start() { q_ = host_.WatchNetwork(ctx_, seconds(5)); }
  // Waits until the watcher waits for its next probe.
  bool Settled() { return clock_.AwaitIdle(1); }
  // The watcher's period, then wait until it is done with its probe.
  void TickAndSettle() {
    // The step equals the interval given in Start, so each call brings on one probe. A failed
    // assertion here leaves only this helper, not the test that called it.
    clock_.Advance(seconds(5));
    ASSERT_TRUE(Settled());
  }

  std::shared_ptr<base::testing::FakeRunner> runner_;
  base::FakeWaitClock clock_;
  Host host_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<NetworkQueue> q_;
};

// What a probe makes of the OnWiFi answers with the plain netstat table; the last field is the VPN
// flag.
const Network kOffice{"Office-WiFi", "en0", "192.168.1.1", "wifi", false};

TEST_F(WatchTest, DeliversOnceForAnUnchangedNetwork) {
  Start();
  auto first = q_->Pop(ctx_);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, kOffice);
  ASSERT_TRUE(Settled());
  for (int i = 0; i < 20; ++i) TickAndSettle();
  EXPECT_FALSE(q_->TryPop().has_value());
  // One probe at the start and one for each of 20 ticks, at four commands each, make 84 calls.
  EXPECT_EQ(runner_->CallCount(), 21u * 4u) << "every tick probes";
  EXPECT_EQ(q_->Capacity(), 1u);
}

TEST_F(WatchTest, DeliversAgainWhenOnlyTheVPNFlips) {
  Start();
  ASSERT_EQ(q_->Pop(ctx_), kOffice);
  ASSERT_TRUE(Settled());
  OnWiFi(cap::kNetstatVPNHalves);
  TickAndSettle();
  Network vpn = kOffice;
  vpn.vpn = true;
  EXPECT_EQ(q_->TryPop(), vpn);
  // The VPN is still up, so nothing new arrives: a probe is compared with the last delivery, not
  // with the first.
  TickAndSettle();
  EXPECT_FALSE(q_->TryPop().has_value());
  OnWiFi(cap::kNetstatPlain);
  TickAndSettle();
  EXPECT_EQ(q_->TryPop(), kOffice);
}

TEST_F(WatchTest, ASlowConsumerHoldsTheWatcherAtItsNextDelivery) {
  Start();
  ASSERT_TRUE(Settled());  // the first answer sits in the queue
  // The next probe must find a different network, because an unchanged one would not be delivered
  // and the watcher would not be held.
  runner_->Answer("/usr/sbin/ipconfig getsummary en0", "<dictionary> {\n  SSID : Cafe\n  InterfaceType : WiFi\n}\n");
  clock_.Advance(seconds(5));
  // A held watcher does not wait on the fake clock, so there is nothing to await and real time has
  // to pass.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(clock_.Waiters(), 0u) << "the watcher waits for room instead of probing on";
  size_t calls = runner_->CallCount();
  clock_.Advance(seconds(5));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(runner_->CallCount(), calls) << "no probing while held";
  EXPECT_EQ(q_->Pop(ctx_), kOffice);
  Network cafe = kOffice;
  cafe.ssid = "Cafe";
  EXPECT_EQ(q_->Pop(ctx_), cafe);
  ASSERT_TRUE(Settled());
  // Two periods have gone by, one of them while held. The next probe is due a full interval from
  // now, not at once to catch up.
  EXPECT_EQ(clock_.NextDeadline(), clock_.Mono() + seconds(5)) << "the probes it missed are dropped";
}

TEST_F(WatchTest, CancellationClosesTheQueue) {
  // While waiting for a tick.
  Start();
  ASSERT_EQ(q_->Pop(ctx_), kOffice);
  ASSERT_TRUE(Settled());
  cancel_();
  EXPECT_FALSE(q_->Pop(nullptr).has_value());
  EXPECT_TRUE(q_->Closed());

  // While held at a delivery.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto q = host_.WatchNetwork(ctx, seconds(5));
  ASSERT_TRUE(Settled());
  // This gives a network other than kOffice, which still fills the only slot, so the watcher is
  // stuck with a second delivery.
  runner_->Answer("/usr/sbin/ipconfig getsummary en0", cap::kSummaryRedacted);
  clock_.Advance(seconds(5));
  std::this_thread::sleep_for(milliseconds(30));
  cancel();
  // Popping here would free the slot and release the held delivery, so the test polls Closed
  // instead, with a real time limit so that a failure does not hang.
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!q->Closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(q->Closed());
  EXPECT_EQ(q->TryPop(), kOffice) << "what was delivered stays readable";
  // The delivery that was held when the cancel came is dropped.
  EXPECT_FALSE(q->Pop(nullptr).has_value());
}

// An unknown system makes the probe itself fail, which delivers nothing and leaves the queue open
// for the next tick.
TEST_F(WatchTest, FailedProbesAreSkippedAndTheWatcherGoesOn) {
  host_.os = "plan9";
  Start();
  ASSERT_TRUE(Settled());
  for (int i = 0; i < 3; ++i) TickAndSettle();
  EXPECT_FALSE(q_->TryPop().has_value());
  EXPECT_FALSE(q_->Closed());
}

// Unusable tool output is not a failed probe: it gives a network of type "other" with empty
// fields, which is delivered like any other.
TEST_F(WatchTest, BrokenToolsStillGiveAnIdentity) {
  runner_->Clear();
  runner_->Answer("/sbin/route -n get default", "\xff\xfe\x01 gateway: : :\n", "exit status 1");
  runner_->Answer("/usr/sbin/netstat -rn -f inet", std::string(100000, '\x01'));
  Start();
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(q_->Pop(ctx_), (Network{"", "", "", "other", false}));
  ASSERT_TRUE(Settled());
  OnWiFi(cap::kNetstatPlain);
  TickAndSettle();
  EXPECT_EQ(q_->TryPop(), kOffice);
}

// Zero and negative intervals become the default of five seconds, and positive ones under a second
// are raised to one.
TEST_F(WatchTest, IntervalIsClamped) {
  const std::vector<std::pair<base::Duration, base::Duration>> cases = {
      {milliseconds(300), seconds(1)}, {base::Duration::zero(), seconds(5)}, {-seconds(3), seconds(5)},
      {seconds(1), seconds(1)},        {seconds(7), seconds(7)},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(watchInterval(given), want) << given.count();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto q = host_.WatchNetwork(ctx, milliseconds(300));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(clock_.NextDeadline(), clock_.Mono() + seconds(1));
  // This queue is local and unknown to TearDown, so the test has to cancel and drain it itself.
  cancel();
  while (q->Pop(nullptr)) {
  }
}

}  // namespace
}  // namespace rr::sysnet
