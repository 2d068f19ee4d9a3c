// ARJ archives: what arj writes with every method (0 to 4), self-extracting ones too, lists and
// extracts byte for byte; the ends of the directory and damaged headers and data; garbled
// items; headers built by hand for names that are too long or hostile.
#include <gtest/gtest.h>

#include <algorithm>

#include "FormatTestSupport.h"
#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStatus.h"
#include "archive/ExtractArchiveFile.h"
#include "core/Crc32.h"
#include "formats/ArjExtractArchive.h"

using namespace fmttest;
namespace fs = std::filesystem;

namespace {

struct ArjEntry {
  std::string name;
  std::string data;
  uint8_t method = 0;
  uint8_t flags = 0;
  uint8_t hostOs = 2;
  uint32_t size = 0xFFFFFFFF;  // all ones: the data's own size
  uint32_t crc = 0;            // 0: the data's CRC-32
};

// One header block: id, size, basic header, its CRC-32, no extended header, then the data.
Bytes arjBlock(const ArjEntry& e) {
  ziptest::Le basic;
  const uint32_t size = e.size == 0xFFFFFFFF ? static_cast<uint32_t>(e.data.size()) : e.size;
  const uint32_t crc = e.crc ? e.crc : crc32Buffer(0, e.data.data(), static_cast<uint32_t>(e.data.size()));
  basic.u8(30).u8(11).u8(1).u8(e.hostOs).u8(e.flags).u8(e.method).u8(0).u8(0);
  basic.u32(1700000000).u32(static_cast<uint32_t>(e.data.size())).u32(size).u32(crc);
  basic.u16(0).u16(0x81A4).u16(0).text(e.name).u8(0).u8(0);
  ziptest::Le block;
  block.u16(0xEA60).u16(static_cast<uint16_t>(basic.b.size())).bytes(basic.b);
  block.u32(crc32Buffer(0, basic.b.data(), static_cast<uint32_t>(basic.b.size()))).u16(0).text(e.data);
  return block;
}

Bytes arjArchive(const std::vector<ArjEntry>& entries, bool endMark = true) {
  ArjEntry main;
  main.name = "made.arj";
  Bytes out = arjBlock(main);
  for (const ArjEntry& e : entries) {
    const Bytes b = arjBlock(e);
    out.insert(out.end(), b.begin(), b.end());
  }
  if (endMark) out.insert(out.end(), {0x60, 0xEA, 0, 0});
  return out;
}

MxPtr<ArjExtractArchive> openBytes(Fixture& f, const Bytes& bytes, bool* listed = nullptr) {
  return f.openBytes(createArjExtractArchive(), bytes, listed);
}

}  // namespace

TEST(ArjRead, EveryMethodAndSelfExtracting) {
  if (!ziptest::haveTool("arj")) GTEST_SKIP() << "arj is needed";
  Fixture f;
  const std::string src = f.dir / "src";
  fs::create_directories(src + "/sub");
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "entry " + std::to_string(i * 7919 % 100003) + " of the list\n";
  ziptest::writeFile(src + "/big.txt", text);
  std::string noise;
  uint32_t x = 99;
  for (int i = 0; i < 60000; ++i) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>((i % 3 == 0) ? 'z' : (x >> 24));
  }
  ziptest::writeFile(src + "/sub/noise.bin", noise);
  ziptest::writeFile(src + "/sub/empty", "");
  std::map<std::string, std::string> expected;
  // arj lists its names with the separators turned into "\"; the tree splits on either.
  for (const auto& [path, data] : diskFiles(src, fs::path(src).parent_path())) expected[path] = data;
  for (const std::string options : {"-m0", "-m1", "-m2", "-m3", "-m4", "-m1 -je"}) {
    SCOPED_TRACE(options);
    const bool sfx = options.find("-je") != std::string::npos;
    const std::string archive = f.dir / (sfx ? "self.exe" : "a" + options.substr(1) + ".arj");
    ASSERT_EQ(sh("cd " + f.dir.path + " && arj a " + options + " -r -y " + archive + " src >/dev/null 2>&1"), 0);
    ASSERT_EQ(sh("arj t -y " + archive + " >/dev/null 2>&1"), 0);
    f.listener->ends.clear();
    MxPtr<MxExtractArchiveFile> file = openByPath(f, archive, sfx ? 10 : 255);
    ASSERT_TRUE(file);
    MxExtractArchive* reader = readerOf(file.get());
    EXPECT_EQ(f.contents(reader), expected);
    EXPECT_EQ(f.listener->of(18), std::vector<uint32_t>(expected.size(), 0));
    MxArchiveItem* big = reader->findItem(u"src/big.txt", MxItemKind::Both);
    ASSERT_NE(big, nullptr);
    MxString method;
    big->getMethodName(method);
    EXPECT_EQ(narrow(method.str()), "ARJ " + options.substr(2, 1));
  }
}

