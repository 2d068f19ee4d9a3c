// Huffman code construction and the deflate symbol alphabet, shared by every deflate encoder
// of the toolkit (the resumable engine and the callback compressor).
#pragma once

#include <cstdint>

namespace vesk {

constexpr int kLitLenSymbols = 288;
constexpr int kDistSymbols = 32;
constexpr int kCodeLenSymbols = 19;
constexpr int kEndOfBlock = 256;
constexpr int kMaxCodeLength = 15;
constexpr int kMaxCodeLenLength = 7;

// Order in which the code-length code's lengths are sent.
extern const uint8_t kCodeLengthOrder[kCodeLenSymbols];

// Scratch for buildHuffmanLengths: room for every symbol and every internal node.
struct HuffmanWork {
    uint64_t keys[kLitLenSymbols + 1];    // weight << 16 | symbol of the used symbols
    uint64_t sorted[kLitLenSymbols + 1];  // the other half of the sort
    uint16_t parent[2 * kLitLenSymbols];  // symbols, then internal nodes
    uint32_t weight[2 * kLitLenSymbols];  // of the internal nodes
    uint16_t order[kLitLenSymbols + 1];   // used symbols, lightest first
};

// Lengths limited to maxLength for the symbols 0..count-1 with their bit-reversed canonical codes.
void buildHuffmanLengths(const uint32_t* freq, int count, int maxLength, uint8_t* lengths,
                         uint16_t* codes, HuffmanWork& work);

// Canonical codes for the given lengths (0 = unused, code 0), bit-reversed so that they can be
// written least significant bit first.
void assignCanonicalCodes(int count, const uint8_t* lengths, uint16_t* codes);

// Literal/length symbol of a match length (3..), and the extra bits that go with it.
inline int lengthSymbol(int length) {
    int v = length - 3;
    if (v >= 255) return 285;
    if (v < 8) return 257 + v;
    int e = 31 - __builtin_clz(static_cast<unsigned>(v)) - 2;  // extra bits
    return 257 + 4 * (e + 1) + ((v >> e) & 3);
}
constexpr int lengthExtraBits(int symbol, bool deflate64) {
    if (symbol < 265) return 0;
    if (symbol == 285) return deflate64 ? 16 : 0;
    return (symbol - 257) / 4 - 1;
}
constexpr int lengthBase(int symbol, bool deflate64) {
    if (symbol < 265) return symbol - 254;
    if (symbol == 285) return deflate64 ? 3 : 258;
    int e = (symbol - 257) / 4 - 1;
    return ((((symbol - 257) & 3) + 4) << e) + 3;
}

// Distance code of (distance - 1); codes 30 and 31 reach 64 KiB for deflate64.
inline int distanceCode(unsigned d) {
    if (d < 4) return static_cast<int>(d);
    int top = 31 - __builtin_clz(d);
    return 2 * top + static_cast<int>((d >> (top - 1)) & 1);
}
constexpr int distanceExtraBits(int code) { return code < 4 ? 0 : code / 2 - 1; }
constexpr unsigned distanceBase(int code) {  // of distance - 1
    if (code < 4) return static_cast<unsigned>(code);
    int e = code / 2 - 1;
    return (2u + static_cast<unsigned>(code & 1)) << e;
}

// The low length bits of code (length 1..16) in reverse order.
inline uint16_t reverseBits(unsigned code, int length) {
    struct Bytes {
        uint8_t reversed[256];
        constexpr Bytes() : reversed() {
            for (unsigned b = 0; b < 256; ++b) {
                unsigned r = 0;
                for (int i = 0; i < 8; ++i) r |= ((b >> i) & 1u) << (7 - i);
                reversed[b] = static_cast<uint8_t>(r);
            }
        }
    };
    static constexpr Bytes kTable;
    const unsigned r = (unsigned{kTable.reversed[code & 0xFF]} << 8) | kTable.reversed[(code >> 8) & 0xFF];
    return static_cast<uint16_t>(r >> (16 - length));
}

}  // namespace vesk
