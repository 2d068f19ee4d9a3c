// Central directories of archives made by real tools, read record by record and compared
// field for field with what zipdetails shows; and a stored archive written with our records
// that python3's zipfile, unzip, 7zz and zipdetails accept.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "ZipTestSupport.h"
#include "core/Crc32.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipCentralDirEnd.h"

using namespace ziptest;

namespace {

// Reads the directory the way an extractor does: the end record gives the offset and the count,
// and the records follow one another from there. EXPECT is used because gtest's ASSERT macros need
// a void function, so a failed find still runs on with whatever end holds.
std::vector<MxPtr<ZipArchiveItem>> readDirectory(const Bytes& archive, ZipCentralDirEnd& end) {
  auto s = makeStream(archive);
  EXPECT_TRUE(end.find(s.get(), true));
  s->seek(static_cast<int64_t>(end.getCentralOffset()), MxSeek::Begin, MxSeek::CurrentDisk);
  std::vector<MxPtr<ZipArchiveItem>> items;
  for (uint64_t n = 0; n < end.getTotalEntries(); ++n) {
    MxPtr<ZipArchiveItem> item = createZipArchiveItem();
    // Each call leaves the stream at the next record, so the loop never seeks. The 0 says that the
    // signature is still in the stream; 1 would mean that the caller has consumed it.
    item->readCentralHeader(s.get(), 0, MxCodePage::Oem);
    items.push_back(item);
  }
  return items;
}

// The fields of every central header as zipdetails shows them (name -> value text).
std::vector<std::map<std::string, std::string>> zipdetailsCentral(const std::string& path) {
  std::vector<std::map<std::string, std::string>> out;
  std::istringstream lines(run("zipdetails --utc " + path));
  // A line is a hex offset, one space, a name whose words are one space apart, then at least two
  // spaces and the value. "01F0 Compression Method    0008 'Deflated'" gives the name "Compression
  // Method" and the value "0008 'Deflated'". Lines of another shape are skipped.
  static const std::regex field(R"(^[0-9A-F]+ (\S+(?: \S+)*?)\s{2,}(\S.*)$)");
  std::string line;
  bool inCentral = false;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, field)) continue;
    const std::string name = m[1], value = m[2];
    // This prefix test must come before the general "HEADER" test below, which a central header's
    // own line would also match.
    if (name.rfind("CENTRAL HEADER", 0) == 0) {
      out.emplace_back();
      inCentral = true;
    } else if (name.find("HEADER") != std::string::npos || name.find("END CENTRAL") != std::string::npos) {
      inCentral = false;
    } else if (inCentral && !out.back().count(name)) {
      // The first value under a name wins, so a later line with the same name, for instance from
      // an extra field, can't replace the header's own.
      out.back()[name] = value;
    }
  }
  return out;
}

// Takes the hex digits before the first space, so "0008 'Deflated'" gives 8; with no space the
// whole text is used. An empty value, as from a field that wasn't shown, makes stoul throw, which
// fails the test.
uint32_t hexOf(const std::string& value) { return static_cast<uint32_t>(std::stoul(value.substr(0, value.find(' ')), nullptr, 16)); }

// The path keeps a folder's closing slash, as in "d/sub/", and callers compare against that form.
// n is the converted length in bytes, so the string doesn't depend on a terminator.
std::string utf8Path(ZipArchiveItem& item) {
  MxString path;
  item.getPath(path, nullptr, true);
  MxBuffer bytes;
  uint32_t n = 0;
  mxUnicode2Code(bytes, path.str(), MxNpos, &n, MxCodePage::Utf8);
  return std::string(static_cast<const char*>(bytes.base()), n);
}

// The values shown come from the 32-bit header fields, so this fits archives whose sizes and
// offsets need no Zip64.
void expectSameAsZipdetails(const std::string& path) {
  ZipCentralDirEnd end(MxCodePage::Oem);
  const auto items = readDirectory(readFile(path), end);
  const auto shown = zipdetailsCentral(path);
  // The counts must agree before the loop indexes both lists. ASSERT leaves only this helper; the
  // calling test carries on.
  ASSERT_EQ(items.size(), shown.size()) << path;
  for (size_t i = 0; i < items.size(); ++i) {
    ZipArchiveItem& item = *items[i];
    // A copy, because operator[] isn't const: it inserts an empty string for a name that wasn't
    // shown.
    auto f = shown[i];
    SCOPED_TRACE(f["Filename"]);
    // Only the low byte is the version; zipdetails shows the high byte on a line of its own.
    EXPECT_EQ(item.getVersionNeeded() & 0xFF, hexOf(f["Extract Zip Spec"]));
    EXPECT_EQ(item.getGeneralFlags(), hexOf(f["General Purpose Flag"]));
    EXPECT_EQ(item.getRawMethod(), hexOf(f["Compression Method"]));
    EXPECT_EQ(item.getCrc(), hexOf(f["CRC"]));
    EXPECT_EQ(item.getCompressedSize(), hexOf(f["Compressed Length"]));
    EXPECT_EQ(item.getSize(), hexOf(f["Uncompressed Length"]));
    EXPECT_EQ(item.getInternalAttributes(), hexOf(f["Int File Attributes"]));
    // The qualified call picks the base class's getter, whatever ZipArchiveItem's own
    // getAttributes makes of the value.
    EXPECT_EQ(item.BaseArchiveItem::getAttributes(), hexOf(f["Ext File Attributes"]));
    // Selector 0 is the offset of the local header; kZipCentralRecord, used further down, selects
    // the place of the central record.
    EXPECT_EQ(item.getDataOffset(0), hexOf(f["Local Header Offset"]));
    // zipdetails prints the name in single quotes, so they are added here.
    EXPECT_EQ("'" + utf8Path(item) + "'", f["Filename"]);
  }
}

