// An allocator for large buffers and arrays of the endpoint queries.
//
// Thread safety: stateless; safe from any thread.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace rr::history {

// Storage of large buffers and arrays: mapped straight from the system,
// in huge pages where it offers them (a fault per 2 MiB instead of per
// 4 KiB while the table fills), and given back whole when freed. Arrays
// from the size at which the allocator would map them itself: freeing a
// block it mapped makes it keep later ones of that size in its arenas,
// which then stay resident after the query.
template <class T>
struct BigAlloc {
  using value_type = T;
  static constexpr size_t kMapFrom = size_t{128} << 10;
  static constexpr size_t kHuge = size_t{2} << 20;

  BigAlloc() = default;
  template <class U>
  BigAlloc(const BigAlloc<U>&) {}  // NOLINT: converting, as allocators are

  static size_t Mapped(size_t bytes) {
    const size_t unit = bytes >= kHuge ? kHuge : 4096;
    return (bytes + unit - 1) & ~(unit - 1);
  }

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
    void* p = ::mmap(nullptr, Mapped(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (bytes >= kHuge) (void)::madvise(p, Mapped(bytes), MADV_HUGEPAGE);
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) {
      ::operator delete(p, std::align_val_t(alignof(T)));
    } else {
      (void)::munmap(p, Mapped(bytes));
    }
  }
  template <class U>
  bool operator==(const BigAlloc<U>&) const {
    return true;
  }
};

}  // namespace rr::history
