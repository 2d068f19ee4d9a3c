#include "vesk/VeskHuffman.h"

#include <cstring>

namespace vesk {

const uint8_t kCodeLengthOrder[kCodeLenSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                   11, 4, 12, 3, 13, 2, 14, 1, 15};

namespace {

// Parent weights never exceed their children's; on equal weights the element keeps sinking, and
// the right child is taken when it is no heavier than the left, so equal-weight ties resolve the
// same way on every run.
void siftDown(HuffmanWork& w, int size, int pos) {
    uint16_t item = w.heap[pos];
    uint32_t weight = w.weight[item];
    for (;;) {
        int child = 2 * pos;
        if (child > size) break;
        if (child < size && w.weight[w.heap[child + 1]] <= w.weight[w.heap[child]]) ++child;
        if (weight < w.weight[w.heap[child]]) break;
        w.heap[pos] = w.heap[child];
        pos = child;
    }
    w.heap[pos] = item;
}

}  // namespace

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
    for (int i = 0; i < count; ++i) {
        w.weight[i] = freq[i];
        if (freq[i] != 0) w.heap[++size] = static_cast<uint16_t>(i);
    }
    if (size < 2) {
        std::memset(codes, 0, sizeof(uint16_t) * static_cast<size_t>(count));
        lengths[size == 1 ? w.heap[1] : 0] = 1;
        return;
    }
    for (int i = size / 2; i >= 1; --i) siftDown(w, size, i);

    int listed = 0;
    int nextNode = count;
    while (size > 1) {
        uint16_t a = w.heap[1];
        w.heap[1] = w.heap[size--];
        siftDown(w, size, 1);
        uint16_t b = w.heap[1];
        if (a < count) w.order[listed++] = a;
        if (b < count) w.order[listed++] = b;
        uint16_t node = static_cast<uint16_t>(nextNode++);
        w.weight[node] = w.weight[a] + w.weight[b];
        w.parent[a] = node;
        w.parent[b] = node;
        w.heap[1] = node;
        siftDown(w, size, 1);
    }
    const uint16_t root = w.heap[1];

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
