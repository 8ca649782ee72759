/*
 * Computes and checks the proofs of the challenge exchange. ServerProof and ClientProof each join
 * a role label and both nonces into one message, and MAC turns it into hex text that the caller
 * compares with ConstantTimeEqual. No state is kept here, so the caller has to hold both nonces
 * between the challenge and the answer.
 */
#include "rpc/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"

namespace rr::rpc {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string MAC(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
  return base::HexLower(out, len);
}

std::string ServerProof(std::string_view token, std::string_view nonce_c, std::string_view nonce_s) {
  std::string msg;
  msg.append(kServerProofLabel).append(nonce_c).append("\n").append(nonce_s);
  return MAC(token, msg);
}

std::string ClientProof(std::string_view token, std::string_view nonce_c, std::string_view nonce_s,
                        long long pid) {
  std::string msg;
  // The label differs from the server's, so a server proof sent back does not pass as a client
  // proof.
  msg.append(kClientProofLabel).append(nonce_c).append("\n").append(nonce_s).append("\n");
  msg.append(fmt::format("{}", pid));
  return MAC(token, msg);
}

bool ValidClientNonce(std::string_view nonce) {
  if (nonce.size() < 32 || nonce.size() > 128 || nonce.size() % 2 != 0) return false;
  for (char c : nonce) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

std::string NewServerNonce() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    std::fputs("rpc: the system's random source failed\n", stderr);
    std::abort();
  }
  return base::HexLower(buf, sizeof buf);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // ORs together the differences of all byte pairs instead of stopping at the first, so the time
  // taken does not tell how many leading characters matched.
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace rr::rpc
