// Transform streams over a block transform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MxArchive/MxCrypto.h"
#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"
#include "core/BufferedStream.h"
#include "core/EOLTranslationStream.h"
#include "core/MemoryStream.h"
#include "core/TransformStream.h"

namespace {

// A stand-in cipher with 16-byte blocks: every byte is XORed with 0x5A, and the final call
// pads to a whole block with the pad length, as PKCS #7 does. It checks the contract the
// stream must keep: whole blocks except on the final call, and room for the output.
class XorBlockTransform : public MxObjectImpl<MxDataTransform> {
 public:
  uint32_t getKind() override { return 3; }
  uint32_t getInputBlockSize() override { return 16; }
  uint32_t getOutputBlockSize() override { return 16; }
  uint32_t transform(const void* source, uint32_t n, void* destination, uint32_t capacity,
                     bool final) override {
    calls.push_back({n, final});
    EXPECT_TRUE(final || n % 16 == 0) << n;
    const uint32_t out = final ? (n / 16 + 1) * 16 : n;
    if (capacity < out) MX_THROW(500);
    auto* d = static_cast<uint8_t*>(destination);
    for (uint32_t i = 0; i < n; ++i) d[i] = static_cast<const uint8_t*>(source)[i] ^ 0x5A;
    for (uint32_t i = n; i < out; ++i) d[i] = static_cast<uint8_t>(out - n);
    return out;
  }
  struct Call {
    uint32_t n;
    bool final;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
};

std::string expectedCipher(const std::string& plain) {
  std::string out;
  for (char c : plain) out += static_cast<char>(c ^ 0x5A);
  const size_t pad = 16 - plain.size() % 16;
  out.append(pad, static_cast<char>(pad));
  return out;
}

TEST(TransformStreamTest, BufferSizesFollowTheBlocks) {
  MxPtr<XorBlockTransform> t(new XorBlockTransform);
  MxPtr<MxStream> inner = mxCreateMemoryStream(nullptr, 16);
  MxPtr<MxStream> s = createTransformStream(t.get(), inner.get(), 100);
  auto* ts = static_cast<TransformStream*>(s.get());
  EXPECT_EQ(ts->inputChunk(), 96u);
  EXPECT_EQ(ts->inputBufferSize(), 112u);
  EXPECT_EQ(ts->outputCapacity(), 112u);
  EXPECT_EQ(statusOf([&] { createTransformStream(nullptr, inner.get(), 100); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { createTransformStream(t.get(), nullptr, 100); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { createTransformStream(t.get(), inner.get(), 0); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { s->seek(0, MxSeek::Begin, 0); }), MxStatus::SeekNotSupported);
}

TEST(TransformStreamTest, WritingHoldsAFullBufferUntilMoreFollowsAndFinishesOnClose) {
  std::string plain(200, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i);
  for (const std::vector<size_t>& cuts : {std::vector<size_t>{}, {96}, {1, 95, 96, 150}}) {
    MxPtr<XorBlockTransform> t(new XorBlockTransform);
    std::string out(512, '\0');
    MxPtr<MxStream> memory = mxCreateMemoryStream(out.data(), 512);
    MxPtr<MxStream> s = createTransformStream(t.get(), memory.get(), 100);
    size_t from = 0;
    for (size_t cut : cuts) {
      EXPECT_EQ(s->write(plain.data() + from, static_cast<uint32_t>(cut - from)), cut - from);
      from = cut;
    }
    s->write(plain.data() + from, static_cast<uint32_t>(plain.size() - from));
    EXPECT_EQ(s->tell(), 200u);
    s->close();
    EXPECT_EQ(out.substr(0, memory->tell()), expectedCipher(plain));
    EXPECT_EQ(t->calls, (std::vector<XorBlockTransform::Call>{{96, false}, {96, false}, {8, true}}));
  }
}

// A finish over no data still makes the final call (a cipher pads nothing to one block), and
// only once: a second finish or the close adds nothing.
TEST(TransformStreamTest, FinishingWithoutDataMakesTheFinalCallOnce) {
  MxPtr<XorBlockTransform> t(new XorBlockTransform);
  std::string out(64, '\0');
  MxPtr<MxStream> memory = mxCreateMemoryStream(out.data(), 64);
  MxPtr<MxStream> s = createTransformStream(t.get(), memory.get(), 100);
  EXPECT_EQ(s->write(nullptr, 0), 0u);
  EXPECT_EQ(s->write(nullptr, 0), 0u);
  s->close();
  EXPECT_EQ(out.substr(0, memory->tell()), expectedCipher(""));
  EXPECT_EQ(t->calls, (std::vector<XorBlockTransform::Call>{{0, true}}));
}

TEST(TransformStreamTest, ReadingKeepsABlockBackForTheFinalCall) {
  for (size_t length : {0u, 5u, 96u, 112u, 200u, 208u}) {
    std::string plain(length, 'p');
    std::string source = plain.empty() ? std::string(1, 'x') : plain;
    MxPtr<MxStream> memory = mxCreateMemoryStream(source.data(), static_cast<uint32_t>(source.size()));
    if (plain.empty()) memory->seek(0, MxSeek::End, 0);
    MxPtr<XorBlockTransform> t(new XorBlockTransform);
    MxPtr<MxStream> s = createTransformStream(t.get(), memory.get(), 100);
    std::string out;
    char buf[7];
    while (uint32_t got = s->read(buf, sizeof buf)) out.append(buf, got);
    EXPECT_EQ(out, expectedCipher(plain)) << length;
    EXPECT_EQ(s->tell(), out.size());
    ASSERT_FALSE(t->calls.empty());
    EXPECT_TRUE(t->calls.back().final) << length;
  }
}

// Below the transform, a stream that reads ahead (a buffer, a line-end translation) holds
// bytes after its own source has reached its end: the transform reads on until that stream
// gives no more, and is itself at the end only after its final output.
TEST(TransformStreamTest, ReadingOverAStreamThatReadsAheadTakesEveryByte) {
  std::string plain(100000, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + i % 23);
  for (int below : {0, 1}) {
    MxPtr<MxStream> memory = mxCreateMemoryStream(plain.data(), static_cast<uint32_t>(plain.size()));
    MxPtr<MxStream> ahead = below == 0 ? mxCreateBufferedStream(memory.get(), 65536)
                                       : createEOLTranslationStream(memory.get(), 0, 0);
    MxPtr<XorBlockTransform> t(new XorBlockTransform);
    MxPtr<MxStream> s = createTransformStream(t.get(), ahead.get(), 4096);
    std::string out;
    std::vector<char> buf(5000);
    while (uint32_t got = s->read(buf.data(), static_cast<uint32_t>(buf.size()))) {
      out.append(buf.data(), got);
      if (out.size() < plain.size()) {
        EXPECT_FALSE(s->getStat(nullptr) & MxStreamCaps::AtEnd) << below;
      }
    }
    EXPECT_EQ(out.size(), expectedCipher(plain).size()) << below;
    EXPECT_TRUE(out == expectedCipher(plain)) << below;
    EXPECT_TRUE(s->getStat(nullptr) & MxStreamCaps::AtEnd) << below;
  }
}

TEST(TransformStreamTest, ShortWriteOfTheInnerStreamIsAnError) {
  MxPtr<XorBlockTransform> t(new XorBlockTransform);
  MxPtr<MxStream> memory = mxCreateMemoryStream(nullptr, 20);  // a disk with 20 bytes free
  MxPtr<MxStream> s = createTransformStream(t.get(), memory.get(), 16);
  std::string plain(40, 'a');
  EXPECT_EQ(statusOf([&] { s->write(plain.data(), 40); }), MxStatus::ShortWrite);
}

}  // namespace