TEST(ArjRead, EndsAndDamagedHeaders) {
  Fixture f;
  bool listed = false;
  // A main header followed by the end mark: an empty archive.
  auto empty = openBytes(f, arjArchive({}), &listed);
  EXPECT_TRUE(listed);
  EXPECT_EQ(empty->getItemCount(MxItemKind::Both, true), 0u);
  // No header within the search window: the factory reports 1251.
  {
    auto junk = makeStream(Bytes(4000, 0x55));
    MxPtr<MxExtractArchive> r;
    EXPECT_MX_STATUS(mxOpenArchiveStream(r, f.session.get(), f.context.get(), junk.get(), 10, nullptr), 1251u);
  }
  // A main header behind 300,000 bytes of other data (a self-extractor's program) is found.
  Bytes prefixed(300000, 0x60);
  const Bytes one = arjArchive({{"a.txt", "alpha"}});
  prefixed.insert(prefixed.end(), one.begin(), one.end());
  auto found = openBytes(f, prefixed, &listed);
  ASSERT_TRUE(listed);
  EXPECT_EQ(f.contents(found.get()), (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
  // A file header whose CRC is wrong ends the listing; the items before it stay.
  Bytes two = arjArchive({{"a.txt", "alpha"}, {"b.txt", "beta"}});
  const Bytes firstTwo = arjArchive({{"a.txt", "alpha"}}, false);
  two[firstTwo.size() + 10] ^= 0x40;
  auto cut = openBytes(f, two, &listed);
  EXPECT_TRUE(listed);
  EXPECT_EQ(f.contents(cut.get()), (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
  // A header cut short throws 1251 from the directory read.
  Bytes truncated = arjArchive({{"a.txt", "alpha"}, {"b.txt", "beta"}}, false);
  truncated.resize(truncated.size() - 12);
  EXPECT_MX_STATUS(openBytes(f, truncated), 1251u);
  // A name longer than its field is cut to 511 bytes, and names are listed with "\" as
  // separator whatever the host.
  auto longName = openBytes(f, arjArchive({{std::string(700, 'n'), "x"}, {"dir/sub/c.txt", "c", 0, 0, 0}}));
  MxArchiveItem* item = longName->getItem(0, MxItemKind::Files);
  ASSERT_NE(item, nullptr);
  EXPECT_LE(MxString(item->getName()).length(), 511u);
  EXPECT_NE(longName->findItem(u"dir/sub/c.txt", MxItemKind::Both), nullptr);
}

TEST(ArjRead, DamagedDataGarbledAndUnknownMethods) {
  Fixture f;
  ArjEntry garbled{"secret.txt", "xxxx", 1, 0x01};
  ArjEntry method5{"five.bin", "zzzz", 5, 0, 2, 4, 0x12345678};
  ArjEntry wrongCrc{"wrong.txt", "data", 0, 0, 2, 0xFFFFFFFF, 0x11111111};
  // Method 4 with 0 bits throughout decodes to zero bytes, 9 bits each: 113 bytes hold 100.
  ArjEntry fast{"fast.bin", std::string(113, '\0'), 4, 0, 2, 100, crc32Buffer(0, std::string(100, '\0').data(), 100)};
  auto reader = openBytes(f, arjArchive({garbled, method5, wrongCrc, fast}));
  MxArchiveItem* secret = reader->findItem(u"secret.txt", MxItemKind::Both);
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->getFlags() & 0x200, 0x200);
  MxString name;
  secret->getMethodName(name);
  EXPECT_EQ(narrow(name.str()), "ARJ 1");
  MxPtr<MxStream> stream;
  EXPECT_MX_STATUS(reader->openItemStream(stream, f.context.get(), secret, 0xE), 11u);
  f.listener->ends.clear();
  // A method that cannot be decoded gives no data (405: fewer bytes than declared); a wrong
  // CRC fails the copy too.
  for (const auto& [n, status] : std::vector<std::pair<const char16_t*, uint32_t>>{
           {u"five.bin", 405}, {u"wrong.txt", 1002}, {u"fast.bin", 0}}) {
    auto sink = makeStream();
    EXPECT_EQ(statusOf([&] { reader->extractItemToStream(f.context.get(), reader->findItem(n, MxItemKind::Both), sink.get(), 0xE); }),
              status);
  }
  EXPECT_EQ(f.listener->of(18), (std::vector<uint32_t>{405, 1002, 0}));
  // Method 4 data that end long before the declared size fail with 405 at their end.
  ArjEntry cut{"cut.bin", std::string(8, '\0'), 4, 0, 2, 100000, 0};
  auto rc = openBytes(f, arjArchive({cut}));
  auto cutSink = makeStream();
  EXPECT_MX_STATUS(rc->extractItemToStream(f.context.get(), rc->getItem(0, MxItemKind::Files), cutSink.get(), 0xE), 405u);
  EXPECT_LT(cutSink->data.size(), 200u);
  // A destination that stores less than it is given is an error, not a checked success.
  ArjEntry plain{"plain.txt", std::string(5000, 'p')};
  auto r2 = openBytes(f, arjArchive({plain}));
  auto full = makeStream();
  full->writeLimit = 100;
  EXPECT_MX_STATUS(r2->extractItemToStream(f.context.get(), r2->getItem(0, MxItemKind::Files), full.get(), 0xE), 202u);
}

TEST(ArjExtract, HostileNamesStayInside) {
  Fixture f;
  writeBytes(f.dir / "h.arj", arjArchive({{"ok.txt", "fine"},
                                          {"../x1", "evil"},
                                          {"/abs1", "evil"},
                                          {"a/../../x2", "evil"},
                                          {"..\\..\\x3", "evil", 0, 0, 0},
                                          {"C:x4", "evil"}}));
  expectExtractionStaysInside(f, "h.arj", MxArchiveType::Arj);
}

// arj stores a second name of a file (a hard link) as a Unix special entry without data that
// names the first: listed with the file's size, it gives the file's bytes, alone, by stream
// and on disk (it came out as an empty file under a size of 0).
TEST(ArjRead, HardLinksGiveTheirFilesData) {
  Fixture f;
  const std::string src = f.dir / "src";
  fs::create_directories(src + "/" + std::string(40, 'd'));
  const std::string text(9000, 'h');
  ziptest::writeFile(src + "/" + std::string(40, 'd') + "/first.txt", text);
  ziptest::writeFile(src + "/short.txt", "short");
  fs::create_hard_link(src + "/" + std::string(40, 'd') + "/first.txt", src + "/second.txt");  // a long target
  fs::create_hard_link(src + "/short.txt", src + "/again.txt");                               // a short one
  for (const std::string method : {"-m0", "-m1"}) {
    SCOPED_TRACE(method);
    const std::string archive = f.dir / ("h" + method + ".arj");
    ASSERT_EQ(sh("cd " + f.dir.path + " && arj a " + method + " -r -y " + archive + " src >/dev/null 2>&1"), 0);
    ASSERT_NE(run("arj v " + archive).find("HardLink"), std::string::npos);
    MxPtr<MxExtractArchiveFile> file = openByPath(f, archive);
    ASSERT_TRUE(file);
    MxExtractArchive* reader = readerOf(file.get());
    for (const auto& [name, data] : std::vector<std::pair<std::u16string, std::string>>{
             {u"src/second.txt", text}, {u"src/again.txt", "short"}}) {
      MxArchiveItem* item = reader->findItem(name.c_str(), MxItemKind::Files);
      ASSERT_NE(item, nullptr) << narrow(name.c_str());
      EXPECT_EQ(item->getSize(), data.size());
      auto sink = makeStream();
      reader->extractItemToStream(f.context.get(), item, sink.get(), MxOpenFlags::Extract);
      EXPECT_EQ(sink->data, bytesOf(data));
    }
    const std::string out = f.dir / ("out" + method);
    fs::create_directories(out);
    file->extractFiles(f.context.get(), u"*", wide(out).c_str(), nullptr, nullptr, nullptr, 7);
    EXPECT_EQ(diskFiles(out + "/src"), diskFiles(src));
  }
}
