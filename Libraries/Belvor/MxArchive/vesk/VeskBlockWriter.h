// Turns a buffer of literal and match entries into one deflate block: the choice between stored,
// fixed and dynamic codes, the code-length header, and the coded data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vesk/VeskHuffman.h"

namespace vesk {

inline unsigned load16le(const uint8_t* p) { return unsigned{p[0]} | (unsigned{p[1]} << 8); }

// Bits leave least significant first; whole 32-bit words are stored as soon as they are complete.
struct BitWriter {
    uint8_t* out = nullptr;  // room for the largest block (see kBlockOutputBound)
    size_t pos = 0;
    uint64_t acc = 0;
    int bits = 0;

    // count is at most 32. The low word is stored every time (the output area has room behind
    // pos) and kept only when it is complete, which spares a branch the data would decide.
    void put(uint32_t value, int count) {
        acc |= uint64_t{value} << bits;
        bits += count;
        const uint32_t word = static_cast<uint32_t>(acc);
        std::memcpy(out + pos, &word, 4);
        const int full = bits & 32;
        pos += static_cast<size_t>(full >> 3);
        acc >>= full;
        bits -= full;
    }
    // Pads with zero bits to the byte boundary and stores every complete byte.
    void alignToByte() {
        bits = (bits + 7) & ~7;
        while (bits > 0) {
            out[pos++] = static_cast<uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
};

// Entry buffer layout: groups of a u16 flag word (bit 15 = first entry, set = match) followed by
// up to 16 entries; a literal is its byte, a match is (length - 3) as a byte, or 0xFF followed in
// deflate64 mode by a u16 of length - 3, and then a u16 of distance - 1.
constexpr size_t kEntryBufferSize = 24676;
// An entry byte never codes to more than 16 bits; the header and a stored block's framing fit in
// the margin.
constexpr size_t kBlockOutputBound = 2 * kEntryBufferSize + 4096;

struct BlockInput {
    const uint8_t* entries;
    size_t entryEnd;
    uint32_t* litFreq;   // 288, the end-of-block count is set here
    uint32_t* distFreq;  // 32
    uint32_t literals;
    uint32_t matchBytes;
    const uint8_t* rawEnd;  // the block's input bytes end here (for a stored block)
    size_t rawAvailable;    // bytes before rawEnd that are still in the window
    bool deflate64;
    int level;
    bool last;
};

enum class BlockType { Stored = 0, Fixed = 1, Dynamic = 2 };

// Code tables and scratch of the block writer; large enough that it lives in the work area.
class BlockWriter {
public:
    BlockType write(const BlockInput& in, BitWriter& bw);

    // Exposed for the encoder tests: the code-length run-length coding of a length sequence.
    // Returns the number of code-length symbols written to symbols/extras.
    static int runLengthCode(const uint8_t* lengths, int count, uint8_t* symbols, uint8_t* extras);

private:
    struct Dynamic {
        int hlit;
        int hdist;
        int clCount;  // number of code-length lengths sent
        int seqCount;
        uint64_t headerBits;
        uint64_t dataBits;
    };
    void planDynamic(const BlockInput& in, Dynamic& d);
    void writeData(const BlockInput& in, BitWriter& bw, const uint8_t* litLen, const uint16_t* litCode,
                   const uint8_t* distLen, const uint16_t* distCode);

    uint8_t lengths_[kLitLenSymbols + kDistSymbols];
    uint16_t litCodes_[kLitLenSymbols];
    uint16_t distCodes_[kDistSymbols];
    uint32_t clFreq_[kCodeLenSymbols];
    uint8_t clLengths_[kCodeLenSymbols];
    uint16_t clCodes_[kCodeLenSymbols];
    uint8_t seqSymbols_[kLitLenSymbols + kDistSymbols];
    uint8_t seqExtras_[kLitLenSymbols + kDistSymbols];
    HuffmanWork work_;
};

}  // namespace vesk