// gtest builds a new fixture for each test, so no archive is left over from another one. The fixed
// zone keeps DOS times, which carry no zone, from depending on the machine.
class ZipInteropTest : public ::testing::Test {
 protected:
  FixedTimeZone utc{"UTC"};
  TempDir dir;
};

TEST_F(ZipInteropTest, ZipWithLinksAndFolders) {
  if (!haveTool("zip") || !haveTool("zipdetails")) GTEST_SKIP() << "zip or zipdetails missing";
  // -r adds entries for the folders themselves and -y stores the link as a link instead of
  // following it. The 2000 numbered lines compress well, so zip picks deflate for n.txt, which is
  // checked below.
  run("cd " + dir.path + " && mkdir -p d/sub && printf 'hello\\n' > d/a.txt && "
      "seq 1 2000 > d/sub/n.txt && ln -s a.txt d/link && zip -q -r -y t.zip d");
  expectSameAsZipdetails(dir / "t.zip");
  ZipCentralDirEnd end(MxCodePage::Oem);
  for (auto& item : readDirectory(readFile(dir / "t.zip"), end)) {
    const std::string path = utf8Path(*item);
    if (path == "d/link") {
      // The high half of the attributes is the Unix mode: 0xA000 for a symbolic link plus 0x1FF,
      // which is octal 777.
      EXPECT_EQ(item->getAttributes() >> 16, 0xA1FFu);
      EXPECT_EQ(item->getSize(), 5u);  // the stored target "a.txt"
    }
    if (path == "d/sub/") {
      EXPECT_TRUE(item->getFlags() & 0x10);
    }
    if (path == "d/sub/n.txt") {
      EXPECT_EQ(item->getMethod(), 8u);
    }
    // Info-ZIP's time field gives the modification time.
    MxStat stat;
    item->getStat(stat, 0, nullptr);
    EXPECT_TRUE(stat.getUsageMask() & MX_STAT_MODIFY_DATE) << path;
  }
}

TEST_F(ZipInteropTest, PythonUtf8NamesAnd7zz) {
  if (!haveTool("python3") || !haveTool("zipdetails")) GTEST_SKIP() << "python3 or zipdetails missing";
  // Within the shell's double quotes a backslash before u is kept, so Python resolves the escapes
  // itself and the command line stays plain ASCII.
  run("python3 -c \"import zipfile\n"
      "with zipfile.ZipFile('" + dir / "u.zip" + "', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('gr\\u00fc\\u00dfe/\\u65e5\\u672c.txt', 'x' * 100)\n"
      "    z.writestr('plain.txt', 'y')\n"
      "    z.comment = b'c'\"");
  expectSameAsZipdetails(dir / "u.zip");
  ZipCentralDirEnd end(MxCodePage::Oem);
  const auto items = readDirectory(readFile(dir / "u.zip"), end);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(MxString(items[0]->getName()), u"gr\u00fc\u00dfe/\u65e5\u672c.txt");
  // Python sets bit 11 only for names that aren't ASCII, so one archive holds a marked and an
  // unmarked name.
  EXPECT_EQ(items[0]->getGeneralFlags() & 0x800, 0x800);
  EXPECT_EQ(items[1]->getGeneralFlags() & 0x800, 0);

  // The checks above have already run by now; only the 7zz part is left out.
  if (!haveTool("7zz")) GTEST_SKIP() << "7zz missing";
  writeFile(dir / "s.txt", std::string(3000, 's'));
  run("cd " + dir.path + " && 7zz a -tzip -bd s.zip s.txt u.zip >/dev/null");
  expectSameAsZipdetails(dir / "s.zip");
}

