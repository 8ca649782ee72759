// The client's half of proving knowledge of the service token without
// sending it.
//
// The client sends a nonce with "auth.challenge"; the service answers with
// its own nonce and a proof that it holds the token too; the client checks
// that proof and answers "auth" with a proof bound to its process id. The
// proofs are the service's own (rpc/auth.h); the token never leaves this
// process and is never put into an error text.
//
// Thread safety: NewNonce reads the system's random source and is safe from
// any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace rr::client {

// 32 random bytes as 64 lowercase hexadecimal digits; fails when the
// system's random source does (a client reports that, where the service
// would end).
base::Result<std::string> NewNonce();

}  // namespace rr::client
