// The engine's method-10 decoder, resumable at any input and output byte. Compressed data is
// outside input: a match reaching before the start of the output is bad data, and data that end
// before the end code are reported as cut short, never as a complete item.
#include <algorithm>
#include <cstring>

#include "vesk/VeskCoderState.h"
#include "vesk/VeskImplodeFormat.h"
#include "vesk/VeskStream.h"

namespace vesk {
namespace {

using namespace implode;

// The window is a ring addressed by masking running totals with kMask, which requires a power of
// two.
constexpr uint32_t kWindow = 16384;
constexpr uint32_t kMask = kWindow - 1;
constexpr uint32_t kHistory = kMaxDictionary;

enum class Step : uint8_t { Header, Flag, Literal, LengthCode, DistanceCode, Copy, Done };

// Everything needed to resume lives here. produced and delivered are totals since the start, not
// ring indexes; hold keeps unread bits with the next one lowest; length counts down during a copy;
// error is returned again by later calls.
struct ExplodeWork {
    Step step;
    bool started;   // some input was taken
    bool finished;  // 1 was returned
    bool stopped;   // a header error ended the decoder
    int error;
    int literalMode;
    int dictBits;
    int headerHave;
    uint8_t header[2];
    uint64_t hold;
    int bits;
    int length;
    uint32_t distance;
    uint64_t produced;
    uint64_t delivered;
    uint8_t window[kWindow];
};

// Rounds up to a multiple of 16: 17 gives 32, and 32 stays 32.
constexpr size_t round16(size_t n) { return (n + 15) & ~size_t{15}; }
static_assert(round16(sizeof(CoderControl)) + round16(sizeof(ExplodeWork)) <= kExplodeStateBound,
              "the decoder's allocations must fit the bound the callback decoder reserves");

// Free space for decoding, which must not overwrite undelivered bytes. With nothing waiting it is
// kWindow - kHistory; it reaches 0 when all 16384 bytes are waiting, so the subtraction cannot
// wrap.
uint32_t room(const ExplodeWork& w) {
    const uint64_t kept = std::max<uint64_t>(w.produced - w.delivered, kHistory);
    return kWindow - static_cast<uint32_t>(kept);
}

// Copies in pieces that stop at the ring's end. With delivered = 16380 and produced = 16390, and
// enough output space, 4 bytes come from index 16380 and then 6 from index 0.
void deliver(VeskStreamState* s, ExplodeWork& w) {
    while (w.delivered < w.produced && s->availOut != 0) {
        const uint32_t start = static_cast<uint32_t>(w.delivered) & kMask;
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(w.produced - w.delivered, s->availOut));
        n = std::min(n, kWindow - start);
        std::memcpy(s->nextOut, w.window + start, n);
        s->nextOut += n;
        s->availOut -= n;
        s->totalOut += n;
        w.delivered += n;
    }
}

bool pull(VeskStreamState* s, ExplodeWork& w) {
    if (s->availIn == 0) return false;
    w.hold |= uint64_t{*s->nextIn++} << w.bits;
    w.bits += 8;
    --s->availIn;
    ++s->totalIn;
    w.started = true;
    return true;
}

void drop(ExplodeWork& w, int n) {
    w.hold >>= n;
    w.bits -= n;
}

// Returned by decode in the same int as its error codes; veskExplode tells them apart by the sign,
// so these must stay non-negative.
enum class Run { NeedInput, RoomFull, Done };

// Runs until input is short, the ring is full, the end code is read or an error occurs. Bits are
// dropped only once a step has all it needs, so a return for input loses nothing and the next call
// repeats the step from its first bit.
int decode(VeskStreamState* s, ExplodeWork& w, int flush) {
    auto needInput = [&]() -> int {
        // Data that stop after at least one byte are cut short. With no byte taken, the answer is
        // NeedInput, which veskExplode turns into an empty item.
        if (flush == VESK_FINISH && w.started) return VESK_ERR_TRUNCATED;
        return static_cast<int>(Run::NeedInput);
    };
// Returns from decode itself when input runs out, so nothing may be dropped from hold before it
// within a step.
#define VESK_NEED(n)                 \
    while (w.bits < (n))             \
        if (!pull(s, w)) return needInput();

    const DecodeTables& tables = decodeTables();
    for (;;) {
        switch (w.step) {
            case Step::Header: {
                while (w.headerHave < 2) {
                    if (s->availIn == 0) return needInput();
                    w.header[w.headerHave++] = *s->nextIn++;
                    --s->availIn;
                    ++s->totalIn;
                    w.started = true;
                }
                // The second byte is checked first, so a header with both bytes out of range gives
                // -27.
                if (w.header[1] < 4 || w.header[1] > 6) return -27;
                if (w.header[0] > 1) return -28;
                w.literalMode = w.header[0];
                w.dictBits = w.header[1];
                w.step = Step::Flag;
                break;
            }
            case Step::Flag: {
                VESK_NEED(1);
                const bool match = w.hold & 1;
                drop(w, 1);
                w.step = match ? Step::LengthCode : Step::Literal;
                break;
            }
            case Step::Literal: {
                // Checked before any bit is read, so a full ring leaves the literal in hold for
                // the next call.
                if (room(w) == 0) return static_cast<int>(Run::RoomFull);
                int value;
                if (w.literalMode == 0) {
                    VESK_NEED(8);
                    value = static_cast<int>(w.hold & 0xFF);
                    drop(w, 8);
                } else {
                    int used;
                    while ((used = decodeSymbol(tables.text, w.hold, w.bits, value)) == 0)
                        if (!pull(s, w)) return needInput();
                    drop(w, used);
                }
                w.window[static_cast<uint32_t>(w.produced++) & kMask] = static_cast<uint8_t>(value);
                w.step = Step::Flag;
                break;
            }
            case Step::LengthCode: {
                int entry;
                int used;
                while ((used = decodeSymbol(tables.length, w.hold, w.bits, entry)) == 0)
                    if (!pull(s, w)) return needInput();
                const LengthCode& lc = kLengthCodes[entry];
                // The extra bits are awaited with the code still in hold; used is a local and
                // would be lost if the code were dropped before a return.
                VESK_NEED(used + lc.extra);
                w.length = lc.first + static_cast<int>((w.hold >> used) & ((1u << lc.extra) - 1));
                drop(w, used + lc.extra);
                w.step = w.length == kEndLength ? Step::Done : Step::DistanceCode;
                break;
            }
            case Step::DistanceCode: {
                int high;
                int used;
                while ((used = decodeSymbol(tables.distance, w.hold, w.bits, high)) == 0)
                    if (!pull(s, w)) return needInput();
                // Length 2 has only two low distance bits, other lengths dictBits. With dictBits
                // 6, high 3 and low bits 5, d = 3 * 64 + 5 = 197 and the distance is 198.
                const int low = w.length == 2 ? 2 : w.dictBits;
                VESK_NEED(used + low);
                const uint32_t d = (static_cast<uint32_t>(high) << low) |
                                   static_cast<uint32_t>((w.hold >> used) & ((1u << low) - 1));
                drop(w, used + low);
                w.distance = d + 1;
                // Also keeps the copy from reading ring bytes this stream has not written, since
                // init does not clear the window.
                if (w.distance > w.produced) return VESK_ERR_DATA;
                w.step = Step::Copy;
                break;
            }
            case Step::Copy: {
                while (w.length > 0) {
                    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(w.length), room(w));
                    if (n == 0) return static_cast<int>(Run::RoomFull);
                    // Goes byte by byte because source and target may overlap: after "ab",
                    // distance 2 and length 5 append "ababa". A full ring can interrupt the copy,
                    // and the remaining length continues later at the same distance.
                    for (uint32_t i = 0; i < n; ++i, ++w.produced)
                        w.window[static_cast<uint32_t>(w.produced) & kMask] =
                            w.window[static_cast<uint32_t>(w.produced - w.distance) & kMask];
                    w.length -= static_cast<int>(n);
                }
                w.step = Step::Flag;
                break;
            }
            case Step::Done:
                return static_cast<int>(Run::Done);
            default:
                return VESK_ERR_RESUME_POINT;
        }
    }
#undef VESK_NEED
}

