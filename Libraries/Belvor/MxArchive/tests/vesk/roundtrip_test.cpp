// Our compressor against our decoder and against real tools, on real files and awkward inputs.
#include <gtest/gtest.h>

#include <string>

#include "VeskTestSupport.h"

using namespace vesk::test;

namespace {

struct Sample {
    std::string name;
    Bytes data;
};

// Each byte value about twice as rare as the one before: literal codes of many lengths up to 15
// bits, so that decode tables hold codes of many lengths in the root and behind links.
Bytes skewedBytes() {
    const Bytes r = randomBytes(4 * 100000, 11);
    Bytes b(100000);
    for (size_t i = 0; i < b.size(); ++i) {
        const uint32_t v = r[4 * i] | r[4 * i + 1] << 8 | r[4 * i + 2] << 16 | uint32_t{r[4 * i + 3]} << 24;
        b[i] = static_cast<uint8_t>(__builtin_ctz(v | 0x80000000u) * 7);
    }
    return b;
}

std::vector<Sample> samples() {
    std::vector<Sample> s;
    s.push_back({"empty", {}});
    s.push_back({"one byte", {0x41}});
    s.push_back({"random 200k", randomBytes(200000, 7)});
    s.push_back({"zero run 300k", Bytes(300000, 0)});
    Bytes pattern;
    for (int i = 0; i < 250000; ++i) pattern.push_back(static_cast<uint8_t>("abcab"[i % 5] + (i / 70000)));
    s.push_back({"short period runs", pattern});
    Bytes mixed = randomBytes(40000, 3);
    Bytes text = readFile(std::string(OST_CORPUS_DIR "/alice29.txt"));
    mixed.insert(mixed.end(), text.begin(), text.begin() + 60000);
    mixed.insert(mixed.end(), 5000, 'x');
    s.push_back({"binary then text", mixed});
    s.push_back({"skewed bytes", skewedBytes()});
    return s;
}

TEST(VeskRoundTrip, SkewedSampleHasCodesOfManyLengths) {
    std::vector<bool> seen(16);
    for (const auto& b : walkStream(compress(skewedBytes(), 9), false).blocks)
        for (uint8_t len : b.litLenLengths) seen[len] = true;
    int lengths = 0;
    for (int len = 1; len <= 15; ++len) lengths += seen[len];
    EXPECT_GE(lengths, 10);
    EXPECT_TRUE(seen[13] || seen[14] || seen[15]);  // past the decoder's 11-bit root
}

TEST(VeskRoundTrip, OwnDecoderRestoresEverySampleAtEveryLevel) {
    for (const auto& sample : samples()) {
        for (int level = 1; level <= 9; ++level) {
            for (bool d64 : {false, true}) {
                Bytes packed = compress(sample.data, level, d64);
                Inflated back = inflate(packed, d64);
                ASSERT_EQ(back.result, VESK_STREAM_END) << sample.name << " level " << level << " d64 " << d64;
                ASSERT_TRUE(back.out == sample.data) << sample.name << " level " << level << " d64 " << d64;
                EXPECT_EQ(back.totalIn, packed.size());
                EXPECT_EQ(back.availIn, 0u);
            }
        }
    }
}

TEST(VeskRoundTrip, EmptyInputIsOneEmptyFixedBlock) {
    for (int level : {1, 6, 9}) EXPECT_EQ(compress({}, level), (Bytes{0x03, 0x00}));
}

// Python's zlib reads what we write at every level, on every corpus file, items of 1 to 9 KiB cut
// from them (each a stream of its own, as containers hold them) and the awkward samples; and what
// it writes at levels 0..9 we read.
TEST(VeskRoundTrip, ZlibAgreesInBothDirections) {
    TempDir dir;
    std::vector<Sample> all = samples();
    for (const auto& path : corpusFiles()) {
        const std::string name = path.substr(path.rfind('/') + 1);
        const Bytes data = readFile(path);
        all.push_back({name, data});
        size_t at = 0;
        for (size_t size : {1000, 2500, 5000, 9200}) {
            at = (at + 7919 * size) % (data.size() - size);
            all.push_back({name + " item " + std::to_string(size), Bytes(data.begin() + static_cast<long>(at),
                                                                        data.begin() + static_cast<long>(at + size))});
        }
    }
    std::string list;
    for (size_t i = 0; i < all.size(); ++i) {
        std::string plain = dir.file("p" + std::to_string(i));
        writeFile(plain, all[i].data);
        for (int level = 1; level <= 9; ++level)
            writeFile(plain + ".ours" + std::to_string(level), compress(all[i].data, level));
        list += plain + "\n";
    }
    writeFile(dir.file("list"), Bytes(list.begin(), list.end()));
    const std::string script = R"PY(
import sys, zlib
for plain in open(sys.argv[1]).read().split():
    data = open(plain, 'rb').read()
    for level in range(1, 10):
        ours = open(plain + '.ours%d' % level, 'rb').read()
        d = zlib.decompressobj(-15)
        if d.decompress(ours) + d.flush() != data or not d.eof or d.unused_data:
            print('zlib disagrees on', plain, level); sys.exit(1)
    for level in range(0, 10):
        c = zlib.compressobj(level, zlib.DEFLATED, -15)
        open(plain + '.zlib%d' % level, 'wb').write(c.compress(data) + c.flush())
)PY";
    writeFile(dir.file("check.py"), Bytes(script.begin(), script.end()));
    ASSERT_EQ(run("python3 " + dir.file("check.py") + " " + dir.file("list")), 0);
    for (size_t i = 0; i < all.size(); ++i) {
        for (int level = 0; level <= 9; ++level) {
            Bytes z = readFile(dir.file("p" + std::to_string(i)) + ".zlib" + std::to_string(level));
            Inflated back = inflate(z, false);
            ASSERT_EQ(back.result, VESK_STREAM_END) << all[i].name << " zlib level " << level;
            ASSERT_TRUE(back.out == all[i].data) << all[i].name << " zlib level " << level;
        }
    }
}

