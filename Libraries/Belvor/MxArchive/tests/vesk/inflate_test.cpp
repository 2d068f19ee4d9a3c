// The decoder on hand-made streams (errors, deflate64 lengths, hostile distances), its calling
// convention, and deflate64 data written by 7-Zip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VeskTestSupport.h"

using namespace vesk::test;

namespace {

using Bits = BitPacker;

int inflateAll(const Bytes& data, bool d64, Bytes* out = nullptr) {
    Inflated r = inflate(data, d64);
    if (out) *out = r.out;
    return r.result;
}

TEST(VeskInflate, RejectsBadStoredLengthAndBlockTypeThree) {
    EXPECT_EQ(inflateAll({0x01, 0x05, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'}, false), VESK_ERR_DATA);
    EXPECT_EQ(inflateAll({0x01, 0x05, 0x00, 0xFA, 0xFF, 'h', 'e', 'l', 'l', 'o'}, false), VESK_STREAM_END);
    EXPECT_EQ(inflateAll({0x07, 0x00}, false), VESK_ERR_BLOCK_TYPE);
}

TEST(VeskInflate, LengthSymbol285DependsOnTheMode) {
    Bits deflate;
    deflate.fixedHeader().fixed('a').fixed(285).put(0, 5).fixed(256);
    Bytes out;
    ASSERT_EQ(inflateAll(deflate.bytes, false, &out), VESK_STREAM_END);
    EXPECT_EQ(out, Bytes(259, 'a'));

    // In deflate64 the same symbol carries 16 bits of length - 3: the longest match is 65,538.
    Bits d64;
    d64.fixedHeader().fixed('a').fixed(285).put(65535, 16).put(0, 5).fixed(256);
    ASSERT_EQ(inflateAll(d64.bytes, true, &out), VESK_STREAM_END);
    EXPECT_EQ(out, Bytes(65539, 'a'));
    // Split into single bytes both ways it decodes the same.
    Inflated split = inflate(d64.bytes, true, 1, 1);
    ASSERT_EQ(split.result, VESK_STREAM_END);
    EXPECT_EQ(split.out, out);

    // Followed by enough input for the fast path, such a match is longer than the room that
    // path keeps in a 4 KiB output buffer: it must not write past the buffer.
    Bits tail;
    tail.fixedHeader().fixed('a').fixed(285).put(65535, 16).put(0, 5);
    for (int i = 0; i < 64; ++i) tail.fixed('b');
    tail.fixed(256);
    Bytes expected(65539, 'a');
    expected.insert(expected.end(), 64, 'b');
    for (size_t room : {size_t{320}, size_t{4096}, size_t{65536}}) {
        Inflated back = inflate(tail.bytes, true, 0, room);
        ASSERT_EQ(back.result, VESK_STREAM_END) << room;
        EXPECT_EQ(back.out, expected) << room;
    }
}

TEST(VeskInflate, HostileSymbolsAndDistancesAreBadData) {
    struct Case {
        const char* what;
        Bits stream;
    };
    std::vector<Case> cases;
    cases.push_back({"symbol 286", Bits{}});
    cases.back().stream.fixedHeader().fixed('a').fixed(286).put(0, 5).fixed(256);
    cases.push_back({"symbol 287", Bits{}});
    cases.back().stream.fixedHeader().fixed('a').fixed(287).put(0, 5).fixed(256);
    cases.push_back({"distance before the output", Bits{}});
    cases.back().stream.fixedHeader().fixed('a').fixed(257).code(1, 5).fixed(256);
    cases.push_back({"distance with nothing output", Bits{}});
    cases.back().stream.fixedHeader().fixed(257).put(0, 5).fixed(256);
    for (auto& c : cases) {
        for (bool d64 : {false, true}) {
            VeskStreamState s = makeRecord();
            ASSERT_EQ(veskInflateInit(&s, d64 ? 0 : 1), VESK_OK);
            Bytes out(100);
            s.nextIn = c.stream.bytes.data();
            s.availIn = static_cast<uint32_t>(c.stream.bytes.size());
            s.nextOut = out.data();
            s.availOut = 100;
            EXPECT_EQ(veskInflate(&s, VESK_FINISH), VESK_ERR_DATA) << c.what;
            // The failure stays: a caller that asks again never sees "end of data".
            EXPECT_EQ(veskInflate(&s, VESK_FINISH), VESK_ERR_DATA) << c.what;
            EXPECT_EQ(veskInflate(&s, VESK_NO_FLUSH), VESK_ERR_DATA) << c.what;
            veskInflateEnd(&s);
        }
    }
    // A distance reaching exactly the first byte is fine.
    Bits ok;
    ok.fixedHeader().fixed('a').fixed(257).put(0, 5).fixed(256);
    Bytes out;
    ASSERT_EQ(inflateAll(ok.bytes, false, &out), VESK_STREAM_END);
    EXPECT_EQ(out, Bytes(4, 'a'));
}

// Distance codes 30 and 31 reach beyond 32 KiB: bad data in deflate even with that much output
// before them (in the fast path and byte by byte), a far match in deflate64.
TEST(VeskInflate, DistanceCodes30And31OnlyInDeflate64) {
    for (int code : {30, 31}) {
        Bits b;
        b.put(0, 3).put(0, 5).put(60000, 16).put(static_cast<uint16_t>(~60000u), 16);  // stored, not last
        for (int i = 0; i < 60000; ++i) b.put(static_cast<unsigned>(i % 251), 8);
        b.fixedHeader();
        for (int i = 0; i < 40; ++i) b.fixed('y');
        b.fixed(257).code(static_cast<unsigned>(code), 5).put(5, 14);  // length 3, distance 32774 or 49158
        for (int i = 0; i < 40; ++i) b.fixed('z');
        b.fixed(256);
        for (size_t chunk : {size_t{0}, size_t{1}}) {
            EXPECT_EQ(inflate(b.bytes, false, chunk, chunk == 0 ? 0 : 4096).result, VESK_ERR_DATA) << code << " " << chunk;
            Inflated far = inflate(b.bytes, true, chunk, chunk == 0 ? 0 : 4096);
            ASSERT_EQ(far.result, VESK_STREAM_END) << code << " " << chunk;
            ASSERT_EQ(far.out.size(), 60000u + 40 + 3 + 40);
            const long at = 60040 - (code == 30 ? 32774 : 49158);
            EXPECT_TRUE(std::equal(far.out.begin() + 60040, far.out.begin() + 60043, far.out.begin() + at))
                << code << " " << chunk;
        }
    }
}

// The farthest distance, 32 KiB in deflate (zlib's own streams never reach past 32,506) and
// 64 KiB in deflate64, straight after the caller's output and from the window, however input
// and output are cut (an output of 70,000 bytes is decoded straight into for more than the
// window holds, the next match reaching the oldest byte the window must keep).
TEST(VeskInflate, TheFarthestDistanceAcrossSplits) {
    struct Mode {
        bool deflate64;
        unsigned distance, code, extraBits, base;
    };
    for (const Mode m : {Mode{false, 32768, 29, 13, 24577}, Mode{true, 65536, 31, 14, 49153}}) {
        Bytes expected = randomBytes(m.distance, 3);
        Bits b;
        b.fixedHeader();
        for (uint8_t c : expected) b.fixed(c);
        const auto match = [&](int lengthSymbol, size_t length, unsigned distance) {
            b.fixed(lengthSymbol).code(m.code, 5).put(distance - m.base, m.extraBits);
            for (size_t i = 0; i < length; ++i) expected.push_back(expected[expected.size() - distance]);
        };
        for (int round = 0; round < 2000; ++round) {
            match(257, 3, m.distance);
            if (round % 300 == 0) {
                match(264, 10, m.distance - 1);
                b.fixed('q');
                expected.push_back('q');
            }
        }
        b.fixed(256);
        const size_t splits[][2] = {{0, 0}, {1, 1}, {0, 4096}, {1, 32768}, {7, 33}, {0, 40001}, {0, 70000}};
        for (const auto& split : splits) {
            Inflated r = inflate(b.bytes, m.deflate64, split[0], split[1]);
            ASSERT_EQ(r.result, VESK_STREAM_END) << m.deflate64 << " " << split[0] << " " << split[1];
            EXPECT_TRUE(r.out == expected) << m.deflate64 << " " << split[0] << " " << split[1];
        }
    }
}

// A distance beyond the output inside a long run of input, where the decoder takes its fast
// path, fails the same way; after a reset, the bytes of the item before are out of reach too.
TEST(VeskInflate, FarDistanceInTheFastPathAndAfterAReset) {
    Bits hostile;
    hostile.fixedHeader();
    for (int i = 0; i < 40; ++i) hostile.fixed('a');
    hostile.fixed(257).code(19, 5).put(1000 - 769, 8);  // length 3, distance 1000
    for (int i = 0; i < 40; ++i) hostile.fixed('b');
    hostile.fixed(256);
    const Bytes previous = readFile(std::string(OST_CORPUS_DIR "/alice29.txt"));
    const Bytes previousPacked = compress(previous, 6);
    for (bool afterReset : {false, true}) {
        for (size_t outRoom : {size_t{100}, size_t{1}}) {
            VeskStreamState s = makeRecord();
            ASSERT_EQ(veskInflateInit(&s, 1), VESK_OK);
            Bytes out(previous.size());
            if (afterReset) {
                s.nextIn = previousPacked.data();
                s.availIn = static_cast<uint32_t>(previousPacked.size());
                s.nextOut = out.data();
                s.availOut = static_cast<uint32_t>(out.size());
                ASSERT_EQ(veskInflate(&s, VESK_FINISH), VESK_STREAM_END);
                ASSERT_EQ(veskInflateReset(&s), VESK_OK);
            }
            s.nextIn = hostile.bytes.data();
            s.availIn = static_cast<uint32_t>(hostile.bytes.size());
            int r = VESK_OK;
            while (r == VESK_OK) {
                s.nextOut = out.data();
                s.availOut = static_cast<uint32_t>(outRoom);
                r = veskInflate(&s, VESK_FINISH);
            }
            EXPECT_EQ(r, VESK_ERR_DATA) << "reset " << afterReset << " room " << outRoom;
            EXPECT_LE(s.totalOut, 40u);
            veskInflateEnd(&s);
        }
    }
}

// A dynamic block whose code-length code gives symbols 0 and 2 one bit each, and whose
// literal/length code gives the listed symbols length 2.
Bytes dynamicWithLengthTwo(const std::vector<int>& symbols, const std::vector<int>& data) {
    Bits b;
    b.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(12, 4);  // HLIT 257, HDIST 1, HCLEN 16
    for (int i = 0; i < 16; ++i) b.put(i == 3 || i == 15 ? 1 : 0, 3);  // order index 3 is 0, 15 is 2
    std::vector<int> lens(258, 0);
    for (int s : symbols) lens[static_cast<size_t>(s)] = 2;
    for (int l : lens) b.code(l == 2 ? 1 : 0, 1);
    std::vector<int> sorted = symbols;
    std::sort(sorted.begin(), sorted.end());
    for (int sym : data) {
        int code = static_cast<int>(std::find(sorted.begin(), sorted.end(), sym) - sorted.begin());
        b.code(static_cast<unsigned>(code), 2);
    }
    return b.bytes;
}

TEST(VeskInflate, CodeSpaceMustBeFilledExceptForOneSymbol) {
    Bytes out;
    EXPECT_EQ(inflateAll(dynamicWithLengthTwo({'a', 'b', 'c', 256}, {'a', 'b', 'c', 256}), false, &out),
              VESK_STREAM_END);
    EXPECT_EQ(out, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(inflateAll(dynamicWithLengthTwo({'a', 'b', 256}, {'a', 'b', 256}), false), VESK_ERR_DATA);

    // One distance code of length 1 is a valid code; our compressor writes one for a block whose
    // matches all have distance 1, and zlib reads it too (the round-trip test checks that).
    Bytes data = randomBytes(400, 11);
    data.insert(data.end(), 5000, 'a');
    StreamInfo info = walkStream(compress(data, 6), false);
    ASSERT_TRUE(info.ok);
    ASSERT_EQ(info.blocks.size(), 1u);
    ASSERT_EQ(info.blocks[0].type, 2);
    int used = 0;
    for (uint8_t l : info.blocks[0].distLengths) used += l != 0;
    EXPECT_EQ(used, 1);
    EXPECT_EQ(inflate(compress(data, 6)).out, data);
}

// Code lengths sent with all three run symbols. The code-length code: 17 and 18 two bits, 1, 2,
// 3 and 16 three; the literal/length code: 'a'-'d' three bits, end of block and length 3 two;
// one distance code of one bit. The runs are given as (symbol, extra bits) after 97 zeros.
Bytes dynamicWithRuns(const std::vector<std::pair<int, int>>& runs, int repeats) {
    Bits b;
    b.put(1, 1).put(2, 2).put(1, 5).put(0, 5).put(15, 4);  // HLIT 258, HDIST 1, HCLEN 19
    const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (int sym : order) b.put(sym == 17 || sym == 18 ? 2 : sym == 1 || sym == 2 || sym == 3 || sym == 16 ? 3 : 0, 3);
    auto cl = [&](int sym, int extra) {
        switch (sym) {
            case 17: b.code(0, 2).put(static_cast<unsigned>(extra), 3); break;
            case 18: b.code(1, 2).put(static_cast<unsigned>(extra), 7); break;
            case 16: b.code(7, 3).put(static_cast<unsigned>(extra), 2); break;
            default: b.code(static_cast<unsigned>(3 + sym), 3); break;
        }
    };
    for (const auto& [sym, extra] : runs) cl(sym, extra);
    for (int i = 0; i < repeats; ++i)
        for (unsigned c : {4u, 5u, 6u, 7u}) b.code(c, 3);  // "abcd"
    b.code(1, 2).code(0, 1);                              // length 3, distance 1
    b.code(0, 2);                                         // end of block
    return b.bytes;
}

// Runs of code lengths decode alike whole (where the decoder reads several at a time) and byte
// by byte; a repeat with nothing before it and a run past the last length are bad data.
TEST(VeskInflate, CodeLengthRuns) {
    const std::vector<std::pair<int, int>> good = {{18, 86}, {3, 0}, {16, 0}, {18, 127}, {17, 7}, {17, 4}, {2, 0}, {2, 0}, {1, 0}};
    Bytes expected;
    for (int i = 0; i < 40; ++i) expected.insert(expected.end(), {'a', 'b', 'c', 'd'});
    expected.insert(expected.end(), 3, 'd');
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> runs;
        int result;
    };
    const Case cases[] = {
        {"runs of all kinds", good, VESK_STREAM_END},
        {"repeat first", {{16, 0}, {18, 83}, {3, 0}, {16, 0}, {18, 127}, {17, 7}, {17, 4}, {2, 0}, {2, 0}, {1, 0}}, VESK_ERR_DATA},
        {"zeros past the end", {{18, 86}, {3, 0}, {16, 0}, {18, 127}, {18, 127}}, VESK_ERR_DATA},
        {"repeat past the end", {{18, 86}, {3, 0}, {16, 0}, {18, 127}, {17, 7}, {17, 4}, {2, 0}, {2, 0}, {16, 0}}, VESK_ERR_DATA},
    };
    for (const Case& c : cases) {
        const Bytes stream = dynamicWithRuns(c.runs, 40);
        for (size_t chunk : {size_t{0}, size_t{1}}) {
            Inflated r = inflate(stream, false, chunk, chunk);
            EXPECT_EQ(r.result, c.result) << c.what << " chunk " << chunk;
            if (c.result == VESK_STREAM_END) {
                EXPECT_EQ(r.out, expected) << c.what << " chunk " << chunk;
            }
        }
    }
}

TEST(VeskInflate, HandsBackTheBytesAfterTheCompressedData) {
    const Bytes text = readFile(std::string(OST_CORPUS_DIR "/asyoulik.txt"));
    Bytes packed = compress(text, 6);
    const size_t size = packed.size();
    const std::string trailer = "TRAILER";
    packed.insert(packed.end(), trailer.begin(), trailer.end());
    Inflated whole = inflate(packed, false);
    ASSERT_EQ(whole.result, VESK_STREAM_END);
    EXPECT_EQ(whole.totalIn, size);
    EXPECT_EQ(whole.availIn, trailer.size());
    for (size_t chunk : {1, 3, 64, 5000}) {
        Inflated split = inflate(packed, false, chunk, 777);
        ASSERT_EQ(split.result, VESK_STREAM_END) << chunk;
        EXPECT_EQ(split.totalIn, size) << chunk;
        EXPECT_EQ(split.out, text);
    }
}

// Items of a few bytes to 16 KiB as zlib writes them, each followed by other bytes, expanded one
// after another on one record, into room to spare and into exactly their size, and in pieces:
// the ends of the input and of the output are where the decoder leaves its fast loop.
TEST(VeskInflate, SmallItemsFromZlibOnOneRecord) {
    TempDir dir;
    const std::string script = R"PY(
import sys, zlib
files, out = sys.argv[1:-1], sys.argv[-1]
sizes = [1, 2, 9, 40, 100, 700, 1500, 3000, 5000, 9000, 16384]
with open(out, 'wb') as f:
    for i, path in enumerate(files):
        data = open(path, 'rb').read()
        for k, size in enumerate(sizes):
            at = (i * 7919 + k * 104729) % (len(data) - size)
            piece = data[at:at + size]
            for level in (1, 6, 9):
                c = zlib.compressobj(level, zlib.DEFLATED, -15)
                packed = c.compress(piece) + c.flush()
                f.write(len(piece).to_bytes(4, 'little') + piece + len(packed).to_bytes(4, 'little') + packed)
)PY";
    writeFile(dir.file("make.py"), Bytes(script.begin(), script.end()));
    std::string files;
    for (const auto& path : corpusFiles()) files += " " + path;
    ASSERT_EQ(run("python3 " + dir.file("make.py") + files + " " + dir.file("items")), 0);
    const Bytes all = readFile(dir.file("items"));
    const std::string trailer = "NEXT";
    VeskStreamState s = makeRecord();
    ASSERT_EQ(veskInflateInit(&s, 1), VESK_OK);
    int items = 0;
    for (size_t at = 0; at < all.size(); ++items) {
        auto take = [&] {
            uint32_t n = 0;
            std::memcpy(&n, all.data() + at, 4);
            Bytes b(all.begin() + static_cast<long>(at + 4), all.begin() + static_cast<long>(at + 4 + n));
            at += 4 + n;
            return b;
        };
        const Bytes piece = take();
        Bytes packed = take();
        const size_t size = packed.size();
        packed.insert(packed.end(), trailer.begin(), trailer.end());
        for (size_t room : {piece.size(), piece.size() + 1000}) {
            Bytes out(room);
            ASSERT_EQ(veskInflateReset(&s), VESK_OK);
            s.nextIn = packed.data();
            s.availIn = static_cast<uint32_t>(packed.size());
            s.nextOut = out.data();
            s.availOut = static_cast<uint32_t>(out.size());
            ASSERT_EQ(veskInflate(&s, VESK_FINISH), VESK_STREAM_END) << items << " room " << room;
            ASSERT_EQ(s.totalOut, piece.size()) << items;
            ASSERT_TRUE(std::equal(piece.begin(), piece.end(), out.begin())) << items << " room " << room;
            ASSERT_EQ(s.totalIn, size) << items;
            ASSERT_EQ(s.availIn, trailer.size()) << items;
        }
        // Input in pieces shorter than the fast loop's reach, and output in pieces too.
        for (size_t chunk : {9, 23}) {
            Inflated split = inflate(packed, false, chunk, 777);
            ASSERT_EQ(split.result, VESK_STREAM_END) << items << " chunk " << chunk;
            ASSERT_TRUE(split.out == piece) << items << " chunk " << chunk;
            ASSERT_EQ(split.totalIn, size) << items;
        }
    }
    EXPECT_EQ(items, static_cast<int>(corpusFiles().size()) * 11 * 3);
    veskInflateEnd(&s);
}

TEST(VeskInflate, EndOfInputCases) {
    // An empty source is an empty item: result 0, nothing written.
    VeskStreamState s = makeRecord();
    ASSERT_EQ(veskInflateInit(&s, 1), VESK_OK);
    static const uint8_t none = 0;
    uint8_t out[16];
    s.nextIn = &none;
    s.availIn = 0;
    s.nextOut = out;
    s.availOut = sizeof(out);
    EXPECT_EQ(veskInflate(&s, VESK_FINISH), VESK_OK);
    EXPECT_EQ(s.totalOut, 0u);
    veskInflateEnd(&s);

    // Data cut short: more is awaited while more may come, and it is an error once none will.
    const Bytes text = readFile(std::string(OST_CORPUS_DIR "/alice29.txt"));
    Bytes packed = compress(text, 9);
    for (size_t keep : {size_t{1}, size_t{2}, packed.size() / 2, packed.size() - 1}) {
        Bytes cut(packed.begin(), packed.begin() + static_cast<long>(keep));
        EXPECT_EQ(inflate(cut, false).result, VESK_ERR_TRUNCATED) << keep;
        VeskStreamState t = makeRecord();
        ASSERT_EQ(veskInflateInit(&t, 1), VESK_OK);
        Bytes sink(text.size());
        t.nextIn = cut.data();
        t.availIn = static_cast<uint32_t>(cut.size());
        t.nextOut = sink.data();
        t.availOut = static_cast<uint32_t>(sink.size());
        EXPECT_EQ(veskInflate(&t, VESK_NO_FLUSH), VESK_OK) << keep;
        EXPECT_EQ(t.availIn, 0u);
        // The rest arrives and the stream completes.
        t.nextIn = packed.data() + keep;
        t.availIn = static_cast<uint32_t>(packed.size() - keep);
        EXPECT_EQ(veskInflate(&t, VESK_FINISH), VESK_STREAM_END) << keep;
        EXPECT_TRUE(Bytes(sink.data(), t.nextOut) == text);
        // Every later call reports the end again.
        EXPECT_EQ(veskInflate(&t, VESK_FINISH), VESK_STREAM_END);
        veskInflateEnd(&t);
    }
}

// Counts what the callbacks hand out, and can refuse the n-th allocation.
struct CountingAllocator {
    int allocations = 0;
    int frees = 0;
    int failAt = -1;
    static void* alloc(void* opaque, uint32_t count, uint32_t size) {
        auto* self = static_cast<CountingAllocator*>(opaque);
        if (self->allocations++ == self->failAt) return nullptr;
        return std::calloc(count, size);
    }
    static void release(void* opaque, void* p) {
        ++static_cast<CountingAllocator*>(opaque)->frees;
        std::free(p);
    }
};

TEST(VeskInterface, RecordAndAllocationFailures) {
    EXPECT_EQ(veskInflateInit(nullptr, 1), VESK_ERR_RECORD);
    EXPECT_EQ(veskDeflateInit(nullptr, 6, 1), VESK_ERR_RECORD);
    EXPECT_EQ(veskInflate(nullptr, 0), VESK_ERR_RECORD);
    EXPECT_EQ(veskDeflate(nullptr, 0), VESK_ERR_RECORD);
    EXPECT_EQ(veskInflateEnd(nullptr), VESK_ERR_RECORD);
    EXPECT_EQ(veskDeflateEnd(nullptr), VESK_ERR_RECORD);

    // Without callbacks nothing is allocated.
    VeskStreamState bare{};
    EXPECT_EQ(veskInflateInit(&bare, 1), VESK_ERR_ALLOC);
    EXPECT_EQ(veskDeflateInit(&bare, 6, 1), VESK_ERR_ALLOC);
    EXPECT_EQ(bare.internal, nullptr);

    // No internal state.
    static const uint8_t byte = 0;
    bare.nextIn = &byte;
    EXPECT_EQ(veskInflate(&bare, 0), VESK_ERR_NO_STATE);
    EXPECT_EQ(veskDeflate(&bare, 0), VESK_ERR_NO_STATE);

    // A failed work-area allocation leaves the control record for the end function.
    for (bool inflater : {true, false}) {
        CountingAllocator counter;
        counter.failAt = 1;
        VeskStreamState s{};
        s.alloc = CountingAllocator::alloc;
        s.free = CountingAllocator::release;
        s.opaque = &counter;
        int r = inflater ? veskInflateInit(&s, 1) : veskDeflateInit(&s, 6, 1);
        EXPECT_EQ(r, inflater ? VESK_ERR_NO_MEMORY : VESK_ERR_ALLOC);
        EXPECT_EQ(inflater ? veskInflateEnd(&s) : veskDeflateEnd(&s), VESK_OK);
        EXPECT_EQ(counter.frees, 1);
    }

    // With nextIn null every call fails, a finishing one included; two allocations are released.
    for (bool inflater : {true, false}) {
        CountingAllocator counter;
        VeskStreamState s{};
        s.alloc = CountingAllocator::alloc;
        s.free = CountingAllocator::release;
        s.opaque = &counter;
        ASSERT_EQ(inflater ? veskInflateInit(&s, 1) : veskDeflateInit(&s, 6, 1), VESK_OK);
        EXPECT_EQ(counter.allocations, 2);
        EXPECT_EQ(inflater ? veskInflate(&s, VESK_FINISH) : veskDeflate(&s, VESK_FINISH), VESK_ERR_RECORD);
        EXPECT_EQ(inflater ? veskInflateEnd(&s) : veskDeflateEnd(&s), VESK_OK);
        EXPECT_EQ(counter.frees, 2);
        EXPECT_EQ(s.internal, nullptr);
    }
}

TEST(VeskInterface, ResetStartsAFreshStreamOnTheSameAllocations) {
    const Bytes a = readFile(std::string(OST_CORPUS_DIR "/html"));
    const Bytes b(a.begin() + 1000, a.begin() + 3000);
    for (int level : {1, 6}) {
        VeskStreamState d = makeRecord();
        VeskStreamState i = makeRecord();
        ASSERT_EQ(veskDeflateInit(&d, level, 1), VESK_OK);
        ASSERT_EQ(veskInflateInit(&i, 1), VESK_OK);
        for (const Bytes* item : {&a, &b, &b, &a}) {
            ASSERT_EQ(veskDeflateReset(&d), VESK_OK);
            Bytes packed(item->size() + 1000);
            d.nextIn = item->data();
            d.availIn = static_cast<uint32_t>(item->size());
            d.nextOut = packed.data();
            d.availOut = static_cast<uint32_t>(packed.size());
            ASSERT_EQ(veskDeflate(&d, VESK_FINISH), VESK_STREAM_END);
            packed.resize(d.totalOut);
            // Exactly what a fresh compressor writes: nothing of the previous item leaks in.
            EXPECT_TRUE(packed == compress(*item, level));

            ASSERT_EQ(veskInflateReset(&i), VESK_OK);
            Bytes back(item->size());
            i.nextIn = packed.data();
            i.availIn = static_cast<uint32_t>(packed.size());
            i.nextOut = back.data();
            i.availOut = static_cast<uint32_t>(back.size());
            ASSERT_EQ(veskInflate(&i, VESK_FINISH), VESK_STREAM_END);
            EXPECT_TRUE(back == *item);
        }
        veskDeflateEnd(&d);
        veskInflateEnd(&i);
    }
}

std::string sevenZip() {
    for (const char* tool : {"7zz", "7z", "7za"})
        if (haveTool(tool)) return tool;
    return {};
}

TEST(VeskDeflate64, SevenZipAgreesInBothDirections) {
    const std::string tool = sevenZip();
    if (tool.empty()) GTEST_SKIP() << "7-Zip is not installed";
    TempDir dir;
    // Long runs and far repeats, so that deflate64's long lengths and far distances are used.
    Bytes plain = readFile(std::string(OST_CORPUS_DIR "/html_x_4"));
    Bytes noise = randomBytes(50000, 5);
    plain.insert(plain.end(), noise.begin(), noise.end());
    plain.insert(plain.end(), 70000, 'z');
    plain.insert(plain.end(), noise.begin(), noise.end());
    writeFile(dir.file("data.bin"), plain);
    ASSERT_EQ(run("cd " + dir.path() + " && " + tool + " a -tzip -mm=Deflate64 -mx=9 theirs.zip data.bin >/dev/null"), 0);
    int method = 0;
    Bytes member = zipFirstMember(readFile(dir.file("theirs.zip")), &method);
    ASSERT_EQ(method, 9);
    Inflated back = inflate(member, true);
    ASSERT_EQ(back.result, VESK_STREAM_END);
    EXPECT_TRUE(back.out == plain);
    EXPECT_TRUE(inflate(member, true, 999, 4097).out == plain);

    for (int level : {1, 6, 9}) {
        Bytes ours = compress(plain, level, true);
        StreamInfo info = walkStream(ours, true);
        ASSERT_TRUE(info.ok);
        int longest = 0;
        for (const auto& b : info.blocks) longest = std::max(longest, b.maxLength);
        EXPECT_GT(longest, 258) << level;
        std::string zip = "ours" + std::to_string(level) + ".zip";
        writeFile(dir.file(zip), zipOneMember("data.bin", plain, ours, 9));
        std::string outDir = dir.file("x" + std::to_string(level));
        ASSERT_EQ(run(tool + " x -y -o" + outDir + " " + dir.file(zip) + " >/dev/null"), 0) << level;
        EXPECT_TRUE(readFile(outDir + "/data.bin") == plain) << level;
    }
}

}  // namespace
