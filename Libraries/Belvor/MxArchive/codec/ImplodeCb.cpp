/*
 * Compresses by collecting input in a core and coding it each time a step is full. implodeCbStart
 * must come first, then any number of implodeCbWrite calls, then implodeCbFinish, which codes what
 * is left. handOver passes the core's output on after each step.
 */
#include "codec/ImplodeCb.h"

#include <cstring>

#include "vesk/VeskImplodeFormat.h"

namespace {

constexpr size_t kPiece = 2048;

struct ImplodeCbWork {
  CodecWriteCallback write;
  void* context;
  vesk::implode::ImplodeCore core;
};

ImplodeCbWork& workOf(void* work) { return *static_cast<ImplodeCbWork*>(work); }

// Without all, only whole pieces leave and the rest moves to the front: at pos 5000 two pieces go
// out, and 904 bytes stay with pos 904.
void handOver(ImplodeCbWork& w, bool all) {
  vesk::implode::BitSink& sink = w.core.sink;
  size_t done = 0;
  while (sink.pos - done >= kPiece) {
    w.write(w.core.out + done, static_cast<uint32_t>(kPiece), w.context);
    done += kPiece;
  }
  if (all && sink.pos > done) {
    w.write(w.core.out + done, static_cast<uint32_t>(sink.pos - done), w.context);
    done = sink.pos;
  }
  if (done != 0) {
    std::memmove(w.core.out, w.core.out + done, sink.pos - done);
    sink.pos -= done;
  }
}

}  // namespace

uint32_t implodeCbWorkSize() { return sizeof(ImplodeCbWork); }

int implodeCbStart(CodecWriteCallback write, void* work, void* context, int literalMode, int dictionarySize) {
  if (dictionarySize != 1024 && dictionarySize != 2048 && dictionarySize != 4096) return 1;
  if (literalMode != 0 && literalMode != 1) return 2;
  ImplodeCbWork& w = workOf(work);
  w.write = write;
  w.context = context;
  w.core.start(literalMode, dictionarySize);
  return 0;
}

int implodeCbWrite(void* work, const void* data, uint32_t n) {
  ImplodeCbWork& w = workOf(work);
  const auto* p = static_cast<const uint8_t*>(data);
  while (n != 0) {
    const size_t taken = w.core.fill(p, n);
    p += taken;
    n -= static_cast<uint32_t>(taken);
    // Input short of a full step stays in the core for the next write or the finish.
    if (!w.core.stepFull()) break;
    w.core.code(false);
    handOver(w, false);
  }
  return 0;
}

int implodeCbFinish(void* work) {
  ImplodeCbWork& w = workOf(work);
  w.core.code(true);
  w.core.finish();
  // Must follow core.finish, so that the last output is in the sink when everything is flushed.
  handOver(w, true);
  return 0;
}
