// Method 98 (PPMd, variant I): the parameter word, round trips including full model memory,
// 7-Zip in both directions (with byte-identical output for the same parameters), and damaged
// items.
#include <gtest/gtest.h>

#include <string>

#include "CodecTestSupport.h"
#include "MxArchive/MxCompressMethod.h"
#include "MxArchive/MxStatus.h"
#include "VeskTestSupport.h"
#include "codec/PPMdCompressStream.h"
#include "codec/PPMdExtractStream.h"
#include "codec/PpmdModel.h"

using codec::test::Bytes;
using codec::test::FakeOwner;
using codec::test::VectorStream;
namespace vt = vesk::test;

namespace {

Bytes pack(const Bytes& plain, uint8_t order, uint16_t memoryMB) {
  MxPtr<VectorStream> in(new VectorStream(plain));
  in->setReadPiece(777);
  MxPtr<VectorStream> out(new VectorStream);
  MxPtr<MxCompressStream> c = PPMdCompressStream::create(out.get(), order, memoryMB);
  auto* copyFrom = static_cast<MxCompressStreamCopyFrom*>(c->getInterface(MxIid::CompressStreamCopyFrom));
  EXPECT_NE(copyFrom, nullptr);
  uint64_t read = 0, written = 0;
  copyFrom->copyFrom(in.get(), UINT64_MAX, &read, &written);
  EXPECT_EQ(read, plain.size());
  EXPECT_EQ(written, out->data().size());
  EXPECT_EQ(c->getUncompressedSize(), plain.size());
  EXPECT_EQ(c->getCompressedSize(), out->data().size());
  return out->data();
}

struct Unpacked {
  Bytes out;
  uint32_t status = 0;
  uint64_t read = 0, written = 0;
};

Unpacked unpack(const Bytes& packed) {
  MxPtr<VectorStream> in(new VectorStream(packed));
  in->setReadPiece(1000);
  MxPtr<VectorStream> out(new VectorStream);
  MxPtr<MxCompressStream> x = PPMdExtractStream::create(in.get());
  Unpacked u;
  u.status = statusOf([&] { x->copyTo(out.get(), 0, &u.read, &u.written); });
  u.out = out->data();
  return u;
}

unsigned wordOf(const Bytes& packed) { return packed[0] | packed[1] << 8; }

// Text, a table and a photo: enough that 1 MB of model memory fills up several times over.
Bytes sample() {
  const std::string dir = OST_CORPUS_DIR;
  Bytes plain = vt::readFile(dir + "/lcet10.txt");
  for (const char* name : {"/kppkn.gtb", "/fireworks.jpeg"}) {
    const Bytes more = vt::readFile(dir + name);
    plain.insert(plain.end(), more.begin(), more.end());
  }
  return plain;
}

}  // namespace

TEST(PpmdStreams, ParameterWordTakesClampedOrderAndMemory) {
  const Bytes plain = {'a', 'b', 'r', 'a', 'c', 'a', 'd', 'a', 'b', 'r', 'a'};
  struct Case {
    uint8_t order;
    uint16_t memory;
    unsigned word;
  } cases[] = {{1, 0, 1 | 15 << 4}, {20, 300, 15 | 255 << 4}, {6, 1, 5}, {16, 256, 15 | 255 << 4}, {2, 16, 1 | 15 << 4}};
  for (const Case& c : cases) {
    const Bytes packed = pack(plain, c.order, c.memory);
    EXPECT_EQ(wordOf(packed), c.word) << int(c.order) << " " << c.memory;
    EXPECT_EQ(unpack(packed).out, plain);
  }
  // Through the factory: the order as the level, the memory from the low 8 bits of the options;
  // an MxCompressMethod's options 0 arrive as the default 16 MB.
  MxPtr<FakeOwner> owner(new FakeOwner(true));
  MxPtr<VectorStream> sink(new VectorStream);
  MxPtr<MxCompressStream> made;
  mxCreateCompressStreamEx(made, owner.get(), sink.get(), true, 98, 4, 300, 0);
  auto* ppmd = dynamic_cast<PPMdCompressStream*>(made.get());
  ASSERT_NE(ppmd, nullptr);
  EXPECT_EQ(ppmd->order(), 4);
  EXPECT_EQ(ppmd->memoryMB(), 300 & 0xFF);
  MxCompressMethod method;
  method.setMethod(MX_CM_PPMD, 8, 0);
  mxCreateCompressStream(made, owner.get(), sink.get(), true, &method, 0x8000);
  ppmd = dynamic_cast<PPMdCompressStream*>(made.get());
  ASSERT_NE(ppmd, nullptr);
  EXPECT_EQ(ppmd->order(), 8);
  EXPECT_EQ(ppmd->memoryMB(), 16);
}

