// Method 10 (implode format) and method 6 (published implode): the pinned encodings, the
// engine and callback coders agreeing byte for byte, every split, truncation and header errors,
// and third-party coders in both directions where Debian has them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "CodecTestSupport.h"
#include "MxArchive/MxStatus.h"
#include "VeskTestSupport.h"
#include "codec/ImplodeCb.h"
#include "codec/VeskCompressStream.h"
#include "codec/VeskImplodeCompressStream.h"
#include "codec/VeskImplodeExtractStream.h"
#include "vesk/VeskStream.h"

using codec::test::Bytes;
using codec::test::VectorStream;
namespace vt = vesk::test;

namespace {

// The callback compressor through its stream.
Bytes implode(const Bytes& plain, uint16_t dict, uint8_t mode, size_t piece = 0) {
  MxPtr<VectorStream> out(new VectorStream);
  MxPtr<MxCompressStream> c = VeskImplodeCompressStream::create(out.get(), dict, mode);
  if (piece == 0) piece = plain.size() + 1;
  for (size_t at = 0; at < plain.size(); at += piece)
    c->write(plain.data() + at, static_cast<uint32_t>(std::min(piece, plain.size() - at)));
  c->close();
  return out->data();
}

// The engine's compressor, input and output handed over chunk bytes at a time.
Bytes engineImplode(const Bytes& plain, int dict, int mode, size_t chunk) {
  VeskStreamState s = vt::makeRecord();
  EXPECT_EQ(veskImplodeInit(&s, mode, dict), VESK_OK);
  Bytes out;
  size_t at = 0;
  uint8_t buf[4096];
  for (;;) {
    const size_t n = std::min(chunk, plain.size() - at);
    s.nextIn = plain.data() + at;
    s.availIn = static_cast<uint32_t>(n);
    s.nextOut = buf;
    s.availOut = static_cast<uint32_t>(std::min(chunk, sizeof(buf)));
    const bool last = at + n == plain.size();
    const int r = veskImplode(&s, last ? VESK_FINISH : VESK_NO_FLUSH);
    EXPECT_GE(r, 0);
    at += n - s.availIn;
    out.insert(out.end(), buf, s.nextOut);
    if (r == VESK_STREAM_END || r < 0) break;
  }
  veskImplodeEnd(&s);
  return out;
}

struct Exploded {
  int result = 0;
  Bytes out;
};
Exploded engineExplode(const Bytes& packed, size_t chunk) {
  VeskStreamState s = vt::makeRecord();
  EXPECT_EQ(veskExplodeInit(&s), VESK_OK);
  Exploded e;
  size_t at = 0;
  uint8_t buf[4096];
  for (int guard = 0; guard < 100000000; ++guard) {
    const size_t n = std::min(chunk, packed.size() - at);
    static const uint8_t none = 0;
    s.nextIn = packed.empty() ? &none : packed.data() + at;
    s.availIn = static_cast<uint32_t>(n);
    s.nextOut = buf;
    s.availOut = static_cast<uint32_t>(std::min(chunk, sizeof(buf)));
    e.result = veskExplode(&s, at + n == packed.size() ? VESK_FINISH : VESK_NO_FLUSH);
    at += n - s.availIn;
    e.out.insert(e.out.end(), buf, s.nextOut);
    if (e.result != VESK_OK) break;
  }
  veskExplodeEnd(&s);
  return e;
}

Bytes explodeStream(const Bytes& packed, uint32_t method, uint32_t flags = 0) {
  MxPtr<VectorStream> in(new VectorStream(packed));
  MxPtr<VectorStream> out(new VectorStream);
  MxPtr<MxCompressStream> x = VeskImplodeExtractStream::create(in.get(), method, flags);
  uint64_t read = 0, written = 0;
  x->copyTo(out.get(), 0, &read, &written);
  EXPECT_EQ(written, out->data().size());
  return out->data();
}

// The format written out by hand from its tables, least significant bit first.
struct Expected {
  vt::BitPacker bits;
  Expected(int mode, int dictBits) { bits.put(static_cast<unsigned>(mode), 8).put(static_cast<unsigned>(dictBits), 8); }
  Expected& literal(uint8_t b) {
    bits.put(0, 1).put(b, 8);
    return *this;
  }
  // A match at distance 1 of a length in entry 13 (72..135, code 32 of 6 bits, 6 extra bits) or
  // 15 (264..519, code 0 of 7 bits, 8 extra bits); distance code 0 is 3 in 2 bits.
  Expected& matchDistance1(int length, int dictBits) {
    bits.put(1, 1);
    if (length >= 264) bits.put(0, 7).put(static_cast<unsigned>(length - 264), 8);
    else bits.put(32, 6).put(static_cast<unsigned>(length - 72), 6);
    bits.put(3, 2).put(0, dictBits);
    return *this;
  }
  Bytes end() {
    bits.put(1, 1).put(0, 7).put(255, 8);
    return bits.bytes;
  }
};

TEST(Implode, PinnedEncodings) {
  EXPECT_EQ(implode({}, 4096, 0), (Bytes{0x00, 0x06, 0x01, 0xFF}));
  EXPECT_EQ(implode({}, 1024, 1), (Bytes{0x01, 0x04, 0x01, 0xFF}));
  // 600 equal bytes: one literal, then matches of at most 516 bytes at distance 1.
  const Bytes run(600, 'a');
  EXPECT_EQ(implode(run, 4096, 0), Expected(0, 6).literal('a').matchDistance1(516, 6).matchDistance1(83, 6).end());
  EXPECT_EQ(implode(run, 2048, 0), Expected(0, 5).literal('a').matchDistance1(516, 5).matchDistance1(83, 5).end());
  EXPECT_MX_STATUS(VeskImplodeCompressStream::create(nullptr, 4096, 0), MxStatus::InvalidArgument);
  MxPtr<VectorStream> out(new VectorStream);
  EXPECT_MX_STATUS(VeskImplodeCompressStream::create(out.get(), 0, 0), MxStatus::InvalidArgument);
  uint8_t work[64];
  EXPECT_EQ(implodeCbStart(nullptr, work, nullptr, 0, 4000), 1);
  EXPECT_EQ(implodeCbStart(nullptr, work, nullptr, 2, 4096), 2);
}

// One format and one parse: the engine in any split and the callback coder give the same bytes,
// and both decoders give the data back.
TEST(Implode, EngineAndCallbackCodersAgreeAndRoundTrip) {
  Bytes mixed = vt::readFile(std::string(OST_CORPUS_DIR "/alice29.txt"));
  mixed.resize(60000);
  const Bytes noise = vt::randomBytes(9000, 4);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  mixed.insert(mixed.end(), 3000, 0);
  for (int dict : {1024, 2048, 4096}) {
    for (int mode : {0, 1}) {
      const Bytes packed = implode(mixed, static_cast<uint16_t>(dict), static_cast<uint8_t>(mode));
      EXPECT_TRUE(implode(mixed, static_cast<uint16_t>(dict), static_cast<uint8_t>(mode), 1000) == packed);
      EXPECT_TRUE(engineImplode(mixed, dict, mode, 1 << 20) == packed) << dict << " " << mode;
      EXPECT_TRUE(explodeStream(packed, 10) == mixed) << dict << " " << mode;
      const Exploded e = engineExplode(packed, 1 << 20);
      EXPECT_EQ(e.result, VESK_STREAM_END);
      EXPECT_TRUE(e.out == mixed);
    }
  }
  // Byte-by-byte input and output.
  const Bytes small(mixed.begin(), mixed.begin() + 20000);
  const Bytes packed = implode(small, 2048, 1);
  EXPECT_TRUE(engineImplode(small, 2048, 1, 1) == packed);
  EXPECT_TRUE(engineExplode(packed, 1).out == small);
  // A dictionary size of 0 given to the engine codes with 1 KiB (dictionary bits 4).
  EXPECT_EQ(engineImplode(small, 0, 0, 1 << 20)[1], 4);
}

TEST(Implode, EngineStreamReadsAndCallbackStreamCopies) {
  const Bytes plain = vt::readFile(std::string(OST_CORPUS_DIR "/plrabn12.txt"));
  MxPtr<VectorStream> out(new VectorStream);
  {
    MxPtr<MxCompressStream> c = VeskCompressStream::create(out.get(), 10, 4096, 1, 0x8000);
    c->write(plain.data(), static_cast<uint32_t>(plain.size()));
  }  // the destructor finishes the data
  EXPECT_TRUE(out->data() == implode(plain, 4096, 1));
  MxPtr<VectorStream> in(new VectorStream(out->data()));
  MxPtr<MxCompressStream> x = VeskImplodeExtractStream::create(in.get(), 10, 0);
  EXPECT_NE(x->getStat(nullptr) & MxStreamCaps::Readable, 0u);
  Bytes back, buf(777);
  while (uint32_t n = x->read(buf.data(), 777)) back.insert(back.end(), buf.begin(), buf.begin() + n);
  EXPECT_TRUE(back == plain);
  EXPECT_EQ(x->getCompressedSize(), out->data().size());
}

TEST(Implode, TruncatedAndBadHeaders) {
  const Bytes packed = implode(vt::readFile(std::string(OST_CORPUS_DIR "/asyoulik.txt")), 4096, 0);
  const Bytes cut(packed.begin(), packed.begin() + packed.size() / 2);
  // Data that end before the end code are an error, never a shorter item.
  EXPECT_EQ(engineExplode(cut, 1 << 20).result, VESK_ERR_TRUNCATED);
  EXPECT_MX_STATUS(explodeStream(cut, 10), MxStatus::DataError);
  {
    MxPtr<VectorStream> in(new VectorStream(cut));
    MxPtr<MxCompressStream> x = VeskImplodeExtractStream::create(in.get(), 10, 0);
    Bytes buf(1 << 20);
    EXPECT_EQ(statusOf([&] { while (x->read(buf.data(), 1 << 20)) {} }), MxStatus::DataError);
  }
  // The 4-byte empty item decodes to nothing; 3 bytes are wrong data.
  EXPECT_TRUE(explodeStream({0x00, 0x06, 0x01, 0xFF}, 10).empty());
  EXPECT_MX_STATUS(explodeStream({0x00, 0x06, 0x01}, 10), MxStatus::WrongData);
  EXPECT_EQ(engineExplode({0x00, 0x06, 0x01}, 1 << 20).result, VESK_ERR_TRUNCATED);
  EXPECT_EQ(engineExplode({}, 1 << 20).result, VESK_STREAM_END);
  // Header errors; the engine decoder stays stopped after one.
  EXPECT_MX_STATUS(explodeStream({0x00, 0x07, 0x01, 0xFF}, 10), MxStatus::DataError);
  EXPECT_EQ(engineExplode({0x00, 0x07, 0x01, 0xFF}, 1 << 20).result, -27);
  EXPECT_EQ(engineExplode({0x02, 0x06, 0x01, 0xFF}, 1 << 20).result, -28);
  VeskStreamState s = vt::makeRecord();
  ASSERT_EQ(veskExplodeInit(&s), VESK_OK);
  const uint8_t bad[] = {0x00, 0x07, 0x01, 0xFF};
  uint8_t o[8];
  s.nextIn = bad;
  s.availIn = 4;
  s.nextOut = o;
  s.availOut = 8;
  EXPECT_EQ(veskExplode(&s, VESK_FINISH), -27);
  EXPECT_EQ(veskExplode(&s, VESK_FINISH), VESK_ERR_NO_STATE);
  veskExplodeEnd(&s);
  // A match reaching before the start of the output: literal 'a', then a match at distance 2.
  vt::BitPacker b;
  b.put(0, 8).put(6, 8).put(0, 1).put('a', 8).put(1, 1).put(5, 3).put(3, 2).put(1, 2);
  b.put(1, 1).put(0, 7).put(255, 8);
  EXPECT_MX_STATUS(explodeStream(b.bytes, 10), MxStatus::WrongData);
}

// ---- Method 6 ----

// A method-6 encoder for the tests, written from the published format: Shannon-Fano trees sent
// as runs of bit lengths, codes made from the sorted lengths and sent bit-reversed, a greedy
// match search. unzip checks what it writes.
struct Method6Writer {
  bool literalTree;
  int dictBits;
  std::vector<int> lit, len, dist;  // bit lengths
  std::vector<unsigned> litCode, lenCode, distCode;
  vt::BitPacker bits;

