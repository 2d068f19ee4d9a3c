// The bzip2 streams over the bzip2 library and the decoder of compress (.Z) data, against the
// real bzip2, pbzip2 and compress programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "CodecTestSupport.h"
#include "MxArchive/MxStatus.h"
#include "codec/BZip2CompressStream.h"
#include "codec/BZip2ExtractStream.h"
#include "codec/CompressLZWExtractStream.h"

using codec::test::Bytes;
using codec::test::VectorStream;

namespace {

const std::string kCorpus = std::string(OST_CORPUS_DIR "/");

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/codec-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

int sh(const std::string& command) { return std::system(command.c_str()); }

// Everything a stream delivers through read, in pieces of an odd size.
Bytes readAll(MxStream* s) {
  Bytes out;
  uint8_t buffer[1237];
  for (uint32_t n; (n = s->read(buffer, sizeof buffer)) != 0;) out.insert(out.end(), buffer, buffer + n);
  return out;
}

Bytes bzip2Decode(const Bytes& data, bool multi, uint64_t* position = nullptr) {
  MxPtr<VectorStream> in(new VectorStream(data));
  MxPtr<MxCompressStream> s = createBZip2ExtractStream(in.get(), 0x8000, multi);
  Bytes out = readAll(s.get());
  if (position) *position = in->position();
  return out;
}

Bytes lzwDecode(const Bytes& data) {
  MxPtr<VectorStream> in(new VectorStream(data));
  MxPtr<MxCompressStream> s = createCompressLZWExtractStream(in.get());
  return readAll(s.get());
}

// LZW codes of one width packed least significant bit first, behind a .Z header.
Bytes packCodes(uint8_t flags, std::initializer_list<uint32_t> codes, uint32_t width = 9) {
  Bytes out = {0x1F, 0x9D, flags};
  uint64_t bits = 0;
  uint32_t have = 0;
  for (uint32_t c : codes) {
    bits |= uint64_t{c} << have;
    have += width;
    while (have >= 8) {
      out.push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
      have -= 8;
    }
  }
  if (have) out.push_back(static_cast<uint8_t>(bits));
  return out;
}

}  // namespace

TEST(BZip2Streams, RoundTripWithTheRealTool) {
  TempDir dir;
  const Bytes plain = readFile(kCorpus + "alice29.txt");
  ASSERT_FALSE(plain.empty());
  // Ours, written in odd pieces at block size 1, read by bzip2.
  MxPtr<VectorStream> packed(new VectorStream);
  {
    MxPtr<MxCompressStream> c = createBZip2CompressStream(packed.get(), 1, 0);
    for (size_t at = 0; at < plain.size(); at += 7777)
      c->write(plain.data() + at, static_cast<uint32_t>(std::min<size_t>(7777, plain.size() - at)));
    c->close();
    EXPECT_EQ(c->getUncompressedSize(), plain.size());
    EXPECT_EQ(c->getCompressedSize(), packed->data().size());
  }
  writeFile(dir / "ours.bz2", packed->data());
  ASSERT_EQ(sh("bzip2 -dc " + dir / "ours.bz2" + " > " + dir / "back"), 0);
  EXPECT_TRUE(readFile(dir / "back") == plain);
  // bzip2's, read by ours.
  ASSERT_EQ(sh("bzip2 -9 -c " + kCorpus + "alice29.txt > " + dir / "theirs.bz2"), 0);
  EXPECT_TRUE(bzip2Decode(readFile(dir / "theirs.bz2"), false) == plain);
}

TEST(BZip2Streams, SeveralStreams) {
  TempDir dir;
  const Bytes a = readFile(kCorpus + "alice29.txt");
  const Bytes b = readFile(kCorpus + "asyoulik.txt");
  ASSERT_EQ(sh("bzip2 -c " + kCorpus + "alice29.txt > " + dir / "two.bz2"), 0);
  const uint64_t firstLength = std::filesystem::file_size(dir / "two.bz2");
  ASSERT_EQ(sh("bzip2 -c " + kCorpus + "asyoulik.txt >> " + dir / "two.bz2"), 0);
  const Bytes two = readFile(dir / "two.bz2");
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  // One stream only: the input after it is given back.
  uint64_t position = 0;
  EXPECT_TRUE(bzip2Decode(two, false, &position) == a);
  EXPECT_EQ(position, firstLength);
  // All of them, as the bzip2 program does.
  EXPECT_TRUE(bzip2Decode(two, true) == both);
  // A parallel compressor's output: many streams of small blocks.
  if (sh("command -v pbzip2 >/dev/null") == 0) {
    ASSERT_EQ(sh("pbzip2 -1 -b1 -c " + kCorpus + "alice29.txt > " + dir / "par.bz2"), 0);
    EXPECT_TRUE(bzip2Decode(readFile(dir / "par.bz2"), true) == a);
  }
}

