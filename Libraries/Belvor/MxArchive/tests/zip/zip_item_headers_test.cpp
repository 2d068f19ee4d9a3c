// A ZIP item as its local and central header: the version needed, byte-exact records with and
// without Zip64 fields, masked local headers, UTF-8 names, and reading records back, damaged
// ones included.
#include <gtest/gtest.h>

#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"
#include "ZipTestSupport.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipStatus.h"

using namespace ziptest;

namespace {

// 2020-05-17 13:45:30 UTC, which is the local time under the fixed zone.
const MxDate kDate(2020, 5, 17, 13, 45, 30);
// Date in the high half, time in the low half, seconds halved: 0x50B1 and 0x6DAF give 0x50B16DAF.
// Written as one little-endian u32 the time comes first, which is the order of the two header
// fields.
constexpr uint32_t kDos = (((2020 - 1980) << 9 | 5 << 5 | 17) << 16) | (13 << 11 | 45 << 5 | 15);

// Builds items with known values and turns them into record bytes and back. The zone is fixed
// because kDate must always come out as kDos.
class ZipItemHeaderTest : public ::testing::Test {
 protected:
  FixedTimeZone utc{"UTC"};

  static MxPtr<ZipArchiveItem> item(const char16_t* name, uint64_t size, uint32_t method = 8) {
    MxPtr<ZipArchiveItem> i = createZipArchiveItem();
    i->setName(name);
    i->setSize(size);
    // Half the size, rounded down, unless a test sets its own: 10 gives 5, 1234 gives 617 and 1
    // gives 0.
    i->setCompressedSize(size / 2);
    i->setMethod(method);
    i->setCrc(0x12345678);
    i->setDate(kDate, MX_DATE_MODIFY);
    return i;
  }

  // Returns the header bytes alone and checks that the reported length equals what reached the
  // stream. It also changes the item: its data offset becomes the stream position, here 0, so a
  // test that wants another offset must set it afterwards.
  static Bytes local(ZipArchiveItem& i, uint16_t parts = 5, uint32_t writeFlags = 0,
                     uint32_t codePage = MxCodePage::Oem) {
    auto s = makeStream();
    const uint32_t n = i.writeLocalHeader(s.get(), parts, writeFlags, codePage);
    EXPECT_EQ(n, s->data.size());
    return s->data;
  }

  static Bytes central(ZipArchiveItem& i, uint16_t parts = 5, uint32_t writeFlags = 0,
                       uint32_t codePage = MxCodePage::Oem) {
    CentralHeaderPlan plan;
    Bytes out(i.prepareCentralHeader(plan, parts, writeFlags, codePage));
    // The write must end exactly at the end of the buffer, which proves that the size announced by
    // the prepare step was right.
    EXPECT_EQ(i.writeCentralHeader(out.data(), plan), out.data() + out.size());
    return out;
  }