// gzip, given a header and trailer around our data, expands it; and we expand gzip's members.
TEST(VeskRoundTrip, GzipAgreesInBothDirections) {
    TempDir dir;
    const Bytes text = readFile(std::string(OST_CORPUS_DIR "/lcet10.txt"));
    Bytes gz = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
    Bytes body = compress(text, 9);
    gz.insert(gz.end(), body.begin(), body.end());
    uint32_t crc = crc32(text), size = static_cast<uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) gz.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    for (int i = 0; i < 4; ++i) gz.push_back(static_cast<uint8_t>(size >> (8 * i)));
    writeFile(dir.file("ours.gz"), gz);
    ASSERT_EQ(run("gzip -dc " + dir.file("ours.gz") + " > " + dir.file("ours.out")), 0);
    EXPECT_TRUE(readFile(dir.file("ours.out")) == text);

    writeFile(dir.file("plain"), text);
    ASSERT_EQ(run("gzip -9 -n -c " + dir.file("plain") + " > " + dir.file("theirs.gz")), 0);
    Bytes theirs = readFile(dir.file("theirs.gz"));
    ASSERT_GT(theirs.size(), 18u);
    ASSERT_EQ(theirs[3], 0);  // no optional header fields with -n
    Bytes member(theirs.begin() + 10, theirs.end());
    Inflated back = inflate(member, false);
    ASSERT_EQ(back.result, VESK_STREAM_END);
    EXPECT_TRUE(back.out == text);
    EXPECT_EQ(back.availIn, 8u);  // the trailer follows the compressed data
}

// Any split of the input and any output room per call gives the same compressed bytes, and the
// decoder restores the data under any split too.
TEST(VeskRoundTrip, SplitsDoNotChangeTheResult) {
    Bytes data = readFile(std::string(OST_CORPUS_DIR "/html"));
    Bytes more = readFile(std::string(OST_CORPUS_DIR "/kppkn.gtb"));
    data.insert(data.end(), more.begin(), more.begin() + 60000);  // past the first window slide
    for (int level : {1, 4, 9}) {
        for (bool d64 : {false, true}) {
            const Bytes whole = compress(data, level, d64);
            for (size_t in : {1, 2, 3, 7, 1000, 65536}) {
                for (size_t out : {1, 5, 4096, 70000}) {
                    if (in < 7 && out < 7 && level != 1) continue;  // the 1-byte pair is covered at level 1
                    ASSERT_TRUE(compress(data, level, d64, in, out) == whole)
                        << "level " << level << " d64 " << d64 << " in " << in << " out " << out;
                    Inflated back = inflate(whole, d64, in, out);
                    ASSERT_EQ(back.result, VESK_STREAM_END);
                    ASSERT_TRUE(back.out == data) << "in " << in << " out " << out;
                }
            }
        }
    }
}

}  // namespace
