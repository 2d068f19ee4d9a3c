// Match finding and lazy parsing decisions shared by the toolkit's deflate encoders.
//
// Both encoders keep a window of input bytes and, for every hashed position, the distance back to
// the previous position with the same 3-byte hash (0xFFFF = none within 65,534 bytes). They make
// the same decisions from the same level table; the only thing that differs between them is how
// they count compressed bytes when the too-far threshold is recomputed, so that figure is handed
// to farThreshold() by the caller.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesk {

constexpr uint16_t kNoPrevious = 0xFFFF;
constexpr int kHashBits = 14;
constexpr unsigned kHashMask = (1u << kHashBits) - 1;

struct LevelParams {
    uint16_t lazyText;
    uint16_t lazyBinary;
    uint16_t maxChain;
    uint32_t deflate64History;
    // A search stops walking its chain once it holds a match this long (the match keeps its
    // full length): what a longer one could still save is not worth the walk. 0: no such stop.
    uint16_t niceLength;
    // Once the match at a position is this long, the search for a longer one at the next
    // position walks a quarter of the chain: a long match is rarely beaten by much. 0: never.
    uint16_t goodLength;
};
// Rows for levels 2..9 (index = level); level 1 takes the fast path and has no row.
extern const LevelParams kLevelTable[10];

// Parameters that follow from the text test of the first chunk.
struct KindParams {
    uint32_t tooFar;      // initial too-far threshold for length-3 matches
    int nearGap;          // a next match one longer wins when its distance is this close
    uint32_t entryLimit;  // entry-buffer bytes that end a block
};
constexpr KindParams kTextParams{256, 2048, 24576};
constexpr KindParams kBinaryParams{16384, 512, 20480};

// The text test: a weighted count over a 2,048-byte sample from 10,240 bytes in (when at least
// 12,288 bytes are there); 256 or more marks binary data.
bool looksLikeText(const uint8_t* data, size_t length);

// Too-far threshold from the compression achieved so far.
uint32_t farThreshold(uint64_t compressedBytes, uint64_t bytesTaken, bool text);

inline unsigned hash3(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ((v << 8) * 0x9E3779B1u) >> (32 - kHashBits);
}

inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Number of equal bytes at a and b, at most max. Reads up to 7 bytes beyond max: the windows
// keep slack behind their data for that.
inline int matchLength(const uint8_t* a, const uint8_t* b, int max) {
    int n = 0;
    while (n < max) {
        uint64_t x = load64(a + n) ^ load64(b + n);
        if (x != 0) {
            n += __builtin_ctzll(x) >> 3;
            return n < max ? n : max;
        }
        n += 8;
    }
    return max;
}

struct Match {
    int length;  // 1 = no match
    int distM1;  // distance - 1
};

struct MatchWindow {
    const uint8_t* window;
    const uint16_t* prev;
    int maxDistance;
    int maxMatch;
    int maxChain;
    int niceLength;
    int goodLength;  // see LevelParams; above maxMatch when unused
};

// findMatch once the position is known to have a candidate in reach.
__attribute__((noinline)) inline Match walkForMatch(const MatchWindow& m, int pos, int lookahead) {
    const int limit = std::min(lookahead, m.maxMatch);
    const uint8_t* cur = m.window + pos;
    const int minPos = std::max(0, pos - m.maxDistance);
    const uint16_t head2 = load16(cur);
    int best = 2;
    int bestD = 0;
    int f = 0;  // offset whose chain is walked
    bool shifted = false;
    // Until a match is found a candidate must repeat the first 3 bytes; after that the first 2
    // and the 4 ending at offset best (both needed for a longer match), tested in one branch.
    uint32_t tail4 = load32(cur) & 0xFFFFFF;
    uint32_t tailMask = 0xFFFFFF;
    int tailAt = 0;
    int budget = m.maxChain;
    int cand = pos - m.prev[pos];
    while (cand >= minPos && budget-- > 0) {
        const uint8_t* c = m.window + cand;
        int nextCand = cand - m.prev[cand + f];  // loaded early: the walk waits on it
        const bool worth = (((load32(c + tailAt) & tailMask) ^ tail4) | (load16(c) ^ head2)) == 0;
        if (worth) {
            int len = 2 + matchLength(c + 2, cur + 2, limit - 2);
            if (len > best) {
                best = len;
                bestD = pos - cand - 1;
                if (best >= limit || best >= m.niceLength) return {best, bestD};
                tailAt = best - 3;
                tailMask = 0xFFFFFFFF;
                tail4 = load32(cur + tailAt);
                if (!shifted) {
                    // Any longer match also repeats the 3 bytes at best - 2; when the previous
                    // occurrence of that string lies below the next candidate of this chain, its
                    // chain is the sparser one: walk it instead, from the position itself.
                    const int tailPrev = m.prev[pos + best - 2];
                    if (pos + best - 2 - tailPrev < nextCand) {
                        shifted = true;
                        f = best - 2;
                        cand = pos - tailPrev;
                        continue;
                    }
                } else if (m.prev[cand + best - 3] > m.prev[cand + f]) {
                    f = best - 3;
                    nextCand = cand - m.prev[cand + f];
                }
            }
        }
        cand = nextCand;
    }
    if (best < 3) return {1, 0};
    return {best, bestD};
}

