// Buffered, window and line streams.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "MxArchive/MxStatus.h"
#include "MxArchive/MxStream.h"
#include "MxTestStatus.h"
#include "core/BufferWindowStream.h"
#include "core/BufferedStream.h"
#include "core/LineStream.h"
#include "core/MemoryStream.h"

namespace {

// Each byte equals its own offset, so a value read back tells where in the source it came from.
// That holds for up to 256 bytes, after which uint8_t wraps to 0; the tests use 20 and 40.
std::vector<uint8_t> sequence(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// A memory block that records the size of every write and every read asked of it.
class RecordingStream : public MemoryStream {
 public:
  // The stream works on the caller's block, which the tests look into after writing, so the vector
  // behind it must outlive the stream.
  RecordingStream(void* block, uint32_t size) : MemoryStream(block, size) {}
  // Records the size asked for, not the size returned, so a request that runs past the end of the
  // block still shows as a full one.
  uint32_t read(void* buffer, uint32_t count) override {
    reads.push_back(count);
    return MemoryStream::read(buffer, count);
  }
  uint32_t write(const void* buffer, uint32_t count) override {
    writes.push_back(count);
    return MemoryStream::write(buffer, count);
  }
  std::vector<uint32_t> reads, writes;
};

TEST(BufferedStreamTest, ReadAheadIsHiddenFromTellAndSeek) {
  std::vector<uint8_t> data = sequence(20);
  MxPtr<RecordingStream> inner(new RecordingStream(data.data(), 20));
  MxPtr<MxStream> s = mxCreateBufferedStream(inner.get(), 8);
  uint8_t buf[8] = {};
  EXPECT_EQ(s->read(buf, 5), 5u);
  EXPECT_EQ(s->tell(), 5u);
  // The caller asked for 5 bytes but a whole 8-byte buffer was fetched: the inner stream stands at
  // 8 while tell reports 5.
  EXPECT_EQ(inner->tell(), 8u);
  // Offset 12 lies outside the buffered bytes 0 to 7, so the next read has to refill: 8 bytes from
  // 12 leave the inner stream at 20 and the reader at 16.
  EXPECT_EQ(s->seek(12, MxSeek::Begin, 0), 12u);
  EXPECT_EQ(s->read(buf, 4), 4u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{12, 13, 14, 15}));
  // A move from the current position counts from where the reader stands (16), not from
  // where the read-ahead left the inner stream (20).
  EXPECT_EQ(s->seek(-3, MxSeek::Current, MxSeek::CurrentDisk), 13u);
  EXPECT_EQ(s->read(buf, 1), 1u);
  EXPECT_EQ(buf[0], 13);
  // The caller's reads were of 5, 4 and 1 bytes, yet the inner stream is only ever asked for whole
  // buffers.
  for (uint32_t asked : inner->reads) EXPECT_EQ(asked, 8u);
  EXPECT_NE(s->getInterface(MxClsid::BufferedStream), nullptr);
  EXPECT_NE(s->getInterface(MxClsid::FilteredStream), nullptr);
  EXPECT_FALSE(s->clone());
}

TEST(BufferedStreamTest, WritesWaitForFlushAndAReadFlushesThem) {
  // The 0xEE filler tells bytes that were never written from those that were.
  std::vector<uint8_t> block(20, 0xEE);
  MxPtr<RecordingStream> inner(new RecordingStream(block.data(), 20));
  MxPtr<MxStream> s = mxCreateBufferedStream(inner.get(), 8);
  EXPECT_EQ(s->write("abc", 3), 3u);
  EXPECT_EQ(s->tell(), 3u);
  // Three bytes do not fill the 8-byte buffer, so tell already counts them although nothing has
  // reached the inner stream.
  EXPECT_TRUE(inner->writes.empty());
  s->flush();
  EXPECT_EQ(inner->writes, (std::vector<uint32_t>{3}));
  EXPECT_EQ(s->write("0123456789", 10), 10u);  // one full buffer goes out, 2 bytes wait
  EXPECT_EQ(inner->writes, (std::vector<uint32_t>{3, 8}));
  uint8_t c;
  EXPECT_EQ(s->read(&c, 1), 1u);  // flushes the 2 waiting bytes first
  EXPECT_EQ(inner->writes, (std::vector<uint32_t>{3, 8, 2}));
  // The writes cover 3 + 8 + 2 = 13 bytes, so the read starts at offset 13, where the filler is
  // still untouched.
  EXPECT_EQ(c, 0xEE);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 13), "abc0123456789");
}

