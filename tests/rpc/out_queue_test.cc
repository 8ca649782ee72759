#include "rpc/out_queue.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rr::rpc {
namespace {

Line L(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

std::vector<std::string> Texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(*l);
  return out;
}

// Replies that find the queue full are parked, not refused; they get in,
// oldest first, as the writer takes lines out, and the writer learns how
// many did. Events find no room while replies are parked.
TEST(OutQueueTest, ParkedRepliesGetInOldestFirstAsTheWriterMakesRoom) {
  using P = OutQueue::Placed;
  OutQueue q(2);
  EXPECT_EQ(q.PushOrPark(L("a")), P::kQueued);
  EXPECT_EQ(q.PushOrPark(L("b")), P::kQueued);
  EXPECT_EQ(q.PushOrPark(L("c")), P::kParked);
  EXPECT_EQ(q.PushOrPark(L("d")), P::kParked);
  EXPECT_EQ(q.PushOrPark(L("e")), P::kParked);
  EXPECT_EQ(q.TryPush(L("event")), OutQueue::Offer::kDropped);

  struct Step {
    std::vector<std::string> popped;
    size_t admitted;
  } steps[] = {{{"a", "b"}, 2}, {{"c", "d"}, 1}, {{"e"}, 0}};
  for (const auto& step : steps) {
    std::vector<Line> out;
    size_t admitted = 99;
    ASSERT_TRUE(q.PopAll(out, &admitted));
    EXPECT_EQ(Texts(out), step.popped);
    EXPECT_EQ(admitted, step.admitted);
  }
  // Room again: a reply goes straight in, and so does an event.
  EXPECT_EQ(q.PushOrPark(L("f")), P::kQueued);
  EXPECT_EQ(q.TryPush(L("event")), OutQueue::Offer::kQueued);
}

TEST(OutQueueTest, CloseDropsParkedReplies) {
  OutQueue q(1);
  ASSERT_EQ(q.PushOrPark(L("a")), OutQueue::Placed::kQueued);
  ASSERT_EQ(q.PushOrPark(L("b")), OutQueue::Placed::kParked);
  q.Close();
  std::vector<Line> out;
  size_t admitted = 99;
  EXPECT_FALSE(q.PopAll(out, &admitted));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(admitted, 0u);
  EXPECT_EQ(q.PushOrPark(L("c")), OutQueue::Placed::kDropped);
}

}  // namespace
}  // namespace rr::rpc