// Longest match at pos, searched along the hash chain; the first found among equals wins. About
// half the positions of text have no earlier occurrence of their hash in reach: they are answered
// here, without the walk's call.
inline Match findMatch(const MatchWindow& m, int pos, int lookahead) {
    if (lookahead < 3 || m.prev[pos] > std::min(pos, m.maxDistance)) return {1, 0};
    return walkForMatch(m, pos, lookahead);
}

// A match longer than L at pos, following the chain of the offset with the sparsest history.
// Gives back L when there is none, and length 1 when too few bytes are left to beat L.
inline Match findLongerMatch(const MatchWindow& m, int pos, int lookahead, int L) {
    if (lookahead < L + 1) return {1, 0};
    const int limit = std::min(lookahead, m.maxMatch);
    if (L >= limit) return {L, 0};
    int f = 0;
    unsigned farthest = 0;
    for (int o = L - 2; o >= 0; --o) {
        unsigned p = m.prev[pos + o];
        if (p == kNoPrevious) return {L, 0};
        if (p > farthest) {
            farthest = p;
            f = o;
        }
    }
    const uint8_t* cur = m.window + pos;
    const int minPos = std::max(0, pos - m.maxDistance);
    const uint32_t head4 = load32(cur);
    uint32_t tail4 = load32(cur + L - 3);
    int best = L;
    int bestD = 0;
    int budget = L >= m.goodLength ? m.maxChain / 4 : m.maxChain;
    int cand = pos - static_cast<int>(farthest);
    while (cand >= minPos && budget-- > 0) {
        const uint8_t* c = m.window + cand;
        if (((load32(c) ^ head4) | (load32(c + best - 3) ^ tail4)) == 0) {
            int len = 4 + matchLength(c + 4, cur + 4, limit - 4);
            if (len > best) {
                best = len;
                bestD = pos - cand - 1;
                if (best >= limit || best >= m.niceLength) return {best, bestD};
                tail4 = load32(cur + best - 3);
                unsigned p = m.prev[cand + best - 3];
                if (p > farthest) {
                    farthest = p;
                    f = best - 3;
                }
            }
        }
        cand -= m.prev[cand + f];
    }
    return {best, bestD};
}

// The lazy rule: given the match at this position and the one at the next, should this position
// be sent as a literal?
inline bool prefersLiteral(Match cur, Match next, uint32_t tooFar, int nearGap) {
    if (cur.length == 1) return true;
    if (next.length > cur.length + 1) return true;
    if (cur.length == 3 && static_cast<uint32_t>(cur.distM1) >= tooFar) return true;
    return next.length > cur.length && next.distM1 < cur.distM1 + nearGap;
}

// The fastest level keeps, per 13-bit hash of 4 bytes, the two latest positions + 1 (0 = empty)
// where a search started, and takes the longer of their matches of 4 bytes or more.
constexpr int kFastBuckets = 1 << 13;

inline unsigned fastHash(const uint8_t* p) {
    return static_cast<uint16_t>(load16(p) + (load16(p + 2) >> 1)) & (kFastBuckets - 1);
}

// Enters pos into its bucket and gives the match found there (length 1 for none).
inline Match fastStep(const MatchWindow& m, uint32_t (*buckets)[2], int pos, int lookahead) {
    const uint8_t* cur = m.window + pos;
    uint32_t* bucket = buckets[fastHash(cur)];
    const uint32_t newer = bucket[0];
    const uint32_t older = bucket[1];
    bucket[1] = newer;
    bucket[0] = static_cast<uint32_t>(pos + 1);
    const int limit = std::min(m.maxMatch, lookahead);
    Match best{1, 0};
    if (newer == 0 || limit < 4) return best;
    const uint32_t word = load32(cur);
    for (uint32_t slot : {newer, older}) {  // the newer wins a tie
        if (slot == 0) continue;
        const int cand = static_cast<int>(slot - 1);
        if (pos - cand > m.maxDistance || load32(m.window + cand) != word) continue;
        int len = 4 + matchLength(m.window + cand + 4, cur + 4, limit - 4);
        if (len > best.length) best = {len, pos - cand - 1};
    }
    return best.length >= 4 ? best : Match{1, 0};
}

// What the lazy parser carries from one position to the next.
struct LazyParser {
    bool searchAfresh = true;  // the last entry was a match (or nothing was parsed yet)
    Match next{1, 0};          // the match found at the position after a literal

    int lazyLimit = 0;
    uint32_t tooFar = 0;
    int nearGap = 0;

    // One step at pos: the entry to record there, a literal when its length is 1.
    Match step(const MatchWindow& m, int pos, int lookahead) {
        const Match cur = searchAfresh ? findMatch(m, pos, lookahead) : next;
        Match nxt{cur.length, 0};
        if (cur.length < lazyLimit) {
            nxt = cur.length <= 3 ? findMatch(m, pos + 1, lookahead - 1)
                                  : findLongerMatch(m, pos + 1, lookahead - 1, cur.length);
        }
        if (prefersLiteral(cur, nxt, tooFar, nearGap)) {
            next = nxt;
            searchAfresh = false;
            return {1, 0};
        }
        searchAfresh = true;
        return cur;
    }

    // The too-far threshold follows the compression achieved so far. Encoders differ only in what
    // they count as compressed bytes at that moment, so each hands in its own figure: the engine
    // the bytes it has coded, the callback compressor the bytes given to its callback plus the
    // words still waiting in its output buffer.
    void afterBlock(uint64_t compressedBytes, uint64_t bytesTaken, bool text) {
        tooFar = farThreshold(compressedBytes, bytesTaken, text);
    }
};

}  // namespace vesk
