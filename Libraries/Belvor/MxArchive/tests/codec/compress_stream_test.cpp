// The codec stream base: the store stream's counters and position, the only seeks served, the
// capability bits, the statuses of what a codec stream refuses, and the work-area sizes.
#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "MxArchive/MxStatus.h"
#include "codec/CompressStream.h"
#include "codec/DeflateCompressStream.h"
#include "codec/DeflateExtractStream.h"

using codec::test::Bytes;
using codec::test::VectorStream;

namespace {

// Each write starts again at the beginning of text, so the sink ends up with 5 + 0 + 21 = 26
// bytes. The zero-length write checks that an empty call leaves both sizes and the position in
// step.
TEST(CompressStream, StoreStreamCountsEveryByteBothWays) {
  MxPtr<VectorStream> out(new VectorStream);
  MxPtr<MxCompressStream> store = createStoreStream(out.get(), true);
  const char text[] = "plain bytes pass unchanged";
  for (uint32_t n : {5u, 0u, 21u}) {
    store->write(text, n);
    EXPECT_EQ(store->getCompressedSize(), store->getUncompressedSize());
    EXPECT_EQ(store->tell(), store->getUncompressedSize());
  }
  EXPECT_EQ(store->getMethodID(), 0u);
  EXPECT_EQ(out->data().size(), 26u);
  EXPECT_TRUE(store->isCompressing());

  MxPtr<MxCompressStream> reader = createStoreStream(out.get(), false);
  // Writer and reader share this one stream, so it goes back to its start before the reader is
  // attached to it.
  out->seek(0, MxSeek::Begin, 0);
  reader->setStream(out.get(), 0xFFFF, 0);
  char back[64];
  // The request is for 64 bytes but only 26 exist: a read at the end of the data returns the short
  // count and does not fail.
  EXPECT_EQ(reader->read(back, sizeof(back)), 26u);
  EXPECT_EQ(reader->tell(), 26u);
  EXPECT_FALSE(reader->isCompressing());
}

TEST(CompressStream, RatioIsTheShareSaved) {
  MxPtr<VectorStream> out(new VectorStream);
  MxPtr<MxCompressStream> store = createStoreStream(out.get(), true);
  // Both sizes are still zero, so a plain division would be 0/0; the expected answer is 0.
  EXPECT_EQ(store->getRatio(), 0.0f);  // nothing has passed yet
  // A compressor that made 1000 plain bytes into 250 compressed ones.
  struct Fixed : CompressStream {
    // Overriding just the two size getters shows that the base class derives the ratio from them:
    // (1000 - 250) / 1000 is 75 percent.
    Fixed() : CompressStream(true) {}
    uint64_t getCompressedSize() override { return 250; }
    uint64_t getUncompressedSize() override { return 1000; }
  };
  MxPtr<Fixed> fixed(new Fixed);
  EXPECT_FLOAT_EQ(fixed->getRatio(), 75.0f);
}

TEST(CompressStream, RewindRestartsDecodingAndOtherSeeksAreRefused) {
  const Bytes plain(5000, 'q');
  MxPtr<VectorStream> packed(new VectorStream);
  {
    // The compressor must be closed before its output is decoded, since closing writes out what it
    // still holds.
    MxPtr<MxCompressStream> c = DeflateCompressStream::create(packed.get(), 8, 6);
    c->write(plain.data(), static_cast<uint32_t>(plain.size()));
    c->close();
  }
  packed->seek(0, MxSeek::Begin, 0);
  MxPtr<MxCompressStream> x = DeflateExtractStream::create(packed.get(), 8);
  Bytes first(100);
  ASSERT_EQ(x->read(first.data(), 100), 100u);
  // 100 bytes are already decoded here. After the rewind the loop must deliver all 5000 again, not
  // the remaining 4900, and tell() must count from zero, giving 5000 and not 5100.
  EXPECT_EQ(x->seek(0, MxSeek::Begin, 0), 0u);
  Bytes all(plain.size() + 10);
  uint32_t got = 0;
  while (uint32_t n = x->read(all.data() + got, 1000)) got += n;
  EXPECT_EQ(got, plain.size());
  EXPECT_EQ(x->tell(), plain.size());

  // Each of these three calls differs from the accepted rewind in one argument: the offset, the
  // origin, then the last parameter.
  EXPECT_MX_STATUS(x->seek(1, MxSeek::Begin, 0), MxStatus::SeekNotSupported);
  EXPECT_MX_STATUS(x->seek(0, MxSeek::End, 0), MxStatus::SeekNotSupported);
  EXPECT_MX_STATUS(x->seek(0, MxSeek::Begin, 3), MxStatus::SeekNotSupported);

  // The same packed bytes behind a source with different capability bits: now even the rewind is
  // refused, so it depends on what the source offers.
  MxPtr<VectorStream> pipe(new VectorStream(packed->data(), 0x202));
  MxPtr<MxCompressStream> y = DeflateExtractStream::create(pipe.get(), 8);
  EXPECT_MX_STATUS(y->seek(0, MxSeek::Begin, 0), MxStatus::SeekNotSupported);
}

TEST(CompressStream, CapabilitiesAndRefusedOperations) {
  MxPtr<VectorStream> s(new VectorStream({}, 0x25E));
  MxPtr<MxCompressStream> c = createStoreStream(s.get(), true);
  MxPtr<MxCompressStream> x = createStoreStream(s.get(), false);
  // Both store streams sit on the same source, so the bits missing from each come from its
  // direction.
  EXPECT_EQ(c->getStat(nullptr) & (MxStreamCaps::Readable | MxStreamCaps::ReadAccess), 0u);
  EXPECT_EQ(x->getStat(nullptr) & MxStreamCaps::Writable, 0u);
  EXPECT_EQ(c->getStat(nullptr) & (MxStreamCaps::RelativeSeek | MxStreamCaps::Resizable), 0u);

  EXPECT_EQ(c->getInterface(0), nullptr);
  for (uint32_t id : {MxIid::CompressStream, MxIid::Stream, MxClsid::CompressStream})
    EXPECT_EQ(c->getInterface(id), static_cast<MxCompressStream*>(c.get())) << id;

  char b[4] = {};
  EXPECT_MX_STATUS(c->read(b, 4), MxStatus::NotReadable);
  EXPECT_MX_STATUS(x->write(b, 4), MxStatus::NotWritable);
  EXPECT_MX_STATUS(c->setSize(0), MxStatus::NotSupported);
  EXPECT_MX_STATUS(c->reserve(1, 0), MxStatus::NotSupported);
  // Unlike setSize and reserve, clone reports refusal by returning an empty pointer, so callers
  // must test the result.
  EXPECT_FALSE(c->clone());
  c->close();
  EXPECT_FALSE(c->isOpen());
  // The write was allowed before close, so the status now names the closed state, not the
  // direction.
  EXPECT_MX_STATUS(c->write(b, 4), MxStatus::NotOpen);
  EXPECT_MX_STATUS(c->getStat(nullptr), MxStatus::NotOpen);
  EXPECT_MX_STATUS(createStoreStream(nullptr, true), MxStatus::InvalidArgument);
}

TEST(CompressStream, WorkAreaSizes) {
  EXPECT_EQ(codecWorkSize(0x8007), 0u);
  EXPECT_EQ(codecWorkSize(12), 16472u);
  EXPECT_EQ(codecWorkSize(8), 506028u);
  EXPECT_EQ(codecWorkSize(9), codecWorkSize(8));
  EXPECT_EQ(codecWorkSize(0x8009), codecWorkSize(0x8008));
  // Only a lower bound is checked here, so this size may grow without failing the test, while
  // those for 8 and 12 are exact.
  EXPECT_GE(codecWorkSize(10), 36330u);
}

}  // namespace
