// The callback deflate streams: the corpus through every split of writes and reads, zlib and
// 7-Zip in both directions, the empty item, testing without destination, and the statuses of
// bad data and of failing streams around the coder.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "CodecTestSupport.h"
#include "MxArchive/MxStatus.h"
#include "VeskTestSupport.h"
#include "codec/DeflateCompressStream.h"
#include "codec/DeflateExtractStream.h"

using codec::test::Bytes;
using codec::test::VectorStream;
namespace vt = vesk::test;

namespace {

Bytes packWith(const Bytes& plain, uint32_t method, uint16_t level, size_t piece) {
  MxPtr<VectorStream> out(new VectorStream);
  MxPtr<MxCompressStream> c = DeflateCompressStream::create(out.get(), method, level);
  if (piece == 0) piece = plain.size() + 1;
  for (size_t at = 0; at < plain.size(); at += piece) {
    const uint32_t n = static_cast<uint32_t>(std::min(piece, plain.size() - at));
    EXPECT_EQ(c->write(plain.data() + at, n), n);
  }
  EXPECT_EQ(c->getUncompressedSize(), plain.size());
  c->close();
  EXPECT_EQ(c->getCompressedSize(), out->data().size());
  return out->data();
}

// Decodes through copyTo, the source handing out readPiece bytes per read (0: all it can).
Bytes unpackCopy(const Bytes& packed, uint32_t method, uint32_t readPiece = 0) {
  MxPtr<VectorStream> in(new VectorStream(packed));
  in->setReadPiece(readPiece);
  MxPtr<VectorStream> out(new VectorStream);
  MxPtr<MxCompressStream> x = DeflateExtractStream::create(in.get(), method);
  uint64_t read = 0, written = 0;
  x->copyTo(out.get(), 0, &read, &written);
  EXPECT_EQ(read, packed.size());
  EXPECT_EQ(written, out->data().size());
  return out->data();
}

// Decodes through read calls of readSize bytes.
Bytes unpackRead(const Bytes& packed, uint32_t method, uint32_t readSize) {
  MxPtr<VectorStream> in(new VectorStream(packed));
  MxPtr<MxCompressStream> x = DeflateExtractStream::create(in.get(), method);
  Bytes out;
  Bytes buf(readSize);
  while (uint32_t n = x->read(buf.data(), readSize)) out.insert(out.end(), buf.begin(), buf.begin() + n);
  EXPECT_EQ(x->read(buf.data(), readSize), 0u);
  EXPECT_EQ(x->getUncompressedSize(), out.size());
  EXPECT_EQ(x->getCompressedSize(), packed.size());
  return out;
}

TEST(DeflateStreams, CorpusRoundTripsThroughEverySplit) {
  for (const std::string& file : vt::corpusFiles()) {
    const Bytes plain = vt::readFile(file);
    for (uint32_t method : {8u, 9u}) {
      const Bytes whole = packWith(plain, method, 9, 0);
      for (size_t piece : {1, 4095, 65536})
        ASSERT_TRUE(packWith(plain, method, 9, piece) == whole) << file << " piece " << piece;
      ASSERT_TRUE(unpackCopy(whole, method) == plain) << file;
      ASSERT_TRUE(unpackCopy(whole, method, 7) == plain) << file;
      ASSERT_TRUE(unpackRead(whole, method, 4099) == plain) << file;
    }
  }
  // Output room of one byte per read, on two files.
  for (const char* name : {"/alice29.txt", "/fireworks.jpeg"}) {
    const Bytes plain = vt::readFile(std::string(OST_CORPUS_DIR) + name);
    ASSERT_TRUE(unpackRead(packWith(plain, 8, 9, 0), 8, 1) == plain) << name;
  }
}

TEST(DeflateStreams, EveryLevelRoundTrips) {
  Bytes plain = vt::readFile(std::string(OST_CORPUS_DIR "/geo.protodata"));
  const Bytes noise = vt::randomBytes(40000, 3);
  plain.insert(plain.end(), noise.begin(), noise.end());
  for (uint16_t level = 0; level <= 12; ++level)
    for (uint32_t method : {8u, 9u})
      ASSERT_TRUE(unpackCopy(packWith(plain, method, level, 3000), method) == plain) << level;
}

// The work area of a finished stream is kept for the next one, of any thread, which clears only
// the hash entries the last stream made. Whatever came before (a window that slid, the other
// hash layout of level 1, a stream that failed, another thread), a stream gives the bytes it
// gives on a fresh area: one made while more streams than are ever kept hold every kept area.
TEST(DeflateStreams, ReusedWorkAreaGivesTheBytesOfAFreshOne) {
  const Bytes text = vt::readFile(std::string(OST_CORPUS_DIR "/lcet10.txt"));
  const Bytes big(text.begin(), text.begin() + 200000);
  const Bytes small(text.begin() + 5000, text.begin() + 9000);
  const Bytes tiny(text.begin() + 100, text.begin() + 900);
  struct Item {
    const Bytes* plain;
    uint32_t method;
    uint16_t level;
  };
  const std::vector<Item> items = {{&big, 8, 9},  {&small, 8, 9}, {&tiny, 8, 1}, {&small, 8, 9},
                                   {&small, 9, 6}, {&big, 8, 1},  {&small, 8, 9}, {&tiny, 8, 9}};
  // Every reference stream is made before any of them ends, after more streams than are ever
  // kept took the kept areas: each starts on an area of its own.
  std::vector<Bytes> fresh(items.size());
  {
    std::vector<MxPtr<VectorStream>> sinks(16 + items.size());
    std::vector<MxPtr<MxCompressStream>> streams;
    for (size_t i = 0; i < sinks.size(); ++i) {
      sinks[i] = new VectorStream;
      const bool reference = i >= 16;
      streams.push_back(DeflateCompressStream::create(sinks[i].get(), reference ? items[i - 16].method : 8,
                                                      reference ? items[i - 16].level : 9));
    }
    for (size_t i = 0; i < items.size(); ++i) {
      const Bytes& plain = *items[i].plain;
      streams[16 + i]->write(plain.data(), static_cast<uint32_t>(plain.size()));
      streams[16 + i]->close();
      fresh[i] = sinks[16 + i]->data();
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    // Areas go back and forth between threads.
    Bytes again;
    std::thread([&] { again = packWith(*items[i].plain, items[i].method, items[i].level, 1000); }).join();
    EXPECT_TRUE(again == fresh[i]) << i;
    EXPECT_TRUE(packWith(*items[i].plain, items[i].method, items[i].level, 1000) == fresh[i]) << i;
    EXPECT_TRUE(unpackCopy(fresh[i], items[i].method) == *items[i].plain) << i;
    if (i == 4) {  // a stream that fails half-way leaves its area to no one
      MxPtr<VectorStream> out(new VectorStream);
      out->failWritesAfter(100, 307);
      MxPtr<MxCompressStream> c = DeflateCompressStream::create(out.get(), 8, 9);
      EXPECT_EQ(statusOf([&] {
        c->write(big.data(), static_cast<uint32_t>(big.size()));
        c->close();
      }), 307u);
    }
  }
}

// The coder slides its window once the parser passes the slide point; when the data end a
// little past that point, the bytes behind it must still reach the last block. The sizes put
// the end of the data there in the first window and in later ones, at level 1 (its own,
// smaller window) and at the lazy levels; the fixture is a real file of that kind.
TEST(DeflateStreams, DataEndingJustPastTheSlidePointAreWhole) {
  Bytes text;
  for (const char* name : {"/lcet10.txt", "/plrabn12.txt", "/kppkn.gtb"}) {
    const Bytes part = vt::readFile(std::string(OST_CORPUS_DIR) + name);
    text.insert(text.end(), part.begin(), part.end());
  }
  for (size_t size : {114692, 114815, 114947, 196700, 196866, 32800, 33000, 161934, 327851}) {
    const Bytes plain(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
    for (uint32_t method : {8u, 9u})
      for (uint16_t level : {1, 6, 9})
        ASSERT_TRUE(unpackCopy(packWith(plain, method, level, 32768), method) == plain)
            << "size " << size << " method " << method << " level " << level;
  }
  const Bytes fixture = vt::readFile(std::string(OST_SHARED_DIR "/fixtures/zip-writer-tail/http-2.9.8.tm"));
  ASSERT_EQ(fixture.size(), 114815u);
  for (uint16_t level : {6, 9}) ASSERT_TRUE(unpackCopy(packWith(fixture, 8, level, 32768), 8) == fixture) << level;
}

// zlib expands what we write and we expand what zlib writes; 7-Zip the same for deflate64.
TEST(DeflateStreams, ZlibAndSevenZipAgreeInBothDirections) {
  vt::TempDir dir;
  const Bytes plain = vt::readFile(std::string(OST_CORPUS_DIR "/lcet10.txt"));
  vt::writeFile(dir.file("plain"), plain);
  vt::writeFile(dir.file("ours"), packWith(plain, 8, 9, 1000));
  const std::string script = R"PY(
import sys, zlib
d = sys.argv[1]
plain = open(d + '/plain', 'rb').read()
z = zlib.decompressobj(-15)
if z.decompress(open(d + '/ours', 'rb').read()) + z.flush() != plain or not z.eof:
    sys.exit(1)
for level in (1, 6, 9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    open(d + '/zlib%d' % level, 'wb').write(c.compress(plain) + c.flush())
)PY";
  vt::writeFile(dir.file("check.py"), Bytes(script.begin(), script.end()));
  ASSERT_EQ(vt::run("python3 " + dir.file("check.py") + " " + dir.path()), 0);
  for (int level : {1, 6, 9}) {
    const Bytes z = vt::readFile(dir.file("zlib" + std::to_string(level)));
    EXPECT_TRUE(unpackCopy(z, 8) == plain) << level;
    EXPECT_TRUE(unpackRead(z, 8, 10000) == plain) << level;
  }

  if (!vt::haveTool("7zz")) GTEST_SKIP() << "7-Zip is not installed";
  Bytes mixed = plain;
  mixed.insert(mixed.end(), 70000, 'z');
  vt::writeFile(dir.file("data.bin"), mixed);
  ASSERT_EQ(vt::run("cd " + dir.path() + " && 7zz a -tzip -mm=Deflate64 -mx=9 theirs.zip data.bin >/dev/null"), 0);
  int method = 0;
  const Bytes member = vt::zipFirstMember(vt::readFile(dir.file("theirs.zip")), &method);
  ASSERT_EQ(method, 9);
  EXPECT_TRUE(unpackCopy(member, 9) == mixed);
  vt::writeFile(dir.file("ours.zip"), vt::zipOneMember("data.bin", mixed, packWith(mixed, 9, 9, 5000), 9));
  ASSERT_EQ(vt::run("7zz x -y -o" + dir.file("x") + " " + dir.file("ours.zip") + " >/dev/null"), 0);
  EXPECT_TRUE(vt::readFile(dir.file("x/data.bin")) == mixed);
}

TEST(DeflateStreams, EmptyItemAndTestingWithoutDestination) {
  const Bytes empty = packWith({}, 8, 9, 0);
  EXPECT_EQ(empty, (Bytes{0x03, 0x00}));  // one final fixed block holding only its end code
  EXPECT_TRUE(unpackCopy(empty, 8).empty());
  EXPECT_TRUE(unpackCopy({}, 8).empty());  // an empty source is an empty item

  const Bytes plain = vt::readFile(std::string(OST_CORPUS_DIR "/html"));
  MxPtr<VectorStream> in(new VectorStream(packWith(plain, 8, 6, 0)));
  MxPtr<MxCompressStream> x = DeflateExtractStream::create(in.get(), 8);
  uint64_t read = 0, written = 0;
  x->copyTo(nullptr, 0, &read, &written);
  EXPECT_EQ(read, in->data().size());
  EXPECT_EQ(written, plain.size());
}

TEST(DeflateStreams, BadDataStatuses) {
  const Bytes good = packWith(vt::readFile(std::string(OST_CORPUS_DIR "/alice29.txt")), 8, 9, 0);
  const Bytes truncated(good.begin(), good.begin() + good.size() / 2);
  struct Case {
    const char* what;
    Bytes data;
    uint32_t status;
  } cases[] = {
      {"truncated", truncated, MxStatus::DataEndsEarly},
      {"block type 3", {0x07, 0x00}, MxStatus::WrongData},
      {"stored LEN and NLEN disagree", {0x01, 0x05, 0x00, 0x00, 0x00}, MxStatus::WrongData},
  };
  for (const Case& c : cases) {
    MxPtr<VectorStream> in(new VectorStream(c.data));
    MxPtr<MxCompressStream> x = DeflateExtractStream::create(in.get(), 8);
    EXPECT_EQ(statusOf([&] { x->copyTo(nullptr, 0, nullptr, nullptr); }), c.status) << c.what;
  }
  // Through read calls (the engine-backed reader) bad data is a data error.
  MxPtr<VectorStream> in(new VectorStream(truncated));
  MxPtr<MxCompressStream> x = DeflateExtractStream::create(in.get(), 8);
  Bytes buf(1 << 20);
  EXPECT_EQ(statusOf([&] { while (x->read(buf.data(), 1 << 20)) {} }), MxStatus::DataError);
}

TEST(DeflateStreams, Deflate64DecodesTheLongestMatch) {
  // A fixed block: literal 'a', then length code 285 with 16 extra bits 65535 (a match of
  // 65,538 bytes) at distance 1, then the end code.
  vt::BitPacker bits;
  bits.fixedHeader().fixed('a').fixed(285).put(0xFFFF, 16).code(0, 5).fixed(256);
  const Bytes plain = unpackCopy(bits.bytes, 9);
  EXPECT_EQ(plain, Bytes(65539, 'a'));
}

TEST(DeflateStreams, FailuresAroundTheCoderSurfaceAsStatuses) {
  const Bytes plain = vt::randomBytes(300000, 9);
  // The underlying stream takes fewer bytes than given: no silent loss.
  {
    MxPtr<VectorStream> out(new VectorStream);
    out->failWritesAfter(1000);
    MxPtr<MxCompressStream> c = DeflateCompressStream::create(out.get(), 8, 9);
    EXPECT_EQ(statusOf([&] {
      c->write(plain.data(), static_cast<uint32_t>(plain.size()));
      c->close();
    }), MxStatus::ShortWrite);
  }
  // It throws: the status arrives through write or close, and dropping the stream afterwards
  // (whose destructor closes again) does not end the program.
  {
    MxPtr<VectorStream> out(new VectorStream);
    out->failWritesAfter(1000, 307);
    MxPtr<MxCompressStream> c = DeflateCompressStream::create(out.get(), 8, 9);
    EXPECT_EQ(statusOf([&] {
      c->write(plain.data(), static_cast<uint32_t>(plain.size()));
      c->close();
    }), 307u);
  }
  {
    MxPtr<VectorStream> out(new VectorStream);
    out->failWritesAfter(0, 307);
    MxPtr<MxCompressStream> c = DeflateCompressStream::create(out.get(), 8, 9);
    c->write(plain.data(), 100);
    c.reset();  // the destructor's close fails and is swallowed
  }
  // The destination of copyTo fails.
  MxPtr<VectorStream> in(new VectorStream(packWith(plain, 8, 1, 0)));
  MxPtr<VectorStream> out(new VectorStream);
  out->failWritesAfter(70000, 202);
  MxPtr<MxCompressStream> x = DeflateExtractStream::create(in.get(), 8);
  EXPECT_MX_STATUS(x->copyTo(out.get(), 0, nullptr, nullptr), 202u);
}

TEST(DeflateStreams, DestroyingACompressorFinishesItsData) {
  const Bytes plain = vt::readFile(std::string(OST_CORPUS_DIR "/asyoulik.txt"));
  MxPtr<VectorStream> out(new VectorStream);
  {
    MxPtr<MxCompressStream> c = DeflateCompressStream::create(out.get(), 8, 9);
    c->write(plain.data(), static_cast<uint32_t>(plain.size()));
  }
  EXPECT_TRUE(unpackCopy(out->data(), 8) == plain);
}

}  // namespace
