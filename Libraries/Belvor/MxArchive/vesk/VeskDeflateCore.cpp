/*
 * Gathers input in a sliding window, parses it into literal and match entries, and codes each full
 * buffer of entries as one block. After start, a driver alternates fill and takeChunk with parse
 * until the data end, then calls finish. Level 1 parses through two-entry buckets, the higher
 * levels through the prev chains linked by hashRange; both use the same table memory, so a change
 * of kind has to empty it. The two parse loops write one entry layout through separate code, so a
 * layout change must be made in both.
 */
#include "vesk/VeskDeflateCore.h"

#include <algorithm>
#include <cstring>

namespace vesk {
namespace {

// In a window filled to 114948, a step that starts below this index still sees at least 260 bytes,
// enough for a full 258-byte deflate match.
constexpr int kSlideTrigger = 114689;
// The slide is 114948 - 33028 = 81920, so from the trigger pos lands at 32769 or later, with the
// whole 32768-byte deflate distance still behind it.
constexpr int kDeflateKeep = 33028;
constexpr int kFastHistory = 14336;
constexpr uint32_t kHeadBias = kNoPrevious;
// Below this many hashed positions a new level-1 stream clears the buckets by rehashing them.
constexpr int kRehashLimit = 4096;
// Origins grow up to this, far enough below 2^32 for a window's positions; then the table is
// zeroed and they start again.
constexpr uint32_t kOriginLimit = 0xF0000000u;


}  // namespace

// Overwrites level, dataEnd and slid, which clearHashes reads to judge the previous stream, so
// clearHashes has to run first.
void DeflateCore::start(bool isDeflate64, int compressionLevel) {
    deflate64 = isDeflate64;
    level = std::clamp(compressionLevel, 1, 9);
    maxMatch = deflate64 ? 65534 : 258;
    maxDistance = deflate64 ? 65534 : 32768;
    pos = 0;
    dataEnd = 0;
    // At level 1 a complete chunk ends 258 bytes beyond maxDistance, the last index at which
    // parseFast still takes a step.
    chunkSize = level == 1 ? maxDistance + 258 : kDeflateWindowSize;
    chunkFill = 0;
    keep = kDeflateKeep;
    slideAmount = kDeflateWindowSize - kDeflateKeep;
    slid = false;
    firstChunk = true;
    text = true;
    parser = LazyParser{};
    maxChain = 0;
    niceLength = maxMatch;
    goodLength = maxMatch + 1;
    entryLimit = kTextParams.entryLimit;
    bytesTaken = 0;
    codedBytes = 0;
    flagWord = 0;
    flagCounter = 16;
    flagSlot = 0;
    entryPos = 2;
    literals = 0;
    matchBytes = 0;
    std::memset(litFreq, 0, sizeof(litFreq));
    std::memset(distFreq, 0, sizeof(distFreq));
    bits.out = pending;
    bits.pos = 0;
    bits.acc = 0;
    bits.bits = 0;
}

// Sets only origin; the table itself must already be zero.
void DeflateCore::startOnZeroedHashes() { origin = kHeadBias; }

void DeflateCore::emptyHashes() {
    std::memset(heads, 0, sizeof(heads));
    origin = kHeadBias;
}

// Empties the table by moving origin, by undoing a few bucket entries, or by zeroing it all. A
// switch between level 1 and the other levels needs the last, since the two kinds store different
// values.
void DeflateCore::clearHashes(int nextLevel) {
    const bool fastBefore = level == 1;
    const bool fastNext = std::clamp(nextLevel, 1, 9) == 1;
    if (!fastBefore && !fastNext && origin < kOriginLimit) {
        // Heads hold at most origin + dataEnd: the next stream's distances to them all exceed
        // 64 KiB.
        origin += static_cast<uint32_t>(dataEnd) + kHeadBias + 1;
        return;
    }
    if (fastBefore && fastNext && !slid && dataEnd <= kRehashLimit) {
        // The buckets hold this stream's positions alone (a switch of kind zeroes the table).
        std::memset(window + dataEnd, 0, 8);
        // Finds each bucket again from the bytes still in the window. The zero tail must match the
        // one takeChunk wrote, or the last positions would hash elsewhere.
        for (int p = 0; p < dataEnd; ++p) {
            uint32_t* bucket = buckets[fastHash(window + p)];
            bucket[0] = bucket[1] = 0;
        }
        return;
    }
    emptyHashes();
}

size_t DeflateCore::fill(const uint8_t* data, size_t n) {
    const size_t room = static_cast<size_t>(std::min(chunkSize - chunkFill, kDeflateWindowSize - dataEnd));
    n = std::min(room, n);
    if (n != 0) {
        std::memcpy(window + dataEnd, data, n);
        dataEnd += static_cast<int>(n);
        chunkFill += static_cast<int>(n);
    }
    return n;
}

void DeflateCore::storeFlag() {
    entries[flagSlot] = static_cast<uint8_t>(flagWord);
    entries[flagSlot + 1] = static_cast<uint8_t>(flagWord >> 8);
}

// pos must already stand behind the block's last entry, since the raw bytes for a stored block end
// there. entryPos is left at 0, so the caller has to open a new flag slot.
void DeflateCore::writeBlock(bool last) {
    BlockInput in{entries,      entryPos, litFreq,   distFreq, literals, matchBytes, window + pos,
                  static_cast<size_t>(pos), deflate64, level,  last};
    // The driver sets bits.pos back to 0 after draining, hence the difference. Bits still in the
    // accumulator count with a later write.
    const size_t before = bits.pos;
    writer.write(in, bits);
    codedBytes += bits.pos - before;
    entryPos = 0;
    literals = 0;
    matchBytes = 0;
}

// Called after every entry; true when the entry completed a block.
bool DeflateCore::endEntry(bool isMatch) {
    if (isMatch) flagWord |= static_cast<uint16_t>(1u << (flagCounter - 1));
    if (--flagCounter != 0) return false;
    storeFlag();
    flagCounter = 16;
    flagWord = 0;
    // Fullness is tested only between groups. Up to 82 bytes, a flag word and sixteen 5-byte
    // deflate64 matches, can follow before the next test, and entryLimit must leave room for them.
    const bool full = entryPos >= entryLimit;
    if (full) writeBlock(false);
    flagSlot = entryPos;
    entryPos += 2;
    return full;
}

bool DeflateCore::recordLiteral(uint8_t b) {
    entries[entryPos++] = b;
    ++litFreq[b];
    ++literals;
    return endEntry(false);
}

bool DeflateCore::recordMatch(Match m) {
    const unsigned len3 = static_cast<unsigned>(m.length - 3);
    uint8_t* e = entries + entryPos;
    if (len3 < 255) {
        *e++ = static_cast<uint8_t>(len3);
    } else {
        *e++ = 0xFF;
        // Length 300 gives len3 = 297 = 0x129, stored in deflate64 as FF 29 01. In deflate only
        // length 258 gets here, so 0xFF alone identifies it.
        if (deflate64) {
            *e++ = static_cast<uint8_t>(len3);
            *e++ = static_cast<uint8_t>(len3 >> 8);
        }
    }
    *e++ = static_cast<uint8_t>(m.distM1);
    *e++ = static_cast<uint8_t>(m.distM1 >> 8);
    entryPos = static_cast<size_t>(e - entries);
    ++litFreq[lengthSymbol(m.length)];
    ++distFreq[distanceCode(static_cast<unsigned>(m.distM1))];
    matchBytes += static_cast<uint32_t>(m.length);
    return endEntry(true);
}

// Records what one parse step found and moves past it; true when the entry buffer is full.
inline bool DeflateCore::recordStep(const Match& m) {
    if (m.length == 1) return recordLiteral(window[pos++]);
    // pos moves first because recordMatch may cut a block, and writeBlock reads pos.
    pos += m.length;
    return recordMatch(m);
}

// Links a whole chunk before any of it is parsed. This works because prev leads only backwards and
// the parser is given prev, not heads; heads join the next chunk to this one. Links are distances:
// a hash seen at 100 and next at 130 makes prev[130] = 30.
void DeflateCore::hashRange(int from, int to) {
    for (int p = from; p < to; ++p) {
        const unsigned h = hash3(window + p);
        const uint32_t biased = static_cast<uint32_t>(p) + origin;
        prev[p] = static_cast<uint16_t>(std::min<uint32_t>(biased - heads[h], kNoPrevious));
        heads[h] = biased;
    }
}

void DeflateCore::takeChunk() {
    // The last positions hash bytes that have not arrived yet; let them read zeros.
    std::memset(window + dataEnd, 0, 8);
    const int from = dataEnd - chunkFill;
    if (level == 1) {
        bytesTaken += static_cast<uint64_t>(chunkFill);
    } else if (firstChunk) {
        text = looksLikeText(window + from, static_cast<size_t>(chunkFill));
        const LevelParams& row = kLevelTable[level];
        const KindParams& kind = text ? kTextParams : kBinaryParams;
        parser.lazyLimit = text ? row.lazyText : row.lazyBinary;
        maxChain = row.maxChain;
        // A zero in the table means no limit of its own: goodLength then lies one above the
        // longest match.
        niceLength = row.niceLength != 0 ? row.niceLength : maxMatch;
        goodLength = row.goodLength != 0 ? row.goodLength : maxMatch + 1;
        parser.tooFar = kind.tooFar;
        parser.nearGap = kind.nearGap;
        entryLimit = kind.entryLimit;
        if (deflate64) {
            // With h bytes of deflate64History the slide is 114948 - h - 258, so from the trigger
            // pos lands at h - 1 or later.
            keep = static_cast<int>(row.deflate64History) + 258;
            slideAmount = kDeflateWindowSize - keep;
        }
        bytesTaken = static_cast<uint64_t>(dataEnd - pos);
        parser.searchAfresh = true;
        hashRange(from, dataEnd);
    } else {
        hashRange(from, dataEnd);
        bytesTaken += static_cast<uint64_t>(chunkFill);
    }
    firstChunk = false;
}

// prev holds distances, so its entries move unchanged; heads hold positions and are lowered by the
// amount. A head whose position leaves the window becomes 0, which reads as empty.
void DeflateCore::slideLazy() {
    const int amount = slideAmount;
    const int kept = dataEnd - amount;
    std::memmove(window, window + amount, static_cast<size_t>(kept));
    std::memmove(prev, prev + amount, sizeof(uint16_t) * static_cast<size_t>(kept));
    const uint32_t lowest = static_cast<uint32_t>(amount) + origin;  // window start after the slide
    for (uint32_t& head : heads) head = head >= lowest ? head - amount : 0;
    pos -= amount;
    dataEnd = kept;
    chunkSize = amount;
    chunkFill = 0;
    slid = true;
}

void DeflateCore::slideFast() {
    const int amount = maxDistance - kFastHistory;
    const int kept = dataEnd - amount;
    std::memmove(window, window + amount, static_cast<size_t>(kept));
    // With an amount of 18432, slot 18433 becomes 1 (index 0), while 18432 and below become 0,
    // empty. prev is not moved, as level 1 does not fill it.
    for (auto& bucket : buckets)
        for (uint32_t& slot : bucket) slot = slot > static_cast<uint32_t>(amount) ? slot - amount : 0;
    pos -= amount;
    dataEnd = kept;
    chunkSize = amount;
    chunkFill = 0;
    slid = true;
}

ParseStop DeflateCore::parseLazy() {
    // The loop works on local copies of the parser's state: every store into the entry buffer
    // could otherwise alias the members and force them back to memory.
    const MatchWindow mw{window, prev, maxDistance, maxMatch, maxChain, niceLength, goodLength};
    LazyParser lp = parser;
    int p = pos;
    const int end = dataEnd;
    uint8_t* const e = entries;
    size_t ep = entryPos;
    size_t slot = flagSlot;
    unsigned word = flagWord;
    int left = flagCounter;
    uint32_t lits = literals;
    uint32_t bytes = matchBytes;
    const size_t limit = entryLimit;
    const bool d64 = deflate64;
    // Has to run before slideLazy, writeBlock and each return, since those work on the members.
    auto save = [&] {
        parser = lp;
        pos = p;
        entryPos = ep;
        flagSlot = slot;
        flagWord = static_cast<uint16_t>(word);
        flagCounter = left;
        literals = lits;
        matchBytes = bytes;
    };
    for (;;) {
        // Tested before the lookahead because a complete chunk reaches past the trigger: it must
        // leave through the slide, which resets chunkFill so that the driver can fill again.
        if (p >= kSlideTrigger) {
            save();
            slideLazy();
            return ParseStop::Slide;
        }
        const int lookahead = end - p;
        if (lookahead <= 0) {
            save();
            return ParseStop::End;
        }
        const Match m = lp.step(mw, p, lookahead);
        if (m.length == 1) {
            const uint8_t b = window[p++];
            e[ep++] = b;
            ++litFreq[b];
            ++lits;
        } else {
            p += m.length;
            const unsigned len3 = static_cast<unsigned>(m.length - 3);
            if (len3 < 255) {
                e[ep++] = static_cast<uint8_t>(len3);
            } else {
                e[ep++] = 0xFF;
                if (d64) {
                    e[ep++] = static_cast<uint8_t>(len3);
                    e[ep++] = static_cast<uint8_t>(len3 >> 8);
                }
            }
            e[ep++] = static_cast<uint8_t>(m.distM1);
            e[ep++] = static_cast<uint8_t>(m.distM1 >> 8);
            ++litFreq[lengthSymbol(m.length)];
            ++distFreq[distanceCode(static_cast<unsigned>(m.distM1))];
            bytes += static_cast<uint32_t>(m.length);
            word |= 1u << (left - 1);
        }
        if (--left != 0) continue;
        e[slot] = static_cast<uint8_t>(word);
        e[slot + 1] = static_cast<uint8_t>(word >> 8);
        left = 16;
        word = 0;
        if (ep >= limit) {
            save();
            writeBlock(false);
            flagSlot = entryPos;
            entryPos += 2;
            return ParseStop::Block;
        }
        slot = ep;
        ep += 2;
    }
}

// takeChunk links no prev entries at level 1, so the chain length is 0 and fastStep is given the
// buckets.
ParseStop DeflateCore::parseFast() {
    const MatchWindow mw{window, prev, maxDistance, maxMatch, 0, maxMatch, maxMatch + 1};
    for (;;) {
        if (pos > maxDistance) {
            slideFast();
            return ParseStop::Slide;
        }
        const int lookahead = dataEnd - pos;
        if (lookahead <= 0) return ParseStop::End;
        const Match m = fastStep(mw, buckets, pos, lookahead);
        if (recordStep(m)) return ParseStop::Block;
    }
}

ParseStop DeflateCore::parse() { return level == 1 ? parseFast() : parseLazy(); }

// Writes a last block even when no entry is waiting, so empty input still yields a final block. In
// a partly filled group the unused low flag bits stay zero.
void DeflateCore::finish() {
    if (flagCounter == 16) {
        entryPos = flagSlot;  // the group in progress holds no entry: give its slot back
    } else {
        storeFlag();
    }
    writeBlock(true);
    bits.alignToByte();
}

}  // namespace vesk
