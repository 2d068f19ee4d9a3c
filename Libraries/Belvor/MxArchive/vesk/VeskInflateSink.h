// The engine's decoder driven by a consumer that takes decoded bytes straight from the history
// window instead of through nextOut: the callback inflater of the codec streams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vesk/VeskStream.h"

namespace vesk {

using InflateSink = void (*)(const uint8_t* data, uint32_t count, void* context);

// Bytes that veskInflateInit asks of the record's alloc callback are at most this many, both
// allocations together, each rounded up to 16 bytes.
constexpr size_t kInflateStateBound = 128 * 1024;

// Decodes like veskInflate, but hands decoded bytes to sink whenever the 64 KiB window is full
// and when the data end, so nextOut and availOut are not used. Results as veskInflate's; 0 means
// that more input is needed.
int inflateToSink(VeskStreamState* s, int flush, InflateSink sink, void* context);

}  // namespace vesk
