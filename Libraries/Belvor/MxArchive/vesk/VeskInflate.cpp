// The engine's raw deflate and deflate64 decoder.
//
// Compressed data is outside input: every code set is checked before a table is built from it,
// symbols without a meaning and distances reaching before the start of the output are bad data,
// and the first error is kept and returned by every later call.
//
// Output is decoded into the 64 KiB history window and handed to the caller from there, so a
// call can stop at any output byte; bits are read straight from the caller's input. With
// room enough in both buffers, whole symbols are decoded straight into the caller's output
// and the window only keeps the stream's last 64 KiB.
#include <algorithm>
#include <cstring>

#include "vesk/VeskCoderState.h"
#include "vesk/VeskHuffman.h"
#include "vesk/VeskInflateSink.h"
#include "vesk/VeskStream.h"

namespace vesk {
namespace {

constexpr uint32_t kWindowBytes = 1u << 16;
constexpr uint32_t kWindowMask = kWindowBytes - 1;
constexpr int kLitRoot = 11;
constexpr int kDistRoot = 8;
constexpr int kCodeLenRoot = 7;

// A decode-table entry in 32 bits. The low byte holds the bits the entry takes: its code's, with
// a base's extra bits (the root bits for a link); bits 8-11 a base's own code bits (a link's
// sub-table bits); bits 12-15 the kind; bits 16-31 the value (a literal or code-length symbol, a
// length base, distance + 1, a sub-table offset). A base has no kind bit set, so its value plus
// its hold bits between bits 8-11 and the low byte is its length or distance; the low byte and
// bits 8-13 can drive the shifts unmasked, which use the low six bits of their count.
using Entry = uint32_t;
constexpr Entry kLiteral = 0x8000;
constexpr Entry kSpecial = 0x4000;  // neither a literal nor a base
constexpr Entry kLink = kSpecial | 0x2000;
constexpr Entry kEnd = kSpecial | 0x1000;
constexpr Entry kInvalid = kSpecial;  // a code without meaning
constexpr Entry kKindMask = 0xF000;

constexpr Entry makeEntry(uint32_t value, uint32_t bits, uint32_t codeBits, Entry kind) {
    return value << 16 | kind | codeBits << 8 | bits;
}
constexpr uint32_t valueOf(Entry e) { return e >> 16; }
constexpr int bitsOf(Entry e) { return static_cast<int>(e & 0xFF); }
constexpr int subBitsOf(Entry e) { return static_cast<int>((e >> 8) & 0xF); }
constexpr bool isLiteral(Entry e) { return (e & kLiteral) != 0; }
constexpr bool isBase(Entry e) { return (e & (kLiteral | kSpecial)) == 0; }
constexpr bool isLink(Entry e) { return (e & kKindMask) == kLink; }
constexpr bool isEnd(Entry e) { return (e & kKindMask) == kEnd; }

constexpr size_t kLitTableSize = (1u << kLitRoot) + kLitLenSymbols * (1u << (15 - kLitRoot));
constexpr size_t kDistTableSize = (1u << kDistRoot) + kDistSymbols * (1u << (15 - kDistRoot));
constexpr size_t kCodeLenTableSize = 1u << kCodeLenRoot;

enum class CodeKind { LitLen, Dist, CodeLen };

inline uint64_t load64le(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // the toolkit builds for little-endian targets only
}

// Every symbol's entry without its code length: the length (bits) is added to the low byte and,
// for a base, to its code bits too. One set per code kind, two for literal/length codes.
struct EntryTemplates {
    Entry litLen[2][kLitLenSymbols];
    Entry dist[2][kDistSymbols];
    Entry codeLen[kCodeLenSymbols];
    constexpr EntryTemplates() : litLen(), dist(), codeLen() {
        for (int d64 = 0; d64 < 2; ++d64) {
            for (int sym = 0; sym < kLitLenSymbols; ++sym) {
                Entry& e = litLen[d64][sym];
                if (sym < 256) e = makeEntry(static_cast<uint32_t>(sym), 0, 0, kLiteral);
                else if (sym == kEndOfBlock) e = makeEntry(0, 0, 0, kEnd);
                else if (sym > 285) e = makeEntry(0, 0, 0, kInvalid);
                else
                    e = makeEntry(static_cast<uint32_t>(lengthBase(sym, d64 != 0)),
                                  static_cast<uint32_t>(lengthExtraBits(sym, d64 != 0)), 0, 0);
            }
        }
        // Distance codes 30 and 31 reach beyond deflate's 32 KiB: only deflate64 gives them a meaning.
        for (int d64 = 0; d64 < 2; ++d64)
            for (int sym = 0; sym < kDistSymbols; ++sym)
                dist[d64][sym] = sym >= 30 && d64 == 0
                                     ? makeEntry(0, 0, 0, kInvalid)
                                     : makeEntry(distanceBase(sym) + 1, static_cast<uint32_t>(distanceExtraBits(sym)), 0, 0);
        for (int sym = 0; sym < kCodeLenSymbols; ++sym) codeLen[sym] = makeEntry(static_cast<uint32_t>(sym), 0, 0, kLiteral);
    }
};
constexpr EntryTemplates kTemplates;

const Entry* templatesFor(CodeKind kind, bool deflate64) {
    switch (kind) {
        case CodeKind::CodeLen:
            return kTemplates.codeLen;
        case CodeKind::Dist:
            return kTemplates.dist[deflate64 ? 1 : 0];
        case CodeKind::LitLen:
            break;
    }
    return kTemplates.litLen[deflate64 ? 1 : 0];
}

// The entry of a symbol whose template is t for a code of the given bits.
inline Entry entryFor(Entry t, int bits) {
    const auto b = static_cast<uint32_t>(bits);
    return t + ((t & (kLiteral | kSpecial)) != 0 ? b : b * 0x101);
}

// The length or distance of a base entry whose code starts at hold's lowest bit.
inline uint32_t baseValue(Entry e, uint64_t hold) {
    return valueOf(e) + static_cast<uint32_t>((hold & ((uint64_t{1} << (e & 63)) - 1)) >> ((e >> 8) & 63));
}

// The root entries of a complete code's codes of up to root bits, written in order instead of
// strided: codes are taken by length and, within a length, by symbol (canonical order, as in
// sorted), so their bit-reversed values count up in reversed binary; the table of the codes of
// one length is copied behind itself before the next length starts, and at the end up to the
// root size. Root entries that lead to longer codes are left for the caller's links.
void fillRoot(const uint16_t* sorted, int root, const int* perLength, Entry* table, const Entry* tmpl) {
    int at = 0;
    for (int len = 1; len <= root; ++len) at += perLength[len];
    if (at == 0) return;
    int len = 1;
    while (perLength[len] == 0) ++len;
    uint32_t tableEnd = 1u << len;
    uint32_t code = 0;  // bit-reversed
    int k = 0;
    for (;;) {
        for (int n = perLength[len]; n != 0; --n, ++k) {
            table[code] = entryFor(tmpl[sorted[k]], len);
            if (code == tableEnd - 1) {  // the all-ones code of this length: the code is done
                for (; tableEnd < (1u << root); tableEnd <<= 1) std::memcpy(table + tableEnd, table, tableEnd * sizeof(Entry));
                return;
            }
            const uint32_t bit = 1u << (31 - __builtin_clz(code ^ (tableEnd - 1)));
            code = (code & (bit - 1)) | bit;
        }
        if (k == at) break;
        do {
            std::memcpy(table + tableEnd, table, tableEnd * sizeof(Entry));
            tableEnd <<= 1;
            ++len;
        } while (perLength[len] == 0);
    }
    // Longer codes follow: the remaining entries are their prefixes, which the links fill.
    for (; tableEnd < (1u << root); tableEnd <<= 1) std::memcpy(table + tableEnd, table, tableEnd * sizeof(Entry));
}

// Builds a two-level table from code lengths. Accepts a complete code, a code of one symbol, and
// (when allowEmpty) a code without symbols; refuses everything else.
bool buildTable(const uint8_t* lengths, int count, int root, Entry* table, size_t capacity, CodeKind kind,
                bool deflate64, bool allowEmpty) {
    const Entry* const tmpl = templatesFor(kind, deflate64);
    // The symbols in four quarters, each counted and sorted on its own, so that runs of one
    // length do not wait on each other's increments in memory. Padding symbols have length 0.
    const int quarter = (count + 3) / 4;
    uint8_t lens[kLitLenSymbols + 4];
    std::memcpy(lens, lengths, static_cast<size_t>(count));
    std::memset(lens + count, 0, 4);
    int counts[4][kMaxCodeLength + 1] = {};
    unsigned seen = 0;
    const uint8_t* const q1 = lens + quarter;
    const uint8_t* const q2 = q1 + quarter;
    const uint8_t* const q3 = q2 + quarter;
    for (int i = 0; i < quarter; ++i) {
        seen |= lens[i] | q1[i] | q2[i] | q3[i];
        ++counts[0][lens[i] & 15];
        ++counts[1][q1[i] & 15];
        ++counts[2][q2[i] & 15];
        ++counts[3][q3[i] & 15];
    }
    if (seen > kMaxCodeLength) return false;
    int perLength[kMaxCodeLength + 1];
    for (int len = 0; len <= kMaxCodeLength; ++len)
        perLength[len] = counts[0][len] + counts[1][len] + counts[2][len] + counts[3][len];
    perLength[0] -= 4 * quarter - count;
    const int used = count - perLength[0];
    int left = 1;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
        left = 2 * left - perLength[len];
        if (left < 0) return false;
    }
    if (used == 0 && !allowEmpty) return false;
    if (left > 0 && used > 1) return false;

