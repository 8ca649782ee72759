// The engine's memory policy: how the allocator treats freed memory, how
// large buffers and read-only files are mapped, and how a large query gives
// back what it used. Each tuning is made here only, with the reason it
// pays; the callers know nothing of the platform underneath.
//
// Thread safety: call UseLeanAllocator once, at start, before other threads
// run; the other functions are safe from any thread.
#pragma once

#include <cstddef>

namespace rr::base {

// Blocks of 256 KiB and more are mapped on their own and go back to the
// system when freed, and the heaps give their free tops back at once.
// Without this, glibc raises both limits after the first large block is
// freed; a heavy query then leaves megabytes in the heaps of its worker
// threads, which GiveFreedMemoryBack cannot return (glibc trims only the
// main heap's top). Elsewhere the system allocator is left as it is.
// Measured (cost_bench): without it one "all" query leaves the engine at
// 17.1 MiB instead of 15.6, and a warm query over 30 days x 20,000
// endpoints peaks 81 MiB above idle instead of 55.
void UseLeanAllocator();

// Gives the memory freed since back to the system, which the allocator
// would otherwise keep in its arenas (one per thread that ever worked on a
// query), so the resident size does not stay at a query's peak.
// Measured (cost_bench): without it eight "all" queries at once leave
// 3.5 MiB held after they return instead of 2.8.
void GiveFreedMemoryBack();

// A large buffer (zero-filled) mapped straight from the system and given
// back whole by UnmapLarge; null when the system has no room. Its size is
// rounded up to whole pages (LargeSize).
void* MapLarge(size_t bytes);
void UnmapLarge(void* p, size_t bytes);
// The bytes MapLarge really maps for `bytes`.
size_t LargeSize(size_t bytes);

// Maps `size` bytes of the open file `fd` read-only, its pages read in at
// once; null when it cannot. Undone by UnmapFile.
const void* MapFile(int fd, size_t size);
void UnmapFile(const void* p, size_t size);

}  // namespace rr::base