  static MxPtr<ZipArchiveItem> readCentral(const Bytes& record) {
    MxPtr<ZipArchiveItem> i = createZipArchiveItem();
    auto s = makeStream(record);
    i->readCentralHeader(s.get(), 0, MxCodePage::Oem);
    return i;
  }
};

TEST_F(ZipItemHeaderTest, VersionNeededFollowsMethodEncryptionAndSize) {
  struct Case {
    uint32_t method;
    uint16_t flags;
    uint64_t size;
    uint16_t expected;
  } cases[] = {
      {0, 0, 10, 10},       {8, 0, 10, 20},          {9, 0, 10, 21},  {10, 0, 10, 25},
      {12, 0, 10, 46},      {14, 0, 10, 63},         {98, 0, 10, 63}, {0, 0x41, 10, 50},
      {0, 0x01, 10, 20},    {0, 0x20, 10, 27},       {99, 0x01, 10, 20},
      {0, 0, 0xFFFFFFFE, 10}, {0, 0, 0xFFFFFFFF, 45},
  };
  // The last two rows mark the Zip64 limit: 0xFFFFFFFE still fits the 32-bit field and needs 10,
  // while 0xFFFFFFFF is the escape value itself and needs 45.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method * 1000 + c.flags);
    auto i = item(u"f", c.size, c.method);
    i->setCompressedSize(1);
    i->setGeneralFlags(c.flags);
    // A foreign value is put in first so that the check below shows it being replaced in every
    // case.
    i->setVersionMadeBy(0x0314);
    i->computeVersionNeeded(0);
    EXPECT_EQ(i->getVersionNeeded(), c.expected);
    EXPECT_EQ(i->getVersionMadeBy(), 0x0040);
  }
  // A folder loses method and encryption.
  auto folder = item(u"dir", 0, 8);
  folder->setAttributes(0x10);
  // The encryption is set before the version is computed, so the checks below see it being taken
  // away along with method 8.
  folder->setEncryption(2, 256, 0);
  folder->computeVersionNeeded(0);
  // It is still 20 with method 0 and no encryption, because a folder by itself needs version 2.0.
  EXPECT_EQ(folder->getVersionNeeded(), 20);
  EXPECT_EQ(folder->getRawMethod(), 0u);
  EXPECT_EQ(folder->getGeneralFlags() & 0x41, 0);
  EXPECT_EQ(folder->getFlags() & ZipItemFlags::Encrypted, 0);
  // A DOS volume label needs 1.1; the minimum is a floor.
  auto label = item(u"LABEL", 0, 0);
  label->setAttributes(0x08);
  label->computeVersionNeeded(0);
  EXPECT_EQ(label->getVersionNeeded(), 11);
  // The argument is a lower bound: the label's own 11 is raised to 45.
  label->computeVersionNeeded(45);
  EXPECT_EQ(label->getVersionNeeded(), 45);
}

TEST_F(ZipItemHeaderTest, LocalHeaderIsByteExact) {
  auto i = item(u"dir/a.txt", 10);
  // Deflate needs version 2.0, hence the 20 in the expected bytes.
  i->computeVersionNeeded(0);
  const uint8_t unknown[3] = {1, 2, 3};
  i->setExtraField(0xCAFE, unknown, 3);
  // The helper's halved size gives the 5 before the 10. The extra length is 0 although the item
  // has a 0xCAFE block, because parts 5 leave that block out of the local header.
  const Bytes expected = Le().u32(0x04034B50).u16(20).u16(0).u16(8).u32(kDos).u32(0x12345678)
                             .u32(5).u32(10).u16(9).u16(0).text("dir/a.txt");
  EXPECT_EQ(local(*i), expected);
  EXPECT_EQ(i->getDataOffset(0), 0u);
  // Parts 3 copy the item's own block into the local header too.
  const Bytes withExtra = Le().u32(0x04034B50).u16(20).u16(0).u16(8).u32(kDos).u32(0x12345678)
                              .u32(5).u32(10).u16(9).u16(7).text("dir/a.txt")
                              .u16(0xCAFE).u16(3).u8(1).u8(2).u8(3);
  // The extra length of 7 is two bytes of id, two of length and three of data.
  EXPECT_EQ(local(*i, 3), withExtra);

  // A header written after other data records where the item's data starts.
  auto s = makeStream(Bytes(100, 0));
  s->position = 100;
  s->disk = 2;
  i->writeLocalHeader(s.get(), 5, 0, MxCodePage::Oem);
  EXPECT_EQ(i->getDataOffset(0), 100u);
  EXPECT_EQ(i->getVolume(0), 2u);
}

