// The shared code builders: length-limited Huffman lengths, canonical codes and the run-length
// coding of code lengths.
#include <gtest/gtest.h>

#include <queue>
#include <random>
#include <vector>

#include "vesk/VeskBlockWriter.h"
#include "vesk/VeskHuffman.h"

using namespace vesk;

namespace {

// Code lengths to be coded, and the symbols expected for them with the raw value of their extra
// bits. Symbol 16 repeats the previous length 3 + extra times, 17 stands for 3 + extra zeros and
// 18 for 11 + extra.
struct RunCase {
    std::vector<uint8_t> lengths;
    std::vector<std::pair<int, int>> expected;  // symbol, extra value
};

TEST(VeskHuffman, RunLengthCodingOfCodeLengths) {
    // The expected zero runs stop at 137 (18 with extra 126), one short of what the format allows,
    // so 138 zeros leave a single 0 over and 150 split into 137 + 13. A run of another length
    // starts with the length itself, and after a 16 it starts anew: ten 5s are one 5, six repeats,
    // and three 5s sent singly, because only two would be left to repeat.
    const std::vector<RunCase> cases = {
        {std::vector<uint8_t>(138, 0), {{18, 126}, {0, 0}}},
        {std::vector<uint8_t>(10, 5), {{5, 0}, {16, 3}, {5, 0}, {5, 0}, {5, 0}}},
        {std::vector<uint8_t>(4, 7), {{7, 0}, {16, 0}}},
        {std::vector<uint8_t>(7, 8), {{8, 0}, {16, 3}}},
        {std::vector<uint8_t>(8, 8), {{8, 0}, {16, 3}, {8, 0}}},
        {std::vector<uint8_t>(3, 9), {{9, 0}, {9, 0}, {9, 0}}},
        {{0, 0}, {{0, 0}, {0, 0}}},
        {std::vector<uint8_t>(3, 0), {{17, 0}}},
        {std::vector<uint8_t>(10, 0), {{17, 7}}},
        {std::vector<uint8_t>(11, 0), {{18, 0}}},
        {std::vector<uint8_t>(150, 0), {{18, 126}, {18, 2}}},
        {{4, 0, 0, 0, 4, 4}, {{4, 0}, {17, 0}, {4, 0}, {4, 0}}},
    };
    for (const auto& c : cases) {
        uint8_t sym[400], extra[400];
        int n = BlockWriter::runLengthCode(c.lengths.data(), static_cast<int>(c.lengths.size()), sym, extra);
        std::vector<std::pair<int, int>> got;
        for (int i = 0; i < n; ++i) got.emplace_back(sym[i], extra[i]);
        EXPECT_EQ(got, c.expected) << "run of " << c.lengths.size();
    }
}

// Deflate sends Huffman codes from their top bit while the other fields go out from the lowest, so
// the table holds each code reversed: G's 1110 is stored as 0111.
TEST(VeskHuffman, CanonicalCodesAreBitReversed) {
    // The example of the deflate format description: A..H with lengths 3,3,3,3,3,2,4,4.
    const uint8_t lengths[8] = {3, 3, 3, 3, 3, 2, 4, 4};
    const unsigned expected[8] = {0b010, 0b011, 0b100, 0b101, 0b110, 0b00, 0b1110, 0b1111};
    uint16_t codes[8];
    assignCanonicalCodes(8, lengths, codes);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(codes[i], reverseBits(expected[i], lengths[i])) << i;
}

uint64_t cost(const std::vector<uint32_t>& freq, const uint8_t* lengths) {
    uint64_t c = 0;
    for (size_t i = 0; i < freq.size(); ++i) c += uint64_t{freq[i]} * lengths[i];
    return c;
}

// The least total of weight times length that a code without a length limit can reach. Each merge
// of the two smallest weights puts everything below it one bit deeper, so the sums of the merges
// add up to the cost: weights 1, 1, 2 give 2 + 4 = 6, as do lengths 2, 2, 1.
uint64_t optimalCost(const std::vector<uint32_t>& freq) {
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> q;
    for (uint32_t f : freq)
        if (f) q.push(f);
    uint64_t total = 0;
    while (q.size() > 1) {
        uint64_t a = q.top(); q.pop();
        uint64_t b = q.top(); q.pop();
        total += a + b;
        q.push(a + b);
    }
    return total;
}

// Kraft sum times 2^15 for lengths up to 15.
uint32_t kraft(const uint8_t* lengths, int n) {
    // Lengths 1, 2, 2 give 16384 + 8192 + 8192 = 32768, a full code space. A smaller sum leaves
    // codes unused, a larger one cannot be decoded. Length 0 means an absent symbol and adds
    // nothing.
    uint32_t k = 0;
    for (int i = 0; i < n; ++i)
        if (lengths[i]) k += 1u << (15 - lengths[i]);
    return k;
}

TEST(VeskHuffman, LengthsAreOptimalOrLimitedAndComplete) {
    HuffmanWork work;
    uint8_t lengths[288];
    uint16_t codes[288];
    std::mt19937 rng(1);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<uint32_t> freq(288);
        for (auto& f : freq) f = rng() % 4 == 0 ? 0 : 100 + rng() % 1900;  // no code needs the limit
        buildHuffmanLengths(freq.data(), 288, 15, lengths, codes, work);
        // Costs are compared rather than lengths, since ties between weights allow several equally
        // good codes.
        EXPECT_EQ(cost(freq, lengths), optimalCost(freq)) << trial;
        EXPECT_EQ(kraft(lengths, 288), 1u << 15) << trial;
    }
    // Fibonacci weights want depths far beyond the limits: the repair keeps the code complete.
    for (auto [count, limit] : {std::pair{30, 15}, std::pair{19, 7}}) {
        // Weights 1, 1, 2, 3, 5 and so on make each merge take in just one more symbol, so without
        // a limit the depth would be count - 1: 29 against 15, and 18 against 7.
        std::vector<uint32_t> freq(static_cast<size_t>(count));
        uint32_t a = 1, b = 1;
        for (auto& f : freq) {
            f = a;
            uint32_t t = a + b;
            a = b;
            b = t;
        }
        buildHuffmanLengths(freq.data(), count, limit, lengths, codes, work);
        int longest = 0;
        for (int i = 0; i < count; ++i) longest = std::max<int>(longest, lengths[i]);
        EXPECT_EQ(longest, limit);
        // The sum is scaled by 2^15 whatever the limit, so the target is the same for limit 7.
        EXPECT_EQ(kraft(lengths, count), 1u << 15);
        for (int i = 1; i < count; ++i) EXPECT_LE(lengths[i], lengths[i - 1]) << "heavier symbols are never longer";
    }
}