// A write after a read lands where tell says the stream stands, not past the read-ahead.
TEST(BufferedStreamTest, AWriteAfterAReadLandsAtTheReadersPosition) {
  std::vector<uint8_t> data = sequence(20);
  MxPtr<MxStream> inner = mxCreateMemoryStream(data.data(), 20);
  MxPtr<MxStream> s = mxCreateBufferedStream(inner.get(), 8);
  uint8_t buf[8] = {};
  EXPECT_EQ(s->read(buf, 5), 5u);
  EXPECT_EQ(s->tell(), 5u);
  // The read-ahead left the inner stream at 8 while the reader stands at 5. The inner stream has
  // to go back 3 bytes before "XY" goes out, or the two bytes would land at 8 and 9.
  EXPECT_EQ(s->write("XY", 2), 2u);
  EXPECT_EQ(s->tell(), 7u);
  EXPECT_EQ(s->read(buf, 2), 2u);  // flushes, then reads on after the written bytes
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 2), (std::vector<uint8_t>{7, 8}));
  s->close();
  std::vector<uint8_t> expected = sequence(20);
  expected[5] = 'X';
  expected[6] = 'Y';
  EXPECT_EQ(data, expected);

  // A stream that cannot move back refuses the write rather than putting it elsewhere.
  class Forward : public MemoryStream {
   public:
    using MemoryStream::MemoryStream;
    // Stands in for a source that only runs forward. Undoing the read-ahead takes a negative move,
    // here 5 - 8 = -3, and that is what gets refused.
    uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override {
      if (offset < 0) MX_THROW(MxStatus::SeekNotSupported);
      return MemoryStream::seek(offset, origin, disk);
    }
  };
  std::vector<uint8_t> other = sequence(20);
  MxPtr<MxStream> forward(new Forward(other.data(), 20));
  MxPtr<MxStream> s2 = mxCreateBufferedStream(forward.get(), 8);
  EXPECT_EQ(s2->read(buf, 5), 5u);
  EXPECT_EQ(statusOf([&] { s2->write("XY", 2); }), MxStatus::SeekNotSupported);
  // The refused bytes must not stay pending: close would otherwise try them again and either throw
  // or change the block.
  s2->close();
  EXPECT_EQ(other, sequence(20));
}

TEST(BufferedStreamTest, ShortInnerWriteIsAnErrorNotSilentLoss) {
  // The inner block holds 10 bytes: a disk that fills up.
  std::vector<uint8_t> block(10);
  MxPtr<MxStream> inner = mxCreateMemoryStream(block.data(), 10);
  MxPtr<MxStream> s = mxCreateBufferedStream(inner.get(), 8);
  EXPECT_EQ(s->write("01234567", 8), 8u);
  // Of the second 8 bytes only 2 fit into the 10-byte block. Write and flush share one lambda
  // because the error may come from either, depending on when the full buffer is sent out.
  EXPECT_EQ(statusOf([&] { s->write("89abcdef", 8); s->flush(); }), MxStatus::ShortWrite);
  // Close flushes what is still waiting, so it meets the same full block and reports it again. The
  // stream then stays open instead of dropping the bytes.
  EXPECT_EQ(statusOf([&] { s->close(); }), MxStatus::ShortWrite);
  EXPECT_TRUE(s->isOpen());
  // After room is made, what did not fit goes out exactly once.
  std::vector<uint8_t> bigger(20);
  // The pointer to the memory stream is a temporary that is gone after this statement, so the
  // buffered stream has to hold a reference of its own.
  MxPtr<MxStream> s2 = mxCreateBufferedStream(mxCreateMemoryStream(bigger.data(), 20).get(), 4);
  s2->write("abcdefgh", 8);
  s2->close();
  EXPECT_FALSE(s2->isOpen());
  EXPECT_EQ(std::string(bigger.begin(), bigger.begin() + 8), "abcdefgh");
}

