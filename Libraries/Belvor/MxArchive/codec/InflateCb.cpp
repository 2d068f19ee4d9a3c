/*
 * Decodes one item by refilling a single input buffer whenever the engine's decoder asks for more,
 * while the decoder sends plain bytes straight to the write callback. The state, the engine's
 * memory and the input all sit in the caller's work area.
 */
#include "codec/InflateCb.h"

#include <cstddef>
#include <cstring>

#include "codec/WorkArena.h"
#include "vesk/VeskInflateSink.h"

namespace {

constexpr uint32_t kInputSize = 65520;
constexpr size_t kEngineArea = vesk::kInflateStateBound;

struct InflateCbWork {
  VeskStreamState state;
  WorkArena arena;
  alignas(16) uint8_t engine[kEngineArea];
  uint8_t input[kInputSize];
};

}  // namespace

uint32_t inflateCbWorkSize() { return sizeof(InflateCbWork); }

int inflateCb(CodecReadCallback read, CodecWriteCallback write, void* work, void* context, bool isDeflate) {
  auto& w = *static_cast<InflateCbWork*>(work);
  uint32_t n = read(w.input, kInputSize, context);
  if (n == 0) return 0;  // an empty source is an empty item

  w.arena.attach(w.state, w.engine, kEngineArea);
  if (veskInflateInit(&w.state, isDeflate ? 1 : 0) != VESK_OK) return 2;
  w.state.nextIn = w.input;
  w.state.availIn = n;
  int flush = VESK_NO_FLUSH;
  for (;;) {
    const int r = vesk::inflateToSink(&w.state, flush, write, context);
    if (r == VESK_STREAM_END) return 0;
    if (r == VESK_ERR_BLOCK_TYPE) return 6;
    if (r == VESK_ERR_TRUNCATED) return 7;
    if (r < 0) return 5;
    // The decoder was already told that no input follows and still has not reached the end, so the
    // data is cut short.
    if (flush == VESK_FINISH) return 7;
    // The decoder wants more input.
    n = read(w.input, kInputSize, context);
    w.state.nextIn = w.input;
    w.state.availIn = n;
    // An empty read switches to finishing, which gives the decoder one last run on what it holds.
    if (n == 0) flush = VESK_FINISH;
  }
}