    // The used symbols by length and, within a length, by symbol: canonical order. Unused ones
    // (and the padding) go behind them.
    uint16_t sorted[kLitLenSymbols + 4];
    int place[4][kMaxCodeLength + 1];
    int shortCount = 0;  // codes of up to root bits
    for (int len = 1, at = 0; len <= kMaxCodeLength + 1; ++len) {
        const int l = len & 15;  // the unused symbols last
        for (int q = 0; q < 4; ++q) {
            place[q][l] = at;
            at += counts[q][l];
        }
        if (len == root) shortCount = at;
    }
    for (int i = 0; i < quarter; ++i) {
        sorted[place[0][lens[i]]++] = static_cast<uint16_t>(i);
        sorted[place[1][q1[i]]++] = static_cast<uint16_t>(quarter + i);
        sorted[place[2][q2[i]]++] = static_cast<uint16_t>(2 * quarter + i);
        sorted[place[3][q3[i]]++] = static_cast<uint16_t>(3 * quarter + i);
    }

    const uint32_t rootSize = 1u << root;
    const uint32_t rootMask = rootSize - 1;
    unsigned next[kMaxCodeLength + 2];
    unsigned code = 0;
    perLength[0] = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
        code = (code + static_cast<unsigned>(perLength[len - 1])) << 1;
        next[len] = code;
    }
    // A complete code fills every entry; only the gaps of the others read as invalid.
    const bool complete = left == 0;
    if (complete) {
        fillRoot(sorted, root, perLength, table, tmpl);
        for (int len = 1; len <= root; ++len) next[len] += static_cast<unsigned>(perLength[len]);
    } else {
        for (uint32_t k = 0; k < rootSize; ++k) table[k] = makeEntry(0, static_cast<uint32_t>(root), 0, kInvalid);
        for (int k = 0; k < shortCount; ++k) {
            const int s = sorted[k];
            const int len = lengths[s];
            const uint32_t rev = reverseBits(next[len]++, len);
            const Entry e = entryFor(tmpl[s], len);
            for (uint32_t j = rev; j < rootSize; j += 1u << len) table[j] = e;
        }
    }
    if (shortCount == used) return true;

    // Longer codes: the deepest code behind each root entry sizes its sub-table; then marks it made.
    constexpr uint8_t kSubTableMade = 0xFF;
    uint8_t deepest[1u << kLitRoot] = {};
    {
        unsigned probe[kMaxCodeLength + 2];
        std::memcpy(probe, next, sizeof(probe));
        for (int k = shortCount; k < used; ++k) {
            const int len = lengths[sorted[k]];
            uint8_t& d = deepest[reverseBits(probe[len]++, len) & rootMask];
            d = std::max<uint8_t>(d, static_cast<uint8_t>(len));
        }
    }
    size_t end = rootSize;
    for (int k = shortCount; k < used; ++k) {
        const int s = sorted[k];
        const int len = lengths[s];
        const uint32_t rev = reverseBits(next[len]++, len);
        Entry& link = table[rev & rootMask];
        uint8_t& deep = deepest[rev & rootMask];
        if (deep != kSubTableMade) {  // the table may hold an older code's entries
            int sub = deep - root;
            deep = kSubTableMade;
            if (end + (size_t{1} << sub) > capacity) return false;
            link = makeEntry(static_cast<uint32_t>(end), static_cast<uint32_t>(root), static_cast<uint32_t>(sub), kLink);
            if (!complete)
                for (size_t j = 0; j < (size_t{1} << sub); ++j)
                    table[end + j] = makeEntry(0, static_cast<uint32_t>(sub), 0, kInvalid);
            end += size_t{1} << sub;
        }
        const int sub = subBitsOf(link);
        Entry e = entryFor(tmpl[s], len - root);
        for (uint32_t j = rev >> root; j < (1u << sub); j += 1u << (len - root)) table[valueOf(link) + j] = e;
    }
    return true;
}