TEST(VeskHuffman, FewSymbols) {
    HuffmanWork work;
    uint8_t lengths[32];
    uint16_t codes[32];
    std::vector<uint32_t> none(32, 0);
    // With no symbol in use, symbol 0 still gets a one-bit code, so the code is never empty.
    buildHuffmanLengths(none.data(), 32, 15, lengths, codes, work);
    EXPECT_EQ(lengths[0], 1);
    for (int i = 1; i < 32; ++i) EXPECT_EQ(lengths[i], 0);

    std::vector<uint32_t> one(32, 0);
    one[7] = 99;
    // A lone symbol takes one bit, not zero, and symbol 0 gets no filler code beside it.
    buildHuffmanLengths(one.data(), 32, 15, lengths, codes, work);
    EXPECT_EQ(lengths[7], 1);
    EXPECT_EQ(codes[7], 0);
    EXPECT_EQ(lengths[0], 0);

    std::vector<uint32_t> two(32, 0);
    two[3] = 1;
    two[9] = 1000;
    // Two symbols get one bit each, however unequal their weights.
    buildHuffmanLengths(two.data(), 32, 15, lengths, codes, work);
    EXPECT_EQ(lengths[3], 1);
    EXPECT_EQ(lengths[9], 1);
    EXPECT_NE(codes[3], codes[9]);
}

TEST(VeskHuffman, SymbolTables) {
    for (int length = 3; length <= 258; ++length) {
        int sym = lengthSymbol(length);
        int extra = lengthExtraBits(sym, false);
        int base = lengthBase(sym, false);
        // Length 258 has symbol 285 to itself, although the range of symbol 284 (227 plus 5 extra
        // bits) would reach it too.
        if (length == 258) {
            EXPECT_EQ(sym, 285);
            continue;
        }
        EXPECT_GE(length, base);
        EXPECT_LT(length - base, 1 << extra) << length;
    }
    // The argument is the distance minus one, so 32767 stands for distance 32768, the last that
    // code 29 covers. Codes 30 and 31 belong to deflate64.
    for (unsigned d = 0; d < 65536; ++d) {
        int code = distanceCode(d);
        EXPECT_GE(d, distanceBase(code));
        EXPECT_LT(d - distanceBase(code), 1u << distanceExtraBits(code)) << d;
    }
    EXPECT_EQ(distanceCode(32767), 29);
    EXPECT_EQ(distanceCode(32768), 30);
    EXPECT_EQ(distanceCode(65533), 31);
}

}  // namespace