TEST_F(ZipItemHeaderTest, Zip64FieldsFromExactly0xFFFFFFFFBytes) {
  auto below = item(u"big", 0xFFFFFFFE);
  // One below the limit no extra field is written, so each record is its fixed part plus the three
  // name bytes.
  EXPECT_EQ(local(*below).size(), 30u + 3);
  EXPECT_EQ(central(*below).size(), 46u + 3);

  auto at = item(u"big", 0xFFFFFFFF);
  // Set by hand because the helper's half, 0x7FFFFFFF, would still fit in 32 bits.
  at->setCompressedSize(0x100000000ull);
  const Bytes l = local(*at);
  // Bytes 18 to 29 are the compressed size, the size, the name length and the extra length. The 20
  // is a 4-byte field head plus two 8-byte sizes, and inside the field the uncompressed size comes
  // first, the reverse of the fixed header.
  EXPECT_EQ(Bytes(l.begin() + 18, l.begin() + 30), Le().u32(0xFFFFFFFF).u32(0xFFFFFFFF).u16(3).u16(20).b);
  EXPECT_EQ(Bytes(l.begin() + 33, l.end()),
            Le().u16(1).u16(16).u64(0xFFFFFFFF).u64(0x100000000ull).b);

  // Central: only the overflowing members, in their order; a volume of 0xFFFF is one of them.
  at->setDataOffset(0x200000000ull, 0xFFFF, 0);
  // The offset and volume had to be set after local(), which overwrites the offset. All four
  // members now overflow, and the checks look at the sizes from byte 20, the volume at 34 and the
  // offset at 42.
  const Bytes c = central(*at);
  EXPECT_EQ(Bytes(c.begin() + 20, c.begin() + 28), Le().u32(0xFFFFFFFF).u32(0xFFFFFFFF).b);
  EXPECT_EQ(Bytes(c.begin() + 34, c.begin() + 36), Le().u16(0xFFFF).b);
  EXPECT_EQ(Bytes(c.begin() + 42, c.begin() + 46), Le().u32(0xFFFFFFFF).b);
  // The field's length of 28 is three 8-byte values plus the 4-byte volume.
  EXPECT_EQ(Bytes(c.begin() + 49, c.end()),
            Le().u16(1).u16(28).u64(0xFFFFFFFF).u64(0x100000000ull).u64(0x200000000ull)
                .u32(0xFFFF).b);
  auto back = readCentral(c);
  EXPECT_EQ(back->getSize(), 0xFFFFFFFFull);
  EXPECT_EQ(back->getCompressedSize(), 0x100000000ull);
  EXPECT_EQ(back->getDataOffset(0), 0x200000000ull);
  EXPECT_EQ(back->getVolume(0), 0xFFFFu);
  EXPECT_EQ(back->getExtraLength(), 0u);  // the Zip64 field is consumed

  // Always Zip64: even a 1-byte item carries both fields in full.
  auto tiny = item(u"t", 1);
  // The 20 extra bytes are the field head and both sizes; the compressed size is 0 because the
  // helper halves 1 to 0.
  const Bytes tl = local(*tiny, 5, ZipWriteFlags::AlwaysZip64);
  EXPECT_EQ(tl.size(), 30u + 1 + 20);
  EXPECT_EQ(Bytes(tl.begin() + 31, tl.end()), Le().u16(1).u16(16).u64(1).u64(0).b);
  const Bytes tc = central(*tiny, 5, ZipWriteFlags::AlwaysZip64);
  // The 32 are the 4-byte head plus 28 for both sizes, the offset and the volume.
  EXPECT_EQ(tc.size(), 46u + 1 + 32);
  EXPECT_EQ(Bytes(tc.begin() + 20, tc.begin() + 28), Le().u32(0xFFFFFFFF).u32(0xFFFFFFFF).b);
  EXPECT_EQ(Bytes(tc.begin() + 34, tc.begin() + 36), Le().u16(0xFFFF).b);
  EXPECT_EQ(Bytes(tc.begin() + 42, tc.begin() + 46), Le().u32(0xFFFFFFFF).b);
  EXPECT_EQ(readCentral(tc)->getSize(), 1u);
}