struct FixedTables {
    Entry lit[2][kLitTableSize];
    Entry dist[2][kDistTableSize];
    FixedTables() {
        uint8_t lens[kLitLenSymbols];
        for (int i = 0; i < kLitLenSymbols; ++i) lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        buildTable(lens, kLitLenSymbols, kLitRoot, lit[0], kLitTableSize, CodeKind::LitLen, false, false);
        buildTable(lens, kLitLenSymbols, kLitRoot, lit[1], kLitTableSize, CodeKind::LitLen, true, false);
        uint8_t dl[kDistSymbols];
        std::memset(dl, 5, sizeof(dl));
        buildTable(dl, kDistSymbols, kDistRoot, dist[0], kDistTableSize, CodeKind::Dist, false, false);
        buildTable(dl, kDistSymbols, kDistRoot, dist[1], kDistTableSize, CodeKind::Dist, true, false);
    }
};
const FixedTables& fixedTables() {
    static const FixedTables tables;
    return tables;
}

enum class Mode : uint8_t {
    Header, StoredHeader, Stored, TableHeader, CodeLenLens, CodeLens, Len, Dist, Match, Done
};

struct InflateWork {
    bool deflate64;
    Mode mode;
    bool lastBlock;
    bool started;   // some input was taken
    bool finished;  // 1 was returned
    int error;      // the first negative result, kept
    uint64_t hold;
    int bits;
    uint64_t produced;   // bytes decoded into the window
    uint64_t delivered;  // bytes handed to the caller
    // Bytes written straight to the caller's output in this call, ending at its nextOut, that the
    // window does not hold yet (see keepHistory).
    uint64_t unkept;
    uint32_t storedLeft;
    uint32_t length;
    uint32_t dist;
    int hlit;
    int hdist;
    int hclen;
    int have;
    const Entry* litTable;
    const Entry* distTable;
    uint8_t lens[kLitLenSymbols + kDistSymbols + 16];  // runs are filled 16 bytes at a time
    uint8_t clLens[kCodeLenSymbols];
    Entry clTable[kCodeLenTableSize];
    Entry litDyn[kLitTableSize];
    Entry distDyn[kDistTableSize];
    uint8_t window[kWindowBytes];
};


// Result of a decoding run that did not fail.
enum class Run { NeedInput, RoomFull, Done };

uint32_t room(const InflateWork& w) { return kWindowBytes - static_cast<uint32_t>(w.produced - w.delivered); }

void deliver(VeskStreamState* s, InflateWork& w) {
    while (w.delivered < w.produced && s->availOut != 0) {
        uint32_t start = static_cast<uint32_t>(w.delivered) & kWindowMask;
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(w.produced - w.delivered, s->availOut));
        n = std::min(n, kWindowBytes - start);
        std::memcpy(s->nextOut, w.window + start, n);
        s->nextOut += n;
        s->availOut -= n;
        s->totalOut += n;
        w.delivered += n;
    }
}

// Copies len bytes from dist back to window position dst (len never exceeds the room).
__attribute__((always_inline)) inline void copyWithin(uint8_t* win, uint32_t dst, uint32_t dist, uint32_t len) {
    const uint32_t src = (dst - dist) & kWindowMask;
    if (dst + len > kWindowBytes || src + len > kWindowBytes) {
        for (uint32_t i = 0; i < len; ++i) win[(dst + i) & kWindowMask] = win[(src + i) & kWindowMask];
        return;
    }
    uint8_t* d = win + dst;
    const uint8_t* sp = win + src;
    if (src > dst) {
        std::memmove(d, sp, len);
    } else if (dist >= 8 && len >= 8) {
        // Eight bytes at a time never read what this copy has yet to write; the last piece may
        // overlap the one before it, rewriting the same values.
        uint32_t i = 0;
        for (; i + 8 <= len; i += 8) std::memcpy(d + i, sp + i, 8);
        if (i < len) std::memcpy(d + len - 8, sp + len - 8, 8);
    } else if (dist >= 4 && len >= 4) {
        uint32_t i = 0;
        for (; i + 4 <= len; i += 4) std::memcpy(d + i, sp + i, 4);
        if (i < len) std::memcpy(d + len - 4, sp + len - 4, 4);
    } else if (len == 3) {  // the shortest match is also one of the commonest
        d[0] = sp[0];
        d[1] = sp[1];
        d[2] = sp[2];
    } else {
        for (uint32_t i = 0; i < len; ++i) d[i] = sp[i];
    }
}

// Copies up to len bytes from dist back; gives the number copied (limited by window room).
inline uint32_t copyMatch(InflateWork& w, uint32_t dist, uint32_t len) {
    len = std::min(len, room(w));
    copyWithin(w.window, static_cast<uint32_t>(w.produced) & kWindowMask, dist, len);
    w.produced += len;
    return len;
}

// The entry for the next code and the bits it takes, or 0 when more bits are needed.
inline int peek(const Entry* t, int root, uint64_t hold, int bits, Entry& out) {
    Entry e = t[hold & ((1u << root) - 1)];
    int used = bitsOf(e);
    if (isLink(e)) {
        if (bits < root) return 0;
        e = t[valueOf(e) + ((hold >> root) & ((1u << subBitsOf(e)) - 1))];
        used = root + bitsOf(e);
    }
    if (used > bits) return 0;
    out = e;
    return used;
}

bool pull(VeskStreamState* s, InflateWork& w) {
    if (s->availIn == 0) return false;
    w.hold |= uint64_t{*s->nextIn++} << w.bits;
    w.bits += 8;
    --s->availIn;
    ++s->totalIn;
    w.started = true;
    return true;
}

// Takes whole bytes into the hold while it has room for them, up to seven from one read, when
// the input has eight at hand; symbols are then decoded without a byte-by-byte pull.
inline void topUp(VeskStreamState* s, InflateWork& w) {
    if (s->availIn < 8 || w.bits > 56) return;
    const int n = (63 - w.bits) >> 3;
    w.hold |= (load64le(s->nextIn) & ((uint64_t{1} << (8 * n)) - 1)) << w.bits;
    w.bits += 8 * n;
    s->nextIn += n;
    s->availIn -= static_cast<uint32_t>(n);
    s->totalIn += static_cast<uint64_t>(n);
    w.started = true;
}