TEST_F(ZipInteropTest, PythonZip64With65536Entries) {
  if (!haveTool("python3")) GTEST_SKIP() << "python3 missing";
  // 65536 is one more than the 16-bit count of the classic end record can hold, so the true count
  // has to come from the Zip64 end record.
  run("python3 -c \"import zipfile\n"
      "with zipfile.ZipFile('" + dir / "many.zip" + "', 'w') as z:\n"
      "    for i in range(65536): z.writestr('f%05d' % i, b'')\"");
  ZipCentralDirEnd end(MxCodePage::Oem);
  const auto items = readDirectory(readFile(dir / "many.zip"), end);
  ASSERT_EQ(items.size(), 65536u);
  EXPECT_EQ(MxString(items[65535]->getName()), u"f65535");
  EXPECT_EQ(end.getVersionNeeded(), 45u);
  EXPECT_EQ(items[0]->getDataOffset(kZipCentralRecord), end.getCentralOffset());
  // Every name has six characters and no record has an extra field or comment, so each takes 46 +
  // 6 = 52 bytes. The last record must end exactly where the directory does, which shows that no
  // record on the way was misjudged in length.
  EXPECT_EQ(items[65535]->getDataOffset(kZipCentralRecord) + 46 + 6,
            end.getCentralOffset() + end.getCentralSize());
}

