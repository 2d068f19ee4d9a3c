// The engine-backed codec streams: writing nothing, finishing an empty stream, the position of
// the underlying stream behind an item's data, the tail of an item read with small buffers, and
// method 10 through the engine.
#include <gtest/gtest.h>

#include <string>

#include "CodecTestSupport.h"
#include "MxArchive/MxStatus.h"
#include "VeskTestSupport.h"
#include "codec/VeskCompressStream.h"
#include "codec/VeskExtractStream.h"

using codec::test::Bytes;
using codec::test::VectorStream;
namespace vt = vesk::test;

namespace {

Bytes pack(const Bytes& plain, uint32_t method, uint16_t level, uint16_t literalMode = 0, size_t piece = 0) {
  MxPtr<VectorStream> out(new VectorStream);
  MxPtr<MxCompressStream> c = VeskCompressStream::create(out.get(), method, level, literalMode, 0x8000);
  if (piece == 0) piece = plain.size() + 1;
  for (size_t at = 0; at < plain.size(); at += piece)
    c->write(plain.data() + at, static_cast<uint32_t>(std::min(piece, plain.size() - at)));
  c->close();
  EXPECT_EQ(c->getCompressedSize(), out->data().size());
  return out->data();
}

Bytes unpack(MxStream* in, uint32_t method, uint32_t readSize, MxPtr<MxCompressStream>* keep = nullptr) {
  MxPtr<MxCompressStream> x = VeskExtractStream::create(in, method, 0x8000);
  Bytes out, buf(readSize);
  while (uint32_t n = x->read(buf.data(), readSize)) out.insert(out.end(), buf.begin(), buf.begin() + n);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(x->read(buf.data(), readSize), 0u);
  if (keep) *keep = x;
  return out;
}

TEST(VeskStreams, WritingNothingAndClosingAnEmptyStream) {
  MxPtr<VectorStream> out(new VectorStream);
  MxPtr<MxCompressStream> c = VeskCompressStream::create(out.get(), 8, 9, 0, 0x8000);
  char b = 0;
  EXPECT_EQ(c->write(&b, 0), 0u);
  EXPECT_EQ(out->data().size(), 0u);
  c->close();
  EXPECT_EQ(out->data(), (Bytes{0x03, 0x00}));
  MxPtr<VectorStream> in(new VectorStream(out->data()));
  EXPECT_TRUE(unpack(in.get(), 8, 100).empty());
}

// Decoding stops right behind an item's data: the underlying stream stands on the next byte and
// the compressed size counts only the item's bytes, whatever the read sizes (the last call may
// run out of output room while the decoder still holds the item's tail).
TEST(VeskStreams, EndsRightBehindTheItemAndKeepsItsTail) {
  const Bytes plain = vt::readFile(std::string(OST_CORPUS_DIR "/alice29.txt"));
  for (uint32_t method : {8u, 9u, 10u}) {
    const uint16_t level = method == 10 ? 4096 : 6;
    const Bytes item = pack(plain, method, level);
    Bytes stored = item;
    const Bytes trailer = {'P', 'K', 5, 6, 42};
    stored.insert(stored.end(), trailer.begin(), trailer.end());
    for (uint32_t readSize : {1u, 3u, 1000u, 200000u, 1u << 20}) {
      MxPtr<VectorStream> in(new VectorStream(stored));
      MxPtr<MxCompressStream> x;
      ASSERT_TRUE(unpack(in.get(), method, readSize, &x) == plain) << method << " " << readSize;
      EXPECT_EQ(in->position(), item.size()) << method << " " << readSize;
      EXPECT_EQ(x->getCompressedSize(), item.size());
      EXPECT_EQ(x->getUncompressedSize(), plain.size());
    }
    // Without backward seeking the stream stays where reading left it.
    MxPtr<VectorStream> pipe(new VectorStream(stored, 0x202));
    EXPECT_TRUE(unpack(pipe.get(), method, 5000) == plain);
  }
}

TEST(VeskStreams, WriteSplitsGiveTheSameBytes) {
  const Bytes plain = vt::readFile(std::string(OST_CORPUS_DIR "/kppkn.gtb"));
  for (uint32_t method : {8u, 10u}) {
    const uint16_t level = method == 10 ? 2048 : 9;
    const Bytes whole = pack(plain, method, level, 1);
    EXPECT_TRUE(pack(plain, method, level, 1, 1) == whole);
    EXPECT_TRUE(pack(plain, method, level, 1, 7777) == whole);
  }
}

TEST(VeskStreams, CreateChecksAndMapsItsArguments) {
  MxPtr<VectorStream> out(new VectorStream);
  EXPECT_MX_STATUS(VeskCompressStream::create(nullptr, 8, 5, 0, 0x8000), MxStatus::InvalidArgument);
  EXPECT_MX_STATUS(VeskCompressStream::create(out.get(), 12, 5, 0, 0x8000), MxStatus::InvalidArgument);
  EXPECT_MX_STATUS(VeskExtractStream::create(out.get(), 7, 0x8000), MxStatus::InvalidArgument);
  // Method 10 takes any dictionary size other than 1 KiB or 2 KiB as 4 KiB: header byte 6.
  for (uint16_t size : {0, 3000, 4096}) {
    const Bytes packed = pack(Bytes(10, 'x'), 10, size);
    ASSERT_GE(packed.size(), 2u);
    EXPECT_EQ(packed[1], 6) << size;
  }
  EXPECT_EQ(pack({}, 10, 1024)[1], 4);
  // Levels 0 and 12 are coded as 5 and 9.
  const Bytes plain = vt::readFile(std::string(OST_CORPUS_DIR "/html"));
  EXPECT_TRUE(pack(plain, 8, 0) == pack(plain, 8, 5));
  EXPECT_TRUE(pack(plain, 8, 12) == pack(plain, 8, 9));
}

TEST(VeskStreams, BadDataIsADataError) {
  const Bytes item = pack(vt::readFile(std::string(OST_CORPUS_DIR "/html")), 8, 6);
  for (const Bytes& bad : {Bytes(item.begin(), item.begin() + 100), Bytes{0x07, 0x00}}) {
    MxPtr<VectorStream> in(new VectorStream(bad));
    EXPECT_MX_STATUS(unpack(in.get(), 8, 4096), MxStatus::DataError);
  }
}

}  // namespace
