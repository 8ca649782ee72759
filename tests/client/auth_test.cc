#include "client/auth.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "rpc/auth.h"

namespace rr::client {
namespace {

const std::string kToken(64, 'a');
const std::string kNonceC = "00112233445566778899aabbccddeeff";
const std::string kNonceS = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

TEST(Auth, MacIsHmacSha256InLowercaseHex) {
  // RFC 4231, test case 2.
  EXPECT_EQ(MAC("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The proofs must be the service's own, byte for byte, or no client gets in.
TEST(Auth, ProofsAreTheServicesOwn) {
  struct Case {
    std::string token, nonce_c, nonce_s;
    long long pid;
  };
  const Case cases[] = {
      {kToken, kNonceC, kNonceS, 4242},
      {kToken, "ABCDEF" + kNonceC, kNonceS, 1},
      {std::string(64, '0'), kNonceC, kNonceS, -7},
      {kToken, std::string(128, 'f'), kNonceS, 2147483647},
  };
  EXPECT_EQ(kServerProofLabel, rpc::kServerProofLabel);
  EXPECT_EQ(kClientProofLabel, rpc::kClientProofLabel);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nonce_c + " " + std::to_string(c.pid));
    EXPECT_EQ(ServerProof(c.token, c.nonce_c, c.nonce_s), rpc::ServerProof(c.token, c.nonce_c, c.nonce_s));
    EXPECT_EQ(ClientProof(c.token, c.nonce_c, c.nonce_s, c.pid),
              rpc::ClientProof(c.token, c.nonce_c, c.nonce_s, c.pid));
  }
}

TEST(Auth, ProofsChangeWithEveryInput) {
  const std::string base = ClientProof(kToken, kNonceC, kNonceS, 100);
  EXPECT_NE(ClientProof(std::string(64, 'b'), kNonceC, kNonceS, 100), base);
  EXPECT_NE(ClientProof(kToken, kNonceS, kNonceS, 100), base);
  EXPECT_NE(ClientProof(kToken, kNonceC, kNonceC, 100), base);
  EXPECT_NE(ClientProof(kToken, kNonceC, kNonceS, 101), base);
  // The two roles never prove each other.
  EXPECT_NE(ServerProof(kToken, kNonceC, kNonceS), MAC(kToken, std::string(kClientProofLabel) + kNonceC + "\n" + kNonceS));
}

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

TEST(Auth, SameProofComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "", true}, {"xbc", "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameProof(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace rr::client
