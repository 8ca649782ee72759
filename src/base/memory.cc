#include "base/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace rr::base {

void UseLeanAllocator() {
#if defined(__GLIBC__)
  // Setting the limit also stops glibc from moving it and the heaps' trim
  // limit (128 KiB) after large blocks are freed.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

}  // namespace rr::base