ExplodeWork* workOf(VeskStreamState* s) {
    auto* c = static_cast<CoderControl*>(s->internal);
    return c == nullptr ? nullptr : static_cast<ExplodeWork*>(c->work);
}

}  // namespace
}  // namespace vesk

using namespace vesk;

// Can be called again on the same record: existing allocations are reused and the state starts
// over, and a work area that could not be obtained before is tried again. s->internal must
// therefore be null or come from an earlier init.
extern "C" int veskExplodeInit(VeskStreamState* s) {
    if (s == nullptr) return VESK_ERR_RECORD;
    if (s->alloc == nullptr || s->free == nullptr) return VESK_ERR_ALLOC;
    auto* c = static_cast<CoderControl*>(s->internal);
    if (c == nullptr) {
        c = static_cast<CoderControl*>(s->alloc(s->opaque, 1, sizeof(CoderControl)));
        if (c == nullptr) return VESK_ERR_ALLOC;
        s->internal = c;
        c->work = nullptr;
    }
    if (c->work == nullptr) {
        c->work = s->alloc(s->opaque, 1, sizeof(ExplodeWork));
        if (c->work == nullptr) return VESK_ERR_ALLOC;
    }
    // literalMode and dictBits need no reset, because the header step sets them before they are
    // read.
    ExplodeWork& w = *static_cast<ExplodeWork*>(c->work);
    w.step = Step::Header;
    w.started = false;
    w.finished = false;
    w.stopped = false;
    w.error = 0;
    w.headerHave = 0;
    w.hold = 0;
    w.bits = 0;
    w.length = 0;
    w.distance = 0;
    w.produced = 0;
    w.delivered = 0;
    return VESK_OK;
}