TEST(BufferedStreamTest, FactoryChecks) {
  MxPtr<MxStream> inner = mxCreateMemoryStream(nullptr, 4);
  EXPECT_EQ(statusOf([] { mxCreateBufferedStream(nullptr, 8); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { mxCreateBufferedStream(inner.get(), 0); }), MxStatus::InvalidArgument);
  MxPtr<MxStream> s = mxCreateBufferedStream(inner.get(), 8);
  s->close();
  uint8_t c;
  // After close both directions report NotOpen, although the inner stream object still exists.
  EXPECT_EQ(statusOf([&] { s->read(&c, 1); }), MxStatus::NotOpen);
  EXPECT_EQ(statusOf([&] { s->write(&c, 1); }), MxStatus::NotOpen);
}

TEST(BufferWindowStreamTest, GivesBackWhatTheWindowHolds) {
  std::vector<uint8_t> data = sequence(40);
  MxPtr<MxStream> inner = mxCreateMemoryStream(data.data(), 40);
  MxPtr<MxStream> s = createBufferWindowStream(inner.get(), 16);
  uint8_t buf[16];
  EXPECT_EQ(s->read(buf, 10), 10u);
  // After 20 bytes the 16-byte window holds offsets 4 to 19; every backward move below is measured
  // against that.
  EXPECT_EQ(s->read(buf, 10), 10u);
  EXPECT_EQ(s->seek(-12, MxSeek::Current, 0), 8u);
  EXPECT_EQ(s->read(buf, 12), 12u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 12), std::vector<uint8_t>(data.begin() + 8, data.begin() + 20));
  // The reader is back at 20, so -17 means offset 3, one byte before the window starts. The
  // refused moves leave the position at 20, which the next seek relies on.
  EXPECT_EQ(statusOf([&] { s->seek(-17, MxSeek::Current, 0); }), MxStatus::SeekNotSupported);
  EXPECT_EQ(statusOf([&] { s->seek(0, MxSeek::Begin, 0); }), MxStatus::SeekNotSupported);
  // Back a little, then a read that runs past the window continues from the source.
  EXPECT_EQ(s->seek(-4, MxSeek::Current, 0), 16u);
  EXPECT_EQ(s->read(buf, 8), 8u);  // the window's 4 bytes, then 4 from the source
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), std::vector<uint8_t>(data.begin() + 16, data.begin() + 24));
  // Forward moves are not bound to the window: 24 + 5 = 29, and then on to the end at 40.
  EXPECT_EQ(s->seek(5, MxSeek::Current, 0), 29u);
  EXPECT_EQ(s->seek(0, MxSeek::End, 0), 40u);
  // The full 16 bytes back from 40 are available, so skipping forward must pass the skipped bytes
  // through the window too.
  EXPECT_EQ(s->seek(-16, MxSeek::Current, 0), 24u);
  EXPECT_EQ(s->getStat(nullptr), 0x212u);
  EXPECT_EQ(statusOf([&] { s->write(buf, 1); }), MxStatus::NotWritable);
  // A null source gives NotOpen here, where the buffered and line stream factories answer
  // InvalidArgument.
  EXPECT_EQ(statusOf([] { createBufferWindowStream(nullptr, 16); }), MxStatus::NotOpen);
}

// Collects what each read returns, up to n characters at a time, so a line longer than n would
// show up as several entries.
std::vector<std::string> readLines(MxStream* s, uint32_t n, std::vector<bool>* ends = nullptr) {
  std::vector<std::string> lines;
  std::vector<char> buf(n);
  // The cap ends the loop with a wrong result, rather than a hang, should the stream never report
  // its end.
  for (int guard = 0; guard < 100; ++guard) {
    const uint32_t got = s->read(buf.data(), n);
    const bool atEnd = (s->getStat(nullptr) & MxStreamCaps::AtEnd) != 0;
    // A count of 0 alone does not mean the end, since an empty line also reads as 0 bytes. Only
    // together with the end flag, asked for after the read, does it stop the loop.
    if (got == 0 && atEnd) break;
    lines.emplace_back(buf.data(), got);
    if (ends) ends->push_back(atEnd);
  }
  return lines;
}

