// Method 16: hand-made expansion dictionaries, raw and deflated; the header checks; symbols that
// span several reads; chains that are too long, loop or leave the dictionary; damaged input.
#include <gtest/gtest.h>

#include <string>

#include "CodecTestSupport.h"
#include "MxArchive/MxStatus.h"
#include "VeskTestSupport.h"
#include "codec/DeflateCompressStream.h"
#include "codec/ZOS_CMPSCExtractStream.h"

using codec::test::Bytes;
using codec::test::VectorStream;
namespace vt = vesk::test;

namespace {

struct Dictionary {
  explicit Dictionary(int bits) : bits(bits), bytes((size_t{1} << bits) * 8) {}
  // An unpreceded entry holding text (at most 7 bytes).
  void whole(uint32_t index, const std::string& text) {
    uint8_t* e = &bytes[index * 8];
    e[0] = static_cast<uint8_t>(text.size());
    std::copy(text.begin(), text.end(), e + 1);
  }
  // A preceded entry: text (at most 5 bytes) at offset, after predecessor.
  void after(uint32_t index, uint32_t predecessor, uint32_t offset, const std::string& text) {
    uint8_t* e = &bytes[index * 8];
    e[0] = static_cast<uint8_t>(text.size() << 5 | predecessor >> 8);
    e[1] = static_cast<uint8_t>(predecessor);
    std::copy(text.begin(), text.end(), e + 2);
    e[7] = static_cast<uint8_t>(offset);
  }
  int bits;
  Bytes bytes;
};

// Header, dictionary (as given), symbols most significant bit first.
Bytes item(uint8_t flags, int bits, const Bytes& dictionary, const std::vector<uint32_t>& symbols) {
  Bytes out{1, static_cast<uint8_t>(flags | bits)};
  const uint32_t n = static_cast<uint32_t>(dictionary.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), dictionary.begin(), dictionary.end());
  uint32_t acc = 0;
  int count = 0;
  for (uint32_t s : symbols) {
    acc = (acc << bits) | s;
    count += bits;
    while (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(acc >> count));
    }
  }
  if (count > 0) out.push_back(static_cast<uint8_t>(acc << (8 - count)));
  return out;
}

struct Expanded {
  Bytes out;
  uint32_t status = 0;
};

Expanded expand(const Bytes& data, uint32_t readSize) {
  MxPtr<VectorStream> in(new VectorStream(data));
  in->setReadPiece(100);
  MxPtr<MxCompressStream> x = ZOS_CMPSCExtractStream::create(in.get(), 0);
  Expanded e;
  e.status = statusOf([&] {
    Bytes buf(readSize);
    while (uint32_t n = x->read(buf.data(), readSize)) e.out.insert(e.out.end(), buf.begin(), buf.begin() + n);
    EXPECT_EQ(x->read(buf.data(), readSize), 0u);
  });
  if (e.status == 0) {
    EXPECT_EQ(x->getCompressedSize(), data.size());
    EXPECT_EQ(x->getUncompressedSize(), e.out.size());
  }
  return e;
}

// Entries: 256 "abc"; 257 = 256 + "defgh"; 300..351 a chain of 260 bytes; 352 one byte more.
Dictionary sample(int bits, std::string* longest) {
  Dictionary d(bits);
  d.whole(256, "abc");
  d.after(257, 256, 3, "defgh");
  d.whole(300, "01234");
  *longest = "01234";
  for (uint32_t i = 301; i <= 351; ++i) {
    const std::string piece(5, static_cast<char>('A' + i % 26));
    d.after(i, i - 1, 5 * (i - 300), piece);
    *longest += piece;
  }
  d.after(352, 351, 260, "!");
  return d;
}

}  // namespace

TEST(Cmpsc, ExpandsRawAndDeflatedDictionariesOverAnyReadSize) {
  std::string longest;
  for (int bits : {9, 12, 13}) {
    const Dictionary d = sample(bits, &longest);
    const std::vector<uint32_t> symbols{'H', 'i', 256, 257, 351, ' ', 351, 257};
    const std::string want = "Hiabcabcdefgh" + longest + " " + longest + "abcdefgh";
    const Bytes expected(want.begin(), want.end());
    const Bytes raw = item(0x80, bits, d.bytes, symbols);
    for (uint32_t readSize : {1u, 10u, 261u, 4096u}) EXPECT_EQ(expand(raw, readSize).out, expected) << bits << " " << readSize;

    // The same dictionary deflated (header bit 6).
    MxPtr<VectorStream> packed(new VectorStream);
    MxPtr<MxCompressStream> c = DeflateCompressStream::create(packed.get(), 8, 9);
    c->write(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()));
    c->close();
    EXPECT_EQ(expand(item(0xC0, bits, packed->data(), symbols), 10).out, expected) << bits;
    // One byte short of the full table once inflated: refused.
    MxPtr<VectorStream> shortPacked(new VectorStream);
    c = DeflateCompressStream::create(shortPacked.get(), 8, 9);
    c->write(d.bytes.data(), static_cast<uint32_t>(d.bytes.size() - 1));
    c->close();
    EXPECT_EQ(expand(item(0xC0, bits, shortPacked->data(), symbols), 10).status, MxStatus::CoderStartFailed);
  }
  // copyTo is the generic copy through read.
  const Dictionary d = sample(9, &longest);
  MxPtr<VectorStream> in(new VectorStream(item(0x80, 9, d.bytes, {256, 257})));
  MxPtr<VectorStream> out(new VectorStream);
  MxPtr<MxCompressStream> x = ZOS_CMPSCExtractStream::create(in.get(), 11);
  x->copyTo(out.get(), UINT64_MAX, nullptr, nullptr);
  EXPECT_EQ(std::string(out->data().begin(), out->data().end()), "abcabcdefgh");
  EXPECT_FALSE(ZOS_CMPSCExtractStream::create(nullptr, 0));
  EXPECT_MX_STATUS(x->read(nullptr, 1), MxStatus::NullObject);
}

