// The engine's deflate and deflate64 compressor.
//
// Input is gathered into a window chunk by chunk; coding starts only when a chunk is complete or
// the stream is finished, so the compressed bytes never depend on how the caller split its input.
// Blocks are coded whole into a staging buffer and handed out from there, which lets a call stop
// at any output byte and the next one continue with the same byte.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "vesk/VeskBlockWriter.h"
#include "vesk/VeskCoderState.h"
#include "vesk/VeskMatch.h"
#include "vesk/VeskStream.h"

namespace vesk {
namespace {

constexpr int kWindowSize = 114948;
constexpr int kWindowSlack = 64;  // match comparisons and hashes read a little past the data
constexpr int kSlideTrigger = 114689;
constexpr int kDeflateKeep = 33028;
constexpr int kFastHistory = 14336;
constexpr uint32_t kHeadBias = kNoPrevious;
// Below this many hashed positions a new stream clears the hash heads by rehashing them.
constexpr int kRehashLimit = 4096;

enum class Phase : uint8_t { Fill, Parse, Done };

struct DeflateWork {
    bool deflate64;
    int level;
    VeskStreamState* owner;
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
    uint32_t entryLimit;
    uint64_t bytesTaken;
    uint64_t compressedBytes;

    // Entry buffer of the current block.
    uint16_t flagWord;
    int flagCounter;
    size_t flagSlot;
    size_t entryPos;
    uint32_t literals;
    uint32_t matchBytes;
    uint32_t litFreq[kLitLenSymbols];
    uint32_t distFreq[kDistSymbols];

    // Coded bytes not yet handed to the caller.
    size_t pendingStart;
    BitWriter bits;