TEST(BZip2Streams, DamagedData) {
  TempDir dir;
  ASSERT_EQ(sh("bzip2 -c " + kCorpus + "alice29.txt > " + dir / "a.bz2"), 0);
  Bytes data = readFile(dir / "a.bz2");
  Bytes cut(data.begin(), data.begin() + static_cast<long>(data.size() / 2));
  EXPECT_MX_STATUS(bzip2Decode(cut, false), MxStatus::DataEndsEarly);
  data[data.size() / 2] ^= 0x55;
  EXPECT_MX_STATUS(bzip2Decode(data, false), MxStatus::WrongData);
  EXPECT_MX_STATUS(bzip2Decode(Bytes{'B', 'Z', 'h', '9', 1, 2, 3, 4, 5, 6, 7, 8}, false), MxStatus::WrongData);
}

TEST(CompressLZW, EveryCodeWidthAgainstTheRealTool) {
  TempDir dir;
  // A text, a repeated byte (codes that name the entry being defined) and incompressible data
  // (the table fills and is cleared).
  Bytes runs(100000, 'a');
  writeFile(dir / "runs", runs);
  ASSERT_EQ(sh("head -c 100000 /dev/urandom > " + dir / "noise"), 0);
  for (const std::string& name : {kCorpus + "alice29.txt", dir / "runs", dir / "noise"}) {
    const Bytes plain = readFile(name);
    for (int bits = 9; bits <= 16; ++bits) {
      // Every width for the text; the widest and a middle one for the others.
      if (name != kCorpus + "alice29.txt" && bits != 12 && bits != 16) continue;
      SCOPED_TRACE(name + " -b" + std::to_string(bits));
      ASSERT_EQ(sh("compress -f -b" + std::to_string(bits) + " -c " + name + " > " + dir / "x.Z"), 0);
      // Judged against the tool's own decoder, where it reproduces the input (it does not for
      // some 9-bit files of its own making).
      if (sh("compress -d -c " + dir / "x.Z" + " 2>/dev/null | cmp -s - " + name) != 0) continue;
      const Bytes packed = readFile(dir / "x.Z");
      EXPECT_TRUE(lzwDecode(packed) == plain);
      // copyTo expands the whole source too, and counts both sides.
      MxPtr<VectorStream> in(new VectorStream(packed));
      MxPtr<VectorStream> out(new VectorStream);
      MxPtr<MxCompressStream> s = createCompressLZWExtractStream(in.get());
      uint64_t read = 0, written = 0;
      s->copyTo(out.get(), ~0ull, &read, &written);
      EXPECT_TRUE(out->data() == plain);
      EXPECT_EQ(written, plain.size());
      EXPECT_EQ(read, packed.size());
    }
  }
  // Ours decoded as uncompress does, for data compressed at the widest codes.
  ASSERT_EQ(sh("compress -f -c " + kCorpus + "lcet10.txt > " + dir / "l.Z"), 0);
  writeFile(dir / "ours", lzwDecode(readFile(dir / "l.Z")));
  EXPECT_EQ(sh("uncompress -c " + dir / "l.Z" + " | cmp -s - " + dir / "ours"), 0);
}

TEST(CompressLZW, HandMadeCodes) {
  // Without block mode code 256 is an ordinary entry; 258 names the entry being defined.
  EXPECT_EQ(lzwDecode(packCodes(0x10, {'a', 'b', 256, 258})), (Bytes{'a', 'b', 'a', 'b', 'a', 'b', 'a'}));
  // In block mode 256 clears the table: the next code starts a new group at 9 bits.
  Bytes cleared = packCodes(0x90, {'x', 256});
  cleared.resize(3 + 9);  // the rest of the group of nine bytes is skipped
  const Bytes next = packCodes(0x90, {'y', 'z'});
  cleared.insert(cleared.end(), next.begin() + 3, next.end());
  EXPECT_EQ(lzwDecode(cleared), (Bytes{'x', 'y', 'z'}));
  // A code beyond the next free code is corrupt data, not garbage output.
  EXPECT_MX_STATUS(lzwDecode(packCodes(0x90, {'a', 'b', 300})), MxStatus::WrongData);
  EXPECT_MX_STATUS(lzwDecode(packCodes(0x90, {300})), MxStatus::WrongData);
  // Wider codes than 16 bits, and data that are no compress data.
  EXPECT_MX_STATUS(lzwDecode(packCodes(0x91, {'a'})), MxStatus::WrongData);
  // A limit below the nine bits codes start with (the width would grow past 16 bits).
  EXPECT_MX_STATUS(lzwDecode(Bytes{0x1F, 0x9D, 0x85, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                   MxStatus::WrongData);
  EXPECT_MX_STATUS(lzwDecode(Bytes{0x1F, 0x8B, 0x08, 0, 0}), MxStatus::WrongData);
  // Empty data and data cut after the header end quietly.
  EXPECT_TRUE(lzwDecode(Bytes{0x1F, 0x9D, 0x90}).empty());
}

TEST(CompressLZW, TruncatedDataExpandsToWhatWasDecoded) {
  TempDir dir;
  ASSERT_EQ(sh("compress -f -c " + kCorpus + "alice29.txt > " + dir / "a.Z"), 0);
  const Bytes plain = readFile(kCorpus + "alice29.txt");
  Bytes packed = readFile(dir / "a.Z");
  packed.resize(packed.size() / 2);
  const Bytes got = lzwDecode(packed);
  ASSERT_GT(got.size(), plain.size() / 4);
  ASSERT_LT(got.size(), plain.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));
}
