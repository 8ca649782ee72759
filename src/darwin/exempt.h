// macOS's system services the network depends on (name resolution, network
// configuration, certificate checks, time): run by root or a "_" system
// user, they are never asked about and never denied as unknown apps.
//
// Thread safety: the list is built once and immutable.
#pragma once

#include "monitor/apps.h"

namespace rr::darwin {

const monitor::Exemptions& macExemptions();

}  // namespace rr::darwin
