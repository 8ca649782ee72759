// The netlink helper: walking a received buffer (crafted bytes), and real
// requests to the kernel's routing interface (the interface list, one
// interface, a missing one).
#ifdef __linux__

#include "base/netlink.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rr::base {
namespace {

// Builds one netlink message as raw bytes. A nonzero len replaces only the length stated in the
// header, not the real size, which is how the broken messages are made.
std::vector<uint8_t> msg(uint16_t type, uint32_t seq, const std::vector<uint8_t>& body, uint32_t len = 0) {
  nlmsghdr h{};
  h.nlmsg_len = len != 0 ? len : static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  std::vector<uint8_t> out(NLMSG_HDRLEN);
  std::memcpy(out.data(), &h, sizeof h);
  out.insert(out.end(), body.begin(), body.end());
  // Messages start on 4-byte boundaries, so the end is padded. The stated length was computed
  // earlier and leaves the padding out.
  out.resize(NLMSG_ALIGN(out.size()));
  return out;
}

std::vector<uint8_t> errBody(int code) {
  // The error code is the first field of nlmsgerr, so copying it to the front is enough. The
  // kernel sends a negative errno, or 0 as an acknowledgement.
  std::vector<uint8_t> b(sizeof(nlmsgerr), 0);
  std::memcpy(b.data(), &code, sizeof code);
  return b;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  // Each part is already padded, so plain joining keeps the next header aligned.
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(NetlinkTest, WalksMessagesToTheEndAndRefusesBrokenOnes) {
  // Must not be below 16, the range netlink keeps for control messages such as NLMSG_ERROR and
  // NLMSG_DONE.
  constexpr uint16_t kData = 100;
  const std::vector<uint8_t> data = {1, 2, 3, 4};
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    uint32_t seq;
    bool failCallback;
    bool ok, done;
    int calls;
    std::string error;  // a part of the error's text
  };
  // A true result means that the answer is complete, and false that another read is needed. A DONE
  // with another sequence number is skipped and ends nothing, while sequence 0 accepts every
  // message. The stated lengths 4096 and 3 are refused before the callback runs: the first exceeds
  // the 20 bytes present, the second is less than the 16-byte header. An error from the callback
  // stops the walk, so the second message is not delivered.
  const Case cases[] = {
      {"two messages then done", cat({msg(kData, 7, data), msg(kData, 7, data), msg(NLMSG_DONE, 7, {0, 0, 0, 0})}), 7,
       false, true, true, 2, ""},
      {"more to come", cat({msg(kData, 7, data)}), 7, false, true, false, 1, ""},
      {"an acknowledgement", msg(NLMSG_ERROR, 7, errBody(0)), 7, false, true, true, 0, ""},
      {"a kernel error", msg(NLMSG_ERROR, 7, errBody(-ENODEV)), 7, false, false, false, 0, "No such device"},
      {"another sequence is skipped", cat({msg(kData, 6, data), msg(NLMSG_DONE, 6, {}), msg(kData, 7, data)}), 7,
       false, true, false, 1, ""},
      {"any sequence with 0", cat({msg(kData, 6, data), msg(kData, 9, data)}), 0, false, true, false, 2, ""},
      {"length past the buffer", msg(kData, 7, data, 4096), 7, false, false, false, 0, "truncated"},
      {"length below a header", msg(kData, 7, data, 3), 7, false, false, false, 0, "truncated"},
      {"the callback's error", cat({msg(kData, 7, data), msg(kData, 7, data)}), 7, true, false, false, 1, "refused"},
  };
  for (const Case& c : cases) {
    int calls = 0;
    Result<bool> r = ForEachNetlinkMessage(c.bytes.data(), c.bytes.size(), c.seq, "test",
                                           [&](const nlmsghdr& h, const uint8_t* body, size_t len) -> Error {
                                             ++calls;
                                             EXPECT_EQ(h.nlmsg_type, kData) << c.name;
                                             EXPECT_EQ(len, data.size()) << c.name;
                                             EXPECT_EQ(std::memcmp(body, data.data(), data.size()), 0) << c.name;
                                             return c.failCallback ? Error::New("refused") : Error();
                                           });
    EXPECT_EQ(calls, c.calls) << c.name;
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok()) {
      EXPECT_EQ(*r, c.done) << c.name;
    } else {
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
      // Errors found by the walk start with the given name, whereas the callback's own error is
      // passed on without it.
      if (!c.failCallback) {
        EXPECT_EQ(r.error().message().rfind("test: ", 0), 0u) << r.error().message();
      }
    }
  }
}

// The kernel's own answers: a dump read to its end, a single answer, an
// error, and a request after a callback gave up mid-dump.
TEST(NetlinkTest, AsksTheKernel) {
  auto nl = Netlink::Open(NETLINK_ROUTE, "rtnetlink");
  ASSERT_TRUE(nl.ok()) << nl.error().message();
  const int lo = static_cast<int>(::if_nametoindex("lo"));
  ASSERT_GT(lo, 0);
  // Sends one link request and collects the interface index from each answer. With index 0 and
  // NLM_F_DUMP it lists all interfaces.
  auto links = [&](int index, uint16_t flags, std::vector<int>& out, bool stopEarly = false) {
    ifinfomsg req{};
    req.ifi_family = AF_UNSPEC;
    req.ifi_index = index;
    return nl->Ask(RTM_GETLINK, flags, &req, sizeof req, [&](const nlmsghdr& h, const uint8_t* body, size_t len) {
      EXPECT_EQ(h.nlmsg_type, RTM_NEWLINK);
      EXPECT_GE(len, sizeof(ifinfomsg));
      ifinfomsg ifi;
      // Copying into a local avoids relying on the alignment of the received bytes.
      std::memcpy(&ifi, body, sizeof ifi);
      // The index is stored before the early stop, which is why exactly one entry remains after
      // it.
      out.push_back(ifi.ifi_index);
      return stopEarly ? Error::New("enough") : Error();
    });
  };
  std::vector<int> all;
  ASSERT_FALSE(links(0, NLM_F_DUMP, all));
  EXPECT_NE(std::find(all.begin(), all.end(), lo), all.end());

  std::vector<int> one;
  ASSERT_FALSE(links(lo, 0, one));
  EXPECT_EQ(one, std::vector<int>{lo});

  std::vector<int> none;
  // 1 << 30 is far above the indexes in ordinary use, so the kernel answers with an error.
  Error err = links(1 << 30, 0, none);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("rtnetlink: ", 0), 0u) << err.message();
  EXPECT_TRUE(none.empty());

  std::vector<int> first;
  // Giving up after the first message leaves the rest of the dump unread. Those answers must not
  // show up in the next request.
  err = links(0, NLM_F_DUMP, first, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "enough");
  EXPECT_EQ(first.size(), 1u);
  // The socket is clean for the next request.
  std::vector<int> again;
  ASSERT_FALSE(links(0, NLM_F_DUMP, again));
  // Comparing with the first list assumes that no interface appears or vanishes while the test
  // runs.
  EXPECT_EQ(again, all);
}

}  // namespace
}  // namespace rr::base

#endif  // __linux__
