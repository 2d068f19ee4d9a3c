/*
 * Holds the fixed prefix-code tables of the implode format, turns them into decode tables, and
 * runs the encoder. A driver calls start once, then alternates fill and code(false) for each full
 * step, and ends with code(true) and finish. Inside code, findMatch searches hash chains of byte
 * pairs, one-step lazy matching decides between a match and a literal, and putLiteral or putMatch
 * sends the result to the sink. After a step that is not the last, slide moves the history to the
 * window's front; positions are window offsets, so the pair index must be rebuilt whenever the
 * bytes move.
 */
#include "vesk/VeskImplodeFormat.h"

#include <algorithm>
#include <cstring>

namespace vesk::implode {

// Each entry covers first to first + 2^extra - 1, and the next entry begins right after it: 24
// with 4 extra bits covers 24 to 39, then comes 40. lengthEntry relies on this ascending order.
const LengthCode kLengthCodes[16] = {
    {2, 0, 3, 5},    {3, 0, 2, 3},   {4, 0, 3, 1},   {5, 0, 3, 6},   {6, 0, 4, 10},   {7, 0, 4, 2},
    {8, 0, 4, 12},   {9, 0, 5, 20},  {10, 1, 5, 4},  {12, 2, 5, 24}, {16, 3, 5, 8},   {24, 4, 6, 48},
    {40, 5, 6, 16},  {72, 6, 6, 32}, {136, 7, 7, 64}, {264, 8, 7, 0},
};

// Indexed by the high six bits of distance - 1. No code is longer than 8 bits, so the distance
// decode table needs no sub-tables and fits in its 256 root entries.
const uint8_t kDistanceBits[64] = {
    2, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

// Stored with the bit that is sent first in the lowest place, so they go to the sink and index the
// decode table without being reversed.
const uint8_t kDistanceCodes[64] = {
    3,   13,  5,   25,  9,   17,  1,   62,  30,  46,  14,  54,  22,  38,  6,   58,
    26,  42,  10,  50,  18,  34,  66,  2,   124, 60,  92,  28,  108, 44,  76,  12,
    116, 52,  84,  20,  100, 36,  68,  4,   120, 56,  88,  24,  104, 40,  72,  8,
    240, 112, 176, 48,  208, 80,  144, 16,  224, 96,  160, 32,  192, 64,  128, 0,
};

const uint8_t kTextLengths[256] = {
    11, 12, 12, 12, 12, 12, 12, 12, 12, 8, 7, 12, 12, 7, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 13, 12, 12, 12, 12, 12, 4, 10, 8, 12, 10, 12, 10, 8, 7, 7, 8, 9, 7, 6, 7, 8, 7, 6, 7, 7, 7,
    7, 8, 7, 7, 8, 8, 12, 11, 7, 9, 11, 12, 6, 7, 6, 6, 5, 7, 8, 8, 6, 11, 9, 6, 7, 6, 6, 7, 11, 6,
    6, 6, 7, 9, 8, 9, 9, 11, 8, 11, 9, 12, 8, 12, 5, 6, 6, 6, 5, 6, 6, 6, 5, 11, 7, 5, 6, 5, 5, 6,
    10, 5, 5, 5, 5, 8, 7, 8, 8, 10, 11, 11, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 13, 13, 13, 12, 13, 13, 13, 12, 13,
    13, 13, 13, 12, 13, 13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13
};
const uint16_t kTextCodes[256] = {
    0x490, 0xfe0, 0x7e0, 0xbe0, 0x3e0, 0xde0, 0x5e0, 0x9e0, 0x1e0, 0xb8, 0x62, 0xee0, 0x6e0, 0x22,
    0xae0, 0x2e0, 0xce0, 0x4e0, 0x8e0, 0xe0, 0xf60, 0x760, 0xb60, 0x360, 0xd60, 0x560, 0x1240,
    0x960, 0x160, 0xe60, 0x660, 0xa60, 0xf, 0x250, 0x38, 0x260, 0x50, 0xc60, 0x390, 0xd8, 0x42, 0x2,
    0x58, 0x1b0, 0x7c, 0x29, 0x3c, 0x98, 0x5c, 0x9, 0x1c, 0x6c, 0x2c, 0x4c, 0x18, 0xc, 0x74, 0xe8,
    0x68, 0x460, 0x90, 0x34, 0xb0, 0x710, 0x860, 0x31, 0x54, 0x11, 0x21, 0x17, 0x14, 0xa8, 0x28,
    0x1, 0x310, 0x130, 0x3e, 0x64, 0x1e, 0x2e, 0x24, 0x510, 0xe, 0x36, 0x16, 0x44, 0x30, 0xc8,
    0x1d0, 0xd0, 0x110, 0x48, 0x610, 0x150, 0x60, 0x88, 0xfa0, 0x7, 0x26, 0x6, 0x3a, 0x1b, 0x1a,
    0x2a, 0xa, 0xb, 0x210, 0x4, 0x13, 0x32, 0x3, 0x1d, 0x12, 0x190, 0xd, 0x15, 0x5, 0x19, 0x8, 0x78,
    0xf0, 0x70, 0x290, 0x410, 0x10, 0x7a0, 0xba0, 0x3a0, 0x240, 0x1c40, 0xc40, 0x1440, 0x440,
    0x1840, 0x840, 0x1040, 0x40, 0x1f80, 0xf80, 0x1780, 0x780, 0x1b80, 0xb80, 0x1380, 0x380, 0x1d80,
    0xd80, 0x1580, 0x580, 0x1980, 0x980, 0x1180, 0x180, 0x1e80, 0xe80, 0x1680, 0x680, 0x1a80, 0xa80,
    0x1280, 0x280, 0x1c80, 0xc80, 0x1480, 0x480, 0x1880, 0x880, 0x1080, 0x80, 0x1f00, 0xf00, 0x1700,
    0x700, 0x1b00, 0xb00, 0x1300, 0xda0, 0x5a0, 0x9a0, 0x1a0, 0xea0, 0x6a0, 0xaa0, 0x2a0, 0xca0,
    0x4a0, 0x8a0, 0xa0, 0xf20, 0x720, 0xb20, 0x320, 0xd20, 0x520, 0x920, 0x120, 0xe20, 0x620, 0xa20,
    0x220, 0xc20, 0x420, 0x820, 0x20, 0xfc0, 0x7c0, 0xbc0, 0x3c0, 0xdc0, 0x5c0, 0x9c0, 0x1c0, 0xec0,
    0x6c0, 0xac0, 0x2c0, 0xcc0, 0x4c0, 0x8c0, 0xc0, 0xf40, 0x740, 0xb40, 0x340, 0x300, 0xd40,
    0x1d00, 0xd00, 0x1500, 0x540, 0x500, 0x1900, 0x900, 0x940, 0x1100, 0x100, 0x1e00, 0xe00, 0x140,
    0x1600, 0x600, 0x1a00, 0xe40, 0x640, 0xa40, 0xa00, 0x1200, 0x200, 0x1c00, 0xc00, 0x1400, 0x400,
    0x1800, 0x800, 0x1000, 0x0
};

int lengthEntry(int length) {
    // Scans down for the last entry that starts at or below the length: 30 skips 40 and stops at
    // entry 11, which starts at 24.
    int e = 15;
    while (e > 0 && kLengthCodes[e].first > length) --e;
    return e;
}

// The caller's table must have room for the root and all sub-tables, as no capacity is checked
// here. The codes must be prefix-free, otherwise a short code would overwrite a link.
void buildDecodeTable(const uint8_t* lengths, const uint16_t* codes, int count, DecodeEntry* table) {
    // For each low byte shared by long codes, the longest code length, which fixes the size of
    // that byte's sub-table before any symbol is placed.
    uint8_t deepest[kRootEntries] = {};
    for (int s = 0; s < count; ++s)
        if (lengths[s] > 8) {
            uint8_t& d = deepest[codes[s] & 0xFF];
            d = std::max(d, lengths[s]);
        }
    for (size_t i = 0; i < kRootEntries; ++i) table[i] = {0, 8, 0};
    size_t next = kRootEntries;
    for (size_t prefix = 0; prefix < kRootEntries; ++prefix) {
        if (deepest[prefix] == 0) continue;
        const uint8_t sub = static_cast<uint8_t>(deepest[prefix] - 8);
        table[prefix] = {static_cast<uint16_t>(next), 8, sub};
        next += size_t{1} << sub;
    }
    for (int s = 0; s < count; ++s) {
        const int len = lengths[s];
        const unsigned code = codes[s];
        if (len <= 8) {
            // The input bits above a short code can be anything, so its symbol is repeated at
            // every index with those low bits: code 10 of 4 bits fills 10, 26, 42 and so on, 16
            // entries.
            for (unsigned i = code; i < kRootEntries; i += 1u << len)
                table[i] = {static_cast<uint16_t>(s), static_cast<uint8_t>(len), 0};
        } else {
            const DecodeEntry& link = table[code & 0xFF];
            const unsigned rest = code >> 8;
            // The same repetition inside the sub-table: a 12-bit code behind a 5-bit link uses 4
            // of the 5 bits and fills two entries, 16 apart.
            for (unsigned i = rest; i < (1u << link.sub); i += 1u << (len - 8))
                table[link.value + i] = {static_cast<uint16_t>(s), static_cast<uint8_t>(len - 8), 0};
        }
    }
}

namespace {

struct BuiltTables : DecodeTables {
    BuiltTables() {
        uint8_t lens[64];
        uint16_t codes[64];
        for (int i = 0; i < 16; ++i) {
            lens[i] = kLengthCodes[i].bits;
            codes[i] = kLengthCodes[i].code;
        }
        buildDecodeTable(lens, codes, 16, length);
        for (int i = 0; i < 64; ++i) {
            lens[i] = kDistanceBits[i];
            codes[i] = kDistanceCodes[i];
        }
        buildDecodeTable(lens, codes, 64, distance);
        buildDecodeTable(kTextLengths, kTextCodes, 256, text);
    }
};

}  // namespace

const DecodeTables& decodeTables() {
    // A function-local static is built on the first call, and the language makes that
    // initialization thread-safe.
    static const BuiltTables tables;
    return tables;
}

// ---- Encoder ----

void ImplodeCore::start(int mode, int dictionarySize) {
    literalMode = mode;
    dictSize = dictionarySize == 2048 || dictionarySize == 4096 ? dictionarySize : 1024;
    dictBits = dictionaryBits(dictSize);
    pos = 0;
    end = 0;
    stepStart = 0;
    indexed = 0;
    haveCarried = false;
    carriedLength = 0;
    carriedDistance = 0;
    // Zero marks an empty chain, which is why the index stores position + 1.
    std::memset(head, 0, sizeof(head));
    sink = {out, 0, 0, 0};
    sink.put(static_cast<uint32_t>(literalMode), 8);
    sink.put(static_cast<uint32_t>(dictBits), 8);
}

size_t ImplodeCore::fill(const uint8_t* data, size_t n) {
    // Takes no more than completes the current step; the rest stays with the caller, and a full
    // step takes nothing until code has run.
    n = std::min(n, static_cast<size_t>(stepStart + kStep - end));
    std::memcpy(window + end, data, n);
    end += static_cast<int>(n);
    return n;
}

// At most 9 * 255 = 2295, the last index of head. Different pairs can share a value, such as (5,
// 0) and (0, 4), so findMatch still compares both bytes.
inline unsigned pairValue(const uint8_t* p) { return 4u * p[0] + 5u * p[1]; }

// Catches up on positions that a match jumped over. It reads one byte past each position, so limit
// must stay below end.
void ImplodeCore::insertUpTo(int limit) {
    for (; indexed < limit; ++indexed) {
        uint16_t& h = head[pairValue(window + indexed)];
        previous[indexed] = h;
        h = static_cast<uint16_t>(indexed + 1);
    }
}

// The longest earlier match at p within the dictionary, at most kMaxMatch bytes and not past
// available; the nearest wins among equals. length 0 when there is none worth sending.
void ImplodeCore::findMatch(int p, int available, int& length, int& distance) {
    length = 0;
    distance = 0;
    const int limit = std::min(kMaxMatch, available - p);
    if (limit < kMinMatch) return;
    // Position p itself stays out of the index, so every candidate lies at a distance of at least
    // 1.
    insertUpTo(p);
    const uint8_t* cur = window + p;
    int best = 1;
    int bestDistance = 0;
    for (int entry = head[pairValue(cur)]; entry != 0; entry = previous[entry - 1]) {
        const int c = entry - 1;
        const int d = p - c;
        // Chains run from the newest position to the oldest, so all later candidates are farther
        // away still.
        if (d > dictSize) break;
        const uint8_t* cand = window + c;
        // A candidate can only beat the best if it also agrees at the byte just after the best
        // length, which rejects most without a full comparison.
        if (cand[best] != cur[best] && best < limit) continue;
        if (cand[0] != cur[0] || cand[1] != cur[1]) continue;
        // The candidate may run past p into the bytes being matched, so a run of one byte becomes
        // a match at distance 1.
        int n = 2;
        while (n < limit && cand[n] == cur[n]) ++n;
        if (n > best) {
            best = n;
            bestDistance = d;
            if (best == limit) break;
        }
    }
    if (best < kMinMatch) return;
    // The limit is also one of format: length 2 sends only 2 low distance bits, and 64 high values
    // times 4 reach exactly 256. A larger distance would index past the distance tables in
    // putMatch.
    if (best == 2 && bestDistance > 256) return;  // a far 2-byte match costs more than literals
    length = best;
    distance = bestDistance;
}

void ImplodeCore::putLiteral(uint8_t b) {
    if (literalMode == 0)
        sink.put(uint32_t{b} << 1, 9);
    else
        sink.put(uint32_t{kTextCodes[b]} << 1, kTextLengths[b] + 1);
}

// For length 30 at distance 100 with 6 dictionary bits, the entry starting at 24 sends extra value
// 6; distance - 1 = 99 then splits into high part 1, sent as a prefix code, and low part 35, sent
// as 6 plain bits.
void ImplodeCore::putMatch(int length, int distance) {
    const LengthCode& lc = kLengthCodes[lengthEntry(length)];
    sink.put(1u | (uint32_t{lc.code} << 1), lc.bits + 1);
    if (lc.extra) sink.put(static_cast<uint32_t>(length - lc.first), lc.extra);
    const unsigned d = static_cast<unsigned>(distance - 1);
    const int low = length == 2 ? 2 : dictBits;
    const unsigned high = d >> low;
    sink.put(kDistanceCodes[high], kDistanceBits[high]);
    sink.put(d & ((1u << low) - 1), low);
}

void ImplodeCore::code(bool finishing) {
    // Holding back the last kMaxMatch bytes gives every search its full look-ahead, so a match is
    // not cut short by the end of a step.
    const int stop = finishing ? end : end - kMaxMatch;
    int p = pos;
    while (p < stop) {
        int length;
        int distance;
        // Left by the previous turn, possibly in an earlier call. It holds a length and a distance
        // but no position, so it stays valid after slide.
        if (haveCarried) {
            length = carriedLength;
            distance = carriedDistance;
            haveCarried = false;
        } else {
            findMatch(p, end, length, distance);
        }
        if (length == 0) {
            putLiteral(window[p++]);
            continue;
        }
        if (length <= 7 && end - (p + 1) >= 2) {
            int nextLength;
            int nextDistance;
            findMatch(p + 1, end, nextLength, nextDistance);
            // A match one byte longer at the next position wins only if the current distance is
            // above 129: length 3 at distance 100 is kept against 4, at distance 500 it is not. A
            // gain of two or more always wins.
            const bool keep = nextLength <= length || (nextLength == length + 1 && distance <= 129);
            if (!keep) {
                putLiteral(window[p++]);
                haveCarried = true;
                carriedLength = nextLength;
                carriedDistance = nextDistance;
                continue;
            }
        }
        putMatch(length, distance);
        p += length;
    }
    pos = p;
    if (!finishing) slide();
}

// Keeps the dictionary and the waiting bytes in front of the next step.
void ImplodeCore::slide() {
    // Keeps dictSize bytes before the waiting ones. With the largest dictionary that is 4096 + 516
    // bytes, and a new step of 4096 fills the window exactly. After a first step of 4096 bytes the
    // result is 0 and nothing moves.
    const int keepFrom = std::max(0, std::min(pos, end - kMaxMatch) - dictSize);
    if (keepFrom > 0) {
        std::memmove(window, window + keepFrom, static_cast<size_t>(end - keepFrom));
        pos -= keepFrom;
        end -= keepFrom;
        // The stored positions no longer fit the moved bytes; the next search indexes the kept
        // history again from 0.
        std::memset(head, 0, sizeof(head));
        indexed = 0;
    }
    stepStart = end;
}

void ImplodeCore::finish() {
    const LengthCode& lc = kLengthCodes[15];
    sink.put(1u | (uint32_t{lc.code} << 1), lc.bits + 1);
    // 519 - 264 = 255, all eight extra bits set. Matches stop at 516, so no real match can be read
    // as the end.
    sink.put(kEndLength - lc.first, lc.extra);
    sink.flushByte();
}

}  // namespace vesk::implode
