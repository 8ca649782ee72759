// macOS's system services the network depends on (name resolution, network
// configuration, certificate checks, time): run by root or a "_" system
// user, they are never asked about and never denied as unknown apps.
//
// Thread safety: the list is built once and immutable.
#ifndef RR_DARWIN_EXEMPT_H_
#define RR_DARWIN_EXEMPT_H_

#include "monitor/apps.h"

namespace rr::darwin {

const monitor::Exemptions& macExemptions();

}  // namespace rr::darwin

#endif  // RR_DARWIN_EXEMPT_H_
