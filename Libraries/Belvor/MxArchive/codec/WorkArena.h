#pragma once
// Memory for an engine coder that a callback coder runs inside its own work area: the engine's
// record asks its alloc callback, and the pieces come from a block of the work area. Nothing is
// freed piece by piece; the work area goes as a whole.
#include <cstddef>
#include <cstdint>

#include "vesk/VeskStream.h"

struct WorkArena {
  uint8_t* next;
  uint8_t* end;

  // Points record's callbacks at the block [base, base + size).
  void attach(VeskStreamState& record, uint8_t* base, size_t size);
};

// Callbacks of the engine-backed streams, whose engine records own ordinary heap memory.
void* engineHeapAlloc(void* opaque, uint32_t count, uint32_t size);
void engineHeapFree(void* opaque, void* address);
