/*
 * Defines the fixed error value whose text reports missing administrator rights.
 */
#include "svc/service.h"

namespace rr::svc {

const base::Error ErrNeedAdmin = base::Error::Sentinel("administrator rights are required");

}  // namespace rr::svc
