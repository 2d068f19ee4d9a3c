// The records that end an archive: finding the end record in its search window, reading it
// with and without the Zip64 records, writing the forms the entry counts, sizes and a
// transformed central directory ask for, and archives made by real tools.
#include <gtest/gtest.h>

#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"
#include "ZipTestSupport.h"
#include "zip/ZipCentralDirEnd.h"
#include "zip/ZipCentralExtraData.h"
#include "zip/ZipStatus.h"

using namespace ziptest;

namespace {

Bytes endRecord(uint16_t disk, uint16_t startDisk, uint16_t onDisk, uint16_t total, uint32_t size,
                uint32_t offset, const std::string& comment) {
  return Le().u32(0x06054B50).u16(disk).u16(startDisk).u16(onDisk).u16(total).u32(size)
      .u32(offset).u16(static_cast<uint16_t>(comment.size())).text(comment);
}

Bytes zip64Record(uint16_t needed, uint32_t disk, uint64_t total, uint64_t size, uint64_t offset) {
  return Le().u32(0x06064B50).u64(44).u16(64).u16(needed).u32(disk).u32(disk).u64(total)
      .u64(total).u64(size).u64(offset);
}

Bytes locator(uint32_t disk, uint64_t offset) {
  return Le().u32(0x07064B50).u32(disk).u64(offset).u32(disk + 1);
}

struct Located {
  bool found;
  uint64_t offset;
  uint32_t tail;
};

Located locate(const Bytes& data) {
  auto s = makeStream(data);
  Located l{};
  l.found = locateEndRecord(s.get(), &l.offset, &l.tail);
  return l;
}

TEST(EndRecordTest, FoundOnlyWithinTheSearchWindow) {
  EXPECT_FALSE(locate(Bytes(21, 0)).found);
  const Located exact = locate(endRecord(0, 0, 0, 0, 0, 0, ""));
  EXPECT_TRUE(exact.found);
  EXPECT_EQ(exact.offset, 0u);
  EXPECT_EQ(exact.tail, 22u);

  // The occurrence nearest the end wins, even inside a comment.
  const std::string fake = "PK\x05\x06 and more";
  const Bytes record = endRecord(0, 0, 1, 1, 10, 20, fake);
  const Located inComment = locate(Bytes(100, 'x') + record);
  EXPECT_EQ(inComment.offset, 100u + 22);
  EXPECT_EQ(inComment.tail, fake.size());

  // 65,535 comment bytes still fit; one byte more of trailing data does not.
  const Bytes longest = endRecord(0, 0, 0, 0, 0, 0, std::string(65535, 'c'));
  EXPECT_EQ(locate(Bytes(5, 0) + longest).offset, 5u);
  EXPECT_FALSE(locate(longest + Bytes(1, 0)).found);
  EXPECT_EQ(statusOf([] { locateEndRecord(nullptr, nullptr, nullptr); }),
            MxStatus::InvalidArgument);
}

ZipCentralDirEnd readBack(const Bytes& data) {
  auto s = makeStream(data);
  ZipCentralDirEnd end(MxCodePage::Oem);
  EXPECT_TRUE(end.find(s.get(), true));
  return end;
}

TEST(EndRecordTest, ReadsThePlainRecordAndMendsItsCounts) {
  // At position 20 or less no locator is looked for: these bytes only look like one.
  const Bytes plain = locator(0, 0) +
                      endRecord(3, 7, 9, 5, 100, 200, "hello");
  ZipCentralDirEnd end = readBack(plain);
  EXPECT_EQ(end.recordPosition, 20u);
  EXPECT_EQ(end.getDisk(), 3u);
  EXPECT_EQ(end.getCentralStartDisk(), 3u);  // lowered to the end record's disk
  EXPECT_EQ(end.getEntriesOnDisk(), 5u);     // lowered to the total
  EXPECT_EQ(end.getTotalEntries(), 5u);
  EXPECT_EQ(end.getCentralSize(), 100u);
  EXPECT_EQ(end.getCentralOffset(), 200u);
  EXPECT_EQ(MxString(end.getComment()), u"hello");
  EXPECT_EQ(end.getVersionNeeded(), 0u);

  // A comment length that runs past the data keeps what is there.
  Bytes cut = Bytes(30, 0) + endRecord(0, 0, 1, 1, 0, 0, "abcdef");
  cut.resize(cut.size() - 2);
  EXPECT_EQ(MxString(readBack(cut).getComment()), u"abcd");
}

TEST(EndRecordTest, Zip64RecordsReplaceEveryValue) {
  const Bytes body(40, 0);
  const Bytes z64 = zip64Record(45, 0, 70000, 0x123456789ull, 0x100000000ull);
  const Bytes data = body + z64 + locator(0, 40) + endRecord(0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                                                              0xFFFFFFFF, "");
  ZipCentralDirEnd end = readBack(data);
  EXPECT_EQ(end.getTotalEntries(), 70000u);
  EXPECT_EQ(end.getEntriesOnDisk(), 70000u);
  EXPECT_EQ(end.getCentralSize(), 0x123456789ull);
  EXPECT_EQ(end.getCentralOffset(), 0x100000000ull);
  EXPECT_EQ(end.getVersionNeeded(), 45u);
  EXPECT_EQ(end.recordPosition, 40u);
  EXPECT_EQ(end.getCentralMethod(), 0u);
  EXPECT_EQ(end.getCentralHashId(), 1u);

  // A locator that points at something else leaves the end record's values.
  const Bytes elsewhere = body + z64 + locator(0, 12) + endRecord(0, 0, 2, 2, 9, 8, "");
  EXPECT_EQ(readBack(elsewhere).getTotalEntries(), 2u);
  // Unless a stub put in front moved the records: the record before the locator is the one
  // it names when its central directory (30 bytes at 10) ends where the locator says.
  const Bytes stubbed = Bytes(100, 'S') + body + zip64Record(45, 0, 70000, 30, 10) + locator(0, 40) +
                        endRecord(0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, "");
  ZipCentralDirEnd moved = readBack(stubbed);
  EXPECT_EQ(moved.getTotalEntries(), 70000u);
  EXPECT_EQ(moved.getCentralOffset(), 10u);
  EXPECT_EQ(moved.recordPosition, 140u);

  // A Zip64 record cut short, or claiming a size it lacks, is a bad end record; the claim
  // is never taken as an allocation size.
  Bytes shortRecord = z64;
  shortRecord[4] = 40;  // fewer bytes than the record's fixed fields
  Bytes huge = z64;
  huge[4] = huge[5] = huge[10] = 0xFF;
  for (const Bytes& z : {shortRecord, huge}) {
    const Bytes bad = body + z + locator(0, 40) + endRecord(0, 0, 1, 1, 0, 0, "");
    auto s = makeStream(bad);
    ZipCentralDirEnd e(MxCodePage::Oem);
    EXPECT_EQ(statusOf([&] { e.find(s.get(), true); }), ZipStatus::BadEndRecord);
  }
  // A signature that is no end record at the end of the tail is one too.
  auto s = makeStream(Bytes(30, 0) + Le().u32(0x06054B50).u16(1));
  ZipCentralDirEnd e(MxCodePage::Oem);
  EXPECT_EQ(statusOf([&] { e.find(s.get(), true); }), ZipStatus::BadEndRecord);
}

Bytes written(ZipCentralDirEnd& end, uint32_t prefix = 0) {
  auto s = makeStream(Bytes(prefix, 0));
  s->position = prefix;
  end.write(s.get(), false);
  return Bytes(s->data.begin() + prefix, s->data.end());
}

TEST(EndRecordTest, WritesZip64RecordsOnlyWhenCountsOrPlacesNeedThem) {
  struct Case {
    uint64_t entries, size, offset;
    bool zip64;
  } cases[] = {
      {65535, 10, 20, false},
      {65536, 10, 20, true},
      {1, 0xFFFFFFFFull, 20, false},
      {1, 0x100000000ull, 20, true},
      {1, 10, 0x100000000ull, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    ZipCentralDirEnd end(MxCodePage::Oem);
    end.setTotalEntries(c.entries);
    end.setEntriesOnDisk(c.entries);
    end.setCentralSize(c.size);
    end.setCentralOffset(c.offset);
    end.setComment(u"note");
    const Bytes out = written(end, 100);
    const Bytes expectedEnd =
        endRecord(0, 0, static_cast<uint16_t>(std::min<uint64_t>(c.entries, 0xFFFF)),
                  static_cast<uint16_t>(std::min<uint64_t>(c.entries, 0xFFFF)),
                  static_cast<uint32_t>(std::min<uint64_t>(c.size, 0xFFFFFFFF)),
                  static_cast<uint32_t>(std::min<uint64_t>(c.offset, 0xFFFFFFFF)), "note");
    if (!c.zip64) {
      EXPECT_EQ(out, expectedEnd);
      continue;
    }
    Bytes z64 = zip64Record(45, 0, c.entries, c.size, c.offset);
    z64[12] = 64;
    EXPECT_EQ(out, z64 + locator(0, 100) + expectedEnd);
    EXPECT_EQ(end.getVersionNeeded(), 45u);
    // And back.
    ZipCentralDirEnd again = readBack(Bytes(100, 0) + out);
    EXPECT_EQ(again.getTotalEntries(), c.entries);
    EXPECT_EQ(again.getCentralSize(), c.size);
    EXPECT_EQ(again.getCentralOffset(), c.offset);
    EXPECT_EQ(MxString(again.getComment()), u"note");
  }
}

TEST(EndRecordTest, TransformedCentralDirectoryKeepsItsCountsInTheZip64Record) {
  ZipCentralDirEnd end(MxCodePage::Oem);
  end.setTotalEntries(3);
  end.setEntriesOnDisk(3);
  end.setCentralSize(500);
  end.setCentralOffset(1000);
  end.centralMethod = 8;
  end.centralCompressedSize = 480;
  end.centralUncompressedSize = 900;
  end.centralAlgId = 0x6610;
  end.centralBitLength = 256;
  end.centralFlags = 1;
  const uint8_t crc[4] = {0x78, 0x56, 0x34, 0x12};
  end.setCentralHash(1, crc, 4);
  const Bytes out = written(end, 1500);
  ASSERT_EQ(out.size(), 104u + 4 + 22);
  const Bytes tail(out.end() - 22, out.end());
  EXPECT_EQ(tail, endRecord(0, 0, 0, 0xFFFF, 500, 1000, ""));
  EXPECT_EQ(out[14], 62);

  ZipCentralDirEnd back = readBack(Bytes(1500, 0) + out);
  EXPECT_EQ(back.getTotalEntries(), 3u);
  EXPECT_EQ(back.getEntriesOnDisk(), 3u);
  EXPECT_EQ(back.getCentralMethod(), 8u);
  EXPECT_EQ(back.getCentralCompressedSize(), 480u);
  EXPECT_EQ(back.getCentralUncompressedSize(), 900u);
  uint32_t bits = 0, flags = 0;
  EXPECT_EQ(back.getCentralEncryption(&bits, &flags), 0x6610u);
  EXPECT_EQ(bits, 256u);
  EXPECT_EQ(flags, 1u);
  EXPECT_EQ(back.getCentralHashId(), 1u);
  ASSERT_EQ(back.centralHash.size(), 4u);
  EXPECT_EQ(std::memcmp(back.centralHash.base(), crc, 4), 0);
  EXPECT_EQ(back.getCentralEncryption(nullptr, nullptr), 0x6610u);
  EXPECT_NE(back.getInterface(54), nullptr);
  EXPECT_NE(back.getInterface(55), nullptr);
  EXPECT_EQ(back.getInterface(56), nullptr);
  EXPECT_EQ(back.addRef(), 0);
}

TEST(EndRecordTest, WriteFailuresAreShortWrites) {
  ZipCentralDirEnd end(MxCodePage::Oem);
  auto refused = makeStream();
  refused->reservable = false;
  EXPECT_EQ(statusOf([&] { end.write(refused.get(), true); }), MxStatus::ShortWrite);
  auto shortStream = makeStream();
  shortStream->writeLimit = 21;
  EXPECT_EQ(statusOf([&] { end.write(shortStream.get(), false); }), MxStatus::ShortWrite);
  // A reservation leaves the records where it made room.
  auto reserved = makeStream(Bytes(7, 0));
  reserved->position = 7;
  end.write(reserved.get(), true);
  EXPECT_EQ(reserved->data.size(), 7u + 22);
  EXPECT_EQ(end.recordPosition, 7u);
  EXPECT_EQ(statusOf([&] { end.write(nullptr, false); }), MxStatus::InvalidArgument);
}

TEST(EndRecordTest, ReadsInStreamOrder) {
  // Plain: the 18 bytes after the signature, then the comment as far as it goes.
  Bytes plain = endRecord(0, 0, 4, 4, 50, 60, "comment");
  plain.resize(plain.size() - 3);
  auto s = makeStream(Bytes(plain.begin() + 4, plain.end()));
  ZipCentralDirEnd end(MxCodePage::Oem);
  end.readFromStream(s.get(), false);
  EXPECT_EQ(end.getTotalEntries(), 4u);
  EXPECT_EQ(end.getCentralOffset(), 60u);
  EXPECT_EQ(MxString(end.getComment()), u"comm");

  // Zip64: record, locator and end record, of which only the comment length counts.
  const Bytes z64 = zip64Record(45, 0, 70000, 5, 6);
  const Bytes all = z64 + locator(0, 0) + endRecord(1, 1, 1, 1, 1, 1, "zz");
  auto s64 = makeStream(Bytes(all.begin() + 4, all.end()));
  ZipCentralDirEnd end64(MxCodePage::Oem);
  end64.readFromStream(s64.get(), true);
  EXPECT_EQ(end64.getTotalEntries(), 70000u);
  EXPECT_EQ(end64.getCentralSize(), 5u);
  EXPECT_EQ(MxString(end64.getComment()), u"zz");

  auto cut = makeStream(Bytes(all.begin() + 4, all.begin() + 60));
  ZipCentralDirEnd endCut(MxCodePage::Oem);
  EXPECT_EQ(statusOf([&] { endCut.readFromStream(cut.get(), true); }), ZipStatus::BadEndRecord);
}

TEST(CentralExtraDataTest, HoldsFourByteFieldsAndWritesOnlyWhenNotEmpty) {
  ZipCentralExtraData data;
  auto out = makeStream();
  EXPECT_EQ(data.writeTo(out.get()), 0u);
  EXPECT_TRUE(out->data.empty());
  data.appendField(0x0014, "abc", 3);
  data.appendField(0x0019, "de", 2);
  data.replaceField(0x0014, "xyz", 3);
  EXPECT_EQ(data.getLength(), 8u + 9);
  EXPECT_EQ(data.writeTo(out.get()), 8u + 17);
  EXPECT_EQ(Bytes(out->data.begin(), out->data.begin() + 8),
            Le().u32(0x08064B50).u32(17).b);
  uint32_t remaining = data.getLength(), length = 0;
  uint16_t id = 0;
  const uint8_t* first = data.nextField(data.getData(), &id, &length, &remaining);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(id, 0x0019);
  EXPECT_EQ(length, 2u);

  ZipCentralExtraData copy;
  auto in = makeStream(Bytes(out->data.begin() + 8, out->data.end()));
  EXPECT_EQ(copy.readFrom(in.get(), 1000), 17u);  // a claim beyond the data reads what is there
  data.removeField(0x0019);
  EXPECT_EQ(data.getLength(), 9u);
  char saved[9];
  EXPECT_EQ(data.save(saved, 4, 0), 9u);
  EXPECT_EQ(data.save(saved, 9, 0), 9u);
  EXPECT_EQ(copy.load(saved, 9, 0), 9u);
  EXPECT_EQ(copy.getLength(), 9u);
  EXPECT_EQ(statusOf([&] { copy.appendField(1, nullptr, 0); }), ZipStatus::ExtraBlockTooLarge);
  EXPECT_EQ(statusOf([&] { copy.readFrom(in.get(), 0); }), MxStatus::InvalidArgument);
  EXPECT_NE(data.getInterface(35), nullptr);
}

// Archives made by real tools: the end record and, where present, the Zip64 records.
class EndRecordToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    writeFile(*dir / "a.txt", "alpha\n");
    run("cd " + dir->path + " && printf 'archive comment' | zip -q -z tool.zip a.txt 2>&1");
    // 65,536 entries force the Zip64 end records.
    run("python3 -c \"import zipfile\n"
        "with zipfile.ZipFile('" + *dir / "many.zip" + "', 'w') as z:\n"
        "    for i in range(65536): z.writestr('f%d' % i, b'')\"");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static TempDir* dir;
};
TempDir* EndRecordToolTest::dir = nullptr;

TEST_F(EndRecordToolTest, ReadsWhatZipAndPythonWrite) {
  if (!haveTool("zip") || !haveTool("python3")) GTEST_SKIP() << "zip or python3 missing";
  ZipCentralDirEnd plain = readBack(readFile(*dir / "tool.zip"));
  EXPECT_EQ(plain.getTotalEntries(), 1u);
  EXPECT_EQ(MxString(plain.getComment()), u"archive comment");

  const Bytes many = readFile(*dir / "many.zip");
  ZipCentralDirEnd end = readBack(many);
  EXPECT_EQ(end.getTotalEntries(), 65536u);
  EXPECT_EQ(end.getEntriesOnDisk(), 65536u);
  EXPECT_EQ(end.getVersionNeeded(), 45u);
  EXPECT_EQ(end.getCentralOffset() + end.getCentralSize(), end.recordPosition);
}

TEST_F(EndRecordToolTest, PythonReadsWhatWeWrite) {
  if (!haveTool("python3")) GTEST_SKIP() << "python3 missing";
  // Replace python's end records with ours: 65,536 entries get the Zip64 records, with them
  // python lists every entry.
  const Bytes many = readFile(*dir / "many.zip");
  ZipCentralDirEnd theirs = readBack(many);
  auto s = makeStream(Bytes(many.begin(), many.begin() + theirs.recordPosition));
  s->position = theirs.recordPosition;
  ZipCentralDirEnd ours(MxCodePage::Oem);
  ours.setTotalEntries(65536);
  ours.setEntriesOnDisk(65536);
  ours.setCentralOffset(theirs.getCentralOffset());
  ours.setCentralSize(theirs.getCentralSize());
  ours.setComment(u"ours");
  ours.write(s.get(), false);
  std::ofstream(*dir / "ours.zip", std::ios::binary)
      .write(reinterpret_cast<const char*>(s->data.data()), s->data.size());
  EXPECT_EQ(run("python3 -c \"import zipfile; z = zipfile.ZipFile('" + *dir / "ours.zip" +
                "'); print(len(z.infolist()), z.comment.decode())\""),
            "65536 ours\n");
}

}  // namespace