TEST_F(ZipInteropTest, ToolsReadAStoredArchiveWrittenWithOurRecords) {
  if (!haveTool("python3") || !haveTool("unzip")) GTEST_SKIP() << "python3 or unzip missing";
  struct Member {
    const char16_t* name;
    std::string data;
    bool folder;
  } members[] = {{u"docs", "", true}, {u"docs/r\u00e9sum\u00e9.txt", "caf\xc3\xa9\n", false},
                 {u"empty", "", false}, {u"big.bin", std::string(70000, 'q'), false}};
  auto s = makeStream();
  std::vector<MxPtr<ZipArchiveItem>> items;
  for (const Member& m : members) {
    MxPtr<ZipArchiveItem> item = createZipArchiveItem();
    item->setName(m.name);
    // The attribute alone makes this a folder. The name is given as "docs", and the tools must see
    // "docs/".
    if (m.folder) item->setAttributes(0x10);
    item->setMethod(0);
    // Sizes and CRC must be known before the local header is written, since nothing goes back to
    // patch it. Stored data has the same size in both fields.
    item->setSize(m.data.size());
    item->setCompressedSize(m.data.size());
    item->setCrc(crc32Buffer(0, m.data.data(), static_cast<uint32_t>(m.data.size())));
    item->setDate(MxDate(2023, 7, 8, 9, 10, 12), MX_DATE_MODIFY);
    MxStat times;
    // The mask is emptied first so that the modification time is the only one the stat offers.
    times.setUsageMask(0);
    times.setModifyDate(MxDate(2023, 7, 8, 9, 10, 12));
    item->setStat(times, 0);
    item->computeVersionNeeded(0);
    // Writing the header also records its position in the item. The central header takes its local
    // offset from there, so all local headers must be written before the first central one.
    item->writeLocalHeader(s.get(), 3, 0, MxCodePage::Utf8);
    if (!m.data.empty()) s->write(m.data.data(), static_cast<uint32_t>(m.data.size()));
    items.push_back(item);
  }
  // The directory starts right after the last member's data; its size is measured from here once
  // all records are written.
  const uint64_t centralOffset = s->position;
  for (auto& item : items) {
    CentralHeaderPlan plan;
    // Preparing fixes the layout in the plan and returns the exact record size; the write then
    // fills a buffer of that size using the same plan.
    Bytes record(item->prepareCentralHeader(plan, 5, 0, MxCodePage::Utf8));
    item->writeCentralHeader(record.data(), plan);
    s->write(record.data(), static_cast<uint32_t>(record.size()));
  }
  ZipCentralDirEnd end(MxCodePage::Oem);
  end.setTotalEntries(items.size());
  end.setEntriesOnDisk(items.size());
  end.setCentralOffset(centralOffset);
  end.setCentralSize(s->position - centralOffset);
  end.setComment(u"written here");
  end.write(s.get(), false);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the tools open it.
  std::ofstream(dir / "ours.zip", std::ios::binary)
      .write(reinterpret_cast<const char*>(s->data.data()), static_cast<std::streamsize>(s->data.size()));

  // testzip prints None when every member's CRC matches. The resume file has 6 bytes because the
  // accented letter takes two, and the last line ends in two newlines: its own and print's. The
  // seconds are even because DOS times count in steps of two.
  EXPECT_EQ(run("python3 -c \"import zipfile\n"
                "z = zipfile.ZipFile('" + dir / "ours.zip" + "')\n"
                "print(z.testzip(), z.comment.decode())\n"
                "for i in z.infolist(): print(i.filename, i.file_size, i.date_time)\n"
                "print(z.read('docs/r\\u00e9sum\\u00e9.txt').decode())\""),
            "None written here\n"
            "docs/ 0 (2023, 7, 8, 9, 10, 12)\n"
            "docs/r\xc3\xa9sum\xc3\xa9.txt 6 (2023, 7, 8, 9, 10, 12)\n"
            "empty 0 (2023, 7, 8, 9, 10, 12)\n"
            "big.bin 70000 (2023, 7, 8, 9, 10, 12)\n"
            "caf\xc3\xa9\n\n");
  // Starting at -1 means that a run which never sets the status can't pass for success.
  int status = -1;
  run("unzip -tq " + dir / "ours.zip" + " >/dev/null 2>&1", &status);
  EXPECT_EQ(status, 0);
  if (haveTool("7zz")) {
    run("7zz t " + dir / "ours.zip" + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
  }
  if (haveTool("zipdetails")) expectSameAsZipdetails(dir / "ours.zip");
}

// Names without bit 11: zip on Linux writes them as the bytes the file system has (UTF-8
// today) with neither the flag nor a Unicode path field, and they read as those names, from
// the central and the local header alike (the local header knows its Unix maker by the
// Info-ZIP id field). A name of a DOS host, UTF-8 or not, and a Unix name that is no UTF-8
// still read in the DOS code page, and a Unicode path field still wins.
TEST_F(ZipInteropTest, UnmarkedNamesOfUnixToolsReadAsUtf8) {
  if (!haveTool("zip") || !haveTool("python3")) GTEST_SKIP() << "zip or python3 missing";
  // The literal is split after \x9f because a hex escape takes in every hex digit that follows,
  // and the "e" would be one.
  run("cd " + dir.path + " && mkdir -p src && printf x > 'src/gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5.txt' && "
      "LANG=C.UTF-8 zip -q -r debian.zip src");
  // Hand-made one-item archives: file, version made by, name bytes, extra field of both headers.
  run("python3 -c \"import struct, sys, zlib\n"
      "def rec(file, madeby, name, extra=b''):\n"
      "  crc = zlib.crc32(b'x')\n"
      "  local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 10, 0, 0, 0, 0x21, crc, 1, 1, len(name), len(extra)) + name + extra + b'x'\n"
      "  central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, madeby, 10, 0, 0, 0, 0x21, crc, 1, 1, len(name), len(extra), 0, 0, 0, 0, 0) + name + extra\n"
      "  end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(central), len(local), 0)\n"
      "  open(sys.argv[1] + '/' + file, 'wb').write(local + central + end)\n"
      "upath = 'gro\\u00df.txt'.encode()\n"
      "rec('dos.zip', 0x0014, b'r\\x82sum\\x82.txt')\n"
      "rec('dos-utf8.zip', 0x0014, 'r\\u00e9sum\\u00e9.txt'.encode())\n"
      "rec('unix-latin1.zip', 0x0314, b'caf\\xe9.txt')\n"
      "rec('unix-upath.zip', 0x0314, b'gro\\xe1.txt', struct.pack('<HHBI', 0x7075, 5 + len(upath), 1, zlib.crc32(b'gro\\xe1.txt')) + upath)\n"
      "\" " + dir.path);
  // The odd names are the raw bytes read in code page 437: 0x82 is e-acute, the UTF-8 pair C3 A9
  // turns into two symbols, and 0xE9 becomes a capital theta.
  const struct {
    const char* file;
    std::u16string name;
  } cases[] = {
      {"debian.zip", u"src/gr\u00fc\u00dfe \u65e5.txt"},
      {"dos.zip", u"r\u00e9sum\u00e9.txt"},
      {"dos-utf8.zip", u"r\u251c\u2310sum\u251c\u2310.txt"},
      {"unix-latin1.zip", u"caf\u0398.txt"},
      {"unix-upath.zip", u"gro\u00df.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes archive = readFile(dir / c.file);
    ZipCentralDirEnd end(MxCodePage::Oem);
    const auto items = readDirectory(archive, end);
    ASSERT_FALSE(items.empty());
    // zip -r lists the folder "src/" first, so the file is the last item; the hand-made archives
    // have just one.
    EXPECT_EQ(MxString(items.back()->getName()), c.name.c_str());
    auto s = makeStream(archive);
    // The central record's offset leads to the local header, which is read into a fresh item so
    // that nothing carries over from the central one.
    s->seek(static_cast<int64_t>(items.back()->getDataOffset(0)), MxSeek::Begin, MxSeek::CurrentDisk);
    MxPtr<ZipArchiveItem> local = createZipArchiveItem();
    local->readLocalHeader(s.get(), 0, MxCodePage::Oem);
    EXPECT_EQ(MxString(local->getName()), c.name.c_str());
  }
}

}  // namespace
