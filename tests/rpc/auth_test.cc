/*
 * Checks that the client proof changes with each of its arguments, that the server proof covers a
 * fixed text, and that the text comparison tells equal from unequal inputs.
 */
#include "rpc/auth.h"

#include <string>

#include <gtest/gtest.h>

namespace rr::rpc {
namespace {

const std::string kToken(64, 'a');
const std::string kNonceC = "00112233445566778899aabbccddeeff";
const std::string kNonceS = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

TEST(AuthProof, ChangesWithEveryInput) {
  const std::string base = ClientProof(kToken, kNonceC, kNonceS, 100);
  EXPECT_NE(ClientProof(std::string(64, 'b'), kNonceC, kNonceS, 100), base);
  EXPECT_NE(ClientProof(kToken, kNonceS, kNonceS, 100), base);
  EXPECT_NE(ClientProof(kToken, kNonceC, kNonceC, 100), base);
  EXPECT_NE(ClientProof(kToken, kNonceC, kNonceS, 101), base);
  // The two roles never prove each other.
  EXPECT_NE(ServerProof(kToken, kNonceC, kNonceS),
            MAC(kToken, std::string(kClientProofLabel) + kNonceC + "\n" + kNonceS));
  // Pins the exact text under the MAC: label, client nonce, line feed, server nonce, keyed by the
  // token. Another order or separator fails here.
  EXPECT_EQ(ServerProof(kToken, kNonceC, kNonceS), MAC(kToken, std::string(kServerProofLabel) + kNonceC + "\n" + kNonceS));
}

TEST(AuthProof, ConstantTimeEqualComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // The unequal pairs differ in the last byte, the length or the first byte. Only results are
  // checked, not timing.
  const Case cases[] = {
      {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "", true}, {"xbc", "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace rr::rpc