TEST(PpmdStreams, EmptyAndShortItems) {
  // The empty input is the parameter word, the end mark and the coder's 4 flush bytes.
  const Bytes empty = pack({}, 6, 16);
  EXPECT_GE(empty.size(), 6u);
  const Unpacked u = unpack(empty);
  EXPECT_EQ(u.status, 0u);
  EXPECT_TRUE(u.out.empty());
  EXPECT_EQ(u.read, empty.size());
  // Fewer than 2 bytes: nothing happens, no error, the counters stay.
  for (const Bytes& tiny : {Bytes{}, Bytes{0x15}}) {
    const Unpacked t = unpack(tiny);
    EXPECT_EQ(t.status, 0u);
    EXPECT_TRUE(t.out.empty());
    EXPECT_EQ(t.read, 0u);
  }
  // One byte of every value, and a long run (binary contexts, run lengths).
  for (unsigned b = 0; b < 256; b += 51) EXPECT_EQ(unpack(pack({static_cast<uint8_t>(b)}, 2, 1)).out, Bytes{uint8_t(b)});
  const Bytes run(100000, 'z');
  EXPECT_EQ(unpack(pack(run, 16, 1)).out, run);
}

TEST(PpmdStreams, RoundTripsAcrossOrdersAndFullMemory) {
  const Bytes plain = sample();
  for (uint8_t order : {2, 6, 16}) {
    for (uint16_t memory : {1, 16}) {
      const Bytes packed = pack(plain, order, memory);
      const Unpacked u = unpack(packed);
      ASSERT_EQ(u.status, 0u) << int(order) << " " << memory;
      EXPECT_TRUE(u.out == plain) << int(order) << " " << memory;
      EXPECT_EQ(u.read, packed.size());
      EXPECT_EQ(u.written, plain.size());
    }
  }
}

TEST(PpmdStreams, SevenZipAgreesInBothDirections) {
  if (!vt::haveTool("7zz")) GTEST_SKIP() << "7-Zip is not installed";
  vt::TempDir dir;
  const Bytes plain = sample();
  vt::writeFile(dir.file("plain"), plain);
  struct Case {
    int order;
    int memory;
    int level;  // 7-Zip restarts the model at levels below 7 and cuts it back from 7 on
  } cases[] = {{2, 1, 5}, {6, 16, 5}, {16, 1, 5}, {16, 256, 5}, {8, 1, 9}, {16, 1, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "o=" << c.order << " mem=" << c.memory << " mx=" << c.level);
    const std::string name = "t" + std::to_string(c.order) + "_" + std::to_string(c.memory) + "_" +
                             std::to_string(c.level) + ".zip";
    ASSERT_EQ(vt::run("cd " + dir.path() + " && 7zz a -tzip -mx=" + std::to_string(c.level) +
                      " -mm=PPMd:o=" + std::to_string(c.order) + ":mem=" + std::to_string(c.memory) + "m " +
                      name + " plain >/dev/null"),
              0);
    int method = 0;
    const Bytes theirs = vt::zipFirstMember(vt::readFile(dir.file(name)), &method);
    ASSERT_EQ(method, 98);
    const unsigned word = wordOf(theirs);
    ASSERT_EQ((word & 0xF) + 1, unsigned(c.order));
    const Unpacked u = unpack(theirs);
    EXPECT_EQ(u.status, 0u);
    EXPECT_TRUE(u.out == plain);
    // With the same parameters and restarts, our coder writes the very same bytes.
    if (word >> 12 == 0) {
      const Bytes ours = pack(plain, static_cast<uint8_t>(c.order), static_cast<uint16_t>(((word >> 4) & 0xFF) + 1));
      EXPECT_TRUE(ours == theirs) << ours.size() << " " << theirs.size();
      vt::writeFile(dir.file("ours.zip"), vt::zipOneMember("plain", plain, ours, 98));
      EXPECT_EQ(vt::run("7zz t " + dir.file("ours.zip") + " >/dev/null"), 0);
    }
  }
}

