// An allocator for large buffers and arrays of the endpoint queries.
//
// Thread safety: stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <new>

#include "base/memory.h"

namespace rr::history {

// Storage of large buffers and arrays: mapped straight from the system
// (base::MapLarge) and given back whole when freed. Arrays from the size
// at which the allocator would map them itself: freeing a block it mapped
// makes it keep later ones of that size in its arenas, which then stay
// resident after the query.
template <class T>
struct BigAlloc {
  using value_type = T;
  static constexpr size_t kMapFrom = size_t{128} << 10;

  BigAlloc() = default;
  template <class U>
  BigAlloc(const BigAlloc<U>&) {}  // NOLINT: converting, as allocators are

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
    void* p = base::MapLarge(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) {
      ::operator delete(p, std::align_val_t(alignof(T)));
    } else {
      base::UnmapLarge(p, bytes);
    }
  }
  template <class U>
  bool operator==(const BigAlloc<U>&) const {
    return true;
  }
};

}  // namespace rr::history
