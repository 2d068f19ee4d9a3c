// Extra-field blocks in both length widths: walking, measuring, copying, replacing, appending
// and removing, and how damaged blocks end every walk.
#include <gtest/gtest.h>

#include "MxArchive/MxBuffer.h"
#include "ZipTestSupport.h"
#include "zip/ExtraFieldBlock.h"

using ziptest::Bytes;
using ziptest::Le;

namespace {

// The widths count only the bytes of a field's size. The id in front takes two more, so a header
// is 4 bytes under W2 and 6 under W4.
constexpr uint32_t W2 = ExtraFieldWidth::Header;
constexpr uint32_t W4 = ExtraFieldWidth::Record;

Bytes field(uint16_t id, const std::string& data, uint32_t width = W2) {
  Le le;
  le.u16(id);
  if (width == W2) le.u16(static_cast<uint16_t>(data.size()));
  else le.u32(static_cast<uint32_t>(data.size()));
  return le.text(data);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The ids of the block's whole fields, in order.
std::vector<uint16_t> ids(const Bytes& block, uint32_t width = W2) {
  std::vector<uint16_t> out;
  const uint8_t* p = block.data();
  uint32_t remaining = static_cast<uint32_t>(block.size());
  uint16_t id;
  uint32_t length;
  // The loop body takes only the data length off remaining, so it relies on nextExtraField to have
  // taken off the header. The walk ends at null, which is how a damaged tail drops out of the
  // list.
  while (const uint8_t* data = nextExtraField(p, &id, &length, &remaining, width)) {
    out.push_back(id);
    remaining -= length;
    p = data + length;
  }
  return out;
}

// Takes a block that replaceExtraField or appendExtraField handed out.
// The length by reference: it is read after the call that fills it.
Bytes adopt(uint8_t* block, const uint32_t& length) {
  MxBuffer owner;
  if (block) owner.assign(block, length, false);
  // The bytes are copied into the result while owner is still in scope. A null block, the sign of
  // a refused call, comes back as an empty vector.
  return block ? Bytes(block, block + length) : Bytes{};
}

TEST(ExtraBlockTest, PartialFieldsEndEveryWalk) {
  // Holds a whole id but only one of the two size bytes, one short of the smallest header.
  const Bytes three = {0x01, 0x00, 0x05};
  EXPECT_EQ(extraBlockLength(three.data(), nullptr, 3, W2), 0u);
  EXPECT_EQ(findExtraField(1, nullptr, three.data(), 3, W2), nullptr);

  // A field claiming more bytes than remain hides itself and everything after it.
  Bytes block = cat({field(0x000A, "abcd"), field(0x5455, "xyz")});
  const size_t good = block.size();
  // The 0x7075 field claims 50 bytes where 11 follow: the 5 of "short" and the 6 of the whole
  // 0x000D field. The good part ahead of it is 8 + 7 = 15 bytes.
  Bytes broken = cat({block, Le().u16(0x7075).u16(50).text("short"), field(0x000D, "12")});
  const auto n = static_cast<uint32_t>(broken.size());
  uint32_t length = 0;
  const uint8_t* data = findExtraField(0x5455, &length, broken.data(), n, W2);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), "xyz");
  EXPECT_EQ(findExtraField(0x000D, nullptr, broken.data(), n, W2), nullptr);
  EXPECT_EQ(extraBlockLength(broken.data(), nullptr, n, W2), good);
  // Asking for an id that is not there still shortens the block: 15 of its 30 bytes remain,
  // because the walk ends at the broken field. Taking out 0x000A next leaves 15 - 8 = 7.
  EXPECT_EQ(removeExtraField(broken.data(), 0x9999, n, W2), good);
  EXPECT_EQ(removeExtraField(broken.data(), 0x000A, n, W2), good - 8);
  EXPECT_EQ(Bytes(broken.begin(), broken.begin() + good - 8), field(0x5455, "xyz"));

  // Any width but 2 and 4 reads as empty; so does a null block.
  EXPECT_EQ(extraBlockLength(block.data(), nullptr, static_cast<uint32_t>(good), 3), 0u);
  EXPECT_EQ(extraBlockLength(nullptr, nullptr, 10, W2), 0u);
  EXPECT_EQ(copyExtraBlockWithout(nullptr, block.data(), nullptr, 100, 10, W2), 0u);
}

