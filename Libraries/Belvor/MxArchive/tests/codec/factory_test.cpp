// The codec stream factory: which class serves each method, level and options, and what it
// answers for methods without a stream (yet).
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "CodecTestSupport.h"
#include "MxArchive/MxStatus.h"
#include "VeskTestSupport.h"
#include "codec/DeflateCompressStream.h"
#include "codec/DeflateExtractStream.h"
#include "codec/LZMACompressStream.h"
#include "codec/LZMAExtractStream.h"
#include "codec/PPMdCompressStream.h"
#include "codec/PPMdExtractStream.h"
#include "codec/ShrunkExtractStream.h"
#include "codec/VeskCompressStream.h"
#include "codec/VeskExtractStream.h"
#include "codec/VeskImplodeCompressStream.h"
#include "codec/VeskImplodeExtractStream.h"

using codec::test::Bytes;
using codec::test::FakeOwner;
using codec::test::VectorStream;

namespace {

// Outcome of one factory call. Both fields are needed because status 0 does not imply a stream:
// some methods succeed and leave the pointer empty.
struct Made {
  MxPtr<MxCompressStream> stream;
  uint32_t status = 0;
};

// Calls the factory with a fresh owner, and statusOf turns a failure into a value, so one helper
// serves both good and refused requests. Pass over to read the bytes written afterwards; without
// it the target stream is local to this call and out of the caller's reach.
Made make(bool compress, uint32_t method, uint16_t level, uint32_t options, MxStream* over = nullptr) {
  MxPtr<FakeOwner> owner(new FakeOwner(true));
  MxPtr<VectorStream> s(new VectorStream);
  Made m;
  m.status = statusOf([&] {
    mxCreateCompressStreamEx(m.stream, owner.get(), over ? over : s.get(), compress, method, level, options, 0x8000);
  });
  return m;
}

// An empty stream gives false instead of a null dereference. The cast would also accept a class
// derived from T.
template <class T>
bool is(const Made& m) {
  return m.stream && dynamic_cast<T*>(m.stream.get()) != nullptr;
}

TEST(CodecFactory, EachMethodGetsItsClass) {
  struct Case {
    bool compress;
    uint32_t method;
    // Selects the class as well as the coding: in these rows methods 8, 9 and 10 go to
    // VeskCompressStream or VeskExtractStream with 2 or 3, and to other classes with 0.
    uint32_t options;
    // A plain function pointer, so is<T> and lambdas without captures can share the column.
    bool (*check)(const Made&);
    uint32_t methodId;
  } cases[] = {
      {true, 0, 0, [](const Made& m) { return m.stream && m.stream->getMethodID() == 0; }, 0},
      {false, 0, 0, [](const Made& m) { return m.stream && !m.stream->isCompressing(); }, 0},
      {false, 6, 0, is<VeskImplodeExtractStream>, 6},
      {true, 8, 0, is<DeflateCompressStream>, 8},
      {true, 9, 0, is<DeflateCompressStream>, 9},
      {false, 8, 0, is<DeflateExtractStream>, 8},
      {true, 8, 2, is<VeskCompressStream>, 8},
      {false, 8, 2, is<VeskExtractStream>, 8},
      {false, 9, 2, is<VeskExtractStream>, 9},
      {true, 10, 0, is<VeskImplodeCompressStream>, 10},
      {true, 10, 3, is<VeskCompressStream>, 10},
      {false, 10, 0, is<VeskImplodeExtractStream>, 10},
      {false, 10, 2, is<VeskExtractStream>, 10},
      {false, 1, 0, is<ShrunkExtractStream>, 1},
      {true, 14, 0, is<LZMACompressStream>, 14},
      {false, 14, 0, is<LZMAExtractStream>, 14},
      {true, 98, 0, is<PPMdCompressStream>, 98},
      {false, 98, 0, is<PPMdExtractStream>, 98},
  };
  for (const Case& c : cases) {
    // For method 10 the level argument carries the dictionary size, so it gets 4096; a level such
    // as 6 would be refused when compressing with options 0.
    const Made m = make(c.compress, c.method, c.method == 10 ? 4096 : 6, c.options);
    ASSERT_EQ(m.status, 0u) << c.method << " " << c.options;
    EXPECT_TRUE(c.check(m)) << c.method << " " << c.options << " " << c.compress;
    EXPECT_EQ(m.stream->getMethodID(), c.methodId);
    EXPECT_EQ(m.stream->isCompressing(), c.compress);
  }
}

TEST(CodecFactory, MethodsWithoutAStream) {
  // Decoder-only methods asked to compress: no stream and no error.
  for (uint32_t method : {1u, 6u, 0x10000u}) {
    // Callers have to test the pointer too, since the status alone looks like success.
    const Made m = make(true, method, 0, 0);
    EXPECT_EQ(m.status, 0u) << method;
    EXPECT_FALSE(m.stream) << method;
  }
  // bzip2 both ways and the compress (.Z) decoder.
  for (bool compress : {true, false}) {
    const Made m = make(compress, 12u, 5, 0);
    ASSERT_TRUE(m.stream) << compress;
    EXPECT_EQ(m.stream->getMethodID(), 12u);
    EXPECT_EQ(m.stream->isCompressing(), compress);
  }
  const Made lzw = make(false, 0x10000u, 0, 0);
  ASSERT_TRUE(lzw.stream);
  EXPECT_EQ(lzw.stream->getMethodID(), 0x10000u);
  // Methods the factory never serves, among them those only the ZIP reader makes.
  for (uint32_t method : {2u, 7u, 16u, 97u, 255u}) EXPECT_EQ(make(false, method, 0, 0).status, MxStatus::InvalidArgument);
  // Method 10 without the engine refuses dictionary sizes other than 1, 2 and 4 KiB.
  EXPECT_EQ(make(true, 10, 3000, 0).status, MxStatus::InvalidArgument);
  // The same size passes once options is 2. Nothing is written, so this checks acceptance only.
  EXPECT_EQ(make(true, 10, 3000, 2).status, 0u);
}

TEST(CodecFactory, ArgumentsAndOwner) {
  MxPtr<FakeOwner> owner(new FakeOwner(true)), noSession(new FakeOwner(false));
  MxPtr<VectorStream> s(new VectorStream);
  MxPtr<MxCompressStream> out;
  // Each of these three calls has a single thing wrong, so the status can be tied to that
  // argument.
  EXPECT_MX_STATUS(mxCreateCompressStreamEx(out, nullptr, s.get(), true, 8, 5, 0, 0), MxStatus::InvalidArgument);
  EXPECT_MX_STATUS(mxCreateCompressStreamEx(out, owner.get(), nullptr, true, 8, 5, 0, 0), MxStatus::InvalidArgument);
  EXPECT_MX_STATUS(mxCreateCompressStreamEx(out, noSession.get(), s.get(), true, 8, 5, 0, 0), MxStatus::NotReady);

  // Through an MxCompressMethod: its method, level and options.
  MxCompressMethod method;
  // The values come back in the two header bytes checked below: option 1 as the first, and 2048 as
  // 5, since 64 << 5 is 2048.
  method.setMethod(MX_CM_VESK_IMPLODE, 2048, 1);
  mxCreateCompressStream(out, owner.get(), s.get(), true, &method, 0x8000);
  ASSERT_TRUE(out);
  const char text[] = "text to implode";
  out->write(text, sizeof(text));
  // The stream is still held by out, so its destructor has not run; close() is what ends the data
  // before the header is read.
  out->close();
  ASSERT_GE(s->data().size(), 2u);
  EXPECT_EQ(s->data()[0], 1);  // text literal mode
  EXPECT_EQ(s->data()[1], 5);  // 2 KiB dictionary
}

// Levels 0 and 12 compress as 5 and 9.
TEST(CodecFactory, DeflateLevelsAreClamped) {
  const Bytes plain = vesk::test::readFile(std::string(OST_CORPUS_DIR "/html"));
  auto packed = [&](uint16_t level) {
    MxPtr<VectorStream> s(new VectorStream);
    // Passing s as the target keeps the packed bytes reachable after make returns.
    Made m = make(true, 8, level, 0, s.get());
    m.stream->write(plain.data(), static_cast<uint32_t>(plain.size()));
    m.stream->close();
    // The deduced return type is a value, so the bytes are copied out before s goes away.
    return s->data();
  };
  EXPECT_TRUE(packed(0) == packed(5));
  EXPECT_TRUE(packed(12) == packed(9));
  // Guards the two checks above, which would also hold if the level were ignored altogether.
  EXPECT_FALSE(packed(5) == packed(9));
}

}  // namespace