void drop(InflateWork& w, int n) {
    w.hold >>= n;
    w.bits -= n;
}

// Decodes while whole symbols fit in the input at hand and the window has room for the longest
// deflate match, without per-byte checks.
int fastLoop(VeskStreamState* s, InflateWork& w) {
    const uint8_t* in = s->nextIn;
    const uint8_t* const start = in;
    const uint8_t* const inEnd = in + s->availIn;
    uint64_t hold = w.hold;
    int bits = w.bits;
    uint8_t* const win = w.window;
    const Entry* const lit = w.litTable;
    const Entry* const dtab = w.distTable;
    int result = 0;
    uint64_t produced = w.produced;
    auto refill = [&] {
        hold |= load64le(in) << bits;
        in += (63 - bits) >> 3;
        bits |= 56;
    };
    auto take = [&](Entry e) {
        hold >>= bitsOf(e);
        bits -= bitsOf(e);
    };
    // A turn decodes literals while a refill lasts (at most 56), then a match of up to 258 bytes:
    // 320 bytes of room and two refills' worth of input cover it.
    while (inEnd - in >= 32 && kWindowBytes - (produced - w.delivered) >= 320) {
        refill();
        Entry e;
        for (;;) {
            e = lit[hold & ((1u << kLitRoot) - 1)];
            if (isLink(e)) {
                hold >>= kLitRoot;
                bits -= kLitRoot;
                e = lit[valueOf(e) + (hold & ((1u << subBitsOf(e)) - 1))];
            }
            if (!isLiteral(e)) break;
            take(e);
            win[static_cast<uint32_t>(produced++) & kWindowMask] = static_cast<uint8_t>(valueOf(e));
            if (bits < kMaxCodeLength) break;
        }
        if (isLiteral(e)) continue;
        if (isEnd(e)) {
            take(e);
            w.mode = w.lastBlock ? Mode::Done : Mode::Header;
            break;
        }
        if (!isBase(e)) {
            result = VESK_ERR_DATA;
            break;
        }
        // A length's code and extra bits take up to 31 bits, its distance's up to 29.
        if (bits < bitsOf(e)) refill();
        const uint32_t len = baseValue(e, hold);
        take(e);
        refill();
        Entry d = dtab[hold & ((1u << kDistRoot) - 1)];
        if (isLink(d)) {
            hold >>= kDistRoot;
            bits -= kDistRoot;
            d = dtab[valueOf(d) + (hold & ((1u << subBitsOf(d)) - 1))];
        }
        if (!isBase(d)) {
            result = VESK_ERR_DATA;
            break;
        }
        const uint32_t dist = baseValue(d, hold);
        take(d);
        if (dist > produced) {
            result = VESK_ERR_DATA;
            break;
        }
        const uint32_t done = std::min(len, kWindowBytes - static_cast<uint32_t>(produced - w.delivered));
        copyWithin(win, static_cast<uint32_t>(produced) & kWindowMask, dist, done);
        produced += done;
        if (done < len) {
            w.length = len - done;
            w.dist = dist;
            w.mode = Mode::Match;
            break;
        }
    }
    w.produced = produced;
    // Whole bytes read ahead in this run go back to the caller's buffer.
    size_t back = std::min<size_t>(static_cast<size_t>(bits >> 3), static_cast<size_t>(in - start));
    in -= back;
    bits -= static_cast<int>(8 * back);
    hold &= (uint64_t{1} << bits) - 1;
    size_t taken = static_cast<size_t>(in - start);
    if (taken) w.started = true;
    s->nextIn = in;
    s->availIn -= static_cast<uint32_t>(taken);
    s->totalIn += taken;
    w.hold = hold;
    w.bits = bits;
    return result;
}

// Sets n code lengths from at to value, 16 at a time (the lengths have room behind the last).
inline void fillLengths(uint8_t* at, uint8_t value, int n) {
    uint8_t piece[16];
    std::memset(piece, value, sizeof(piece));
    for (int i = 0; i < n; i += 16) std::memcpy(at + i, piece, 16);
}

// Decodes code lengths while the input at hand holds eight bytes for each refill: up to three
// codes (seven bits and seven extra bits at most) per refill, without per-byte checks. Leaves
// the rest, and the checks at the end, to the caller's loop.
int fastCodeLengths(VeskStreamState* s, InflateWork& w, int total) {
    const uint8_t* in = s->nextIn;
    const uint8_t* const start = in;
    const uint8_t* const inLast = in + s->availIn - 8;
    uint64_t hold = w.hold;
    int bits = w.bits;
    int have = w.have;
    uint8_t* const lens = w.lens;
    const Entry* const table = w.clTable;
    int result = 0;
    while (have < total && in <= inLast) {
        hold |= load64le(in) << bits;
        in += (63 - bits) >> 3;
        bits |= 56;
        for (int k = 0; k < 3 && have < total; ++k) {
            const Entry e = table[hold & ((1u << kCodeLenRoot) - 1)];
            if (!isLiteral(e)) {
                result = VESK_ERR_DATA;
                break;
            }
            const int sym = static_cast<int>(valueOf(e));
            const int used = bitsOf(e);
            if (sym < 16) {
                hold >>= used;
                bits -= used;
                lens[have++] = static_cast<uint8_t>(sym);
                continue;
            }
            const int extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
            int repeat = static_cast<int>((hold >> used) & ((1u << extra) - 1));
            uint8_t value = 0;
            if (sym == 16) {
                if (have == 0) {
                    result = VESK_ERR_DATA;
                    break;
                }
                value = lens[have - 1];
                repeat += 3;
            } else {
                repeat += sym == 17 ? 3 : 11;
            }
            if (have + repeat > total) {
                result = VESK_ERR_DATA;
                break;
            }
            hold >>= used + extra;
            bits -= used + extra;
            fillLengths(lens + have, value, repeat);
            have += repeat;
        }
        if (result != 0) break;
    }
    w.have = have;
    // Whole bytes read ahead go back to the caller's buffer.
    const size_t back = std::min<size_t>(static_cast<size_t>(bits >> 3), static_cast<size_t>(in - start));
    in -= back;
    bits -= static_cast<int>(8 * back);
    hold &= (uint64_t{1} << bits) - 1;
    const size_t taken = static_cast<size_t>(in - start);
    if (taken) w.started = true;
    s->nextIn = in;
    s->availIn -= static_cast<uint32_t>(taken);
    s->totalIn += taken;
    w.hold = hold;
    w.bits = bits;
    return result;
}

