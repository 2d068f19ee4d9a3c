// What the compressor's streams are made of, read back by the plain decoder of the test support:
// block types, match limits per mode and level, the text test and the far rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "VeskTestSupport.h"
#include "vesk/VeskMatch.h"

using namespace vesk::test;

namespace {

StreamInfo walk(const Bytes& data, int level, bool d64 = false) {
    StreamInfo info = walkStream(compress(data, level, d64), d64);
    EXPECT_TRUE(info.ok) << "level " << level;
    EXPECT_TRUE(info.out == data) << "level " << level;
    EXPECT_EQ(info.padding, 0u) << "padding bits must be zero";
    return info;
}

Bytes lowercase(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<uint8_t>('a' + rng() % 26);
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(VeskDeflateBlocks, TypeFollowsSizeLevelAndCost) {
    // Under 300 bytes of input: one fixed-code block at every level.
    const Bytes small = readFile(std::string(OST_CORPUS_DIR "/alice29.txt"));
    for (int level = 1; level <= 9; ++level) {
        StreamInfo info = walk(Bytes(small.begin(), small.begin() + 299), level);
        ASSERT_EQ(info.blocks.size(), 1u);
        EXPECT_EQ(info.blocks[0].type, 1);
        EXPECT_TRUE(info.blocks[0].last);
    }
    // Incompressible data is stored from level 3 on; levels 1 and 2 always code it.
    const Bytes noise = randomBytes(100000, 9);
    for (int level = 1; level <= 9; ++level) {
        StreamInfo info = walk(noise, level);
        ASSERT_GT(info.blocks.size(), 3u);
        for (size_t i = 0; i < info.blocks.size(); ++i) {
            if (level <= 2) {
                EXPECT_NE(info.blocks[i].type, 0) << level;
            } else if (i + 1 < info.blocks.size()) {  // the last block may be a short remainder
                EXPECT_EQ(info.blocks[i].type, 0) << level;
            }
        }
    }
    // A coded block without any match still sends one distance code of length 1.
    StreamInfo info = walk(randomBytes(1000, 4), 1);
    ASSERT_EQ(info.blocks.size(), 1u);
    ASSERT_EQ(info.blocks[0].type, 2);
    EXPECT_EQ(info.blocks[0].matches, 0u);
    EXPECT_EQ(info.blocks[0].hdist, 1);
    EXPECT_EQ(info.blocks[0].distLengths, (std::vector<uint8_t>{1}));
}

TEST(VeskDeflateBlocks, MatchLimitsPerModeAndLevel) {
    // Repeats beyond 32 KiB and a long run: deflate must stay within its limits, deflate64 may
    // use its longer reach.
    const Bytes noise = randomBytes(50000, 21);
    const Bytes data = concat({noise, noise, Bytes(70000, 0), lowercase(20000, 3), noise});
    for (int level : {1, 2, 5, 9}) {
        for (bool d64 : {false, true}) {
            StreamInfo info = walk(data, level, d64);
            int longest = 0, shortest = 1000;
            uint32_t farthest = 0;
            for (const auto& b : info.blocks) {
                if (b.matches == 0) continue;
                longest = std::max(longest, b.maxLength);
                shortest = std::min(shortest, b.minLength);
                farthest = std::max(farthest, b.maxDistance);
            }
            EXPECT_GE(shortest, level == 1 ? 4 : 3) << level << " " << d64;
            if (d64) {
                EXPECT_LE(longest, 65534);
                EXPECT_GT(longest, 258) << level;
                EXPECT_LE(farthest, 65534u);
                EXPECT_GT(farthest, 32768u) << level;
            } else {
                EXPECT_LE(longest, 258);
                EXPECT_LE(farthest, 32768u);
            }
        }
    }
}

TEST(VeskDeflateBlocks, BlocksEndWhenTheEntryBufferIsFull) {
    const Bytes text = readFile(std::string(OST_CORPUS_DIR "/plrabn12.txt"));
    const Bytes binary = readFile(std::string(OST_CORPUS_DIR "/kppkn.gtb"));
    for (const auto& [data, limit] : {std::pair{text, size_t{24576}}, std::pair{binary, size_t{20480}}}) {
        StreamInfo info = walk(data, 6);
        ASSERT_GT(info.blocks.size(), 2u);
        for (size_t i = 0; i + 1 < info.blocks.size(); ++i) {
            // A block closes on the first complete group at or past the limit.
            EXPECT_GE(info.blocks[i].entryBytes, limit);
            EXPECT_LE(info.blocks[i].entryBytes, limit + 100);
        }
    }
}

// When the input ends just as a full block has been written, the stream closes with an empty
// fixed-code last block (the 10 bits 1, 01 and the 7-bit end-of-block code).
TEST(VeskDeflateBlocks, InputEndingAtABlockEndGetsAnEmptyLastBlock) {
    const Bytes text = readFile(std::string(OST_CORPUS_DIR "/lcet10.txt"));
    auto cutAt = [&](size_t n) { return Bytes(text.begin(), text.begin() + static_cast<long>(n)); };
    auto blocksAt = [&](size_t n) { return walkStream(compress(cutAt(n), 1), false).blocks; };
    // The shortest input that fills a first block: its last entry completes that block.
    size_t lo = 1000, hi = text.size();
    ASSERT_EQ(blocksAt(lo).size(), 1u);
    ASSERT_GT(blocksAt(hi).size(), 1u);
    while (hi - lo > 1) {
        size_t mid = (lo + hi) / 2;
        (blocksAt(mid).size() > 1 ? hi : lo) = mid;
    }
    bool found = false;
    for (size_t n = hi; n < hi + 16 && !found; ++n) {
        std::vector<BlockInfo> blocks = blocksAt(n);
        if (blocks.size() != 2 || blocks[1].literals + blocks[1].matches != 0) continue;
        found = true;
        EXPECT_EQ(blocks[1].type, 1);
        EXPECT_TRUE(blocks[1].last);
        EXPECT_FALSE(blocks[0].last);
        EXPECT_TRUE(inflate(compress(cutAt(n), 1)).out == cutAt(n));
    }
    EXPECT_TRUE(found);
}

// Length-3 matches far back are worth less than their literals in text; the text test decides.
int farthestLengthThree(const Bytes& data) {
    StreamInfo info = walk(data, 6);
    int far = -1;
    for (const auto& b : info.blocks) far = std::max(far, b.maxLengthThreeDistM1);
    return far;
}

TEST(VeskDeflateBlocks, TextTestSetsTheFarRule) {
    const Bytes letters = lowercase(6000, 17);
    // 128 bytes of value 26 make a short chunk binary; letters keep it text.
    EXPECT_LT(farthestLengthThree(concat({Bytes(128, 'a'), letters})), 256);
    EXPECT_GE(farthestLengthThree(concat({Bytes(128, 26), letters})), 256);
    // A chunk of 12,288 bytes or more is judged by its bytes 10,240..12,287 alone.
    EXPECT_LT(farthestLengthThree(concat({Bytes(10240, 26), lowercase(10000, 5)})), 256);
    EXPECT_GE(farthestLengthThree(concat({lowercase(10240, 6), Bytes(2048, 26), letters})), 256);
}

// The text test weighs each byte it looks at (0 for letters, line ends, tabs, escape and some
// bytes above 0x7F; 1 for other control bytes; 2 for most bytes from 0x80 to 0x9F; 3 for value
// 26) and calls the chunk text while the sum stays below 256, wherever the bytes stand: in the
// first or last of sixteen, in the few bytes past the last sixteen, or among zero-weight ones.
TEST(VeskDeflateBlocks, TextTestWeighsEveryByteItLooksAt) {
    struct Case {
        const char* name;
        uint8_t odd;
        int weight;
    } cases[] = {{"control byte 0x01", 0x01, 1}, {"byte 0x80", 0x80, 2}, {"value 26", 26, 3},
                 {"escape", 27, 0},             {"byte 0xA0", 0xA0, 0},  {"tab", '\t', 0}};
    for (const size_t length : {size_t{700}, size_t{2048}, size_t{2100}, size_t{2057}}) {
        // Zero-weight bytes that are not printable ASCII sit among the letters everywhere.
        Bytes base = lowercase(length, 3);
        for (size_t i = 5; i < length; i += 37) base[i] = (i & 1) ? '\n' : '\r';
        const size_t looked = std::min<size_t>(length, 2048);
        for (const Case& c : cases) {
            if (c.weight == 0) {
                Bytes all(length, c.odd);
                EXPECT_TRUE(vesk::looksLikeText(all.data(), all.size())) << c.name;
                continue;
            }
            // Odd bytes at every 16th place and at its neighbours, then in the tail.
            std::vector<size_t> places;
            for (size_t i = 0; i < looked; i += 16) places.push_back(i);
            for (size_t i = 15; i < looked; i += 16) places.push_back(i);
            for (size_t i = looked & ~size_t{15}; i < looked; ++i) places.push_back(i);
            std::sort(places.begin(), places.end());
            places.erase(std::unique(places.begin(), places.end()), places.end());
            const size_t below = (255 + c.weight) / c.weight - 1;  // the most that sum under 256
            for (const size_t count : {below, below + 1}) {
                if (count > places.size()) continue;
                Bytes sample = base;
                // Spread over the places, the last place always taken.
                for (size_t k = 0; k < count; ++k) sample[places[places.size() - 1 - k * places.size() / count]] = c.odd;
                EXPECT_EQ(vesk::looksLikeText(sample.data(), sample.size()), count * c.weight < 256)
                    << c.name << ", " << count << " of them in " << length << " bytes";
                // Past the first 2,048 bytes nothing counts.
                if (length > 2048) {
                    Bytes late = base;
                    for (size_t i = 2048; i < length; ++i) late[i] = c.odd;
                    EXPECT_TRUE(vesk::looksLikeText(late.data(), late.size())) << c.name;
                }
            }
        }
    }
}

}  // namespace

// The searches that levels cut short for speed still find what matters: on text, a table of
// records and markup, levels 6 and 9 compress within 1% of zlib at the same level.
TEST(VeskDeflateSizes, LevelsStayCloseToZlib) {
    TempDir dir;
    const std::string script = R"PY(
import sys, zlib
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    for level in (6, 9):
        c = zlib.compressobj(level, zlib.DEFLATED, -15)
        print(len(c.compress(data) + c.flush()))
)PY";
    writeFile(dir.file("sizes.py"), Bytes(script.begin(), script.end()));
    const std::vector<std::string> files = {"alice29.txt", "kppkn.gtb", "html"};
    std::string args;
    for (const auto& f : files) args += " " + std::string(OST_CORPUS_DIR "/") + f;
    ASSERT_EQ(run("python3 " + dir.file("sizes.py") + args + " > " + dir.file("sizes")), 0);
    const Bytes listing = readFile(dir.file("sizes"));
    std::vector<size_t> zlibSizes;
    for (size_t at = 0; at < listing.size();) {
        const size_t end = static_cast<size_t>(std::find(listing.begin() + static_cast<long>(at), listing.end(), '\n') - listing.begin());
        zlibSizes.push_back(std::stoul(std::string(listing.begin() + static_cast<long>(at), listing.begin() + static_cast<long>(end))));
        at = end + 1;
    }
    ASSERT_EQ(zlibSizes.size(), 2 * files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const Bytes data = readFile(std::string(OST_CORPUS_DIR "/") + files[i]);
        for (int k = 0; k < 2; ++k) {
            const int level = k == 0 ? 6 : 9;
            const size_t ours = compress(data, level).size();
            EXPECT_LE(static_cast<double>(ours), 1.01 * static_cast<double>(zlibSizes[2 * i + static_cast<size_t>(k)]))
                << files[i] << " level " << level;
        }
    }
}
