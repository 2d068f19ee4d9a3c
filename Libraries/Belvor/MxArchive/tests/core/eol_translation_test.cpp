// Line-end translation on writing and on reading, its text test and the hash stream below it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MxArchive/MxHash.h"
#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"
#include "core/EOLTranslationStream.h"
#include "core/HashStream.h"
#include "core/MemoryStream.h"

namespace {

// Writes the blocks through a translation stream of that mode and answers what arrived.
std::string writeThrough(int mode, const std::vector<std::string>& blocks, uint32_t sample = 0) {
  // The memory stream writes straight into this string's storage, so the string is sized first and
  // keeps its full length until the last write. 4096 bytes is more than the longest result in the
  // cases below.
  std::string out(4096, '\0');
  MxPtr<MxStream> memory = mxCreateMemoryStream(out.data(), static_cast<uint32_t>(out.size()));
  MxPtr<MxStream> eol = createEOLTranslationStream(memory.get(), mode, sample);
  for (const std::string& b : blocks) eol->write(b.data(), static_cast<uint32_t>(b.size()));
  // The inner stream's position counts the bytes that came out after translation, not the bytes
  // passed in, so cutting there drops the unused zeros and leaves exactly the translated text.
  out.resize(memory->tell());
  return out;
}

// Reads the whole text back through a translation stream, asking for chunk bytes at a time until a
// read answers 0. The text is taken by value so that the memory stream has a buffer of its own to
// read from for the whole call.
std::string readThrough(int mode, std::string in, uint32_t chunk) {
  MxPtr<MxStream> memory = mxCreateMemoryStream(in.data(), static_cast<uint32_t>(in.size()));
  MxPtr<MxStream> eol = createEOLTranslationStream(memory.get(), mode, 0);
  std::string out;
  std::vector<char> buf(chunk);
  while (uint32_t got = eol->read(buf.data(), chunk)) out.append(buf.data(), got);
  return out;
}

// Mode 1 gives CR LF, 2 gives CR, 3 gives LF and 0 leaves the text alone. The mixed text holds one
// line end of each kind, so its 7 bytes become 9 in mode 1 and 6 in modes 2 and 3. The split cases
// need the stream to remember a CR that ended the previous write: "x\r" then "\n\ny" is one CR LF
// pair and one lone LF, hence two line ends.
TEST(EOLTranslationTest, ModesOnWriting) {
  const std::string mixed = "a\nb\rc\r\n";
  struct Case {
    int mode;
    std::vector<std::string> blocks;
    std::string expected;
  } cases[] = {
      {1, {mixed}, "a\r\nb\r\nc\r\n"},
      {2, {mixed}, "a\rb\rc\r"},
      {3, {mixed}, "a\nb\nc\n"},
      {0, {mixed}, mixed},
      {3, {"x\r", "\ny"}, "x\ny"},        // CR LF split between two writes stays one line end
      {1, {"x\r", "\ny"}, "x\r\ny"},
      {2, {"x\r", "\n\ny"}, "x\r\ry"},
      {3, {"x\r", "\r\n"}, "x\n\n"},
      {4, {mixed}, "a\r\nb\r\nc\r\n"},    // 4 is taken as 1
      {7, {mixed}, mixed},                // anything else above 3 as 0
      {-1, {mixed}, mixed},
  };
  for (const Case& c : cases) EXPECT_EQ(writeThrough(c.mode, c.blocks), c.expected) << c.mode;
}

TEST(EOLTranslationTest, ModesOnReadingAcrossBlocks) {
  std::string text;
  // The three kinds of line end take turns, and a lone CR is followed by "ab", so it can't be
  // mistaken for the first half of a pair. The expected text below repeats the same lines with LF
  // throughout.
  for (int i = 0; i < 20000; ++i) text += (i % 3 == 0) ? "ab\r\n" : (i % 3 == 1 ? "c\n" : "d\r");
  std::string lf;
  for (int i = 0; i < 20000; ++i) lf += (i % 3 == 0) ? "ab\n" : (i % 3 == 1 ? "c\n" : "d\n");
  // 80,000 bytes: more than two 32 KB blocks, so CR LF pairs fall on block boundaries.
  EXPECT_EQ(readThrough(3, text, 1000), lf);
  // With one-byte reads, a read that meets the LF of a pair already answered has to go on to the
  // next byte. Answering 0 there would look like the end of the data and stop readThrough early.
  EXPECT_EQ(readThrough(3, text, 1), lf);
  std::string crlf;
  // The expected CR LF text is built from the LF text, so each line end grows to two bytes and a
  // pair may have to be split between two reads of 4096.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(readThrough(1, text, 4096), crlf);
}

TEST(EOLTranslationTest, BinaryDataPassesUnchangedAndTheHashStreamIsTold) {
  const std::string as(100, 'a');
  const std::string bs(600, 'b');
  // The length 3 is given because the constructor would otherwise stop at the zero byte. That byte
  // sits at offset 100: a sample of 512 sees it, a sample of 100 ends just before it.
  const std::string binary = as + std::string("\0\r\n", 3) + bs + "\n";
  const std::string text = as + "\n";
  const std::string textCrLf = as + "\r\n";
  const std::string binaryTranslated = as + std::string("\0\r\n", 3) + bs + "\r\n";
  struct Case {
    std::string data;
    uint32_t sample;
    std::string expected;
    int hashMode;
  } cases[] = {
      {binary, 512, binary, HashStream::kBinary},
      {text, 512, textCrLf, HashStream::kText},
      // The zero byte lies beyond a sample of 100 bytes: translation stays on.
      {binary, 100, binaryTranslated, HashStream::kText},
  };
  for (const Case& c : cases) {
    std::string out(2048, '\0');
    MxPtr<MxStream> memory = mxCreateMemoryStream(out.data(), 2048);
    MxPtr<MxHashStream> hashed = mxCreateHashStream(memory.get(), MxHashAlg::Crc32);
    MxPtr<MxStream> eol = createEOLTranslationStream(hashed.get(), 1, c.sample);
    const uint32_t written = eol->write(c.data.data(), static_cast<uint32_t>(c.data.size()));
    // The count answered is that of the bytes sent on, not of those handed in. In the last case
    // 704 bytes go in and 705 come out, since the CR LF in the middle stays and the final LF gains
    // a CR.
    EXPECT_EQ(written, c.expected.size());
    EXPECT_EQ(out.substr(0, written), c.expected);
    // The hash stream sits directly below the translation stream and is reached by its class id,
    // because the mode is asked of the concrete class. It must hold the kind of data that the
    // sample decided on.
    EXPECT_EQ(static_cast<HashStream*>(hashed->getInterface(MxClsid::HashStream))->getMode(), c.hashMode);
    EXPECT_EQ(eol->tell(), c.expected.size());
  }
}

TEST(EOLTranslationTest, ArgumentsSeeksAndClone) {
  std::string out(64, '\0');
  MxPtr<MxStream> memory = mxCreateMemoryStream(out.data(), 64);
  // The inner stream starts at 4 rather than 0, so that the positions of the two streams can be
  // told apart in the checks below.
  memory->seek(4, MxSeek::Begin, 0);
  MxPtr<MxStream> eol = createEOLTranslationStream(memory.get(), 1, 0);
  static char dummy;
  // The length alone must cause the refusal: there is a single byte behind the pointer, so a
  // stream that touched the data first would read far outside it.
  EXPECT_EQ(statusOf([&] { eol->write(&dummy, 0x3FFFFFFF); }), MxStatus::BlockTooLarge);
  EXPECT_EQ(statusOf([&] { eol->write(nullptr, 1); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([] { createEOLTranslationStream(nullptr, 1, 0); }), MxStatus::InvalidArgument);
  eol->write("a\n", 2);
  // Two bytes were written, but "a\r\n" was sent on, so the position is 3. Asking for the position
  // and going back to the start are the moves accepted here; a real move or a seek from the end is
  // refused.
  EXPECT_EQ(eol->seek(0, MxSeek::Current, 0), 3u);
  EXPECT_EQ(statusOf([&] { eol->seek(1, MxSeek::Current, 0); }), MxStatus::SeekNotSupported);
  EXPECT_EQ(statusOf([&] { eol->seek(0, MxSeek::End, 0); }), MxStatus::SeekNotSupported);
  EXPECT_EQ(eol->seek(0, MxSeek::Begin, 0), 0u);
  EXPECT_EQ(memory->tell(), 4u);  // back where the inner stream stood at creation
  EXPECT_FALSE(eol->clone());     // memory streams cannot clone
  EXPECT_EQ(eol->getStat(nullptr) & 0x030, 0u);
}

}  // namespace
