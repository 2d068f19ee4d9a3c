#include "vesk/VeskHuffman.h"

#include <algorithm>
#include <cstring>

namespace vesk {

const uint8_t kCodeLengthOrder[kCodeLenSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                   11, 4, 12, 3, 13, 2, 14, 1, 15};

void assignCanonicalCodes(int count, const uint8_t* lengths, uint16_t* codes) {
    uint16_t perLength[kMaxCodeLength + 2] = {};
    for (int i = 0; i < count; ++i) ++perLength[lengths[i]];
    perLength[0] = 0;
    uint16_t next[kMaxCodeLength + 2] = {};
    unsigned code = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
        code = (code + perLength[len - 1]) << 1;
        next[len] = static_cast<uint16_t>(code);
    }
    for (int i = 0; i < count; ++i) {
        int len = lengths[i];
        codes[i] = len == 0 ? 0 : reverseBits(next[len]++, len);
    }
}

void buildHuffmanLengths(const uint32_t* freq, int count, int maxLength, uint8_t* lengths,
                         uint16_t* codes, HuffmanWork& w) {
    std::memset(lengths, 0, static_cast<size_t>(count));
    int size = 0;
    uint64_t heaviest = 0;
    for (int i = 0; i < count; ++i) {
        w.keys[size] = (uint64_t{freq[i]} << 16) | static_cast<unsigned>(i);
        size += freq[i] != 0;
        heaviest |= freq[i];
    }
    if (size < 2) {
        std::memset(codes, 0, sizeof(uint16_t) * static_cast<size_t>(count));
        lengths[size == 1 ? w.keys[0] & 0xFFFF : 0] = 1;
        return;
    }
    // Symbols sorted by weight, then by symbol, so that every run gives the same code: the keys
    // arrive in order of symbol, and a stable sort by weight, four bits at a time, keeps it. The
    // internal nodes arise in order of weight as well, so the two lightest of all are always at
    // the fronts of the two lists. A leaf wins a tie.
    uint64_t* from = w.keys;
    uint64_t* to = w.sorted;
    for (int shift = 16; (heaviest >> (shift - 16)) != 0; shift += 4) {
        uint16_t start[17] = {};
        for (int i = 0; i < size; ++i) ++start[((from[i] >> shift) & 15) + 1];
        for (int d = 1; d < 16; ++d) start[d] += start[d - 1];
        for (int i = 0; i < size; ++i) to[start[(from[i] >> shift) & 15]++] = from[i];
        std::swap(from, to);
    }
    for (int i = 0; i < size; ++i) w.order[i] = static_cast<uint16_t>(from[i] & 0xFFFF);
    from[size] = ~uint64_t{0};  // past the last leaf: heavier than any node
    const int listed = size;
    int leaf = 0;
    int nextNode = count;
    int firstNode = count;
    // The lighter of the next leaf and the next internal node; no branch on the data.
    auto takeLightest = [&](uint64_t& weight) -> uint16_t {
        const uint64_t leafWeight = from[leaf] >> 16;
        const uint64_t nodeWeight = w.weight[firstNode];  // a block's weights sum to less than 2^32
        const bool isLeaf = leafWeight <= nodeWeight;
        const uint16_t node = isLeaf ? w.order[leaf] : static_cast<uint16_t>(firstNode);
        weight = isLeaf ? leafWeight : nodeWeight;
        leaf += isLeaf;
        firstNode += !isLeaf;
        return node;
    };
    for (int merges = size - 1; merges > 0; --merges) {
        w.weight[nextNode] = ~uint32_t{0};  // no internal node left to take
        uint64_t wa, wb;
        const uint16_t a = takeLightest(wa);
        const uint16_t b = takeLightest(wb);
        const uint16_t node = static_cast<uint16_t>(nextNode++);
        w.weight[node] = static_cast<uint32_t>(wa + wb);
        w.parent[a] = node;
        w.parent[b] = node;
    }
    const uint16_t root = static_cast<uint16_t>(nextNode - 1);

    // Depths of the nodes follow from the parents, which were always made after their children:
    // walking the internal nodes from the root down gives each its depth in one pass.
    uint8_t depth[2 * kLitLenSymbols];
    depth[root] = 0;
    for (int node = root - 1; node >= count; --node) depth[node] = depth[w.parent[node]] + 1;
    uint16_t perLength[kMaxCodeLength + 2] = {};
    for (int i = 0; i < listed; ++i) {
        int sym = w.order[i];
        int d = depth[w.parent[sym]] + 1;
        ++perLength[d > maxLength ? maxLength : d];
    }

    // Codes clamped to maxLength overfill the code space; lengthen shorter codes until it fits.
    uint32_t kraft = 0;
    for (int len = 1; len <= maxLength; ++len) kraft += uint32_t{perLength[len]} << (16 - len);
    kraft &= 0xFFFF;
    while (kraft != 0) {
        --perLength[maxLength];
        int len = maxLength - 1;
        while (perLength[len] == 0) --len;
        --perLength[len];
        perLength[len + 1] += 2;
        kraft = (kraft - (1u << (16 - maxLength))) & 0xFFFF;
    }

    int taken = 0;
    for (int len = maxLength; len >= 1; --len)
        for (int n = perLength[len]; n > 0; --n) lengths[w.order[taken++]] = static_cast<uint8_t>(len);
    assignCanonicalCodes(count, lengths, codes);
}

}  // namespace vesk