// The window takes the last of the bytes that went straight to the caller's output and end at
// its nextOut, as far back as distances reach (32 KiB in deflate, 64 KiB in deflate64), so
// later matches find them there. Done once before the window is used
// again or the call returns, not after every run of them: while the caller's buffer is ours,
// matches read them where they are.
void keepHistory(VeskStreamState* s, InflateWork& w) {
    if (w.unkept == 0) return;
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(w.unkept, w.deflate64 ? kWindowBytes : kWindowBytes / 2));
    const uint8_t* tail = s->nextOut - keep;
    uint32_t at = static_cast<uint32_t>(w.produced - keep) & kWindowMask;
    w.unkept = 0;
    for (size_t left = keep; left != 0;) {
        const size_t piece = std::min<size_t>(left, kWindowBytes - at);
        std::memcpy(w.window + at, tail, piece);
        tail += piece;
        left -= piece;
        at = (at + static_cast<uint32_t>(piece)) & kWindowMask;
    }
}

// Decodes straight into the caller's output (no window in between) while the input at hand
// holds a whole turn and the output has room for it with some bytes to spare. Matches read
// what this call wrote straight to the output there, and older bytes from the window, which
// keepHistory brings up to date before the call returns or the window is used. Called only
// when the window has nothing left to deliver.
//
// In tail mode the input is a zero-padded copy of the last bytes of the caller's, and a turn
// starts only while the real bits left hold the longest turn, so that no padding is decoded.
template <bool kDeflate64, bool kTail>
__attribute__((always_inline)) inline int fastLoopDirectBody(VeskStreamState* s, InflateWork& w) {
    const uint8_t* in = s->nextIn;
    const uint8_t* const start = in;
    const uint8_t* const inEnd = in + s->availIn;
    uint8_t* out = s->nextOut;
    uint8_t* const outStart = out;
    uint8_t* const outEnd = out + s->availOut;
    uint8_t* const history = out - w.unkept;  // what this call wrote straight to the output
    uint64_t hold = w.hold;
    // Only the low byte of bits counts here: whole entries are taken off it, and what they hold
    // above their low byte may borrow from the bits above it but never from it, since it is at
    // least the entry's own low byte.
    uint32_t bits = static_cast<uint32_t>(w.bits);
    const Entry* const lit = w.litTable;
    const Entry* const dtab = w.distTable;
    const uint64_t base = w.produced - w.unkept;  // the stream position of history
    constexpr uint32_t kLitMask = (1u << kLitRoot) - 1;
    constexpr uint32_t kDistMask = (1u << kDistRoot) - 1;
    int result = 0;
    // The bit buffer is refilled to at least 56 bits without a test; the entry of the next
    // literal/length code is looked up ahead, while the work on the current one goes on. A turn
    // takes at most two refills (14 bytes, each reading 8) and writes at most two literals and a
    // match of 258 bytes with up to 39 bytes of slack.
    auto refill = [&] {
        hold |= load64le(in) << (bits & 63);
        in += (~bits >> 3) & 7;
        bits |= 56;
    };
    auto take = [&](Entry e) {
        hold >>= (e & 63);
        bits -= e;
    };
    if ((!kTail && inEnd - in < 32) || outEnd - out < 320) return 0;
    const uint8_t* const inLast = inEnd - 32;
    uint8_t* const outLast = outEnd - 320;
    // The longest turn: two literals, a length and a distance with their extra bits.
    constexpr ptrdiff_t kTurnBits = 2 * kLitRoot + (kDeflate64 ? 31 + 29 : 20 + 28);
    auto turnFits = [&] {
        if constexpr (kTail) return (inEnd - in) * 8 + static_cast<ptrdiff_t>(bits & 0xFF) >= kTurnBits;
        return in <= inLast;
    };
    refill();
    Entry e = lit[hold & kLitMask];
    while (turnFits() && out <= outLast) {
        // Every turn starts with 56 bits or more; root literals take at most 11 bits each, so
        // 34 or more are left after two.
        if (isLiteral(e)) {
            take(e);
            *out++ = static_cast<uint8_t>(valueOf(e));
            e = lit[hold & kLitMask];
            if (isLiteral(e)) {
                take(e);
                *out++ = static_cast<uint8_t>(valueOf(e));
                e = lit[hold & kLitMask];
                if (isLiteral(e)) {
                    take(e);
                    *out++ = static_cast<uint8_t>(valueOf(e));
                    e = lit[hold & kLitMask];
                    refill();
                    continue;
                }
            }
        }
        // A root entry of a length with its extra bits takes up to 27 bits, a link 11 and the
        // entry behind it up to 20.
        if (e & kSpecial) {
            if (isLink(e)) {
                hold >>= kLitRoot;
                bits -= kLitRoot;
                e = lit[valueOf(e) + (hold & ((1u << subBitsOf(e)) - 1))];
                if (isLiteral(e)) {
                    take(e);
                    *out++ = static_cast<uint8_t>(valueOf(e));
                    e = lit[hold & kLitMask];
                    refill();
                    continue;
                }
            }
            if (e & kSpecial) {  // a sub-table holds no links
                if (isEnd(e)) {
                    take(e);
                    w.mode = w.lastBlock ? Mode::Done : Mode::Header;
                } else {
                    result = VESK_ERR_DATA;
                }
                break;
            }
        }
        const uint32_t len = baseValue(e, hold);
        take(e);
        // The distance code and its extra bits take at most 15 + 14.
        Entry d;
        if constexpr (kDeflate64) {
            refill();
            d = dtab[hold & kDistMask];
        } else {
            d = dtab[hold & kDistMask];
            refill();
        }
        if (d & kSpecial) {
            if (isLink(d)) {
                hold >>= kDistRoot;
                bits -= kDistRoot;
                d = dtab[valueOf(d) + (hold & ((1u << subBitsOf(d)) - 1))];
            }
            if (d & kSpecial) {
                result = VESK_ERR_DATA;
                break;
            }
        }
        const uint32_t dist = baseValue(d, hold);
        take(d);
        const size_t here = static_cast<size_t>(out - history);
        if constexpr (kDeflate64) {
            if (len > static_cast<size_t>(outEnd - out) - 40) {
                // A match longer than the room kept: the window path copies it.
                if (dist > base + here) {
                    result = VESK_ERR_DATA;
                    break;
                }
                w.length = len;
                w.dist = dist;
                w.mode = Mode::Match;
                break;
            }
        }
        e = lit[hold & kLitMask];
        refill();
        uint8_t* const end = out + len;
        if (dist <= here) {
            const uint8_t* from = out - dist;
            if (dist >= 16) {
                // Sixteen bytes at a time never read what this copy has yet to write; the last
                // piece may run up to 31 bytes past the match, inside the room kept.
                std::memcpy(out, from, 16);
                std::memcpy(out + 16, from + 16, 16);
                if (len > 32) {
                    uint8_t* to = out + 32;
                    from += 32;
                    do {
                        std::memcpy(to, from, 16);
                        to += 16;
                        from += 16;
                    } while (to < end);
                }
            } else if (dist >= 8) {
                // Eight bytes at a time, likewise; the last piece may run up to 39 bytes past
                // the match.
                std::memcpy(out, from, 8);
                std::memcpy(out + 8, from + 8, 8);
                std::memcpy(out + 16, from + 16, 8);
                std::memcpy(out + 24, from + 24, 8);
                std::memcpy(out + 32, from + 32, 8);
                if (len > 40) {
                    uint8_t* to = out + 40;
                    from += 40;
                    do {
                        std::memcpy(to, from, 8);
                        to += 8;
                        from += 8;
                    } while (to < end);
                }
            } else if (dist == 1) {
                const uint64_t v = 0x0101010101010101ull * out[-1];
                uint8_t* to = out;
                do {
                    std::memcpy(to, &v, 8);
                    to += 8;
                } while (to < end);
            } else {
                // Each eight-byte piece carries dist bytes that are already right; the next
                // piece starts after them.
                uint8_t* to = out;
                do {
                    uint64_t v;
                    std::memcpy(&v, from, 8);
                    std::memcpy(to, &v, 8);
                    to += dist;
                    from += dist;
                } while (to < end);
            }
        } else {
            // Before this call's output: the window's bytes, then the output's.
            if (dist > base + here) {
                result = VESK_ERR_DATA;
                break;
            }
            uint64_t from = base + here - dist;
            for (uint32_t i = 0; i < len; ++i, ++from)
                out[i] = from >= base ? history[from - base] : w.window[static_cast<uint32_t>(from) & kWindowMask];
        }
        out = end;
    }
    bits &= 0xFF;
    const size_t written = static_cast<size_t>(out - outStart);
    w.unkept += written;
    w.produced += written;
    w.delivered += written;
    s->nextOut = out;
    s->availOut -= static_cast<uint32_t>(written);
    s->totalOut += written;
    // Whole bytes read ahead in this run go back to the caller's buffer.
    size_t back = std::min<size_t>(static_cast<size_t>(bits >> 3), static_cast<size_t>(in - start));
    in -= back;
    bits -= static_cast<uint32_t>(8 * back);
    hold &= (uint64_t{1} << bits) - 1;
    size_t taken = static_cast<size_t>(in - start);
    if (taken) w.started = true;
    s->nextIn = in;
    s->availIn -= static_cast<uint32_t>(taken);
    s->totalIn += taken;
    w.hold = hold;
    w.bits = static_cast<int>(bits);
    return result;
}