extern "C" int veskExplode(VeskStreamState* s, int flush) {
    if (s == nullptr || s->nextIn == nullptr) return VESK_ERR_RECORD;
    ExplodeWork* wp = workOf(s);
    if (wp == nullptr) return VESK_ERR_NO_STATE;
    ExplodeWork& w = *wp;
    // A header error is returned once, and later calls give VESK_ERR_NO_STATE; other errors are
    // repeated until the next init.
    if (w.stopped) return VESK_ERR_NO_STATE;
    if (w.error != 0) return w.error;
    if (w.finished) return VESK_STREAM_END;
    if (s->nextOut == nullptr && s->availOut != 0) return VESK_ERR_RECORD;
    for (;;) {
        deliver(s, w);
        if (w.step == Step::Done) {
            // The end is reported only after the last decoded byte has been delivered; until then
            // the caller gets VESK_OK and must call again with output space.
            if (w.delivered != w.produced) return VESK_OK;
            // Whole bytes taken beyond the end code go back to the caller.
            const uint32_t back = static_cast<uint32_t>(w.bits >> 3);
            s->availIn += back;
            s->totalIn -= back;
            w.hold = 0;
            w.bits = 0;
            w.finished = true;
            return VESK_STREAM_END;
        }
        // After deliver, a ring that is still full means the caller's output space is used up.
        // Decoding otherwise runs ahead of delivery, so input may be consumed even when availOut
        // is 0.
        if (room(w) == 0) return VESK_OK;
        const int r = decode(s, w, flush);
        if (r == -27 || r == -28) {
            w.stopped = true;
            return r;
        }
        if (r < 0) {
            w.error = r;
            return r;
        }
        // decode may have produced bytes before input ran out, hence the second delivery. RoomFull
        // and Done fall through to the top of the loop, which delivers and tests again.
        if (r == static_cast<int>(Run::NeedInput)) {
            deliver(s, w);
            if (flush == VESK_FINISH && !w.started) {
                // No byte at all: an empty item.
                w.finished = true;
                return VESK_STREAM_END;
            }
            return VESK_OK;
        }
    }
}

// Accepts null, and a repeated call finds nothing to release because releaseCoder clears
// s->internal.
extern "C" int veskExplodeEnd(VeskStreamState* s) {
    if (s == nullptr) return VESK_OK;
    releaseCoder(s);
    return VESK_OK;
}