  static std::vector<int> spread(int n, std::initializer_list<std::pair<int, int>> counts) {
    std::vector<int> v;
    for (auto [count, length] : counts) v.insert(v.end(), static_cast<size_t>(count), length);
    EXPECT_EQ(static_cast<int>(v.size()), n);
    return v;
  }
  static std::vector<unsigned> codes(const std::vector<int>& lengths) {
    std::vector<int> order(lengths.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return lengths[a] < lengths[b]; });
    std::vector<unsigned> out(lengths.size());
    unsigned code = 0, increment = 0;
    int last = 0;
    for (int i = static_cast<int>(order.size()) - 1; i >= 0; --i) {
      const int s = order[i];
      code += increment;
      if (lengths[s] != last) {
        last = lengths[s];
        increment = 1u << (16 - last);
      }
      unsigned reversed = 0;  // the 16-bit code bit-reversed: its first bit goes first
      for (int b = 0; b < 16; ++b) reversed |= ((code >> b) & 1u) << (15 - b);
      out[s] = reversed & ((1u << lengths[s]) - 1);
    }
    return out;
  }
  void tree(const std::vector<int>& lengths) {
    std::vector<uint8_t> runs;
    for (size_t i = 0; i < lengths.size();) {
      size_t n = 1;
      while (i + n < lengths.size() && lengths[i + n] == lengths[i] && n < 16) ++n;
      runs.push_back(static_cast<uint8_t>(((n - 1) << 4) | static_cast<size_t>(lengths[i] - 1)));
      i += n;
    }
    bits.put(static_cast<unsigned>(runs.size() - 1), 8);
    for (uint8_t r : runs) bits.put(r, 8);
  }
  Method6Writer(uint32_t flags) : literalTree(flags & 4), dictBits(flags & 2 ? 7 : 6) {
    lit.assign(256, 0);
    int shortOnes = 0, eights = 0;
    for (int s = 0; s < 256; ++s) {
      const bool common = (s >= 'a' && s <= 'z') || s == ' ' || s == '.' || s == ',' || s == '\n' || s == '\'' ||
                          s == '"' || s == '-';
      if (common && shortOnes < 32) {
        lit[s] = 7;
        ++shortOnes;
      }
    }
    for (int s = 0; s < 256; ++s)
      if (lit[s] == 0) lit[s] = eights++ < 160 ? 8 : 9;
    len = spread(64, {{1, 2}, {2, 3}, {4, 4}, {7, 7}, {50, 8}});
    dist = spread(64, {{50, 8}, {7, 7}, {4, 4}, {2, 3}, {1, 2}});
    litCode = codes(lit);
    lenCode = codes(len);
    distCode = codes(dist);
    if (literalTree) tree(lit);
    tree(len);
    tree(dist);
  }
  Bytes encode(const Bytes& plain) {
    const int minMatch = literalTree ? 3 : 2;
    const int maxMatch = minMatch + 63 + 255;
    const int window = 1 << (dictBits + 6);
    for (size_t p = 0; p < plain.size();) {
      int best = 0, bestDist = 0;
      for (int d = 1; d <= window && static_cast<size_t>(d) <= p; ++d) {
        int n = 0;
        while (n < maxMatch && p + static_cast<size_t>(n) < plain.size() && plain[p + n - d] == plain[p + n]) ++n;
        if (n > best) {
          best = n;
          bestDist = d;
        }
      }
      if (best < minMatch) {
        bits.put(1, 1);
        if (literalTree) bits.put(litCode[plain[p]], lit[plain[p]]);
        else bits.put(plain[p], 8);
        ++p;
        continue;
      }
      const unsigned d = static_cast<unsigned>(bestDist - 1);
      bits.put(0, 1).put(d & ((1u << dictBits) - 1), dictBits);
      const unsigned high = d >> dictBits;
      bits.put(distCode[high], dist[high]);
      const int v = best - minMatch;
      if (v >= 63) bits.put(lenCode[63], len[63]).put(static_cast<unsigned>(v - 63), 8);
      else bits.put(lenCode[v], len[v]);
      p += static_cast<size_t>(best);
    }
    return bits.bytes;
  }
};