// The loop above built for processors with the BMI2 shifts, and for all others.
template <bool kDeflate64, bool kTail>
__attribute__((target("bmi2"))) int fastLoopDirectBmi2(VeskStreamState* s, InflateWork& w) {
    return fastLoopDirectBody<kDeflate64, kTail>(s, w);
}
template <bool kDeflate64, bool kTail>
int fastLoopDirectPlain(VeskStreamState* s, InflateWork& w) {
    return fastLoopDirectBody<kDeflate64, kTail>(s, w);
}

bool haveBmi2() {
    static const bool have = __builtin_cpu_supports("bmi2");
    return have;
}

template <bool kTail>
int fastLoopDirectFor(VeskStreamState* s, InflateWork& w) {
    if (haveBmi2()) return w.deflate64 ? fastLoopDirectBmi2<true, kTail>(s, w) : fastLoopDirectBmi2<false, kTail>(s, w);
    return w.deflate64 ? fastLoopDirectPlain<true, kTail>(s, w) : fastLoopDirectPlain<false, kTail>(s, w);
}

// Below this much input the loop reads from a padded copy; the padding covers a turn's reads
// past the real bytes.
constexpr uint32_t kDirectInput = 32;

int fastLoopDirect(VeskStreamState* s, InflateWork& w) {
    if (s->availIn >= kDirectInput) return fastLoopDirectFor<false>(s, w);
    uint8_t padded[3 * kDirectInput] = {};
    std::memcpy(padded, s->nextIn, s->availIn);
    const uint8_t* const from = s->nextIn;
    s->nextIn = padded;
    const int r = fastLoopDirectFor<true>(s, w);
    s->nextIn = from + (s->nextIn - padded);
    return r;
}

// For a consumer that takes decoded bytes from the window: until the window first fills, no
// byte in it is older than the stream's output, so the window itself can be the output of the
// direct loop, which writes straight into it from the stream's position on (with its slack
// beyond the bytes decoded, but not past the window's end). The bytes stay in the window for
// the consumer, as if the window path had decoded them.
int fastLoopIntoWindow(VeskStreamState* s, InflateWork& w) {
    uint8_t* const nextOut = s->nextOut;
    const uint32_t availOut = s->availOut;
    const uint64_t totalOut = s->totalOut;
    const uint64_t delivered = w.delivered;
    s->nextOut = w.window + w.produced;
    s->availOut = kWindowBytes - static_cast<uint32_t>(w.produced);
    w.delivered = w.produced;
    const int r = fastLoopDirect(s, w);
    w.delivered = delivered;
    w.unkept = 0;
    s->nextOut = nextOut;
    s->availOut = availOut;
    s->totalOut = totalOut;
    return r;
}

