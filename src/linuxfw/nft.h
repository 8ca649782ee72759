// The seam to nftables: one batch of commands at a time, in process through
// libnftables (no program is started per change: an element update reaches
// the kernel in about a millisecond, and nft's own message comes back as the
// error). Tests substitute a fake that records the batches.
//
// Thread safety: an Nft is not thread-safe; its owner (the enforcer, whose
// callers hold the backend's enforcement lock) uses it from one thread at a
// time. OpenNft opens the netlink socket in the calling thread's network
// namespace.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rr::linuxfw {

class Nft {
 public:
  virtual ~Nft() = default;
  // Runs the batch as one transaction: all of it or nothing. The error's
  // message is nft's, trimmed.
  virtual base::Error Run(std::string_view batch) = 0;
  // Runs one listing command and returns its output, as JSON with `json`.
  virtual base::Result<std::string> List(std::string_view command, bool json) = 0;
};

// libnftables; an error when it cannot be set up.
base::Result<std::unique_ptr<Nft>> OpenNft();

}  // namespace rr::linuxfw
