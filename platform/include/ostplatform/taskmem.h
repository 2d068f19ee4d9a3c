#pragma once
// The task allocator: the one heap that memory handed across library boundaries comes from
// and goes back to. Whoever frees a block must free it here, whichever library allocated it.
#include <cstddef>

namespace ostp {

// A block of size bytes, or null when none can be had. Size 0 gives a valid, unique block.
void* taskMemAlloc(size_t size) noexcept;
// A block of size bytes holding the first bytes of block, or null (block kept) on failure.
void* taskMemRealloc(void* block, size_t size) noexcept;
// Frees a block of taskMemAlloc; null is ignored.
void taskMemFree(void* block) noexcept;

}  // namespace ostp
