// Authentication of socket clients with the service token.
//
// A client proves knowledge of the token either by sending it, or by
// answering a challenge: it sends its nonce, gets the server's nonce and
// the server's proof, and answers with a proof bound to its process id. The
// key of every proof is the token text itself (its hexadecimal characters).
//
// Thread safety: all functions are pure (NewServerNonce reads the system's
// random source) and safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace rr::rpc {

// Role labels mixed into the proofs, shared with the app.
inline constexpr std::string_view kServerProofLabel = "rarorere-auth v1 server\n";
inline constexpr std::string_view kClientProofLabel = "rarorere-auth v1 client\n";

// HMAC-SHA256 of `message` under `key`, as 64 lowercase hexadecimal digits.
std::string MAC(std::string_view key, std::string_view message);
// MAC(token, server label + nonceC + "\n" + nonceS).
std::string ServerProof(std::string_view token, std::string_view nonce_c, std::string_view nonce_s);
// MAC(token, client label + nonceC + "\n" + nonceS + "\n" + pid).
std::string ClientProof(std::string_view token, std::string_view nonce_c, std::string_view nonce_s,
                        long long pid);
// 32 to 128 characters forming an even number of hexadecimal digits.
bool ValidClientNonce(std::string_view nonce);
// 32 random bytes as 64 lowercase hexadecimal digits. Ends the process when
// the system's random source fails.
std::string NewServerNonce();
// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace rr::rpc