TEST(Implode, Method6ExpandsAsUnzipDoes) {
  if (!vt::haveTool("unzip")) GTEST_SKIP() << "unzip is not installed";
  vt::TempDir dir;
  Bytes plain = vt::readFile(std::string(OST_CORPUS_DIR "/alice29.txt"));
  plain.resize(12000);
  plain.insert(plain.end(), 700, 'x');  // a match longer than the length code's base
  const Bytes noise = vt::randomBytes(600, 2);
  plain.insert(plain.end(), noise.begin(), noise.end());
  for (uint32_t flags : {0u, 2u, 4u, 6u}) {
    const Bytes packed = Method6Writer(flags).encode(plain);
    vt::writeFile(dir.file("m6.zip"), vt::zipOneMember("m6.txt", plain, packed, 6, static_cast<int>(flags)));
    ASSERT_EQ(vt::run("unzip -p " + dir.file("m6.zip") + " m6.txt > " + dir.file("m6.out")), 0) << flags;
    ASSERT_TRUE(vt::readFile(dir.file("m6.out")) == plain) << "the test encoder is wrong for flags " << flags;
    EXPECT_TRUE(explodeStream(packed, 6, flags) == plain) << flags;
  }
  // A tree description with fewer lengths than entries, or one that over-fills its code space.
  EXPECT_MX_STATUS(explodeStream({0x00, 0xF5, 0x00}, 6, 0), MxStatus::WrongData);
  EXPECT_MX_STATUS(explodeStream({0x03, 0xF5, 0xF5, 0xF5, 0xF4}, 6, 0), MxStatus::WrongData);
  // Method 6 is decoded by copyTo only.
  MxPtr<VectorStream> in(new VectorStream(Bytes{1, 2, 3}));
  MxPtr<MxCompressStream> x = VeskImplodeExtractStream::create(in.get(), 6, 0);
  char b[4];
  EXPECT_MX_STATUS(x->read(b, 4), MxStatus::NotReadable);
  EXPECT_EQ(x->getStat(nullptr) & MxStreamCaps::Readable, 0u);
  EXPECT_NE(x->getStat(nullptr) & MxStreamCaps::ReadAccess, 0u);
}

