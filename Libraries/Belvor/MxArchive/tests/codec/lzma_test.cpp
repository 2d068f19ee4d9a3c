// Method 14 (LZMA): the header and property bytes we write, round trips with and without the
// end marker, python3's zipfile, 7-Zip and xz in both directions, and damaged data.
#include <gtest/gtest.h>

#include <string>

#include "CodecTestSupport.h"
#include "MxArchive/MxStatus.h"
#include "VeskTestSupport.h"
#include "codec/LZMACompressStream.h"
#include "codec/LZMAExtractStream.h"
#include "codec/LzmaCb.h"

using codec::test::Bytes;
using codec::test::VectorStream;
namespace vt = vesk::test;

namespace {

Bytes pack(const Bytes& plain, uint64_t size, uint16_t level = 5, uint16_t options = 0) {
  MxPtr<VectorStream> in(new VectorStream(plain));
  in->setReadPiece(777);
  MxPtr<VectorStream> out(new VectorStream);
  MxPtr<MxCompressStream> c = LZMACompressStream::create(out.get(), level, options);
  auto* copyFrom = static_cast<MxCompressStreamCopyFrom*>(c->getInterface(MxIid::CompressStreamCopyFrom));
  EXPECT_NE(copyFrom, nullptr);
  uint64_t read = 0, written = 0;
  copyFrom->copyFrom(in.get(), size, &read, &written);
  EXPECT_EQ(read, plain.size());
  EXPECT_EQ(written, out->data().size());
  return out->data();
}

struct Unpacked {
  Bytes out;
  uint32_t status = 0;
};

Unpacked unpack(const Bytes& packed, uint64_t size = LzmaUnknownSize, bool toDestination = true) {
  MxPtr<VectorStream> in(new VectorStream(packed));
  in->setReadPiece(1000);
  MxPtr<VectorStream> out(new VectorStream);
  MxPtr<MxCompressStream> x = LZMAExtractStream::create(in.get(), size);
  Unpacked u;
  uint64_t read = 0, written = 0;
  u.status = statusOf([&] { x->copyTo(toDestination ? out.get() : nullptr, 0, &read, &written); });
  u.out = out->data();
  if (u.status == 0) {
    EXPECT_EQ(written, toDestination ? u.out.size() : size);
  }
  return u;
}

uint32_t dictionaryOf(const Bytes& packed) {
  return packed[5] | packed[6] << 8 | packed[7] << 16 | static_cast<uint32_t>(packed[8]) << 24;
}

Bytes sample() {
  Bytes plain = vt::readFile(std::string(OST_CORPUS_DIR "/lcet10.txt"));
  const Bytes noise = vt::randomBytes(20000, 7);
  plain.insert(plain.end(), noise.begin(), noise.end());
  return plain;
}

}  // namespace

TEST(LzmaStreams, HeaderAndDictionaryFollowTheExpectedSize) {
  // The coder stores its dictionary size rounded up to 2^n or 3 x 2^n, at least 4096.
  const Bytes plain(1000, 'a');
  struct Case {
    uint64_t size;
    uint32_t dictionary;
    uint8_t lclppb;  // (pb * 5 + lp) * 9 + lc
  } cases[] = {{1000, 4096, 93}, {0, 4096, 93}, {LzmaUnknownSize, 1u << 24, 94}, {1u << 24, 1u << 24, 94},
               {0x100000000ull, 1u << 24, 94}, {70000, 98304, 93}};
  for (const Case& c : cases) {
    const Bytes packed = pack(plain, c.size);
    ASSERT_GT(packed.size(), 9u);
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 4), (Bytes{4, 57, 5, 0}));
    EXPECT_EQ(packed[4], c.lclppb) << c.size;
    EXPECT_EQ(dictionaryOf(packed), c.dictionary) << c.size;
    EXPECT_EQ(unpack(packed).out, plain) << c.size;
  }
}

