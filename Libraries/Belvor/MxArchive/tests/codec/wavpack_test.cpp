// Method 97: WAV files made here, compressed by the wavpack command, rebuilt byte for byte
// (8/16/24-bit, mono and stereo, a chunk after the samples); delivery in pieces; data the
// library cannot open; damaged input.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "CodecTestSupport.h"
#include "MxArchive/MxStatus.h"
#include "VeskTestSupport.h"
#include "codec/WavPackExtractStream.h"

using codec::test::Bytes;
using codec::test::VectorStream;
namespace vt = vesk::test;

namespace {

// Appends v low byte first, as RIFF stores its numbers, whatever the host's byte order: 44100
// (0xAC44) becomes 44 AC 00 00.
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The samples are made first, so that the data chunk's length is known when the header is written;
// the RIFF length waits until the optional last chunk is in.
Bytes makeWav(int bits, int channels, uint32_t frames, bool trailing) {
  const int bytes = bits / 8;
  Bytes data;
  for (uint32_t f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) {
      // The sine peaks at 0.8 and the second term at 12 / 400 = 0.03, so x stays within full scale
      // and no sample clips. That term jumps from frame to frame, and c + 1 gives the channels
      // different frequencies.
      const double x = std::sin(f * 0.01 * (c + 1)) * 0.8 + ((f * 7919u + c) % 13) / 400.0;
      const int32_t full = static_cast<int32_t>(x * ((1 << (bits - 1)) - 1));
      // WAV keeps 8-bit samples unsigned around 128, so -50 is stored as 78; wider samples are
      // two's complement, and the loop below keeps their low 2 or 3 bytes.
      const uint32_t v = bits == 8 ? static_cast<uint32_t>(full + 128) : static_cast<uint32_t>(full);
      for (int i = 0; i < bytes; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  Bytes wav{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  put32(wav, 16);
  // Format tag 1 is plain PCM, for which the 16 bytes announced above are the whole format chunk.
  wav.push_back(1);
  wav.push_back(0);
  wav.push_back(static_cast<uint8_t>(channels));
  wav.push_back(0);
  put32(wav, 44100);
  put32(wav, 44100u * channels * bytes);
  // Bytes per frame, 6 for 24-bit stereo; the high byte can be a constant 0 because the value is
  // this small.
  wav.push_back(static_cast<uint8_t>(channels * bytes));
  wav.push_back(0);
  wav.push_back(static_cast<uint8_t>(bits));
  wav.push_back(0);
  wav.insert(wav.end(), {'d', 'a', 't', 'a'});
  // RIFF pads chunks of odd length. The frame counts used here give even lengths (24-bit mono:
  // 70000 x 3 = 210000), so no pad byte is written.
  put32(wav, static_cast<uint32_t>(data.size()));
  wav.insert(wav.end(), data.begin(), data.end());
  if (trailing) {
    const char raw[] = "INFOICMT\x0a\0\0\0a comment";
    // The explicit size is needed because the text holds zero bytes. It gives 22 bytes: two tags,
    // a 4-byte length of 10, and the comment's 9 characters plus its zero.
    const std::string info(raw, sizeof(raw));  // the comment with its terminating zero
    wav.insert(wav.end(), {'L', 'I', 'S', 'T'});
    put32(wav, static_cast<uint32_t>(info.size()));
    wav.insert(wav.end(), info.begin(), info.end());
  }
  // The length leaves out the 8 bytes of "RIFF" and the field itself: 16-bit mono with 70000
  // frames is 140044 bytes in all, so 140036 is stored.
  const uint32_t riff = static_cast<uint32_t>(wav.size() - 8);
  for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
  return wav;
}

// Exceptions from copyTo are not caught here, so one thrown on bad data fails the calling test.
Bytes decode(const Bytes& packed, uint64_t count = UINT64_MAX, uint64_t* readOut = nullptr) {
  MxPtr<VectorStream> in(new VectorStream(packed));
  in->setReadPiece(999);
  MxPtr<VectorStream> out(new VectorStream);
  MxPtr<MxCompressStream> x = WavPackExtractStream::create(in.get(), packed.size());
  uint64_t read = 0, written = 0;
  x->copyTo(out.get(), count, &read, &written);
  EXPECT_EQ(written, out->data().size());
  if (readOut) *readOut = read;
  return out->data();
}

}  // namespace

TEST(WavPackStream, RebuildsWavFilesByteForByte) {
  if (!vt::haveTool("wavpack")) GTEST_SKIP() << "the wavpack command is not installed";
  vt::TempDir dir;
  struct Case {
    int bits, channels;
    bool trailing;
  } cases[] = {{8, 1, false}, {16, 2, true}, {24, 2, false}, {24, 1, true}, {16, 1, false}};
  for (const Case& c : cases) {
    const Bytes wav = makeWav(c.bits, c.channels, 70000, c.trailing);
    vt::writeFile(dir.file("in.wav"), wav);
    // Each case reuses the same two file names; -y lets wavpack overwrite the previous out.wv
    // without asking.
    ASSERT_EQ(vt::run("wavpack -q -y " + dir.file("in.wav") + " -o " + dir.file("out.wv") + " 2>/dev/null"), 0);
    const Bytes packed = vt::readFile(dir.file("out.wv"));
    uint64_t read = 0;
    const Bytes rebuilt = decode(packed, UINT64_MAX, &read);
    EXPECT_TRUE(rebuilt == wav) << c.bits << " " << c.channels << " " << rebuilt.size() << " " << wav.size();
    EXPECT_GT(read, 0u);
    // Delivery stops at count; the next call goes on where it stopped.
    MxPtr<VectorStream> in(new VectorStream(packed));
    MxPtr<VectorStream> out(new VectorStream);
    MxPtr<MxCompressStream> x = WavPackExtractStream::create(in.get(), packed.size());
    uint64_t r = 0, w = 0;
    x->copyTo(out.get(), 1000, &r, &w);
    EXPECT_EQ(w, 1000u);
    // These bytes are the 44-byte header and 956 bytes of samples, which for 24-bit audio ends
    // inside a sample.
    EXPECT_TRUE(out->data() == Bytes(wav.begin(), wav.begin() + 1000));
    x->copyTo(out.get(), 300000, &r, &w);
    // Only the 24-bit stereo file (420044 bytes) still has data here, 119044 bytes; the others are
    // shorter than the 301000 asked for so far.
    x->copyTo(nullptr, UINT64_MAX, &r, &w);  // the rest, counted only
    EXPECT_EQ(x->getUncompressedSize(), wav.size());
  }
}

TEST(WavPackStream, UnreadableAndDamagedData) {
  // Not WavPack at all: no output, no exception.
  const Bytes junk = vt::randomBytes(5000, 11);
  EXPECT_TRUE(decode(junk).empty());
  EXPECT_TRUE(decode({}).empty());
  // A null source yields an empty pointer, not an exception.
  EXPECT_FALSE(WavPackExtractStream::create(nullptr, 0));
  if (!vt::haveTool("wavpack")) GTEST_SKIP() << "the wavpack command is not installed";
  vt::TempDir dir;
  const Bytes wav = makeWav(16, 2, 20000, true);
  vt::writeFile(dir.file("in.wav"), wav);
  ASSERT_EQ(vt::run("wavpack -q -y " + dir.file("in.wav") + " -o " + dir.file("out.wv") + " 2>/dev/null"), 0);
  const Bytes packed = vt::readFile(dir.file("out.wv"));
  // Cut or flipped: whatever the library makes of it, without a crash.
  for (size_t at = 0; at < packed.size(); at += packed.size() / 23) {
    // The step above must not be 0, so packed needs at least 23 bytes. The first round flips a bit
    // in byte 0 and cuts the data to nothing.
    Bytes bad = packed;
    bad[at] ^= 0x40;
    decode(bad);
    decode(Bytes(packed.begin(), packed.begin() + at));
  }
  MxPtr<VectorStream> in(new VectorStream(packed));
  MxPtr<MxCompressStream> x = WavPackExtractStream::create(in.get(), packed.size());
  EXPECT_EQ(x->getMethodID(), 97u);
  EXPECT_NE(x->getInterface(MxClsid::WavPackExtractStream), nullptr);
}
