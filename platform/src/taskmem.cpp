/*
 * Serves task memory from the C heap, raising size zero to one so that null means failure.
 */
#include "ostplatform/taskmem.h"

#include <cstdlib>

namespace ostp {

void* taskMemAlloc(size_t size) noexcept { return std::malloc(size ? size : 1); }

void* taskMemRealloc(void* block, size_t size) noexcept {
  return std::realloc(block, size ? size : 1);
}

void taskMemFree(void* block) noexcept { std::free(block); }

}  // namespace ostp