TEST_F(ZipItemHeaderTest, MaskedLocalHeaderHidesNameTimeCrcAndSize) {
  auto i = item(u"secret/name.txt", 10);
  // The masked name is the number set here in lower-case hex: 0x1A2F becomes "1a2f", four bytes in
  // place of the fifteen of the real name.
  i->setDataOffset(0x1A2F, 0, kZipCentralRecord);
  const Bytes l = local(*i, 5, ZipWriteFlags::Masked);
  // Flag 0x2000 marks the masking. Time, CRC and uncompressed size are zero, while method 8 and
  // the compressed size 5 stay. The version is 10 because computeVersionNeeded wasn't called.
  EXPECT_EQ(l, Le().u32(0x04034B50).u16(10).u16(0x2000).u16(8).u32(0).u32(0).u32(5).u32(0)
                   .u16(4).u16(0).text("1a2f").b);
  // When the sizes need Zip64 the masked field holds the compressed size alone.
  auto big = item(u"x", 0x1FFFFFFFFull);
  big->setCompressedSize(0x180000000ull);
  const Bytes b = local(*big, 5, ZipWriteFlags::Masked);
  // The compressed size is escaped, but the uncompressed one stays 0 and so has no value in the
  // Zip64 field.
  EXPECT_EQ(Bytes(b.begin() + 18, b.begin() + 26), Le().u32(0xFFFFFFFF).u32(0).b);
  EXPECT_EQ(Bytes(b.begin() + 31, b.end()), Le().u16(1).u16(8).u64(0x180000000ull).b);
}

TEST_F(ZipItemHeaderTest, Utf8FlagOnceSetStays) {
  auto i = item(u"\u00e4.txt", 1);
  Bytes l = local(*i, 5, 0, MxCodePage::Utf8);
  EXPECT_EQ(i->getGeneralFlags() & 0x800, 0x800);
  EXPECT_EQ(Bytes(l.begin() + 30, l.end()), Le().u8(0xC3).u8(0xA4).text(".txt").b);
  // The item now carries the flag, so asking for code page 437 no longer changes how the name is
  // encoded, here or in the central record below.
  l = local(*i, 5, 0, 437);
  EXPECT_EQ(Bytes(l.begin() + 30, l.end()), Le().u8(0xC3).u8(0xA4).text(".txt").b);
  EXPECT_EQ(Bytes(l.begin() + 6, l.begin() + 8), Le().u16(0x800).b);
  const Bytes c = central(*i, 5, 0, 437);
  EXPECT_EQ(Bytes(c.begin() + 46, c.end()), Le().u8(0xC3).u8(0xA4).text(".txt").b);

  // A fresh item is needed because the first one would keep writing UTF-8.
  auto oem = item(u"\u00e4.txt", 1);
  l = local(*oem, 5, 0, 437);
  EXPECT_EQ(oem->getGeneralFlags() & 0x800, 0);
  EXPECT_EQ(Bytes(l.begin() + 30, l.end()), Le().u8(0x84).text(".txt").b);  // 437's a-umlaut
  auto back = readCentral(central(*oem));
  EXPECT_EQ(MxString(back->getName()), u"\u00e4.txt");
}

