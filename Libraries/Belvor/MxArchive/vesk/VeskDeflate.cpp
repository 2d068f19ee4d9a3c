// The engine's deflate and deflate64 compressor: the resumable driver of the shared core.
//
// Input is gathered into a window chunk by chunk; coding starts only when a chunk is complete or
// the stream is finished, so the compressed bytes never depend on how the caller split its input.
// Blocks are coded whole into the core's output area and handed out from there, which lets a call
// stop at any output byte and the next one continue with the same byte.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "vesk/VeskCoderState.h"
#include "vesk/VeskDeflateCore.h"
#include "vesk/VeskStream.h"

namespace vesk {
namespace {

enum class Phase : uint8_t { Fill, Parse, Done };

struct DeflateWork {
    VeskStreamState* owner;
    size_t pendingStart;  // coded bytes before it have been handed to the caller
    DeflateCore core;
};

struct DeflateControl {
    CoderControl coder;  // first: the shared release reaches the work area through it
    Phase phase;
    bool finishing;
    DeflateWork* work() const { return static_cast<DeflateWork*>(coder.work); }
};

// Hands coded bytes to the caller; true when none are left.
bool drain(VeskStreamState* s, DeflateWork& w) {
    BitWriter& bits = w.core.bits;
    const size_t have = bits.pos - w.pendingStart;
    const size_t n = std::min<size_t>(have, s->availOut);
    if (n != 0) {
        std::memcpy(s->nextOut, w.core.pending + w.pendingStart, n);
        s->nextOut += n;
        s->availOut -= static_cast<uint32_t>(n);
        s->totalOut += n;
        w.pendingStart += n;
    }
    if (w.pendingStart != bits.pos) return false;
    w.pendingStart = 0;
    bits.pos = 0;
    return true;
}

void startStream(DeflateControl& c, DeflateWork& w, bool deflate64, int level) {
    c.phase = Phase::Fill;
    c.finishing = false;
    w.pendingStart = 0;
    w.core.start(deflate64, level);
}

DeflateControl* controlOf(VeskStreamState* s) { return static_cast<DeflateControl*>(s->internal); }

}  // namespace
}  // namespace vesk

using namespace vesk;

extern "C" int veskDeflateInit(VeskStreamState* s, int level, int deflateMode) {
    if (s == nullptr) return VESK_ERR_RECORD;
    DeflateWork* w = nullptr;
    if (int r = allocateCoder(s, sizeof(DeflateControl), VESK_ERR_ALLOC, &w); r != VESK_OK) return r;
    w->owner = s;
    w->core.startOnZeroedHashes();
    startStream(*controlOf(s), *w, deflateMode == 0, level);
    return VESK_OK;
}

extern "C" int veskDeflateReset(VeskStreamState* s) {
    if (s == nullptr) return VESK_ERR_RECORD;
    DeflateControl* c = controlOf(s);
    if (c == nullptr || c->coder.work == nullptr) return VESK_ERR_NO_STATE;
    DeflateWork& w = *c->work();
    w.core.clearHashes(w.core.level);
    startStream(*c, w, w.core.deflate64, w.core.level);
    s->totalIn = 0;
    s->totalOut = 0;
    return VESK_OK;
}

extern "C" int veskDeflate(VeskStreamState* s, int flush) {
    if (s == nullptr || s->nextIn == nullptr) return VESK_ERR_RECORD;
    DeflateControl* c = controlOf(s);
    if (c == nullptr || c->coder.work == nullptr) return VESK_ERR_NO_STATE;
    if (s->nextOut == nullptr && s->availOut != 0) return VESK_ERR_RECORD;
    DeflateWork& w = *c->work();
    DeflateCore& core = w.core;
    for (;;) {
        if (!drain(s, w)) return VESK_OK;
        switch (c->phase) {
            case Phase::Done:
                return VESK_STREAM_END;
            case Phase::Fill: {
                const size_t n = core.fill(s->nextIn, s->availIn);
                s->nextIn += n;
                s->availIn -= static_cast<uint32_t>(n);
                s->totalIn += n;
                if (core.chunkComplete()) {
                    core.takeChunk();
                    c->phase = Phase::Parse;
                } else if (flush == VESK_FINISH) {
                    core.takeChunk();
                    c->finishing = true;
                    c->phase = Phase::Parse;
                } else {
                    return VESK_OK;
                }
                break;
            }
            case Phase::Parse: {
                const ParseStop stop = core.parse();
                if (stop == ParseStop::Block) {
                    core.afterBlock(core.codedBytes);
                } else if (stop == ParseStop::Slide) {
                    c->phase = Phase::Fill;
                } else if (c->finishing) {
                    core.finish();
                    c->phase = Phase::Done;
                } else {
                    c->phase = Phase::Fill;
                }
                break;
            }
            default:
                return VESK_ERR_NO_STATE;
        }
    }
}

extern "C" int veskDeflateEnd(VeskStreamState* s) {
    if (s == nullptr) return VESK_ERR_RECORD;
    releaseCoder(s);
    return VESK_OK;
}
