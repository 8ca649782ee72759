/*
 * Draws a nonce from OpenSSL's random generator and hex-encodes it, or returns an error when the
 * draw fails.
 */
#include "client/auth.h"

#include <openssl/rand.h>

#include "base/text.h"

namespace rr::client {

base::Result<std::string> NewNonce() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) return base::Error::New("the system's random source failed");
  return base::HexLower(b, sizeof b);
}

}  // namespace rr::client
