// The deflate and deflate64 compressor core shared by the toolkit's two encoders: the resumable
// engine (veskDeflate) and the callback compressor of the codec streams.
//
// The core owns the window, the hash chains, the lazy parser and the entry buffer, and codes a
// full entry buffer into one block in its own output area. How input arrives and where coded
// bytes go is the driver's business: it fills chunks, asks the core to parse them, hands the
// coded bytes on, and after every block cut because the entry buffer was full tells the core how
// many compressed bytes it counts so far (the one figure in which the two encoders differ).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vesk/VeskBlockWriter.h"
#include "vesk/VeskMatch.h"

namespace vesk {

constexpr int kDeflateWindowSize = 114948;
constexpr int kDeflateWindowSlack = 64;  // match comparisons and hashes read a little past the data
// Room for the largest coded block plus what a driver may keep waiting in front of it.
constexpr size_t kDeflateCarryRoom = 4096;
constexpr size_t kDeflatePendingSize = kBlockOutputBound + kDeflateCarryRoom;

enum class ParseStop {
    Block,  // the entry buffer was full and has been coded into bits: call afterBlock
    Slide,  // the window slid: fill the next chunk
    End,    // every byte taken in has been parsed
};

struct DeflateCore {
    bool deflate64;
    int level;
    int maxMatch;
    int maxDistance;

    // Window bookkeeping; positions are indexes into window.
    int pos;
    int dataEnd;
    int chunkSize;
    int chunkFill;
    int keep;
    int slideAmount;
    bool slid;
    bool firstChunk;

    // Parser.
    bool text;
    LazyParser parser;
    int maxChain;
    int niceLength;
    int goodLength;
    uint32_t entryLimit;
    uint64_t bytesTaken;
    uint64_t codedBytes;  // bytes coded into bits so far

    // Entry buffer of the current block.
    uint16_t flagWord;
    int flagCounter;
    size_t flagSlot;
    size_t entryPos;
    uint32_t literals;
    uint32_t matchBytes;
    uint32_t litFreq[kLitLenSymbols];
    uint32_t distFreq[kDistSymbols];

    // Coded bytes; a driver takes them from pending[0, bits.pos).
    BitWriter bits;

    // Hash heads hold position + origin, and origin is at least kNoPrevious, so that zeroed
    // memory is an empty table and an empty head yields "no previous position" without a branch.
    // Each stream at levels 2-9 starts its origin past the last one's positions and a distance of
    // 64 KiB: what earlier streams left in the heads is out of reach, and need not be cleared.
    // At level 1 the same memory holds the two-entry buckets of position + 1.
    uint32_t origin;
    union {
        uint32_t heads[1u << kHashBits];
        uint32_t buckets[kFastBuckets][2];
    };
    uint16_t prev[kDeflateWindowSize + kDeflateWindowSlack];
    uint8_t window[kDeflateWindowSize + kDeflateWindowSlack];
    uint8_t entries[kEntryBufferSize];
    uint8_t pending[kDeflatePendingSize];
    BlockWriter writer;

    // Starts a stream. The hash heads must be empty: zeroed memory after startOnZeroedHashes(),
    // emptyHashes(), or clearHashes() after an earlier stream on the same core.
    void start(bool isDeflate64, int compressionLevel);
    void startOnZeroedHashes();
    // Zeroes the whole hash table.
    void emptyHashes();
    // Forgets every position the previous stream entered into the hash heads or buckets, for a
    // next stream at nextLevel.
    void clearHashes(int nextLevel);

    // Copies up to n bytes into the current chunk; answers how many were taken.
    size_t fill(const uint8_t* data, size_t n);
    bool chunkComplete() const { return chunkFill == chunkSize || dataEnd == kDeflateWindowSize; }
    // Makes the bytes gathered so far ready for parsing (the first time: the text test and the
    // level's parameters).
    void takeChunk();
    ParseStop parse();
    // After ParseStop::Block: the far threshold follows the compression achieved so far.
    void afterBlock(uint64_t compressedBytes) {
        if (level >= 2) parser.afterBlock(compressedBytes, bytesTaken, text);
    }
    // Codes the last block and pads the output to a byte.
    void finish();

private:
    void storeFlag();
    void writeBlock(bool last);
    bool endEntry(bool isMatch);
    bool recordLiteral(uint8_t b);
    bool recordMatch(Match m);
    bool recordStep(const Match& m);
    void hashRange(int from, int to);
    void slideLazy();
    void slideFast();
    ParseStop parseLazy();
    ParseStop parseFast();
};

}  // namespace vesk