TEST(LzmaStreams, RoundTripsWithAndWithoutEndMarker) {
  const Bytes plain = sample();
  for (uint16_t level : {5, 6}) {
    const Bytes marked = pack(plain, plain.size(), level, 0);
    EXPECT_EQ(unpack(marked).out, plain);
    EXPECT_EQ(unpack(marked, plain.size()).out, plain);
    EXPECT_EQ(unpack(marked, plain.size(), false).status, 0u);  // testing without destination

    const Bytes bare = pack(plain, plain.size(), level, 1);
    EXPECT_LT(bare.size(), marked.size());
    EXPECT_EQ(unpack(bare, plain.size()).out, plain);
    // Without the marker and without a size the data simply run out.
    EXPECT_EQ(unpack(bare).status, MxStatus::DataEndsEarly);
  }
  // A known size shorter than the data stops there; a longer one is data that end too early.
  const Bytes marked = pack(plain, plain.size());
  EXPECT_EQ(unpack(marked, 5000).out, Bytes(plain.begin(), plain.begin() + 5000));
  EXPECT_EQ(unpack(marked, plain.size() + 1).status, MxStatus::DataEndsEarly);
  // The empty item.
  const Bytes empty = pack({}, 0);
  EXPECT_EQ(unpack(empty).out, Bytes{});
  EXPECT_EQ(unpack(pack({}, 0, 5, 1), 0).status, 0u);
}

// Decoding to a known size reads the item's data to their end, the end marker or the range
// coder's last bytes included, in whatever pieces the data come: a reader that looks for one
// byte more past the size finds none.
TEST(LzmaStreams, KnownSizeReadsTheDataToTheirEnd) {
  const Bytes plain = sample();
  for (uint16_t options : {0, 1}) {
    const Bytes packed = pack(plain, plain.size(), 5, options);
    for (uint32_t piece : {1u, 13u, 1000u, 0x10000u}) {
      MxPtr<VectorStream> in(new VectorStream(packed));
      in->setReadPiece(piece);
      MxPtr<VectorStream> out(new VectorStream);
      MxPtr<MxCompressStream> x = LZMAExtractStream::create(in.get(), plain.size());
      EXPECT_EQ(statusOf([&] { x->copyTo(out.get(), 0, nullptr, nullptr); }), 0u);
      EXPECT_EQ(out->data(), plain);
      uint8_t probe = 0;
      EXPECT_EQ(x->read(&probe, 1), 0u) << "options " << options << ", pieces of " << piece;
    }
  }
}

TEST(LzmaStreams, PythonSevenZipAndXzAgreeInBothDirections) {
  vt::TempDir dir;
  const Bytes plain = sample();
  vt::writeFile(dir.file("plain"), plain);
  const Bytes ours = pack(plain, plain.size());
  // General-purpose bit 1: the data end with the end marker.
  vt::writeFile(dir.file("ours.zip"), vt::zipOneMember("plain", plain, ours, 14, 0x2));
  // The raw stream as an .lzma file: properties, unknown size, data.
  Bytes alone(ours.begin() + 4, ours.begin() + 9);
  alone.insert(alone.end(), 8, 0xFF);
  alone.insert(alone.end(), ours.begin() + 9, ours.end());
  vt::writeFile(dir.file("ours.lzma"), alone);
  const std::string script = R"PY(
import sys, zipfile
d = sys.argv[1]
plain = open(d + '/plain', 'rb').read()
if zipfile.ZipFile(d + '/ours.zip').read('plain') != plain:
    sys.exit(1)
with zipfile.ZipFile(d + '/python.zip', 'w', zipfile.ZIP_LZMA) as z:
    z.writestr('plain', plain)
)PY";
  vt::writeFile(dir.file("check.py"), Bytes(script.begin(), script.end()));
  ASSERT_EQ(vt::run("python3 " + dir.file("check.py") + " " + dir.path()), 0);
  int method = 0;
  EXPECT_EQ(unpack(vt::zipFirstMember(vt::readFile(dir.file("python.zip")), &method)).out, plain);
  EXPECT_EQ(method, 14);

  if (vt::haveTool("xz")) {
    ASSERT_EQ(vt::run("xz -dc --format=lzma " + dir.file("ours.lzma") + " > " + dir.file("xz.out")), 0);
    EXPECT_EQ(vt::readFile(dir.file("xz.out")), plain);
  }
  if (!vt::haveTool("7zz")) GTEST_SKIP() << "7-Zip is not installed";
  ASSERT_EQ(vt::run("7zz t " + dir.file("ours.zip") + " >/dev/null"), 0);
  ASSERT_EQ(vt::run("cd " + dir.path() + " && 7zz a -tzip -mm=LZMA theirs.zip plain >/dev/null"), 0);
  const Bytes theirs = vt::zipFirstMember(vt::readFile(dir.file("theirs.zip")), &method);
  EXPECT_EQ(method, 14);
  EXPECT_EQ(unpack(theirs, plain.size()).out, plain);
}