// One decoding run: until input or window room runs out, the stream ends or an error shows.
// Returns a negative result or the Run value.
int decode(VeskStreamState* s, InflateWork& w, int flush, bool direct) {
    auto needInput = [&]() -> int {
        if (flush == VESK_FINISH && w.started) return VESK_ERR_TRUNCATED;
        return static_cast<int>(Run::NeedInput);
    };
#define VESK_NEED(n)                                      \
    while (w.bits < (n))                                  \
        if (!pull(s, w)) return needInput();

    for (;;) {
        switch (w.mode) {
            case Mode::Header: {
                VESK_NEED(3);
                w.lastBlock = w.hold & 1;
                unsigned type = (w.hold >> 1) & 3;
                drop(w, 3);
                if (type == 0) {
                    w.mode = Mode::StoredHeader;
                } else if (type == 1) {
                    w.litTable = fixedTables().lit[w.deflate64 ? 1 : 0];
                    w.distTable = fixedTables().dist[w.deflate64 ? 1 : 0];
                    w.mode = Mode::Len;
                } else if (type == 2) {
                    w.mode = Mode::TableHeader;
                } else {
                    return VESK_ERR_BLOCK_TYPE;
                }
                break;
            }
            case Mode::StoredHeader: {
                drop(w, w.bits & 7);
                VESK_NEED(32);
                uint32_t len = w.hold & 0xFFFF;
                uint32_t nlen = (w.hold >> 16) & 0xFFFF;
                if (len != (~nlen & 0xFFFF)) return VESK_ERR_DATA;
                drop(w, 32);
                w.storedLeft = len;
                w.mode = Mode::Stored;
                break;
            }
            case Mode::Stored: {
                keepHistory(s, w);
                while (w.storedLeft != 0 && w.bits >= 8) {
                    if (room(w) == 0) return static_cast<int>(Run::RoomFull);
                    w.window[static_cast<uint32_t>(w.produced++) & kWindowMask] = static_cast<uint8_t>(w.hold);
                    drop(w, 8);
                    --w.storedLeft;
                }
                while (w.storedLeft != 0) {
                    if (direct && w.delivered == w.produced && s->availOut != 0 && s->availIn != 0) {
                        // Nothing waits in the window: straight from input to output.
                        const uint32_t n = std::min({w.storedLeft, s->availIn, s->availOut});
                        std::memcpy(s->nextOut, s->nextIn, n);
                        w.unkept += n;
                        s->nextIn += n;
                        s->availIn -= n;
                        s->totalIn += n;
                        s->nextOut += n;
                        s->availOut -= n;
                        s->totalOut += n;
                        w.started = true;
                        w.produced += n;
                        w.delivered += n;
                        w.storedLeft -= n;
                        continue;
                    }
                    keepHistory(s, w);
                    if (room(w) == 0) return static_cast<int>(Run::RoomFull);
                    if (s->availIn == 0) return needInput();
                    uint32_t at = static_cast<uint32_t>(w.produced) & kWindowMask;
                    uint32_t n = std::min({w.storedLeft, s->availIn, room(w), kWindowBytes - at});
                    std::memcpy(w.window + at, s->nextIn, n);
                    s->nextIn += n;
                    s->availIn -= n;
                    s->totalIn += n;
                    w.started = true;
                    w.produced += n;
                    w.storedLeft -= n;
                }
                w.mode = w.lastBlock ? Mode::Done : Mode::Header;
                break;
            }
            case Mode::TableHeader: {
                VESK_NEED(14);
                w.hlit = static_cast<int>(w.hold & 31) + 257;
                w.hdist = static_cast<int>((w.hold >> 5) & 31) + 1;
                w.hclen = static_cast<int>((w.hold >> 10) & 15) + 4;
                drop(w, 14);
                std::memset(w.clLens, 0, sizeof(w.clLens));
                w.have = 0;
                w.mode = Mode::CodeLenLens;
                break;
            }
            case Mode::CodeLenLens: {
                while (w.have < w.hclen) {
                    VESK_NEED(3);
                    w.clLens[kCodeLengthOrder[w.have++]] = static_cast<uint8_t>(w.hold & 7);
                    drop(w, 3);
                }
                if (!buildTable(w.clLens, kCodeLenSymbols, kCodeLenRoot, w.clTable, kCodeLenTableSize,
                                CodeKind::CodeLen, w.deflate64, false))
                    return VESK_ERR_DATA;
                w.have = 0;
                w.mode = Mode::CodeLens;
                break;
            }
            case Mode::CodeLens: {
                const int total = w.hlit + w.hdist;
                if (s->availIn >= 16)
                    if (const int r = fastCodeLengths(s, w, total); r < 0) return r;
                while (w.have < total) {
                    Entry e{};
                    int used;
                    if (w.bits < 16) topUp(s, w);
                    while ((used = peek(w.clTable, kCodeLenRoot, w.hold, w.bits, e)) == 0)
                        if (!pull(s, w)) return needInput();
                    if (!isLiteral(e)) return VESK_ERR_DATA;
                    const int sym = static_cast<int>(valueOf(e));
                    if (sym < 16) {
                        drop(w, used);
                        w.lens[w.have++] = static_cast<uint8_t>(sym);
                        continue;
                    }
                    const int extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
                    VESK_NEED(used + extra);
                    int repeat = static_cast<int>((w.hold >> used) & ((1u << extra) - 1));
                    uint8_t value = 0;
                    if (sym == 16) {
                        if (w.have == 0) return VESK_ERR_DATA;
                        value = w.lens[w.have - 1];
                        repeat += 3;
                    } else {
                        repeat += sym == 17 ? 3 : 11;
                    }
                    if (w.have + repeat > total) return VESK_ERR_DATA;
                    drop(w, used + extra);
                    fillLengths(w.lens + w.have, value, repeat);
                    w.have += repeat;
                }
                // Without an end-of-block code the block could never end.
                if (w.lens[kEndOfBlock] == 0) return VESK_ERR_DATA;
                if (!buildTable(w.lens, w.hlit, kLitRoot, w.litDyn, kLitTableSize, CodeKind::LitLen,
                                w.deflate64, false) ||
                    !buildTable(w.lens + w.hlit, w.hdist, kDistRoot, w.distDyn, kDistTableSize,
                                CodeKind::Dist, w.deflate64, true))
                    return VESK_ERR_DATA;
                w.litTable = w.litDyn;
                w.distTable = w.distDyn;
                w.mode = Mode::Len;
                break;
            }
            case Mode::Len: {
                if (direct && w.delivered == w.produced && s->availOut >= 320 && s->availIn >= 8) {
                    int r = fastLoopDirect(s, w);
                    if (r < 0) return r;
                    if (w.mode != Mode::Len) break;
                }
                if (!direct && w.produced + 320 <= kWindowBytes && s->availIn >= 8) {
                    int r = fastLoopIntoWindow(s, w);
                    if (r < 0) return r;
                    if (w.mode != Mode::Len) break;
                }
                keepHistory(s, w);
                if (s->availIn >= 16 && room(w) >= 258) {
                    int r = fastLoop(s, w);
                    if (r < 0) return r;
                    if (w.mode != Mode::Len) break;
                }
                if (room(w) == 0) return static_cast<int>(Run::RoomFull);
                Entry e{};
                int used;
                if (w.bits < 32) topUp(s, w);
                while ((used = peek(w.litTable, kLitRoot, w.hold, w.bits, e)) == 0)
                    if (!pull(s, w)) return needInput();
                if (isLiteral(e)) {
                    drop(w, used);
                    w.window[static_cast<uint32_t>(w.produced++) & kWindowMask] = static_cast<uint8_t>(valueOf(e));
                    break;
                }
                if (isEnd(e)) {
                    drop(w, used);
                    w.mode = w.lastBlock ? Mode::Done : Mode::Header;
                    break;
                }
                if (!isBase(e)) return VESK_ERR_DATA;
                // used counts the extra bits too: they are all at hand.
                w.length = baseValue(e, w.hold >> (used - bitsOf(e)));
                drop(w, used);
                w.mode = Mode::Dist;
                break;
            }
            case Mode::Dist: {
                keepHistory(s, w);
                Entry e{};
                int used;
                if (w.bits < 32) topUp(s, w);
                while ((used = peek(w.distTable, kDistRoot, w.hold, w.bits, e)) == 0)
                    if (!pull(s, w)) return needInput();
                if (!isBase(e)) return VESK_ERR_DATA;
                w.dist = baseValue(e, w.hold >> (used - bitsOf(e)));
                drop(w, used);
                if (w.dist > w.produced) return VESK_ERR_DATA;
                w.mode = Mode::Match;
                break;
            }
            case Mode::Match: {
                keepHistory(s, w);
                w.length -= copyMatch(w, w.dist, w.length);
                if (w.length != 0) return static_cast<int>(Run::RoomFull);
                w.mode = Mode::Len;
                break;
            }
            case Mode::Done:
                return static_cast<int>(Run::Done);
            default:
                return VESK_ERR_RESUME_POINT;
        }
    }
#undef VESK_NEED
}