TEST_F(ZipItemHeaderTest, CentralRecordRoundTrip) {
  auto i = item(u"dir/file.bin", 1234, 8);
  // The high half 0x81A4 is a Unix regular file with mode 644; the low 0x20 is the DOS archive
  // bit.
  i->setAttributes(0x81A40020);
  // Bit 0 marks the data as text, which has to come back as ZipItemFlags::Text.
  i->setInternalAttributes(1);
  i->setComment(u"a comment");
  i->setDataOffset(4321, 0, 0);
  i->computeVersionNeeded(0);
  const uint8_t unknown[3] = {9, 8, 7};
  i->setExtraField(0xBEEF, unknown, 3);
  const Bytes c = central(*i);
  // The ten leading bytes let the test tell the record's own position from 0.
  auto s = makeStream(Bytes(10, 0) + c);
  s->position = 10;
  MxPtr<ZipArchiveItem> back = createZipArchiveItem();
  back->readCentralHeader(s.get(), 0, MxCodePage::Oem);
  EXPECT_EQ(back->getDataOffset(kZipCentralRecord), 10u);
  EXPECT_EQ(MxString(back->getName()), u"dir/file.bin");
  EXPECT_EQ(back->getSize(), 1234u);
  EXPECT_EQ(back->getCompressedSize(), 617u);
  EXPECT_EQ(back->getCrc(), 0x12345678u);
  EXPECT_EQ(back->getDataOffset(0), 4321u);
  EXPECT_EQ(MxString(back->getComment()), u"a comment");
  EXPECT_EQ(back->getFlags() & (ZipItemFlags::Text | ZipItemFlags::Compressed | 0x80),
            ZipItemFlags::Text | ZipItemFlags::Compressed | 0x80);
  MxDate date;
  back->BaseArchiveItem::getDate(date, MX_DATE_MODIFY);
  EXPECT_EQ(date, kDate);
  EXPECT_EQ(back->getInfoMask(), 0x003F007Fu);
  // Written again, the record is the same bytes: unknown fields survive.
  EXPECT_EQ(central(*back), c);

  // Reading it with the signature already consumed gives the same item and place.
  auto after = makeStream(Bytes(c.begin() + 4, c.end()));
  MxPtr<ZipArchiveItem> again = createZipArchiveItem();
  after->position = 0;
  // The 1 says that the signature is gone, so reading starts at the version made by. A reader that
  // still expected it would be four bytes off and get the wrong name.
  again->readCentralHeader(after.get(), 1, MxCodePage::Oem);
  EXPECT_EQ(MxString(again->getName()), u"dir/file.bin");
}

TEST_F(ZipItemHeaderTest, DamagedRecordsGiveTheirStatus) {
  auto i = item(u"n", 1);
  Bytes c = central(*i);
  Bytes nameless = c;
  // Bytes 28 and 29 are the name length, so the record claims to have no name.
  nameless[28] = nameless[29] = 0;
  Bytes shortName = c;
  // The name "n" is the last byte of the record, so this removes the name while its length still
  // says 1.
  shortName.pop_back();
  Bytes unsigned_ = c;
  unsigned_[0] = 'X';
  // The last case is cut inside the 46-byte fixed part.
  for (const Bytes& bad : {nameless, shortName, unsigned_, Bytes(c.begin(), c.begin() + 40)}) {
    MxPtr<ZipArchiveItem> r = createZipArchiveItem();
    auto s = makeStream(bad);
    EXPECT_EQ(statusOf([&] { r->readCentralHeader(s.get(), 0, MxCodePage::Oem); }),
              ZipStatus::BadCentralHeader);
  }
  Bytes l = local(*i);
  Bytes longExtra = l;
  longExtra[28] = 0xFF;  // an extra length past the end of the data
  // The other two are one byte short of the 30-byte fixed part, and a central record, whose
  // signature is wrong for a local header.
  for (const Bytes& bad : {longExtra, Bytes(l.begin(), l.begin() + 29), Bytes(c)}) {
    MxPtr<ZipArchiveItem> r = createZipArchiveItem();
    auto s = makeStream(bad);
    EXPECT_EQ(statusOf([&] { r->readLocalHeader(s.get(), 0, MxCodePage::Oem); }),
              ZipStatus::BadLocalHeader);
  }
  MxPtr<ZipArchiveItem> r = createZipArchiveItem();
  EXPECT_EQ(statusOf([&] { r->readLocalHeader(nullptr, 0, 0); }), MxStatus::InvalidArgument);
}

TEST_F(ZipItemHeaderTest, PartialZip64FieldReplacesOnlyWhatItHolds) {
  // Both sizes escaped, the field holding only the uncompressed size.
  const Bytes record = Le().u32(0x02014B50).u16(0x40).u16(45).u16(0).u16(0).u32(kDos).u32(0)
                           .u32(0xFFFFFFFF).u32(0xFFFFFFFF).u16(1).u16(12).u16(0).u16(0).u16(0)
                           .u32(0).u32(0).text("x").u16(1).u16(8).u64(0x123456789ull);
  // The uncompressed size is first in the field's order, so it takes the only eight bytes. The
  // compressed size keeps the literal escape value and the record is still accepted.
  auto i = readCentral(record);
  EXPECT_EQ(i->getSize(), 0x123456789ull);
  EXPECT_EQ(i->getCompressedSize(), 0xFFFFFFFFull);
}