TEST(LzmaStreams, DamagedDataAndMisuse) {
  const Bytes plain = sample();
  const Bytes packed = pack(plain, plain.size());
  // Header faults: a property size other than 5, a short header, short properties.
  Bytes four = packed;
  four[2] = 4;
  EXPECT_EQ(unpack(four).status, MxStatus::DataEndsEarly);
  EXPECT_EQ(unpack(Bytes(packed.begin(), packed.begin() + 3)).status, MxStatus::DataEndsEarly);
  EXPECT_EQ(unpack(Bytes(packed.begin(), packed.begin() + 7)).status, MxStatus::DataEndsEarly);
  // Properties beyond the format (lc/lp/pb byte 225) and a dictionary too large to allocate.
  Bytes badProps = packed;
  badProps[4] = 225;
  EXPECT_EQ(unpack(badProps).status, MxStatus::WrongData);
  Bytes hugeDictionary = packed;
  hugeDictionary[8] = 0xF0;
  EXPECT_EQ(unpack(hugeDictionary).status, MxStatus::WrongData);
  // With a small known size the same dictionary costs only the item's size.
  EXPECT_EQ(unpack(hugeDictionary, 5000).out, Bytes(plain.begin(), plain.begin() + 5000));
  // Cut anywhere: too early, never a crash.
  for (size_t cut : {size_t{9}, size_t{10}, packed.size() / 2, packed.size() - 1})
    EXPECT_EQ(unpack(Bytes(packed.begin(), packed.begin() + cut)).status, MxStatus::DataEndsEarly) << cut;
  // Flipped bits: an error or some output, never a crash or a hang.
  for (size_t at = 9; at < packed.size(); at += packed.size() / 37) {
    Bytes bad = packed;
    bad[at] ^= 0x10;
    for (uint64_t size : {LzmaUnknownSize, uint64_t{plain.size()}}) {
      const Unpacked u = unpack(bad, size);
      EXPECT_TRUE(u.status == 0 || u.status == MxStatus::WrongData || u.status == MxStatus::DataEndsEarly)
          << u.status;
    }
  }
  // The compressor only pulls; a null source is refused.
  MxPtr<VectorStream> out(new VectorStream);
  MxPtr<MxCompressStream> c = LZMACompressStream::create(out.get(), 5, 0);
  EXPECT_MX_STATUS(c->write("x", 1), MxStatus::NotWritable);
  auto* copyFrom = static_cast<MxCompressStreamCopyFrom*>(c->getInterface(MxIid::CompressStreamCopyFrom));
  EXPECT_MX_STATUS(copyFrom->copyFrom(nullptr, 0, nullptr, nullptr), MxStatus::InvalidArgument);
  EXPECT_NE(c->getInterface(MxClsid::LZMACompressStream), nullptr);
  EXPECT_EQ(c->getMethodID(), 14u);
}
