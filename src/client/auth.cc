#include "client/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/text.h"

namespace rr::client {

std::string MAC(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &n);
  return base::HexLower(out, n);
}

std::string ServerProof(std::string_view token, std::string_view nonce_c, std::string_view nonce_s) {
  std::string msg(kServerProofLabel);
  msg.append(nonce_c).append("\n").append(nonce_s);
  return MAC(token, msg);
}

std::string ClientProof(std::string_view token, std::string_view nonce_c, std::string_view nonce_s,
                        long long pid) {
  std::string msg(kClientProofLabel);
  msg.append(nonce_c).append("\n").append(nonce_s).append("\n").append(std::to_string(pid));
  return MAC(token, msg);
}

base::Result<std::string> NewNonce() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) return base::Error::New("the system's random source failed");
  return base::HexLower(b, sizeof b);
}

bool SameProof(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace rr::client
