// The allocator's policy for memory the engine frees.
//
// Thread safety: call UseLeanAllocator once, at start, before other threads
// run.
#pragma once

namespace rr::base {

// Blocks of 256 KiB and more are mapped on their own and go back to the
// system when freed, and the heaps give their free tops back at once.
// Without this, glibc raises both limits after the first large block is
// freed; a heavy query then leaves megabytes in the heaps of its worker
// threads, which malloc_trim cannot return (it trims only the main heap's
// top). Elsewhere the system allocator is left as it is.
void UseLeanAllocator();

}  // namespace rr::base
