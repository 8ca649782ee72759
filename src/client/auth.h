// Proving knowledge of the service token without sending it.
//
// The client sends a nonce with "auth.challenge"; the service answers with
// its own nonce and a proof that it holds the token too; the client checks
// that proof and answers "auth" with a proof bound to its process id. The
// key of every proof is the token text itself (its hexadecimal characters).
// The token never leaves this process and is never put into an error text.
//
// Thread safety: all functions are pure (NewNonce reads the system's random
// source) and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rr::client {

// Role labels mixed into the proofs; the service uses the same two texts.
inline constexpr std::string_view kServerProofLabel = "rarorere-auth v1 server\n";
inline constexpr std::string_view kClientProofLabel = "rarorere-auth v1 client\n";

// HMAC-SHA256 of `message` under `key`, as 64 lowercase hexadecimal digits.
std::string MAC(std::string_view key, std::string_view message);
// MAC(token, server label + nonce_c + "\n" + nonce_s).
std::string ServerProof(std::string_view token, std::string_view nonce_c, std::string_view nonce_s);
// MAC(token, client label + nonce_c + "\n" + nonce_s + "\n" + pid in decimal).
std::string ClientProof(std::string_view token, std::string_view nonce_c, std::string_view nonce_s,
                        long long pid);
// 32 random bytes as 64 lowercase hexadecimal digits; fails when the
// system's random source does.
base::Result<std::string> NewNonce();
// Compares in time that depends only on the lengths.
bool SameProof(std::string_view a, std::string_view b);

}  // namespace rr::client