TEST(Cmpsc, HeaderChecks) {
  const Bytes dict12((size_t{1} << 12) * 8);
  struct Case {
    Bytes data;
    uint32_t status;
  } cases[] = {
      {item(0x80, 12, dict12, {'x'}), 0},                          // 0x8C with 32,768 bytes
      {item(0x00, 12, dict12, {'x'}), MxStatus::CoderStartFailed},  // bit 7 clear
      {item(0x90, 12, dict12, {'x'}), MxStatus::CoderStartFailed},  // bit 4 set
      {item(0x80, 8, Bytes(2048), {'x'}), MxStatus::CoderStartFailed},
      {item(0x80, 14, Bytes(8), {'x'}), MxStatus::CoderStartFailed},
      {item(0x80, 9, {}, {'x'}), MxStatus::CoderStartFailed},  // dictionary length 0
      {Bytes{1, 0x89, 0, 0x10}, MxStatus::CoderStartFailed},    // short header
      {Bytes{1, 0x89, 0, 0x10, 0, 0, 1, 2}, MxStatus::CoderStartFailed},  // short dictionary
      {Bytes{1, 0xC9, 0, 0, 0, 0x10, 1, 2}, MxStatus::CoderStartFailed},  // deflated length beyond reason
  };
  Bytes version2 = item(0x80, 9, Bytes(4096), {'x'});
  version2[0] = 2;
  for (const Case& c : cases) EXPECT_EQ(expand(c.data, 100).status, c.status) << c.data.size();
  EXPECT_EQ(expand(version2, 100).status, MxStatus::CoderStartFailed);
  // A raw dictionary longer than the symbols can reach is read past.
  Bytes longer((size_t{1} << 9) * 8 + 100);
  longer[256 * 8] = 1;
  longer[256 * 8 + 1] = 'q';
  EXPECT_EQ(expand(item(0x80, 9, longer, {256, 'r'}), 100).out, (Bytes{'q', 'r'}));
}

TEST(Cmpsc, BadChainsAndDamagedInput) {
  std::string longest;
  Dictionary d = sample(9, &longest);
  d.after(400, 401, 0, "x");
  d.after(401, 400, 0, "y");                // a loop
  d.after(402, 0x1FFF, 2, "zz");             // predecessor beyond the table
  d.after(403, 257, 1, "zz");                // its predecessor writes past the announced length
  for (uint32_t symbol : {352u, 400u, 402u, 403u, 259u}) {
    const Expanded e = expand(item(0x80, 9, d.bytes, {'a', symbol}), 1000);
    EXPECT_EQ(e.status, MxStatus::WrongData) << symbol;
  }
  // A raw dictionary that stops after entry 257: later entries are not there.
  Bytes shortDictionary(d.bytes.begin(), d.bytes.begin() + 258 * 8);
  EXPECT_EQ(expand(item(0x80, 9, shortDictionary, {257}), 100).out, (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
  EXPECT_EQ(expand(item(0x80, 9, shortDictionary, {300}), 100).status, MxStatus::WrongData);
  // Cut or flipped anywhere: an error or some output, never a crash or a loop.
  const Bytes good = item(0x80, 9, d.bytes, {'H', 256, 257, 351, 351, 'x', 257});
  for (size_t at = 0; at < good.size(); at += 53) {
    Bytes bad = good;
    bad[at] ^= 0x21;
    const uint32_t s = expand(bad, 7).status;
    EXPECT_TRUE(s == 0 || s == MxStatus::WrongData || s == MxStatus::CoderStartFailed) << s;
    const uint32_t t = expand(Bytes(good.begin(), good.begin() + at), 7).status;
    EXPECT_TRUE(t == 0 || t == MxStatus::CoderStartFailed) << t;
  }
}
