// Rates and byte counts as people type and read them.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rr::client {

// Bytes per second from "500", "1.5k", "2M", "1G" (powers of 1000) or
// "64Ki", "2Mi", "1Gi" (powers of 1024); "K" is read as "k". The result is
// rounded to whole bytes and must be at least 1.
base::Result<uint64_t> ParseRate(std::string_view text);

// "0 B", "999 B", "1.0 kB", "12.3 MB", "4.0 GB" (powers of 1000; three
// significant digits at most, so 999500 bytes are "1.0 MB").
std::string FormatBytes(uint64_t n);
// FormatBytes + "/s", from a (possibly fractional) rate.
std::string FormatRate(double bytes_per_second);

}  // namespace rr::client
