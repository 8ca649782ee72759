/*
 * Checks that twenty client nonces in a row are all different, have 64 lower-case hex digits and
 * pass the check on the rpc side.
 */
#include "client/auth.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "rpc/auth.h"

namespace rr::client {
namespace {

TEST(Auth, NoncesAreFreshValidHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    auto n = NewNonce();
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->size(), 64u);
    EXPECT_EQ(n->find_first_not_of("0123456789abcdef"), std::string::npos) << *n;
    EXPECT_TRUE(rpc::ValidClientNonce(*n));
    seen.insert(*n);
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace rr::client
