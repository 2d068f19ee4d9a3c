#include "vesk/VeskMatch.h"

#include <array>

#include "core/PrintableBytes.h"

namespace vesk {

const LevelParams kLevelTable[10] = {
    {0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0},
    {5, 4, 6, 32768, 0, 0},
    {8, 6, 10, 32768, 0, 0},
    {10, 8, 25, 49152, 0, 0},
    {15, 13, 40, 65536, 0, 0},
    // Level 6 walks at most 40 candidates, and 10 for a longer match than one of 8 bytes or
    // more: about 1.2 times as fast as 75 candidates everywhere on text, with the corpus 0.2%
    // larger (no file more than 1.4%).
    {30, 25, 40, 65536, 0, 8},
    {60, 50, 100, 65536, 0, 0},
    {125, 100, 512, 65536, 0, 0},
    // The deepest level walks at most 512 candidates (deeper walks bought under 0.4% of size on
    // any corpus file, at up to 1.4 times the time) and stops at a match of 258 bytes, which in
    // deflate64 leaves longer ones to the next steps.
    {160, 150, 512, 65536, 258, 0},
};

namespace {

constexpr std::array<uint8_t, 256> makeTextWeights() {
    std::array<uint8_t, 256> w{};
    for (int b = 0; b < 256; ++b) {
        if (b == 9 || b == 10 || b == 13 || b == 27 || (b >= 32 && b <= 126) || b == 137 ||
            b == 138 || b == 141 || b == 160 || (b >= 176 && b <= 250))
            w[b] = 0;
        else if (b == 26)
            w[b] = 3;
        else if ((b >= 128 && b <= 136) || b == 139 || b == 140 || b == 142 ||
                 (b >= 144 && b <= 158) || (b >= 161 && b <= 174) || b >= 251)
            w[b] = 2;
        else
            w[b] = 1;
    }
    return w;
}
constexpr std::array<uint8_t, 256> kTextWeights = makeTextWeights();

}  // namespace

bool looksLikeText(const uint8_t* data, size_t length) {
    if (length >= 12288) {
        data += 10240;
        length -= 10240;
    }
    length = std::min<size_t>(length, 2048);
    unsigned sum = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // Every byte from 0x20 to 0x7E weighs nothing: of sixteen bytes, only the others are
    // looked up.
    for (; i + 16 <= length; i += 16) {
        for (unsigned others = MxPrintableBytes::nonPrintableMask16(data + i); others != 0; others &= others - 1)
            sum += kTextWeights[data[i + static_cast<unsigned>(__builtin_ctz(others))]];
    }
#endif
    for (; i < length; ++i) sum += kTextWeights[data[i]];
    return sum < 256;
}

uint32_t farThreshold(uint64_t compressedBytes, uint64_t bytesTaken, bool text) {
    uint64_t c = compressedBytes;
    uint64_t u = bytesTaken;
    unsigned saving = 0;
    if (u != 0 && u >= c) {
        while (c > 4294967) {
            c >>= 1;
            u >>= 1;
        }
        uint64_t ratio = u == 0 ? 1000 : 1000 * c / u;
        saving = ratio >= 1000 ? 0 : static_cast<unsigned>(1000 - ratio);
    }
    return text ? 1u << (12 - saving * 7 / 1000) : 1u << (15 - saving / 400);
}

}  // namespace vesk
