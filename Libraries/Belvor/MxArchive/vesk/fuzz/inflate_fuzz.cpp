// libFuzzer target for the deflate engine's decoder.
//
// The first two bytes steer the run: mode, deflate or deflate64, and how input and output are cut
// into pieces. The decoder must never crash, hang or touch memory it does not own, and must give
// the same result however its input and output are split. Two modes also compress the data and
// decode it again, intact (it must come back unchanged) or with one byte altered (near-valid
// streams reach the decoder's deeper states).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vesk/VeskStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kOutputCap = 1 << 22;
constexpr size_t kChunks[8] = {0, 1, 2, 3, 7, 64, 1000, 65536};

void* zeroAlloc(void*, uint32_t count, uint32_t size) { return std::calloc(count, size); }
void release(void*, void* p) { std::free(p); }

VeskStreamState record() {
    VeskStreamState s{};
    s.alloc = zeroAlloc;
    s.free = release;
    return s;
}

// Hands data over in pieces and collects the output (up to the cap), until the coder returns
// anything but 0 or has been called to finish; its last result, or 0 when the cap was reached.
int drive(VeskStreamState& s, int (*code)(VeskStreamState*, int), const uint8_t* data, size_t size,
          size_t inChunk, size_t outChunk, Bytes& out, bool* capped) {
    Bytes buf(outChunk ? outChunk : 65536);
    static const uint8_t none = 0;
    size_t fed = 0;
    for (;;) {
        size_t n = inChunk ? std::min(inChunk, size - fed) : size - fed;
        s.nextIn = n ? data + fed : &none;
        s.availIn = static_cast<uint32_t>(n);
        const int flush = fed + n == size ? VESK_FINISH : VESK_NO_FLUSH;
        int r;
        do {
            s.nextOut = buf.data();
            s.availOut = static_cast<uint32_t>(buf.size());
            r = code(&s, flush);
            out.insert(out.end(), buf.data(), s.nextOut);
            if (out.size() > kOutputCap) {
                *capped = true;
                return 0;
            }
        } while (r == VESK_OK && s.availOut == 0);
        if (r != VESK_OK || flush == VESK_FINISH) {
            // A finished or failed coder answers the same again.
            if (r != VESK_OK && code(&s, flush) != r) std::abort();
            return r;
        }
        if (s.availIn != 0) std::abort();  // it asked for input with input left
        fed += n;
    }
}

struct Decoded {
    int result = 0;
    bool capped = false;
    Bytes out;
};

Decoded decode(const uint8_t* data, size_t size, bool deflate64, size_t inChunk, size_t outChunk) {
    Decoded d;
    VeskStreamState s = record();
    if (veskInflateInit(&s, deflate64 ? 0 : 1) != VESK_OK) std::abort();
    d.result = drive(s, veskInflate, data, size, inChunk, outChunk, d.out, &d.capped);
    veskInflateEnd(&s);
    return d;
}

Bytes encode(const uint8_t* data, size_t size, int level, bool deflate64, size_t inChunk, size_t outChunk) {
    VeskStreamState s = record();
    if (veskDeflateInit(&s, level, deflate64 ? 0 : 1) != VESK_OK) std::abort();
    Bytes out;
    bool capped = false;
    if (drive(s, veskDeflate, data, size, inChunk, outChunk, out, &capped) != VESK_STREAM_END || capped) std::abort();
    veskDeflateEnd(&s);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t a = data[0];
    const uint8_t b = data[1];
    data += 2;
    size -= 2;
    const bool deflate64 = a & 1;
    const size_t inChunk = kChunks[(a >> 1) & 7];
    const size_t outChunk = kChunks[(a >> 4) & 7];
    const int mode = b & 3;

    if (mode <= 1) {
        Decoded whole = decode(data, size, deflate64, 0, 0);
        Decoded split = decode(data, size, deflate64, inChunk, outChunk);
        if (whole.capped || split.capped) return 0;
        if (whole.result != split.result) std::abort();
        if (whole.result == VESK_STREAM_END && whole.out != split.out) std::abort();
        return 0;
    }
    if (size > 200000) return 0;
    const int level = 1 + (b >> 2) % 9;
    Bytes packed = encode(data, size, level, deflate64, inChunk, outChunk);
    if (mode == 3 && !packed.empty()) {
        size_t at = (size_t{b} * 2654435761u + size) % packed.size();
        packed[at] ^= static_cast<uint8_t>(1u << (b >> 5));
    }
    Decoded back = decode(packed.data(), packed.size(), deflate64, inChunk, outChunk);
    if (mode == 2 && (back.result != VESK_STREAM_END || back.out != Bytes(data, data + size))) std::abort();
    return 0;
}