// ---- Third-party coders of the format ----

using ThirdPartyImplode = unsigned (*)(unsigned (*)(char*, unsigned*, void*), void (*)(char*, unsigned*, void*),
                                       char*, void*, unsigned*, unsigned*);

struct Io {
  const Bytes* in;
  size_t at;
  Bytes out;
};
unsigned ioRead(char* buf, unsigned* size, void* param) {
  auto* io = static_cast<Io*>(param);
  const size_t n = std::min<size_t>(*size, io->in->size() - io->at);
  std::memcpy(buf, io->in->data() + io->at, n);
  io->at += n;
  return static_cast<unsigned>(n);
}
void ioWrite(char* buf, unsigned* size, void* param) {
  auto* io = static_cast<Io*>(param);
  io->out.insert(io->out.end(), buf, buf + *size);
}

TEST(Implode, ThirdPartyCodersAgreeInBothDirections) {
  Bytes plain = vt::readFile(std::string(OST_CORPUS_DIR "/lcet10.txt"));
  plain.resize(150000);
  const Bytes noise = vt::randomBytes(5000, 8);
  plain.insert(plain.end(), noise.begin(), noise.end());

  bool ranOne = false;
  // Their compressor (a library Debian ships), all modes and dictionary sizes, expands here.
  if (void* lib = dlopen("libstorm.so.9", RTLD_NOW)) {
    auto theirs = reinterpret_cast<ThirdPartyImplode>(dlsym(lib, "implode"));
    ASSERT_NE(theirs, nullptr);
    Bytes work(1 << 16);
    for (unsigned mode : {0u, 1u}) {
      for (unsigned dict : {1024u, 2048u, 4096u}) {
        Io io{&plain, 0, {}};
        ASSERT_EQ(theirs(ioRead, ioWrite, reinterpret_cast<char*>(work.data()), &io, &mode, &dict), 0u);
        EXPECT_TRUE(explodeStream(io.out, 10) == plain) << mode << " " << dict;
        EXPECT_TRUE(engineExplode(io.out, 999).out == plain) << mode << " " << dict;
      }
    }
    dlclose(lib);
    ranOne = true;
  }
  // Their decoder expands what we write (it knows the binary literal mode only).
  if (vt::haveTool("dynamite")) {
    vt::TempDir dir;
    for (uint8_t mode : {0}) {
      for (uint16_t dict : {1024, 2048, 4096}) {
        vt::writeFile(dir.file("packed"), implode(plain, dict, mode));
        ASSERT_EQ(vt::run("dynamite " + dir.file("packed") + " " + dir.file("plain") + " >/dev/null"), 0);
        EXPECT_TRUE(vt::readFile(dir.file("plain")) == plain) << int{mode} << " " << dict;
      }
    }
    ranOne = true;
  }
  if (!ranOne) GTEST_SKIP() << "neither libstorm9 nor dynamite is installed";
}

}  // namespace
