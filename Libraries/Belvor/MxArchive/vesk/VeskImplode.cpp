// The engine's method-10 compressor: the resumable driver of the shared implode encoder. Input is
// gathered in steps; each full step (and the rest at the finish) is coded into the core's output
// area and handed out from there, so a call can stop at any output byte.
#include <algorithm>
#include <cstring>

#include "vesk/VeskCoderState.h"
#include "vesk/VeskImplodeFormat.h"
#include "vesk/VeskStream.h"

namespace vesk {
namespace {

struct ImplodeWork {
    size_t delivered;  // bytes of core.out handed to the caller
    bool done;
    implode::ImplodeCore core;
};

struct ImplodeControl {
    CoderControl coder;
    int literalMode;
    int dictSize;
    bool started;
    ImplodeWork* work() const { return static_cast<ImplodeWork*>(coder.work); }
};

bool drain(VeskStreamState* s, ImplodeWork& w) {
    implode::BitSink& sink = w.core.sink;
    const size_t n = std::min<size_t>(sink.pos - w.delivered, s->availOut);
    if (n != 0) {
        std::memcpy(s->nextOut, w.core.out + w.delivered, n);
        s->nextOut += n;
        s->availOut -= static_cast<uint32_t>(n);
        s->totalOut += n;
        w.delivered += n;
    }
    if (w.delivered != sink.pos) return false;
    w.delivered = 0;
    sink.pos = 0;
    return true;
}

}  // namespace
}  // namespace vesk

using namespace vesk;

extern "C" int veskImplodeInit(VeskStreamState* s, int literalMode, int dictionarySize) {
    if (s == nullptr) return VESK_ERR_RECORD;
    if (s->alloc == nullptr || s->free == nullptr) return VESK_ERR_ALLOC;
    auto* c = static_cast<ImplodeControl*>(s->internal);
    if (c == nullptr) {
        c = static_cast<ImplodeControl*>(s->alloc(s->opaque, 1, sizeof(ImplodeControl)));
        if (c == nullptr) return VESK_ERR_ALLOC;
        s->internal = c;
        c->coder.work = nullptr;
    }
    if (c->coder.work == nullptr) {
        c->coder.work = s->alloc(s->opaque, 1, sizeof(ImplodeWork));
        if (c->coder.work == nullptr) return VESK_ERR_ALLOC;
    }
    c->literalMode = literalMode;
    c->dictSize = dictionarySize;
    c->started = false;
    return VESK_OK;
}

extern "C" int veskImplode(VeskStreamState* s, int flush) {
    if (s == nullptr || s->nextIn == nullptr) return VESK_ERR_RECORD;
    auto* c = static_cast<ImplodeControl*>(s->internal);
    if (c == nullptr || c->coder.work == nullptr) return VESK_ERR_NO_STATE;
    if (s->nextOut == nullptr && s->availOut != 0) return VESK_ERR_RECORD;
    ImplodeWork& w = *c->work();
    if (!c->started) {
        // The header is part of every stream, also of one that never receives input.
        w.delivered = 0;
        w.done = false;
        w.core.start(c->literalMode != 0 ? 1 : 0, c->dictSize);
        c->started = true;
    }
    for (;;) {
        if (!drain(s, w)) return VESK_OK;
        if (w.done) return VESK_STREAM_END;
        const size_t n = w.core.fill(s->nextIn, s->availIn);
        s->nextIn += n;
        s->availIn -= static_cast<uint32_t>(n);
        s->totalIn += n;
        if (w.core.stepFull()) {
            w.core.code(false);
        } else if (flush == VESK_FINISH) {
            w.core.code(true);
            w.core.finish();
            w.done = true;
        } else {
            // Waiting for more input; with flush 0 the stream is never ended early.
            return VESK_OK;
        }
    }
}

extern "C" int veskImplodeEnd(VeskStreamState* s) {
    if (s == nullptr) return VESK_OK;
    releaseCoder(s);
    return VESK_OK;
}