    // Hash heads hold position + kHeadBias (0 = empty), so freshly zeroed memory is an empty
    // table and an empty head yields "no previous position" without a branch. At level 1 the same
    // memory holds the two-entry buckets of position + 1.
    union {
        uint32_t heads[1u << kHashBits];
        uint32_t buckets[kFastBuckets][2];
    };
    uint16_t prev[kWindowSize + kWindowSlack];
    uint8_t window[kWindowSize + kWindowSlack];
    uint8_t entries[kEntryBufferSize];
    uint8_t pending[kBlockOutputBound];
    BlockWriter writer;
};

struct DeflateControl {
    CoderControl coder;  // first: the shared release reaches the work area through it
    Phase phase;
    bool finishing;
    DeflateWork* work() const { return static_cast<DeflateWork*>(coder.work); }
};

void storeFlag(DeflateWork& w) {
    w.entries[w.flagSlot] = static_cast<uint8_t>(w.flagWord);
    w.entries[w.flagSlot + 1] = static_cast<uint8_t>(w.flagWord >> 8);
}

void writeBlock(DeflateWork& w, bool last) {
    BlockInput in{w.entries,  w.entryPos,          w.litFreq,
                  w.distFreq, w.literals,          w.matchBytes,
                  w.window + w.pos, static_cast<size_t>(w.pos), w.deflate64,
                  w.level,    last};
    size_t before = w.bits.pos;
    w.writer.write(in, w.bits);
    w.compressedBytes += w.bits.pos - before;
    w.entryPos = 0;
    w.literals = 0;
    w.matchBytes = 0;
}

// Called after every entry; true when the entry completed a block.
bool endEntry(DeflateWork& w, bool isMatch) {
    if (isMatch) w.flagWord |= static_cast<uint16_t>(1u << (w.flagCounter - 1));
    if (--w.flagCounter != 0) return false;
    storeFlag(w);
    w.flagCounter = 16;
    w.flagWord = 0;
    bool full = w.entryPos >= w.entryLimit;
    if (full) {
        writeBlock(w, false);
        if (w.level >= 2) w.parser.afterBlock(w.compressedBytes, w.bytesTaken, w.text);
    }
    w.flagSlot = w.entryPos;
    w.entryPos += 2;
    return full;
}

bool recordLiteral(DeflateWork& w, uint8_t b) {
    w.entries[w.entryPos++] = b;
    ++w.litFreq[b];
    ++w.literals;
    return endEntry(w, false);
}

bool recordMatch(DeflateWork& w, Match m) {
    unsigned len3 = static_cast<unsigned>(m.length - 3);
    uint8_t* e = w.entries + w.entryPos;
    if (len3 < 255) {
        *e++ = static_cast<uint8_t>(len3);
    } else {
        *e++ = 0xFF;
        if (w.deflate64) {
            *e++ = static_cast<uint8_t>(len3);
            *e++ = static_cast<uint8_t>(len3 >> 8);
        }
    }
    *e++ = static_cast<uint8_t>(m.distM1);
    *e++ = static_cast<uint8_t>(m.distM1 >> 8);
    w.entryPos = static_cast<size_t>(e - w.entries);
    ++w.litFreq[lengthSymbol(m.length)];
    ++w.distFreq[distanceCode(static_cast<unsigned>(m.distM1))];
    w.matchBytes += static_cast<uint32_t>(m.length);
    return endEntry(w, true);
}

void hashRange(DeflateWork& w, int from, int to) {
    for (int p = from; p < to; ++p) {
        const unsigned h = hash3(w.window + p);
        const uint32_t biased = static_cast<uint32_t>(p) + kHeadBias;
        w.prev[p] = static_cast<uint16_t>(std::min<uint32_t>(biased - w.heads[h], kNoPrevious));
        w.heads[h] = biased;
    }
}

void takeChunk(DeflateWork& w) {
    // The last positions hash bytes that have not arrived yet; let them read zeros.
    std::memset(w.window + w.dataEnd, 0, 8);
    const int from = w.dataEnd - w.chunkFill;
    if (w.level == 1) {
        w.bytesTaken += static_cast<uint64_t>(w.chunkFill);
    } else if (w.firstChunk) {
        w.text = looksLikeText(w.window + from, static_cast<size_t>(w.chunkFill));
        const LevelParams& row = kLevelTable[w.level];
        const KindParams& kind = w.text ? kTextParams : kBinaryParams;
        w.parser.lazyLimit = w.text ? row.lazyText : row.lazyBinary;
        w.maxChain = row.maxChain;
        w.parser.tooFar = kind.tooFar;
        w.parser.nearGap = kind.nearGap;
        w.entryLimit = kind.entryLimit;
        if (w.deflate64) {
            w.keep = static_cast<int>(row.deflate64History) + 258;
            w.slideAmount = kWindowSize - w.keep;
        }
        w.bytesTaken = static_cast<uint64_t>(w.dataEnd - w.pos);
        w.parser.searchAfresh = true;
        hashRange(w, from, w.dataEnd);
    } else {
        hashRange(w, from, w.dataEnd);
        w.bytesTaken += static_cast<uint64_t>(w.chunkFill);
    }
    w.firstChunk = false;
}

void slideLazy(DeflateWork& w) {
    const int amount = w.slideAmount;
    const int kept = w.dataEnd - amount;
    std::memmove(w.window, w.window + amount, static_cast<size_t>(kept));
    std::memmove(w.prev, w.prev + amount, sizeof(uint16_t) * static_cast<size_t>(kept));
    const uint32_t lowest = static_cast<uint32_t>(amount) + kHeadBias;  // window start after the slide
    for (uint32_t& head : w.heads) head = head >= lowest ? head - amount : 0;
    w.pos -= amount;
    w.dataEnd = kept;
    w.chunkSize = amount;
    w.chunkFill = 0;
    w.slid = true;
}

void slideFast(DeflateWork& w) {
    const int amount = w.maxDistance - kFastHistory;
    const int kept = w.dataEnd - amount;
    std::memmove(w.window, w.window + amount, static_cast<size_t>(kept));
    for (auto& bucket : w.buckets)
        for (uint32_t& slot : bucket) slot = slot > static_cast<uint32_t>(amount) ? slot - amount : 0;
    w.pos -= amount;
    w.dataEnd = kept;
    w.chunkSize = amount;
    w.chunkFill = 0;
    w.slid = true;
}

enum class ParseStop { Block, Slide, End };

// Records what one parse step found and moves past it; true when the entry buffer is full.
inline bool recordStep(DeflateWork& w, const Match& m) {
    if (m.length == 1) return recordLiteral(w, w.window[w.pos++]);
    w.pos += m.length;
    return recordMatch(w, m);
}

ParseStop parseLazy(DeflateWork& w) {
    const MatchWindow mw{w.window, w.prev, w.maxDistance, w.maxMatch, w.maxChain};
    for (;;) {
        if (w.pos >= kSlideTrigger) {
            slideLazy(w);
            return ParseStop::Slide;
        }
        const int lookahead = w.dataEnd - w.pos;
        if (lookahead <= 0) return ParseStop::End;
        const Match m = w.parser.step(mw, w.pos, lookahead);
        if (recordStep(w, m)) return ParseStop::Block;
    }
}

ParseStop parseFast(DeflateWork& w) {
    const MatchWindow mw{w.window, w.prev, w.maxDistance, w.maxMatch, 0};
    for (;;) {
        if (w.pos > w.maxDistance) {
            slideFast(w);
            return ParseStop::Slide;
        }
        const int lookahead = w.dataEnd - w.pos;
        if (lookahead <= 0) return ParseStop::End;
        const Match m = fastStep(mw, w.buckets, w.pos, lookahead);
        if (recordStep(w, m)) return ParseStop::Block;
    }
}

// The last block, and the accumulator's last bits padded to a byte.
void finishStream(DeflateWork& w) {
    if (w.flagCounter == 16) {
        w.entryPos = w.flagSlot;  // the group in progress holds no entry: give its slot back
    } else {
        storeFlag(w);
    }
    writeBlock(w, true);
    w.bits.alignToByte();
}

// Hands staged bytes to the caller; true when none are left.
bool drain(VeskStreamState* s, DeflateWork& w) {
    size_t have = w.bits.pos - w.pendingStart;
    size_t n = std::min<size_t>(have, s->availOut);
    if (n != 0) {
        std::memcpy(s->nextOut, w.pending + w.pendingStart, n);
        s->nextOut += n;
        s->availOut -= static_cast<uint32_t>(n);
        s->totalOut += n;
        w.pendingStart += n;
    }
    if (w.pendingStart != w.bits.pos) return false;
    w.pendingStart = 0;
    w.bits.pos = 0;
    return true;
}

// Forgets every position the previous stream entered into the hash heads or buckets.
void clearHashes(DeflateWork& w) {
    if (!w.slid && w.dataEnd <= kRehashLimit) {
        std::memset(w.window + w.dataEnd, 0, 8);
        for (int p = 0; p < w.dataEnd; ++p) {
            const uint8_t* c = w.window + p;
            if (w.level == 1) {
                w.buckets[fastHash(c)][0] = w.buckets[fastHash(c)][1] = 0;
            } else {
                w.heads[hash3(c)] = 0;
            }
        }
    } else {
        std::memset(w.heads, 0, sizeof(w.heads));
    }
}

void startStream(DeflateControl& c, DeflateWork& w) {
    c.phase = Phase::Fill;
    c.finishing = false;
    w.maxMatch = w.deflate64 ? 65534 : 258;
    w.maxDistance = w.deflate64 ? 65534 : 32768;
    w.pos = 0;
    w.dataEnd = 0;
    w.chunkSize = w.level == 1 ? w.maxDistance + 258 : kWindowSize;
    w.chunkFill = 0;
    w.keep = kDeflateKeep;
    w.slideAmount = kWindowSize - kDeflateKeep;
    w.slid = false;
    w.firstChunk = true;
    w.text = true;
    w.parser = LazyParser{};
    w.maxChain = 0;
    w.entryLimit = kTextParams.entryLimit;
    w.bytesTaken = 0;
    w.compressedBytes = 0;
    w.flagWord = 0;
    w.flagCounter = 16;
    w.flagSlot = 0;
    w.entryPos = 2;
    w.literals = 0;
    w.matchBytes = 0;
    std::memset(w.litFreq, 0, sizeof(w.litFreq));
    std::memset(w.distFreq, 0, sizeof(w.distFreq));
    w.pendingStart = 0;
    w.bits.out = w.pending;
    w.bits.pos = 0;
    w.bits.acc = 0;
    w.bits.bits = 0;
}

DeflateControl* controlOf(VeskStreamState* s) { return static_cast<DeflateControl*>(s->internal); }

}  // namespace
}  // namespace vesk