TEST(LineStreamTest, LineEndsEmptyLinesAndTheEnd) {
  // Mixes CR LF with plain LF, has one empty line between two LFs, and ends without a line end, so
  // "ef" must still come out as a line.
  std::string text = "ab\r\ncd\n\nef";
  struct Case {
    uint32_t flags;
    std::vector<std::string> lines;
  } cases[] = {
      {0, {"ab", "cd", "", "ef"}},
      {MxLineFlags::SkipEmptyLines, {"ab", "cd", "ef"}},
  };
  for (const Case& c : cases) {
    MxPtr<MxStream> inner = mxCreateMemoryStream(text.data(), static_cast<uint32_t>(text.size()));
    MxPtr<MxStream> lines = mxCreateLineStream(inner.get(), c.flags);
    EXPECT_EQ(readLines(lines.get(), 64), c.lines) << c.flags;
    char buf[4];
    // Reading again at the end keeps returning 0 and does not throw.
    EXPECT_EQ(lines->read(buf, 4), 0u);
    EXPECT_EQ(lines->getStat(nullptr) & 0x005, 0x001u);
  }
}

TEST(LineStreamTest, CrLfSplitAcrossRefillsIsOneLineEndAndBlanksCanBeStripped) {
  // The first fill is "abc", a blank, a tab and the CR. If the LF that opens the second fill were
  // taken as a line end of its own, an empty line would appear before "def". The lone CR after
  // "def" does end a line.
  std::string text = "abc \t\r\ndef\rghi";
  MxPtr<MxStream> inner = mxCreateMemoryStream(text.data(), static_cast<uint32_t>(text.size()));
  // A 6-byte buffer ends its first fill between the CR and the LF.
  MxPtr<MxStream> lines = createLineStream(inner.get(), MxLineFlags::StripTrailingBlanks, 6);
  EXPECT_EQ(readLines(lines.get(), 64), (std::vector<std::string>{"abc", "def", "ghi"}));
  // Filled with x so that the zero found at buf[3] can only have been put there by the read.
  char buf[8] = "xxxxxxx";
  lines->seek(0, MxSeek::Begin, 0);
  EXPECT_EQ(lines->read(buf, 8), 3u);
  EXPECT_EQ(buf[3], '\0');
  // The position counts source bytes, not returned characters: 3 letters, 2 stripped blanks and
  // the 2-byte line end make 7, though the read gave 3.
  EXPECT_EQ(lines->seek(0, MxSeek::Current, 0), 7u);
  // Rewinding to 0 worked above, but an offset of 1 from the beginning is refused.
  EXPECT_EQ(statusOf([&] { lines->seek(1, MxSeek::Begin, 0); }), MxStatus::InvalidArgument);
}

TEST(LineStreamTest, ALongerLineComesInPieces) {
  std::string text = "abcd\r\nef";
  MxPtr<MxStream> inner = mxCreateMemoryStream(text.data(), static_cast<uint32_t>(text.size()));
  MxPtr<MxStream> lines = mxCreateLineStream(inner.get(), 0);
  // Two characters fill this buffer completely, leaving no room for a closing zero, so the text
  // must be taken by the returned count.
  char buf[2];
  EXPECT_EQ(lines->read(buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_EQ(lines->read(buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "cd");
  EXPECT_EQ(lines->read(buf, 2), 2u);  // no empty line in between: the line end went with cd
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(statusOf([&] { lines->read(nullptr, 2); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { lines->write(buf, 2); }), MxStatus::NotWritable);
  EXPECT_NE(lines->getInterface(MxClsid::LineStream), nullptr);
  EXPECT_EQ(statusOf([] { mxCreateLineStream(nullptr, 0); }), MxStatus::InvalidArgument);
}

}  // namespace
