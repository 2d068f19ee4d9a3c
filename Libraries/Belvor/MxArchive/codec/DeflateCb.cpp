#include "codec/DeflateCb.h"

#include <cstring>

#include "vesk/VeskDeflateCore.h"

namespace {

// Coded bytes are handed to the callback in pieces of this size; the rest waits in the output
// area for the next block or the finish.
constexpr size_t kOutputPiece = 4096;

struct DeflateCbWork {
  CodecWriteCallback write;
  void* context;
  uint64_t given;  // bytes handed to the callback
  vesk::DeflateCore core;
};

DeflateCbWork& workOf(void* work) { return *static_cast<DeflateCbWork*>(work); }

// Hands over whole pieces (everything when all is set) and moves the rest to the front.
void handOver(DeflateCbWork& w, bool all) {
  vesk::BitWriter& bits = w.core.bits;
  size_t done = 0;
  while (bits.pos - done >= kOutputPiece) {
    w.write(w.core.pending + done, static_cast<uint32_t>(kOutputPiece), w.context);
    done += kOutputPiece;
  }
  if (all && bits.pos > done) {
    w.write(w.core.pending + done, static_cast<uint32_t>(bits.pos - done), w.context);
    done = bits.pos;
  }
  w.given += done;
  if (done != 0) {
    std::memmove(w.core.pending, w.core.pending + done, bits.pos - done);
    bits.pos -= done;
  }
}

// Parses what the window holds until the window slides or every byte taken in is parsed.
vesk::ParseStop parseAll(DeflateCbWork& w) {
  for (;;) {
    const vesk::ParseStop stop = w.core.parse();
    if (stop != vesk::ParseStop::Block) return stop;
    handOver(w, false);
    // The compression so far, as this coder counts it: bytes given to the callback plus the
    // 32-bit words still waiting in its output area.
    w.core.afterBlock(w.given + w.core.bits.pos / 4);
  }
}

}  // namespace

static_assert(sizeof(DeflateCbWork) <= 506028, "the callback compressor's work area is codecWorkSize(8)");

uint32_t deflateCbWorkSize() { return sizeof(DeflateCbWork); }

int deflateCbStart(CodecWriteCallback write, void* work, void* context, int level, bool isDeflate) {
  DeflateCbWork& w = workOf(work);
  w.core.emptyHashes();
  w.write = write;
  w.context = context;
  w.given = 0;
  w.core.start(!isDeflate, level);
  return 0;
}

int deflateCbRestart(CodecWriteCallback write, void* work, void* context, int level, bool isDeflate) {
  DeflateCbWork& w = workOf(work);
  w.core.clearHashes(level);
  w.write = write;
  w.context = context;
  w.given = 0;
  w.core.start(!isDeflate, level);
  return 0;
}

int deflateCbWrite(void* work, const void* data, uint32_t n) {
  DeflateCbWork& w = workOf(work);
  const auto* p = static_cast<const uint8_t*>(data);
  while (n != 0) {
    const size_t taken = w.core.fill(p, n);
    p += taken;
    n -= static_cast<uint32_t>(taken);
    if (!w.core.chunkComplete()) break;
    w.core.takeChunk();
    parseAll(w);
  }
  return 0;
}

int deflateCbFinish(void* work) {
  DeflateCbWork& w = workOf(work);
  // The parser slides the window once its position passes the slide point, also when the last
  // chunk is short: the bytes behind the slide point still wait to be parsed. A slide is
  // followed by an empty chunk (which ends the moved data with zeros, as every chunk is ended)
  // until the parser has reached the end of the data; the block coded by finish() must hold
  // every byte taken in.
  do w.core.takeChunk();
  while (parseAll(w) == vesk::ParseStop::Slide);
  w.core.finish();
  handOver(w, true);
  return 0;
}
