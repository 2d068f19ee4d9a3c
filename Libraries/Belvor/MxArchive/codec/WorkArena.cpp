#include "codec/WorkArena.h"

#include <cstdlib>
#include <cstring>

namespace {

// The engine's coders set every field they read before reading it, so pieces are not cleared.
void* arenaAlloc(void* opaque, uint32_t count, uint32_t size) {
  auto* a = static_cast<WorkArena*>(opaque);
  const size_t n = (static_cast<size_t>(count) * size + 15) & ~size_t{15};
  if (n > static_cast<size_t>(a->end - a->next)) return nullptr;
  void* p = a->next;
  a->next += n;
  return p;
}
void arenaFree(void*, void*) {}

}  // namespace

void WorkArena::attach(VeskStreamState& record, uint8_t* base, size_t size) {
  next = base;
  end = base + size;
  std::memset(&record, 0, sizeof(record));
  record.alloc = arenaAlloc;
  record.free = arenaFree;
  record.opaque = this;
}

void* engineHeapAlloc(void*, uint32_t count, uint32_t size) { return std::calloc(count, size); }
void engineHeapFree(void*, void* address) { std::free(address); }