void restart(InflateWork& w) {
    // The window keeps the last stream's bytes: no distance reaches before a stream's own output.
    w.mode = Mode::Header;
    w.lastBlock = false;
    w.started = false;
    w.finished = false;
    w.error = 0;
    w.hold = 0;
    w.bits = 0;
    w.produced = 0;
    w.delivered = 0;
    w.unkept = 0;
    w.storedLeft = 0;
    w.length = 0;
    w.dist = 0;
    w.litTable = nullptr;
    w.distTable = nullptr;
}

InflateWork* workOf(VeskStreamState* s) {
    auto* c = static_cast<CoderControl*>(s->internal);
    return c == nullptr ? nullptr : static_cast<InflateWork*>(c->work);
}

}  // namespace
}  // namespace vesk

// The callback inflater's road into the decoder: decoded bytes go straight from the window.
namespace vesk {
namespace {

constexpr size_t round16(size_t n) { return (n + 15) & ~size_t{15}; }
static_assert(round16(sizeof(CoderControl)) + round16(sizeof(InflateWork)) <= kInflateStateBound,
              "the decoder's allocations must fit the bound the callback inflater reserves");

// The fast loop wants this much room; below it the window is handed over first.
constexpr uint32_t kHandOverRoom = 320;

void handOver(VeskStreamState* s, InflateWork& w, InflateSink sink, void* context) {
    while (w.delivered < w.produced) {
        const uint32_t start = static_cast<uint32_t>(w.delivered) & kWindowMask;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(w.produced - w.delivered, kWindowBytes - start));
        sink(w.window + start, n, context);
        s->totalOut += n;
        w.delivered += n;
    }
}

}  // namespace

int inflateToSink(VeskStreamState* s, int flush, InflateSink sink, void* context) {
    if (s == nullptr || s->nextIn == nullptr || sink == nullptr) return VESK_ERR_RECORD;
    InflateWork* wp = workOf(s);
    if (wp == nullptr) return VESK_ERR_NO_STATE;
    InflateWork& w = *wp;
    if (w.error != 0) return w.error;
    if (w.finished) return VESK_STREAM_END;
    for (;;) {
        if (w.mode == Mode::Done) {
            handOver(s, w, sink, context);
            const uint32_t back = static_cast<uint32_t>(w.bits >> 3);
            s->availIn += back;
            s->totalIn -= back;
            w.hold = 0;
            w.bits = 0;
            w.finished = true;
            return VESK_STREAM_END;
        }
        if (room(w) < kHandOverRoom) handOver(s, w, sink, context);
        const int r = decode(s, w, flush, false);
        if (r < 0) {
            w.error = r;
            return r;
        }
        if (r == static_cast<int>(Run::NeedInput)) return VESK_OK;
    }
}

}  // namespace vesk

using namespace vesk;

extern "C" int veskInflateInit(VeskStreamState* s, int deflateMode) {
    if (s == nullptr) return VESK_ERR_RECORD;
    s->message = nullptr;
    InflateWork* w = nullptr;
    if (int r = allocateCoder(s, sizeof(CoderControl), VESK_ERR_NO_MEMORY, &w); r != VESK_OK) return r;
    w->deflate64 = deflateMode == 0;
    w->produced = 0;  // fresh memory is zero already
    restart(*w);
    return veskInflateReset(s);
}

extern "C" int veskInflateReset(VeskStreamState* s) {
    if (s == nullptr) return VESK_ERR_RECORD;
    InflateWork* w = workOf(s);
    if (w == nullptr) return VESK_ERR_NO_STATE;
    restart(*w);
    s->totalIn = 0;
    s->totalOut = 0;
    s->message = nullptr;
    return VESK_OK;
}

extern "C" int veskInflate(VeskStreamState* s, int flush) {
    if (s == nullptr || s->nextIn == nullptr) return VESK_ERR_RECORD;
    InflateWork* wp = workOf(s);
    if (wp == nullptr) return VESK_ERR_NO_STATE;
    InflateWork& w = *wp;
    if (w.error != 0) return w.error;
    if (w.finished) return VESK_STREAM_END;
    if (s->nextOut == nullptr && s->availOut != 0) return VESK_ERR_RECORD;
    for (;;) {
        deliver(s, w);
        if (w.mode == Mode::Done) {
            if (w.delivered != w.produced) return VESK_OK;
            // Hand back the whole bytes that were taken but follow the compressed data.
            uint32_t back = static_cast<uint32_t>(w.bits >> 3);
            s->availIn += back;
            s->totalIn -= back;
            w.hold = 0;
            w.bits = 0;
            w.finished = true;
            return VESK_STREAM_END;
        }
        if (room(w) == 0) return VESK_OK;
        int r = decode(s, w, flush, true);
        if (r < 0) {
            w.error = r;
            return r;
        }
        if (r == static_cast<int>(Run::NeedInput)) {
            deliver(s, w);
            keepHistory(s, w);
            return VESK_OK;
        }
    }
}

extern "C" int veskInflateEnd(VeskStreamState* s) {
    if (s == nullptr || s->internal == nullptr || s->free == nullptr) return VESK_ERR_RECORD;
    releaseCoder(s);
    return VESK_OK;
}
