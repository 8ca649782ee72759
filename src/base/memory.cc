#include "base/memory.h"

#include <sys/mman.h>

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__APPLE__)
#include <malloc/malloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace rr::base {
namespace {

constexpr size_t kHuge = size_t{2} << 20;

}  // namespace

void UseLeanAllocator() {
#if defined(__GLIBC__)
  // Setting the limit also stops glibc from moving it and the heaps' trim
  // limit (128 KiB) after large blocks are freed.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void GiveFreedMemoryBack() {
#if defined(__APPLE__)
  (void)::malloc_zone_pressure_relief(nullptr, 0);
#elif defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

size_t LargeSize(size_t bytes) {
  const size_t unit = bytes >= kHuge ? kHuge : 4096;
  return (bytes + unit - 1) & ~(unit - 1);
}

void* MapLarge(size_t bytes) {
  const size_t size = LargeSize(bytes);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  // In huge pages where the system offers them: a fault per 2 MiB instead
  // of per 4 KiB while a query's tables fill.
  if (bytes >= kHuge) (void)::madvise(p, size, MADV_HUGEPAGE);
#endif
  return p;
}

void UnmapLarge(void* p, size_t bytes) {
  if (p != nullptr) (void)::munmap(p, LargeSize(bytes));
}

const void* MapFile(int fd, size_t size) {
  int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
  flags |= MAP_POPULATE;  // one pass over the pages instead of a fault per page
#endif
  void* p = ::mmap(nullptr, size, PROT_READ, flags, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void UnmapFile(const void* p, size_t size) {
  if (p != nullptr) (void)::munmap(const_cast<void*>(p), size);
}

}  // namespace rr::base
