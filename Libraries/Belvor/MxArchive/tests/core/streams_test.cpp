// Memory streams, sub-range windows, stream copies, field readers and the signature search.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "MxTestStatus.h"
#include "core/FilteredStream.h"
#include "core/MemoryStream.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "MxArchive/MxStream.h"
#include "core/StreamFields.h"

namespace {

// A memory source that counts the size of every read asked of it.
class CountingStream : public MemoryStream {
 public:
  CountingStream(void* block, uint32_t size) : MemoryStream(block, size) {}
  uint32_t read(void* buffer, uint32_t count) override {
    // Logs the size asked for, not the size delivered, so short and empty reads show up as well.
    asked.push_back(count);
    return MemoryStream::read(buffer, count);
  }
  std::vector<uint32_t> asked;
};

TEST(MemoryStreamTest, WritesAreClampedToTheBlockAndReportTheEnd) {
  MxPtr<MxStream> s = mxCreateMemoryStream(nullptr, 10);
  const char data[16] = "0123456789abcde";
  // Fifteen bytes offered to a ten-byte block: the first ten are taken and the count tells the
  // caller, without an exception.
  EXPECT_EQ(s->write(data, 15), 10u);
  char buf[4];
  EXPECT_EQ(s->read(buf, 4), 0u);
  EXPECT_EQ(s->getStat(nullptr), 0x25Fu);
  MxStat stat;
  s->seek(0, MxSeek::Begin, 0);
  // Compared with the value at the end of the block, only bit 0x1 is gone: it is set at the end
  // and cleared by going back.
  EXPECT_EQ(s->getStat(&stat), 0x25Eu);
  EXPECT_EQ(stat.getUsageMask(), 0x20);
  EXPECT_EQ(stat.getSize(), 10u);
  EXPECT_EQ(s->getInterface(32), static_cast<void*>(s.get()));
  EXPECT_NE(s->getInterface(147), nullptr);
  EXPECT_EQ(s->getInterface(140), nullptr);
  EXPECT_FALSE(s->clone());
}

TEST(MemoryStreamTest, SeekClampsAndSetSizeZeroesTheTail) {
  char block[10];
  std::memset(block, 'x', sizeof block);
  MxPtr<MxStream> s = mxCreateMemoryStream(block, sizeof block);
  EXPECT_EQ(s->seek(-5, MxSeek::Begin, 0), 0u);
  // Out-of-range targets are clamped, not refused: 10 + 100 becomes 10. The next seek counts from
  // there, so -3 gives 7.
  EXPECT_EQ(s->seek(100, MxSeek::End, 0), 10u);
  EXPECT_EQ(s->seek(-3, MxSeek::Current, 0), 7u);
  EXPECT_EQ(s->seek(4, 9, 0), 0u);  // unknown origin: the start
  // Shrinking moves the position to the new end and clears bytes 4 to 9 in the caller's own block,
  // which the stream uses directly.
  EXPECT_TRUE(s->setSize(4));
  EXPECT_EQ(s->tell(), 4u);
  EXPECT_EQ(std::string(block, 10), std::string("xxxx\0\0\0\0\0\0", 10));
  EXPECT_FALSE(s->setSize(11));
  // A size that does not fit in 32 bits is an argument error, while 11 is merely too large for
  // this block and returns false.
  EXPECT_EQ(statusOf([&] { s->setSize(1ull << 32); }), MxStatus::InvalidArgument);
  // Reserving moves the position forward without writing: 4 + 3 = 7.
  EXPECT_TRUE(s->reserve(3, 0));
  EXPECT_EQ(s->tell(), 7u);
}

TEST(MemoryStreamTest, FactoryAndArgumentChecks) {
  EXPECT_EQ(statusOf([] { mxCreateMemoryStream(nullptr, 0); }), MxStatus::InvalidArgument);
  MxPtr<MxStream> s = mxCreateMemoryStream(nullptr, 4);
  char c;
  EXPECT_EQ(statusOf([&] { s->read(nullptr, 1); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { s->read(&c, 0); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { s->write(nullptr, 1); }), MxStatus::InvalidArgument);
  // An empty write is accepted even with a null buffer, unlike an empty read, which throws.
  EXPECT_EQ(s->write(nullptr, 0), 0u);
}

TEST(SubStreamTest, WindowReadsRewindAndRefusesOtherSeeks) {
  char block[20];
  std::iota(block, block + 20, 0);
  MxPtr<MxStream> inner = mxCreateMemoryStream(block, 20);
  // The window starts at the inner stream's position when it is created, so its offset 0 is inner
  // offset 3 and it covers the values 3 to 7.
  inner->seek(3, MxSeek::Begin, 0);
  MxPtr<MxStream> sub = mxCreateSubStream(inner.get(), 5);
  char buf[10] = {};
  EXPECT_EQ(sub->read(buf, 10), 5u);
  EXPECT_EQ(std::vector<char>(buf, buf + 5), (std::vector<char>{3, 4, 5, 6, 7}));
  EXPECT_EQ(sub->read(buf, 10), 0u);
  EXPECT_EQ(inner->tell(), 8u);  // nothing read beyond the window
  // The rewind has to take the inner stream back to offset 3 as well, or the next read would
  // continue at 8.
  EXPECT_EQ(sub->seek(0, MxSeek::Begin, 0), 0u);
  EXPECT_EQ(sub->read(buf, 2), 2u);
  EXPECT_EQ(buf[0], 3);
  // A zero move from the current position only asks where the stream is. That and the rewind are
  // the two seeks the window accepts here.
  EXPECT_EQ(sub->seek(0, MxSeek::Current, MxSeek::CurrentDisk), 2u);
  EXPECT_EQ(statusOf([&] { sub->seek(1, MxSeek::Current, 0); }), MxStatus::SeekNotSupported);
  EXPECT_EQ(statusOf([&] { sub->seek(0, MxSeek::End, 0); }), MxStatus::SeekNotSupported);
  EXPECT_EQ(statusOf([&] { sub->seek(0, MxSeek::Begin, 1); }), MxStatus::SeekNotSupported);
  MxStat stat;
  EXPECT_EQ(sub->getStat(&stat) & 0x30, 0u);
  // The size is that of the window, not the inner stream's 20.
  EXPECT_EQ(stat.getSize(), 5u);
  EXPECT_NE(sub->getInterface(140), nullptr);
  EXPECT_FALSE(sub->clone());  // memory streams cannot clone
  sub->close();
  sub->close();
  EXPECT_FALSE(sub->isOpen());
  EXPECT_EQ(statusOf([&] { sub->read(buf, 1); }), MxStatus::NotOpen);
  EXPECT_EQ(statusOf([&] { sub->seek(0, MxSeek::Begin, 0); }), MxStatus::NotOpen);
}

TEST(SubStreamTest, ShortInnerWriteIsAnErrorAndFactoryChecks) {
  MxPtr<MxStream> inner = mxCreateMemoryStream(nullptr, 4);
  inner->seek(2, MxSeek::Begin, 0);
  MxPtr<MxStream> sub = mxCreateSubStream(inner.get(), 8);
  // Six bytes fit the window of eight, but the inner stream has room for two. The short result
  // becomes an exception and the window's own position does not advance.
  EXPECT_EQ(statusOf([&] { sub->write("abcdef", 6); }), MxStatus::ShortWrite);
  EXPECT_EQ(sub->tell(), 0u);
  EXPECT_EQ(statusOf([] { mxCreateSubStream(nullptr, 5); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { mxCreateSubStream(inner.get(), 0); }), MxStatus::InvalidArgument);
  // Without an inner stream this counts as closed: no window can be made over it and flushing
  // throws, yet the disk count still answers 1.
  FilteredStream closed(nullptr);
  EXPECT_EQ(statusOf([&] { mxCreateSubStream(&closed, 5); }), MxStatus::InvalidArgument);
  EXPECT_EQ(closed.getDiskCount(), 1);
  EXPECT_EQ(statusOf([&] { closed.flush(); }), MxStatus::NotOpen);
}

TEST(StreamCopyTest, CopiesInBlocksAndStopsAtTheEnd) {
  std::vector<uint8_t> data(70000);
  std::iota(data.begin(), data.end(), 0);
  MxPtr<CountingStream> source(new CountingStream(data.data(), 70000));
  std::vector<uint8_t> target(50000);
  MxPtr<MxStream> dest = mxCreateMemoryStream(target.data(), 50000);
  uint64_t got = 0, put = 0;
  mxStreamCopyTo(source.get(), dest.get(), 100000, &got, &put);
  EXPECT_EQ(got, 70000u);
  EXPECT_EQ(put, 50000u);  // the destination filled up: no error, the totals say so
  // The first two requests bring 65536 bytes and the third only 4464. A short read does not end
  // the copy, so the remaining 100000 - 70000 = 30000 are asked for, and that empty read ends it.
  EXPECT_EQ(source->asked, (std::vector<uint32_t>{32768, 32768, 32768, 30000}));
  EXPECT_TRUE(std::equal(target.begin(), target.end(), data.begin()));

  source->seek(0, MxSeek::Begin, 0);
  source->asked.clear();
  source->copyTo(nullptr, 100, &got, &put);  // a skip
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(put, 0u);
  EXPECT_EQ(source->asked, (std::vector<uint32_t>{100}));
  got = put = 7;
  // Both totals start at 7 to show that a copy of nothing still resets them.
  mxStreamCopyTo(source.get(), nullptr, 0, &got, &put);
  EXPECT_EQ(got + put, 0u);
  EXPECT_EQ(statusOf([] { mxStreamCopyTo(nullptr, nullptr, 1, nullptr, nullptr); }),
            MxStatus::InvalidArgument);
}

TEST(FieldReaderTest, ReadsBothByteOrdersAndRefusesShortBlocks) {
  const uint8_t block[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  uint32_t remaining = sizeof block;
  uint16_t v16;
  uint32_t v32;
  uint64_t v64;
  uint8_t v8;
  // Each reader returns the pointer past its field and lowers the remaining count by the field's
  // size. The last argument chooses the byte order: true reads 01 02 as 0x0201.
  const uint8_t* p = readUInt16(block, remaining, v16, true);
  EXPECT_EQ(v16, 0x0201);
  p = readUInt32(p, remaining, v32, false);
  EXPECT_EQ(v32, 0x03040506u);
  EXPECT_EQ(remaining, 3u);
  // Four bytes are needed and three are left. The failure changes neither the count nor the
  // pointer, so the single-byte read below can still go on from the same place.
  EXPECT_EQ(statusOf([&] { readUInt32(p, remaining, v32, true); }), MxStatus::InvalidArgument);
  EXPECT_EQ(remaining, 3u);
  p = readUInt8(p, remaining, v8);
  EXPECT_EQ(v8, 0x07);
  // The check uses the remaining count, now 2, although the block itself holds nine bytes; the
  // caller must keep pointer and count in step.
  EXPECT_EQ(statusOf([&] { readUInt64(block, remaining, v64, true); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { readUInt8(nullptr, remaining, v8); }), MxStatus::InvalidArgument);
  // This form takes no count, so the caller must make sure that eight bytes are there.
  getUInt64(block, v64, true);
  EXPECT_EQ(v64, 0x0807060504030201ull);
  getUInt64(block, v64, false);
  EXPECT_EQ(v64, 0x0102030405060708ull);
}

TEST(FieldReaderTest, SignatureSearchFindsEveryPlace) {
  const uint32_t sig = 0x06054B50;  // "PK\5\6" little-endian
  struct Case {
    std::vector<uint8_t> block;
    int first;  // -1: none
    int last;
  };
  // The rows cover a hit in the last possible place, false starts that overlap the real match, two
  // matches where the directions differ (2 and 6), and blocks that are too short or only hold
  // pieces of the signature.
  const Case cases[] = {
      {{'P', 'K', 5, 6}, 0, 0},
      {{1, 2, 3, 'P', 'K', 5, 6}, 3, 3},                       // at size - 4
      {{'P', 'P', 'P', 'P', 'K', 5, 6}, 3, 3},                 // overlapping run
      {{'P', 'K', 'P', 'K', 5, 6, 'P', 'K', 5, 6, 0}, 2, 6},
      {{'P', 'K', 5}, -1, -1},
      {{'K', 5, 6, 'P', 'K', 5}, -1, -1},
      {{'P', 'K', 5, 'P', 'K', 5, 6, 6, 6}, 3, 3},
  };
  for (const Case& c : cases) {
    const uint8_t* b = c.block.data();
    const uint32_t n = static_cast<uint32_t>(c.block.size());
    const uint8_t* f = findSignature(b, n, sig, true);
    const uint8_t* r = findSignatureReverse(b, n, sig, true);
    EXPECT_EQ(f ? f - b : -1, c.first);
    EXPECT_EQ(r ? r - b : -1, c.last);
  }
  const uint8_t be[] = {0, 0x50, 0x4B, 0x05, 0x06};
  // Read as big-endian, the value's bytes lie in memory in the order written. The same number read
  // as little-endian needs 06 05 4B 50, which is not in the block.
  EXPECT_EQ(findSignature(be, 5, 0x504B0506, false), be + 1);
  EXPECT_EQ(findSignature(be, 5, 0x504B0506, true), nullptr);
}

TEST(FieldReaderTest, SignatureSearchAgreesWithAPlainScan) {
  // Blocks over a two-letter alphabet hit every skip rule.
  uint32_t seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    // Sizes run from 4, where only one place is possible, to 32.
    std::vector<uint8_t> block(4 + round % 29);
    for (auto& b : block) {
      // A fixed seed gives the same blocks in every run. Bit 16 is used because the low bits of
      // such a generator repeat after very few steps.
      seed = seed * 1103515245 + 12345;
      b = (seed >> 16) & 1 ? 'A' : 'B';
    }
    // Little-endian order puts the lowest byte first, so this value matches the memory bytes A B A
    // A that the plain scan compares with.
    const uint32_t sig = 'A' | ('B' << 8) | ('A' << 16) | ('A' << 24);
    const uint8_t want[4] = {'A', 'B', 'A', 'A'};
    int first = -1, last = -1;
    for (size_t i = 0; i + 4 <= block.size(); ++i)
      if (std::memcmp(&block[i], want, 4) == 0) {
        if (first < 0) first = static_cast<int>(i);
        last = static_cast<int>(i);
      }
    const uint32_t n = static_cast<uint32_t>(block.size());
    const uint8_t* f = findSignature(block.data(), n, sig, true);
    const uint8_t* r = findSignatureReverse(block.data(), n, sig, true);
    // The round number is printed on failure; as the sequence is fixed, it is enough to find the
    // block again.
    ASSERT_EQ(f ? f - block.data() : -1, first) << round;
    ASSERT_EQ(r ? r - block.data() : -1, last) << round;
  }
}

}  // namespace