using namespace vesk;

extern "C" int veskDeflateInit(VeskStreamState* s, int level, int deflateMode) {
    if (s == nullptr) return VESK_ERR_RECORD;
    DeflateWork* w = nullptr;
    if (int r = allocateCoder(s, sizeof(DeflateControl), VESK_ERR_ALLOC, &w); r != VESK_OK) return r;
    DeflateControl* c = controlOf(s);
    w->deflate64 = deflateMode == 0;
    w->level = std::clamp(level, 1, 9);
    w->owner = s;
    startStream(*c, *w);
    return VESK_OK;
}

extern "C" int veskDeflateReset(VeskStreamState* s) {
    if (s == nullptr) return VESK_ERR_RECORD;
    DeflateControl* c = controlOf(s);
    if (c == nullptr || c->coder.work == nullptr) return VESK_ERR_NO_STATE;
    clearHashes(*c->work());
    startStream(*c, *c->work());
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
    for (;;) {
        if (!drain(s, w)) return VESK_OK;
        switch (c->phase) {
            case Phase::Done:
                return VESK_STREAM_END;
            case Phase::Fill: {
                size_t room = static_cast<size_t>(std::min(w.chunkSize - w.chunkFill, kWindowSize - w.dataEnd));
                size_t n = std::min<size_t>(room, s->availIn);
                if (n != 0) {
                    std::memcpy(w.window + w.dataEnd, s->nextIn, n);
                    s->nextIn += n;
                    s->availIn -= static_cast<uint32_t>(n);
                    s->totalIn += n;
                    w.dataEnd += static_cast<int>(n);
                    w.chunkFill += static_cast<int>(n);
                }
                if (w.chunkFill == w.chunkSize || w.dataEnd == kWindowSize) {
                    takeChunk(w);
                    c->phase = Phase::Parse;
                } else if (flush == VESK_FINISH) {
                    takeChunk(w);
                    c->finishing = true;
                    c->phase = Phase::Parse;
                } else {
                    return VESK_OK;
                }
                break;
            }
            case Phase::Parse: {
                ParseStop stop = w.level == 1 ? parseFast(w) : parseLazy(w);
                if (stop == ParseStop::Slide) {
                    c->phase = Phase::Fill;
                } else if (stop == ParseStop::End) {
                    if (c->finishing) {
                        finishStream(w);
                        c->phase = Phase::Done;
                    } else {
                        c->phase = Phase::Fill;
                    }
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