TEST(ExtraBlockTest, WidthDecidesTheHeaderSize) {
  EXPECT_EQ(field(0x0014, "abc", W4).size(), 9u);
  EXPECT_EQ(field(0x0014, "abc", W2).size(), 7u);
  Bytes copy(64);
  // The fields take 5 and 7 bytes. Both fit in 64; a room of 7 holds the first and has only 2
  // left; skipping id 1 leaves the 7 of the second.
  const Bytes narrow = cat({field(1, "a"), field(2, "bcd")});
  EXPECT_EQ(copyExtraBlockWithout(copy.data(), narrow.data(), nullptr, 64,
                                  static_cast<uint32_t>(narrow.size()), W2), 12u);
  // A copy stops at the first field that does not fit, keeping those before it.
  EXPECT_EQ(copyExtraBlockWithout(copy.data(), narrow.data(), nullptr, 7,
                                  static_cast<uint32_t>(narrow.size()), W2), 5u);
  const uint16_t skip = 1;
  EXPECT_EQ(copyExtraBlockWithout(copy.data(), narrow.data(), &skip, 64,
                                  static_cast<uint32_t>(narrow.size()), W2), 7u);
  EXPECT_EQ(Bytes(copy.begin(), copy.begin() + 7), field(2, "bcd"));
}

TEST(ExtraBlockTest, ReplaceMovesTheFieldLastAndLeavesOne) {
  const Bytes block = cat({field(0xA, "one"), field(0xB, "two"), field(0xC, "three")});
  uint32_t length = 0;
  Bytes out = adopt(replaceExtraField(block.data(), static_cast<uint32_t>(block.size()), 0xA, 2,
                                      "xy", &length, W2), length);
  EXPECT_EQ(out, cat({field(0xB, "two"), field(0xC, "three"), field(0xA, "xy")}));

  // Id 0xA appears twice. Replacing drops both and adds one at the end, while appending below
  // keeps both and adds a third.
  const Bytes twice = cat({field(0xA, "1"), field(0xB, "2"), field(0xA, "3")});
  out = adopt(replaceExtraField(twice.data(), static_cast<uint32_t>(twice.size()), 0xA, 1, "4",
                                &length, W2), length);
  EXPECT_EQ(ids(out), (std::vector<uint16_t>{0xB, 0xA}));

  out = adopt(appendExtraField(twice.data(), static_cast<uint32_t>(twice.size()), 0xA, 1, "4",
                               &length, W2), length);
  EXPECT_EQ(ids(out), (std::vector<uint16_t>{0xA, 0xB, 0xA, 0xA}));
  EXPECT_EQ(replaceExtraField(block.data(), 3, 0xA, 1, nullptr, &length, W2), nullptr);
  // An empty block takes the new field alone.
  out = adopt(appendExtraField(nullptr, 0, 0x17, 3, "abc", &length, W4), length);
  EXPECT_EQ(out, field(0x17, "abc", W4));
}

TEST(ExtraBlockTest, TheTwoByteFormRefusesBlocksOver65535) {
  const Bytes block = field(1, "a");
  const Bytes big(65535, 'x');
  uint32_t length = 0;
  // 5 + 4 + 65,535 is over the limit. In the next call the length no longer fits 16 bits and big
  // is one byte shorter than it claims, so the refusal has to come before the data is read.
  EXPECT_EQ(appendExtraField(block.data(), 5, 2, 65535, big.data(), &length, W2), nullptr);
  EXPECT_EQ(appendExtraField(block.data(), 5, 2, 65536, big.data(), &length, W2), nullptr);
  // 65,531 data bytes and the 4-byte header make exactly 65,535.
  EXPECT_EQ(adopt(appendExtraField(nullptr, 0, 2, 65531, big.data(), &length, W2), length).size(),
            65535u);
  // The temporary field lives until the whole statement ends, so its pointer stays valid through
  // the call. With a four-byte size the same 65,535 data bytes are accepted.
  const Bytes wide = adopt(appendExtraField(field(1, "a", W4).data(), 7, 2, 65535, big.data(),
                                            &length, W4), length);
  EXPECT_EQ(wide.size(), 7u + 6 + 65535);
  EXPECT_EQ(ids(wide, W4), (std::vector<uint16_t>{1, 2}));
}

TEST(ExtraBlockTest, RemoveTakesEveryOccurrenceInPlace) {
  // 5 + 6 + 7 + 4 = 22 bytes; dropping both 0xA fields leaves 10. The empty 0xC field, a bare
  // header, has to survive.
  Bytes block = cat({field(0xA, "1"), field(0xB, "22"), field(0xA, "333"), field(0xC, "")});
  const uint32_t n = removeExtraField(block.data(), 0xA, static_cast<uint32_t>(block.size()), W2);
  block.resize(n);
  EXPECT_EQ(block, cat({field(0xB, "22"), field(0xC, "")}));
  Bytes wide = cat({field(0x19, "abcdef", W4), field(0x14, "x", W4)});
  wide.resize(removeExtraField(wide.data(), 0x19, static_cast<uint32_t>(wide.size()), W4));
  EXPECT_EQ(wide, field(0x14, "x", W4));
}

}  // namespace