TEST_F(ZipItemHeaderTest, LocalHeaderReadBackAndFound) {
  auto i = item(u"dir", 0, 0);
  i->setAttributes(0x10);
  i->setCrc(0);
  const uint8_t unknown[2] = {5, 6};
  i->setExtraField(0x4444, unknown, 2);
  auto s = makeStream(Bytes(50, 'z'));
  s->position = 50;
  // Parts 3 put the 0x4444 block into the local header, which the lengths below count on.
  i->writeLocalHeader(s.get(), 3, 0, MxCodePage::Oem);
  s->data.insert(s->data.end(), {'D', 'A', 'T', 'A'});
  s->position = 50;
  MxPtr<ZipArchiveItem> back = createZipArchiveItem();
  back->readLocalHeader(s.get(), 0, MxCodePage::Oem);
  EXPECT_TRUE(back->getFlags() & 0x10);  // a name ending in "/" with no data is a folder
  EXPECT_EQ(MxString(back->getName()), u"dir");
  back->setDataOffset(50, 0, 0);
  // The call goes back to the header at the item's offset and leaves the stream at the data. The 4
  // is "dir/" with its slash and the 6 is the extra block: id, length and two data bytes.
  EXPECT_EQ(back->skipLocalHeader(s.get(), true), 30u + 4 + 6);
  uint8_t data[4];
  EXPECT_EQ(s->read(data, 4), 4u);
  EXPECT_EQ(std::memcmp(data, "DATA", 4), 0);
  MxBuffer extra;
  EXPECT_EQ(back->readLocalExtra(s.get(), extra), 6u);
  // The item now claims encryption that the header in the stream doesn't show, and that mismatch
  // is refused.
  back->setEncryption(1, 0, 0);
  EXPECT_EQ(statusOf([&] { back->skipLocalHeader(s.get(), true); }), ZipStatus::BadLocalHeader);
}

// The signature is optional, so the reader has to tell from the bytes whether it is there. The
// lengths are the CRC and two sizes, 4 + 4 + 4 = 12 or 4 + 8 + 8 = 20, plus 4 with the signature.
TEST_F(ZipItemHeaderTest, DataDescriptorWithAndWithoutSignature) {
  struct Case {
    bool zip64, signature;
    uint32_t length;
  } cases[] = {{false, false, 12}, {false, true, 16}, {true, false, 20}, {true, true, 24}};
  for (const Case& c : cases) {
    Le le;
    if (c.signature) le.u32(0x08074B50);
    le.u32(0xDEADBEEF);
    if (c.zip64) le.u64(0x100000001ull).u64(0x200000002ull);
    else le.u32(7).u32(9);
    // The trailing bytes give a reader that takes too much something to take, so a wrong length
    // shows up instead of being cut off by the end of the stream.
    auto s = makeStream(le.b + Bytes(8, 0xEE));
    auto i = createZipArchiveItem();
    MxBuffer raw;
    EXPECT_EQ(i->readDataDescriptor(s.get(), c.zip64, raw), c.length);
    EXPECT_EQ(raw.size(), c.length);
    EXPECT_EQ(i->getCrc(), 0xDEADBEEFu);
    // The compressed size comes first in the descriptor.
    EXPECT_EQ(i->getCompressedSize(), c.zip64 ? 0x100000001ull : 7u);
    EXPECT_EQ(i->getSize(), c.zip64 ? 0x200000002ull : 9u);
  }
  // Eleven bytes are one short of the smallest form, which is answered with 0 and not with a
  // status.
  auto s = makeStream(Bytes(11, 0));
  MxBuffer raw;
  EXPECT_EQ(createZipArchiveItem()->readDataDescriptor(s.get(), false, raw), 0u);
}

}  // namespace
