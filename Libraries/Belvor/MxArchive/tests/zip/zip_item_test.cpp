// A ZIP item's extra fields and ZIP operations: Unicode names and comments, file times, Unix
// data, WinZip AES and strong encryption, flags, copies and the exported record functions.
#include <gtest/gtest.h>

#include "MxArchive/MxStatus.h"
#include "MxArchive/MxZipArchiveItem.h"
#include "MxTestStatus.h"
#include "ZipTestSupport.h"
#include "core/Crc32.h"
#include "zip/ExtraFieldBlock.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipStatus.h"

using namespace ziptest;

namespace {

// An extra field is a two-byte id, a two-byte data length and then the data, so a field always
// adds 4 bytes to its payload. The length is cast to 16 bits, so the data must stay below 65,536
// bytes. The fields are joined with + and handed to record(), whose bytes read() parses into an
// item.
Bytes field(uint16_t id, const Bytes& data) {
  return Le().u16(id).u16(static_cast<uint16_t>(data.size())).bytes(data);
}

// A central record with the given name bytes, extra block and comment.
Bytes record(const std::string& name, const Bytes& extra, const std::string& comment = "",
             uint32_t attributes = 0, uint16_t method = 0, uint32_t crc = 0, uint32_t size = 0) {
  // The fixed part is 46 bytes, with the flags at offset 8, which is why tests patch r[8]. Made-by
  // 0x0314 names Unix as the host in its high byte, so the upper half of the attributes is a Unix
  // mode. One size serves as both the compressed and the plain size.
  return Le().u32(0x02014B50).u16(0x0314).u16(20).u16(0).u16(method).u32(0x50AF6D8F).u32(crc)
      .u32(size).u32(size).u16(static_cast<uint16_t>(name.size()))
      .u16(static_cast<uint16_t>(extra.size())).u16(static_cast<uint16_t>(comment.size()))
      .u16(0).u16(0).u32(attributes).u32(0).text(name).bytes(extra).text(comment);
}

MxPtr<ZipArchiveItem> read(const Bytes& r) {
  MxPtr<ZipArchiveItem> i = createZipArchiveItem();
  auto s = makeStream(r);
  // The flags in record() leave bit 11 clear, so the header's name and comment are decoded with
  // the OEM code page: byte 0x82 becomes é.
  i->readCentralHeader(s.get(), 0, MxCodePage::Oem);
  return i;
}

Bytes unicodeField(uint16_t id, const std::string& headerBytes, const std::string& utf8,
                   uint32_t crcDelta = 0) {
  // The CRC covers the header's own bytes, not the UTF-8 text, and so ties the field to the name
  // or comment it replaces. A crcDelta of 1 makes a field that no longer matches.
  const uint32_t crc = crc32Buffer(0, headerBytes.data(), static_cast<uint32_t>(headerBytes.size()));
  return field(id, Le().u8(1).u32(crc + crcDelta).text(utf8));
}

Bytes centralOf(ZipArchiveItem& i) {
  CentralHeaderPlan plan;
  // The prepare call must come first: it fills the plan and returns the record's length, which
  // sizes the buffer that the write call then fills from the same plan.
  Bytes out(i.prepareCentralHeader(plan, 5, 0, MxCodePage::Oem));
  i.writeCentralHeader(out.data(), plan);
  return out;
}

class ZipItemTest : public ::testing::Test {
 protected:
  // As a fixture member the zone is in place for the whole test body, where calendar dates are
  // compared with FILETIMEs and Unix seconds.
  FixedTimeZone utc{"UTC"};
};

TEST_F(ZipItemTest, UnicodeFieldsReplaceHeaderTextsOnlyWhenTheirCrcMatches) {
  // A hex escape runs on while hex digits follow, so the character after \x82 must not be one; the
  // dot ends it here.
  const std::string raw = "caf\x82.txt";  // 437 bytes of the same name
  const Bytes extra = unicodeField(0x7075, raw, "caf\xc3\xa9-utf8.txt") +
                      unicodeField(0x6375, "old", "n\xc3\xa9w") + field(0x1234, {1, 2, 3});
  auto i = read(record(raw, extra, "old"));
  // The field's text differs from the header's by "-utf8", which shows that the name came from the
  // field and not from decoding the 437 bytes.
  EXPECT_EQ(MxString(i->getName()), u"caf\u00e9-utf8.txt");
  EXPECT_EQ(MxString(i->getComment()), u"n\u00e9w");
  EXPECT_EQ(i->getGeneralFlags() & 0x800, 0x800);
  EXPECT_EQ(Bytes(i->getExtraData(), i->getExtraData() + i->getExtraLength()),
            field(0x1234, {1, 2, 3}));
  // Reading strips both Unicode fields from the block, yet that alone must not count as a change
  // to the item.
  EXPECT_EQ(i->getFlags() & ZipItemFlags::Changed, 0);
  // Written back: a UTF-8 name under bit 11 and no Unicode fields; the unknown field intact.
  const Bytes c = centralOf(*i);
  EXPECT_EQ(Bytes(c.begin() + 8, c.begin() + 10), Le().u16(0x800).b);
  const std::string name = "caf\xc3\xa9-utf8.txt";
  // The name starts after the 46 fixed bytes and the extra block follows it directly. This name
  // takes 14 bytes in UTF-8, so the unknown field lies at 60 to 66: 4 bytes of header and 3 of
  // data.
  EXPECT_EQ(Bytes(c.begin() + 46, c.begin() + 46 + name.size()), Le().text(name).b);
  EXPECT_EQ(Bytes(c.begin() + 46 + name.size(), c.begin() + 46 + name.size() + 7),
            field(0x1234, {1, 2, 3}));

  // A wrong CRC, a wrong version or bad UTF-8 keep the header's name; the field goes anyway.
  for (const Bytes& bad : {unicodeField(0x7075, raw, "other", 1),
                           field(0x7075, Le().u8(2).u32(crc32Buffer(0, raw.data(), static_cast<uint32_t>(raw.size()))).text("v2")),
                           unicodeField(0x7075, raw, "\xff\xfe")}) {
    // Each of the three fields breaks one rule only: the second has a matching CRC under version
    // 2, and the third has a matching CRC and version but invalid text.
    auto j = read(record(raw, bad));
    EXPECT_EQ(MxString(j->getName()), u"caf\u00e9.txt");
    EXPECT_EQ(j->getExtraLength(), 0u);
    EXPECT_EQ(j->getGeneralFlags() & 0x800, 0);
  }
  // A Unicode folder name ending in "/" makes a folder without the separator.
  auto folder = read(record("d/", unicodeField(0x7075, "d/", "\xc3\xa4/")));
  EXPECT_EQ(MxString(folder->getName()), u"\u00e4");
  EXPECT_TRUE(folder->getFlags() & 0x10);
}

TEST_F(ZipItemTest, NtfsTimesAreWrittenReplacedAndRead) {
  auto i = createZipArchiveItem();
  i->setName(u"t");
  MxStat stat;
  stat.setUsageMask(0);
  stat.setModifyDate(MxDate(2021, 1, 2, 3, 4, 5));
  i->setStat(stat, 0);
  uint32_t length = 0;
  // The pointer returned is to the field's data, past the id and length, and length counts the
  // data alone.
  const uint8_t* ntfs = findExtraField(0x000A, &length, i->getExtraData(), i->getExtraLength(), 2);
  ASSERT_NE(ntfs, nullptr);
  const FILETIME ft = MxDate(2021, 1, 2, 3, 4, 5).getFileTime();
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  const uint64_t modify = uint64_t{ft.dwHighDateTime} << 32 | ft.dwLowDateTime;
  // After the reserved word comes tag 1 with 24 bytes: modify, access and creation time. The two
  // times that were not set are written as zero.
  EXPECT_EQ(Bytes(ntfs, ntfs + length), Le().u32(0).u16(1).u16(24).u64(modify).u64(0).u64(0).b);
  EXPECT_TRUE(i->getFlags() & ZipItemFlags::Changed);

  // A field already there keeps its reserved word and other tags; only one 0x000A stays.
  auto j = read(record("t", field(0x000A, Le().u32(0xAABBCCDD).u16(7).u16(2).u16(0x5A5A).b)));
  MxStat second;
  second.setUsageMask(0);
  second.setCreateDate(MxDate(2000, 1, 1, 0, 0, 0));
  j->setStat(second, 0);
  ntfs = findExtraField(0x000A, &length, j->getExtraData(), j->getExtraLength(), 2);
  ASSERT_NE(ntfs, nullptr);
  // 4 bytes of reserved word, 6 for the old tag 7 (4 of header, 2 of data) and 28 for the new tag
  // 1 (4 of header, 24 of times) make 38.
  EXPECT_EQ(length, 4u + 6 + 28);
  EXPECT_EQ(Bytes(ntfs, ntfs + 10), Le().u32(0xAABBCCDD).u16(7).u16(2).u16(0x5A5A).b);
  // The whole block is this one field and its 4-byte header, 42 bytes, so no second 0x000A can be
  // hiding behind the first.
  EXPECT_EQ(j->getExtraLength(), 4u + length);

  MxStat out;
  i->getStat(out, 0, nullptr);
  EXPECT_EQ(out.getModifyDate(), MxDate(2021, 1, 2, 3, 4, 5));
  MxDate date;
  EXPECT_EQ(i->getDate(date, MX_DATE_ACCESS), MxDate());  // a zero FILETIME reads as no date
}

TEST_F(ZipItemTest, UnixFieldGivesTimesIdsLinkCountsAndDevices) {
  // 12 bytes: no link and no device.
  auto plain = read(record("f", field(0x000D, Le().u32(1000).u32(2000).u16(501).u16(20).b), "",
                           0x81A40000));
  MxStat s;
  ASSERT_TRUE(plain->getUnixInfo(0xFFFF, s));
  // The field stores the access time before the modify time, then the user and group ids as 16-bit
  // values.
  EXPECT_EQ(s.getAccessDate(), MxDate(uint64_t{1000}));
  EXPECT_EQ(s.getModifyDate(), MxDate(uint64_t{2000}));
  EXPECT_EQ(s.getUserID(), 501);
  EXPECT_EQ(s.getGroupID(), 20);
  EXPECT_EQ(s.getLinkCount(), 0);
  EXPECT_TRUE(s.getLinkName().isEmpty());
  EXPECT_EQ(plain->getLinkKind(), 0u);

  // 20 bytes on a character device: device numbers, no link name.
  auto device = read(record("dev", field(0x000D, Le().u32(1).u32(2).u16(0).u16(0).u32(4).u32(64).b),
                            "", 0x21B60000));
  // What follows the first 12 bytes depends on the file type in the mode: 0x21B6 is a character
  // device, so the 8 bytes are two numbers, while 0xA1FF below is a symbolic link, so they are its
  // target.
  MxStat d;
  ASSERT_TRUE(device->getUnixInfo(0xFFFF, d));
  EXPECT_EQ(d.getMajorDevice(), 4u);
  EXPECT_EQ(d.getMinorDevice(), 64u);
  EXPECT_TRUE(d.getLinkName().isEmpty());

  // A symbolic link with its target in the field.
  auto link = read(record("l", field(0x000D, Le().u32(1).u32(2).u16(0).u16(0).text("target").b),
                          "", 0xA1FF0000));
  EXPECT_EQ(link->getLinkKind(), 1u);
  EXPECT_TRUE(link->getFlags() & ZipItemFlags::Link);
  MxString target;
  EXPECT_EQ(link->getLinkPath(target), 1u);
  // The target has no terminator; its length is the field's 18 bytes less the fixed 12.
  EXPECT_EQ(target, u"target");
}

TEST_F(ZipItemTest, InfoZipFieldsAreConvertedWithoutMarkingTheItem) {
  // Flag byte 7 announces three times, in the order modify, access, creation. The second field
  // holds the user and group ids.
  const Bytes extra = field(0x5455, Le().u8(7).u32(3000).u32(3001).u32(3002).b) +
                      field(0x7855, Le().u16(7).u16(8).b);
  auto i = read(record("f", extra, "", 0x81A40000));
  MxStat s;
  i->getStat(s, 0, nullptr);
  // The field's time wins over the DOS time that record() puts in every header.
  EXPECT_EQ(s.getModifyDate(), MxDate(uint64_t{3000}));
  EXPECT_EQ(s.getAccessDate(), MxDate(uint64_t{3001}));
  EXPECT_EQ(s.getUserID(), 7);
  EXPECT_EQ(i->getFlags() & ZipItemFlags::Changed, 0);
  // Creation time and ids: the toolkit's Unix field replaces them.
  EXPECT_EQ(findExtraField(0x5455, nullptr, i->getExtraData(), i->getExtraLength(), 2), nullptr);
  EXPECT_NE(findExtraField(0x000D, nullptr, i->getExtraData(), i->getExtraLength(), 2), nullptr);
  // Creation time without ids: NTFS times.
  auto j = read(record("f", field(0x5455, Le().u8(5).u32(4000).u32(4002).b)));
  // Flag byte 5 has bits 0 and 2 set, so the second time, 4002, is the creation time and there is
  // no access time.
  MxStat t;
  j->getStat(t, 0, nullptr);
  EXPECT_NE(findExtraField(0x000A, nullptr, j->getExtraData(), j->getExtraLength(), 2), nullptr);
  EXPECT_EQ(t.getModifyDate(), MxDate(uint64_t{4000}));
}

TEST_F(ZipItemTest, WinZipAesAndStrongEncryptionFields) {
  auto aes = [](uint16_t version, uint32_t crc) {
    // The header's method 99 only marks the item as WinZip AES; the field carries the strength (3
    // for 256 bits) and the real method, 8, which getMethod() returns.
    return read(record("a", field(0x9901, Le().u16(version).u16(0x4541).u8(3).u16(8).b), "", 0,
                       99, crc));
  };
  uint16_t bits = 0, flags = 0;
  auto ae2 = aes(2, 0);
  EXPECT_EQ(ae2->getMethod(), 8u);
  EXPECT_EQ(ae2->getEncryption(&bits, &flags), 0x6610);
  EXPECT_EQ(bits, 256);
  EXPECT_EQ(flags, 1);
  // AE-2 stores a zero CRC and leaves the check to its authentication code. AE-1 is checked even
  // when its CRC is 0, and AE-2 is checked when it has a CRC after all.
  EXPECT_FALSE(ae2->shouldCheckCrc());
  EXPECT_TRUE(aes(1, 0)->shouldCheckCrc());
  EXPECT_TRUE(aes(2, 5)->shouldCheckCrc());
  MxString name;
  EXPECT_EQ(ae2->getMethodName(name)[0] != 0, true);

  // Strong encryption: the header's algorithm and the recipient list of format 2.
  const Bytes strong = field(0x0017, Le().u16(2).u16(0x6610).u16(256).u16(1).u32(2).u16(0x8004)
                                         .u16(3).text("abcdef").b);
  Bytes r = record("s", strong);
  // Bit 0 marks the item as encrypted and bit 6 as strongly encrypted; record() itself writes zero
  // flags.
  r[8] = 0x41;
  auto s = read(r);
  EXPECT_EQ(s->getEncryption(&bits, &flags), 0x6610);
  EXPECT_EQ(bits, 256);
  uint16_t hashAlgorithm = 0, hashSize = 0;
  MxBuffer hashes;
  // The list holds two hashes of 3 bytes each, which is why the buffer has 6 bytes.
  EXPECT_EQ(s->getRecipientList(&hashAlgorithm, &hashSize, hashes), 2u);
  EXPECT_EQ(hashSize, 3);
  EXPECT_EQ(hashes.size(), 6u);
  Bytes malformed = record("s", field(0x0017, Le().u16(3).u16(0).u16(0).u16(0).b));
  malformed[8] = 0x41;
  // Format 3 does not stop the record from being read; the failure comes when the encryption is
  // asked for.
  auto m = read(malformed);
  EXPECT_EQ(statusOf([&] { m->getEncryption(static_cast<uint16_t*>(nullptr), nullptr); }), ZipStatus::BadCentralHeader);
  Bytes none = record("s", {});
  none[8] = 0x41;
  // The flag bits announce strong encryption but there is no 0x0017 field, which gives 0xFFFF and
  // not an exception.
  EXPECT_EQ(read(none)->getEncryption(&bits, &flags), 0xFFFF);
}

TEST_F(ZipItemTest, CompressMethodSetsTheLevelBitsOfTheMethodsThatHaveThem) {
  struct Case {
    uint32_t method;
    uint16_t level;
    uint16_t bits;
  };
  // The level goes into bits 1 and 2 for methods 8, 9 and 12. Methods 0, 14 and 98 get no level
  // bits; for LZMA (14) bit 1 has another meaning, an end marker in the data.
  const Case cases[] = {{8, 1, 0x6}, {8, 2, 0x4}, {8, 9, 0x2}, {8, 5, 0}, {9, 1, 0x6}, {12, 9, 0x2},
                        {12, 0, 0},  {0, 9, 0},   {14, 1, 0},  {98, 2, 0}};
  for (const Case& c : cases) {
    auto i = createZipArchiveItem();
    // From 0x0806, method 8 at level 9 gives 0x0802, and method 0 gives 0x0800 because the old
    // bits are cleared even when none replace them.
    i->setGeneralFlags(0x0806);  // the old level bits go, the others stay
    i->applyCompressMethod(c.method, c.level);
    EXPECT_EQ(i->getMethod(), c.method);
    EXPECT_EQ(i->getGeneralFlags(), 0x0800 | c.bits) << c.method << " " << c.level;
  }
}

TEST_F(ZipItemTest, FlagsEncryptionAndCopies) {
  auto i = createZipArchiveItem();
  // Kind 2 sets bits 0 and 6 together, 0x41; kind 0 must clear both, or the item would still claim
  // to be encrypted.
  i->setEncryption(2, 0, 0);
  EXPECT_EQ(i->getGeneralFlags(), 0x41);
  EXPECT_TRUE(i->getFlags() & ZipItemFlags::Encrypted);
  i->setEncryption(0, 0, 0);
  EXPECT_EQ(i->getGeneralFlags(), 0);
  EXPECT_FALSE(i->getFlags() & ZipItemFlags::Encrypted);

  MxString name;
  i->setMethod(8);
  i->setGeneralFlags(0x6);
  // With method 8, level bits 0x6 show up as a final S in the method's name.
  EXPECT_EQ(MxString(i->getMethodName(name)).endsWith(u'S'), true);

  // A copy drops the data-descriptor bit unless traditional encryption needs it.
  i->setGeneralFlags(0x0008);
  i->setDataOffset(77, 0, kZipCentralRecord);
  auto copy = copyZipArchiveItem(*i);
  EXPECT_EQ(copy->getGeneralFlags(), 0);
  EXPECT_TRUE(copy->getFlags() & ZipItemFlags::Copied);
  EXPECT_EQ(copy->getDataOffset(kZipCentralRecord), 77u);
  i->setGeneralFlags(0x0009);
  // Bit 3 decides what the last byte of the traditional encryption header is checked against: the
  // file time when set, the CRC when clear. The copied data keep their header, so dropping the bit
  // could make the right password fail.
  EXPECT_EQ(copyZipArchiveItem(*i)->getGeneralFlags(), 0x0009);

  // Sizes not known yet.
  auto pending = createZipArchiveItem();
  pending->setGeneralFlags(0x8);
  pending->setSize(0xFFFFFFFF);
  pending->setCompressedSize(0xFFFFFFFF);
  EXPECT_EQ(pending->getInfoMask(), 0x003A005Fu);

  // Text mode and signatures kept in the block.
  i->setTextMode(0);
  EXPECT_EQ(i->getInternalAttributes() & 1, 1);
  const uint8_t sig[4] = {1, 0x05, 0, 0};
  // Adding the same id twice keeps both fields, one for each signature.
  i->addExtraField(0x0015, sig, 4);
  i->addExtraField(0x0015, sig, 4);
  i->updateItemFlags();
  EXPECT_EQ(i->getSignatureCount(), 2u);
  EXPECT_EQ(i->getSignatureState(), 2u);
  // An index past the end returns 0 and leaves both signatures in place; a real removal, below,
  // returns the Changed flag.
  EXPECT_EQ(i->removeSignature(5), 0u);
  EXPECT_EQ(i->getSignatureCount(), 2u);
  // On disk the second byte of a signature record is 0.
  const Bytes c = centralOf(*i);
  // The item has no comment, so the record ends with the second signature: 4 bytes of header and 4
  // of data. Its second byte is 5 in memory and 0 here.
  EXPECT_EQ(Bytes(c.end() - 8, c.end()), Le().u16(0x15).u16(4).u8(1).u8(0).u8(0).u8(0).b);
  EXPECT_EQ(i->removeSignature(1), ZipItemFlags::Changed);
  i->removeAllSignatures();
  EXPECT_EQ(i->getSignatureCount(), 0u);
  EXPECT_EQ(statusOf([&] { i->setExtraField(1, nullptr, 0); }), MxStatus::InvalidArgument);
  EXPECT_NE(i->getInterface(168), nullptr);
  EXPECT_NE(i->getInterface(33), nullptr);
  EXPECT_NE(i->getInterface(51), nullptr);
  EXPECT_EQ(i->getInterface(34), nullptr);
}

TEST_F(ZipItemTest, ExportedRecordFunctions) {
  auto i = createZipArchiveItem();
  i->setName(u"x.txt");
  i->setSize(3);
  i->setDate(MxDate(2022, 2, 2, 2, 2, 2), MX_DATE_MODIFY);
  MxBuffer out;
  EXPECT_EQ(mxSaveZipArchiveItemCD(i.get(), out), 0u);
  // The name takes 5 bytes. The other 32 fit one full Zip64 field: 4 of header, two sizes and an
  // offset of 8 bytes each, and a 4-byte disk number.
  ASSERT_EQ(out.size(), 46u + 5 + 32);
  const auto* b = static_cast<const uint8_t*>(out.base());
  // Both 32-bit sizes are filled with ones even for a 3-byte item, so a reader has to take them
  // from the extra field; the size of 3 read back below shows that it does.
  EXPECT_EQ(Bytes(b + 20, b + 28), Le().u32(0xFFFFFFFF).u32(0xFFFFFFFF).b);
  MxArchiveItemUpdate* made = nullptr;
  EXPECT_EQ(mxCreateZipArchiveItem(out, &made), 0u);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->getSize(), 3u);
  EXPECT_EQ(MxString(made->getName()), u"x.txt");
  MxBuffer empty;
  // The variable still holds the first item, and the release below counts on a failed call leaving
  // it as it was.
  EXPECT_EQ(mxCreateZipArchiveItem(empty, &made), MxStatus::InvalidArgument);
  // The created item arrives as a plain pointer whose reference belongs to the caller.
  made->release();
  EXPECT_EQ(mxSaveZipArchiveItemCD(nullptr, out), MxStatus::NullObject);
}

}  // namespace
