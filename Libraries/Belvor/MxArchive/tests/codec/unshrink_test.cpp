// Method 1 (shrink): streams from a small shrinker in this test (checked by unzip), the full
// table, partial clearing, the empty item and bad control codes, damaged input.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "CodecTestSupport.h"
#include "MxArchive/MxStatus.h"
#include "VeskTestSupport.h"
#include "codec/ShrunkExtractStream.h"

using codec::test::Bytes;
using codec::test::VectorStream;
namespace vt = vesk::test;

namespace {

// A shrinker: LZW codes from 9 to 13 bits least significant bit first, widening with 256,1.
// When the table is full it either goes on without adding (clear false) or clears partially
// with 256,2 and adds again from 257.
Bytes shrink(const Bytes& plain, bool clear) {
  vt::BitPacker bits;
  if (plain.empty()) return {};
  int width = 9;
  std::map<std::pair<uint32_t, uint8_t>, uint32_t> dict;
  std::map<uint32_t, std::pair<uint32_t, uint8_t>> entries;
  auto emit = [&](uint32_t code) {
    while (code >= (1u << width)) {
      bits.put(256, width).put(1, width);
      ++width;
    }
    bits.put(code, width);
  };
  uint32_t cursor = 257;  // like the decoder's: only forward, back to 257 at a clear
  auto lowestFree = [&]() {
    while (cursor < 8192 && entries.count(cursor)) ++cursor;
    return cursor;
  };
  uint32_t w = plain[0];
  for (size_t i = 1; i < plain.size(); ++i) {
    const uint8_t c = plain[i];
    auto it = dict.find({w, c});
    if (it != dict.end()) {
      w = it->second;
      continue;
    }
    emit(w);
    uint32_t slot = lowestFree();
    if (slot == 8192 && clear) {
      bits.put(256, width).put(2, width);
      std::map<uint32_t, bool> isPrefix;
      for (auto& e : entries) isPrefix[e.second.first] = true;
      for (auto e = entries.begin(); e != entries.end();) {
        if (isPrefix.count(e->first)) {
          ++e;
        } else {
          dict.erase(e->second);
          e = entries.erase(e);
        }
      }
      cursor = 257;
      slot = lowestFree();
    }
    if (slot < 8192) {
      dict[{w, c}] = slot;
      entries[slot] = {w, c};
    }
    w = c;
  }
  emit(w);
  return bits.bytes;
}

struct Unshrunk {
  Bytes out;
  uint32_t status = 0;
};

Unshrunk unshrink(const Bytes& packed) {
  MxPtr<VectorStream> in(new VectorStream(packed));
  in->setReadPiece(333);
  MxPtr<VectorStream> out(new VectorStream);
  MxPtr<MxCompressStream> x = ShrunkExtractStream::create(in.get());
  Unshrunk u;
  uint64_t read = 0, written = 0;
  u.status = statusOf([&] { x->copyTo(out.get(), 0, &read, &written); });
  u.out = out->data();
  if (u.status == 0) {
    EXPECT_EQ(read, packed.size());
    EXPECT_EQ(written, u.out.size());
  }
  return u;
}

// Text, then noise that fills the table, then text again that must reuse the codes kept.
Bytes sample() {
  Bytes plain = vt::readFile(std::string(OST_CORPUS_DIR "/lcet10.txt"));
  plain.resize(120000);
  const Bytes noise = vt::randomBytes(30000, 3);
  plain.insert(plain.end(), noise.begin(), noise.end());
  plain.insert(plain.end(), plain.begin(), plain.begin() + 40000);
  plain.insert(plain.end(), 5000, 'a');  // strings of the not-yet-defined kind
  return plain;
}

}  // namespace

TEST(Unshrink, DecodesOurShrinkerAndUnzipAgrees) {
  vt::TempDir dir;
  const Bytes plain = sample();
  for (bool clear : {false, true}) {
    const Bytes packed = shrink(plain, clear);
    EXPECT_EQ(unshrink(packed).out, plain) << clear;
    const std::string zip = dir.file(clear ? "clear.zip" : "full.zip");
    vt::writeFile(zip, vt::zipOneMember("data.bin", plain, packed, 1));
    // unzip takes the partial clears; a compressor that goes on with a full table is refused
    // there, while we decode it (nothing is added once the table is full).
    if (clear && vt::haveTool("unzip")) {
      EXPECT_EQ(vt::run("unzip -tqq " + zip), 0);
    }
  }
  EXPECT_EQ(unshrink(shrink(Bytes{'x'}, false)).out, Bytes{'x'});
}

TEST(Unshrink, EmptyItemControlCodesAndDamage) {
  EXPECT_EQ(unshrink({}).status, 0u);
  EXPECT_TRUE(unshrink({}).out.empty());
  // 'A', then 256 followed by 3: bad data; 256 at the end: bad data; 256,1 at the end: fine.
  struct Case {
    std::vector<unsigned> codes;
    uint32_t status;
  } cases[] = {{{'A', 256, 3, 'B'}, MxStatus::DataError},
               {{'A', 256}, MxStatus::DataError},
               {{'A', 256, 1}, 0},
               {{300}, MxStatus::DataError},
               {{'A', 256, 1, 256, 1, 256, 1, 256, 1, 256, 1}, MxStatus::DataError}};  // beyond 13 bits
  for (const Case& c : cases) {
    vt::BitPacker bits;
    int width = 9;
    bool widen = false;
    for (unsigned code : c.codes) {
      bits.put(code, width);
      if (widen && code == 1) ++width;
      widen = code == 256;
    }
    EXPECT_EQ(unshrink(bits.bytes).status, c.status) << c.codes.size();
  }
  // Cut or flipped: an error or some output, never a crash or a loop.
  const Bytes packed = shrink(sample(), true);
  for (size_t at = 0; at < packed.size(); at += packed.size() / 41) {
    Bytes bad = packed;
    bad[at] ^= 0x04;
    const uint32_t status = unshrink(bad).status;
    EXPECT_TRUE(status == 0 || status == MxStatus::DataError) << status;
    EXPECT_TRUE(unshrink(Bytes(packed.begin(), packed.begin() + at)).status == 0 ||
                unshrink(Bytes(packed.begin(), packed.begin() + at)).status == MxStatus::DataError);
  }
  MxPtr<VectorStream> in(new VectorStream(packed));
  MxPtr<MxCompressStream> x = ShrunkExtractStream::create(in.get());
  char buf[4];
  EXPECT_MX_STATUS(x->read(buf, 4), MxStatus::NotReadable);
  EXPECT_EQ(x->getStat(nullptr) & 0x6u, 0u);
}