TEST(PpmdStreams, DamagedItemsFailCleanly) {
  const Bytes all = sample();
  const Bytes plain(all.begin(), all.begin() + 60000);
  const Bytes packed = pack(plain, 6, 1);
  // Parameter words outside the format: order 1, restoration methods 2 and up.
  for (unsigned word : {0x0000u, 0x2005u, 0xF0F5u}) {
    Bytes bad = packed;
    bad[0] = static_cast<uint8_t>(word);
    bad[1] = static_cast<uint8_t>(word >> 8);
    EXPECT_EQ(unpack(bad).status, MxStatus::WrongData) << word;
  }
  // Cut anywhere: the data end too early (or a false end shows as wrong data); never a crash.
  for (size_t cut : {size_t{2}, size_t{3}, size_t{6}, packed.size() / 2, packed.size() - 1}) {
    const uint32_t status = unpack(Bytes(packed.begin(), packed.begin() + cut)).status;
    EXPECT_TRUE(status == MxStatus::DataEndsEarly || status == MxStatus::WrongData) << cut << " " << status;
  }
  EXPECT_EQ(unpack(Bytes(packed.begin(), packed.end() - 1)).status, MxStatus::DataEndsEarly);
  // Flipped bits: an error or some output, never a crash or a hang.
  for (size_t at = 2; at < packed.size(); at += packed.size() / 41) {
    Bytes bad = packed;
    bad[at] ^= 0x08;
    const Unpacked u = unpack(bad);
    EXPECT_TRUE(u.status == 0 || u.status == MxStatus::WrongData || u.status == MxStatus::DataEndsEarly) << u.status;
    if (u.status == 0) {
      EXPECT_NE(u.out, plain);
    }
  }
}

TEST(PpmdStreams, Misuse) {
  MxPtr<VectorStream> out(new VectorStream);
  MxPtr<MxCompressStream> c = PPMdCompressStream::create(out.get(), 6, 1);
  EXPECT_MX_STATUS(c->write("x", 1), MxStatus::NotWritable);
  auto* copyFrom = static_cast<MxCompressStreamCopyFrom*>(c->getInterface(MxIid::CompressStreamCopyFrom));
  ASSERT_NE(copyFrom, nullptr);
  EXPECT_MX_STATUS(copyFrom->copyFrom(nullptr, 0, nullptr, nullptr), MxStatus::InvalidArgument);
  EXPECT_NE(c->getInterface(MxClsid::PPMdCompressStream), nullptr);
  EXPECT_EQ(c->getMethodID(), 98u);
  EXPECT_MX_STATUS(PPMdCompressStream::create(nullptr, 6, 1), MxStatus::InvalidArgument);

  MxPtr<VectorStream> in(new VectorStream(pack({'x'}, 6, 1)));
  MxPtr<MxCompressStream> x = PPMdExtractStream::create(in.get());
  EXPECT_MX_STATUS(x->copyTo(nullptr, 0, nullptr, nullptr), MxStatus::InvalidArgument);
  EXPECT_EQ(x->getInterface(MxIid::CompressStreamCopyFrom), nullptr);
  EXPECT_NE(x->getInterface(MxClsid::PPMdExtractStream), nullptr);
  EXPECT_EQ(x->getMethodID(), 98u);
  // read hands out the raw compressed bytes.
  uint8_t raw[2] = {};
  EXPECT_EQ(x->read(raw, 2), 2u);
  EXPECT_EQ(raw[0] | raw[1] << 8, 5 | 0 << 4);
  // Memory sizes the allocator refuses.
  EXPECT_EQ(ppmdAllocatorCreate(0), nullptr);
  EXPECT_EQ(ppmdAllocatorCreate(PpmdMaxMemoryMB + 1), nullptr);
}
