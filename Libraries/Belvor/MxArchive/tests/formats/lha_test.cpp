// LHA archives: what jlha writes at header levels 0 to 2 with -lh5-, -lh6-, -lh7- and stored
// members lists and extracts byte for byte (lhasa checks each archive first); the shared
// fixtures; headers built by hand for the extended-header rules, damaged data, unknown methods
// and hostile names.
#include <gtest/gtest.h>

#include <cstring>

#include "FormatTestSupport.h"
#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStatus.h"
#include "archive/ExtractArchiveFile.h"
#include "formats/LhaArchiveItem.h"
#include "formats/LhaExtractArchive.h"

using namespace fmttest;
namespace fs = std::filesystem;

namespace {

const std::string kFixtures = std::string(OST_SHARED_DIR "/fixtures/lha/");

uint16_t crc16(const std::string& data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

struct Ext {
  uint8_t type;
  std::string data;
};

// A level-2 header with the given extended headers, followed by the data as they are.
Bytes level2(const std::string& method, const std::vector<Ext>& exts, const std::string& data,
             uint32_t size, uint16_t crc, uint32_t mtime = 1700000000) {
  ziptest::Le ext;
  for (const Ext& e : exts) ext.u16(static_cast<uint16_t>(e.data.size() + 3)).u8(e.type).text(e.data);
  ext.u16(0);
  const uint16_t total = static_cast<uint16_t>(24 + ext.b.size());
  ziptest::Le h;
  h.u16(total).text(method).u32(static_cast<uint32_t>(data.size())).u32(size).u32(mtime).u8(0x20).u8(2);
  h.u16(crc).u8('U').bytes(ext.b).text(data);
  return h;
}

Bytes stored(const std::vector<Ext>& exts, const std::string& data) {
  return level2("-lh0-", exts, data, static_cast<uint32_t>(data.size()), crc16(data));
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  out.push_back(0);
  return out;
}

MxPtr<LhaExtractArchive> openBytes(Fixture& f, const Bytes& bytes, bool* listed = nullptr) {
  return f.openBytes(createLhaExtractArchive(), bytes, listed);
}

}  // namespace

TEST(LhaRead, WhatJlhaWritesAtEveryLevelAndMethod) {
  if (!ziptest::haveTool("jlha") || !ziptest::haveTool("lhasa")) GTEST_SKIP() << "jlha and lhasa are needed";
  Fixture f;
  const std::string src = f.dir / "src";
  fs::create_directories(src + "/sub/deep");
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + " of the text\n";
  ziptest::writeFile(src + "/big.txt", text);
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 90000; ++i) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>((i % 5 == 0) ? 'a' : (x >> 24));
  }
  ziptest::writeFile(src + "/sub/noise.bin", noise);
  ziptest::writeFile(src + "/sub/empty", "");
  const auto expected = diskFiles(src, fs::path(src).parent_path());
  for (const auto& [level, method] : std::vector<std::pair<int, int>>{{0, 5}, {1, 6}, {2, 7}, {2, 5}, {1, 0}}) {
    SCOPED_TRACE("level " + std::to_string(level) + " method " + std::to_string(method));
    const std::string archive = f.dir / ("l" + std::to_string(level) + std::to_string(method) + ".lzh");
    const std::string flags = method == 0 ? "z" + std::to_string(level) : std::to_string(level) + "o" + std::to_string(method);
    ASSERT_EQ(sh("cd " + f.dir.path + " && jlha c" + flags + " " + archive + " src >/dev/null 2>&1"), 0);
    ASSERT_EQ(sh("lhasa t " + archive + " >/dev/null 2>&1"), 0);
    const std::string listing = run("lhasa v " + archive);
    if (method != 0) {
      EXPECT_NE(listing.find("-lh" + std::to_string(method) + "-"), std::string::npos);
    }
    f.listener->ends.clear();
    MxPtr<MxExtractArchiveFile> file = openByPath(f, archive);
    ASSERT_TRUE(file);
    auto* reader = static_cast<MxExtractArchive*>(file->getInterface(MxIid::ExtractArchive));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(f.contents(reader), expected);
    for (uint32_t status : f.listener->of(18)) EXPECT_EQ(status, 0u);
    EXPECT_EQ(f.listener->of(18).size(), expected.size());
    EXPECT_NE(reader->findItem(u"src/sub/deep", MxItemKind::Both), nullptr);
  }
}

TEST(LhaRead, SharedFixtures) {
  if (!fs::exists(kFixtures)) GTEST_SKIP() << "no fixtures";
  const std::string file1 = run("lhasa pq " + kFixtures + "read_format_lha_lh0.lzh file1");
  const std::string file2 = run("lhasa pq " + kFixtures + "read_format_lha_lh0.lzh file2");
  ASSERT_EQ(file1.size(), 60u);
  ASSERT_EQ(file2.size(), 78u);
  for (const char* name : {"header0", "header1", "header2", "lh0", "lh6", "lh7", "withjunk"}) {
    SCOPED_TRACE(name);
    Fixture f;
    MxPtr<MxExtractArchiveFile> file = openByPath(f, kFixtures + "read_format_lha_" + name + ".lzh");
    ASSERT_TRUE(file);
    auto* reader = static_cast<MxExtractArchive*>(file->getInterface(MxIid::ExtractArchive));
    const auto contents = f.contents(reader);
    EXPECT_EQ(contents.at("file1"), file1);
    EXPECT_EQ(contents.at("file2"), file2);
    for (uint32_t status : f.listener->of(18)) EXPECT_EQ(status, 0u);
    EXPECT_NE(reader->findItem(u"dir", MxItemKind::Both), nullptr);
    // Symbolic links are listed under their own name, never as folders named after the target.
    EXPECT_EQ(reader->findItem(u"dir2/symlink1|../file1", MxItemKind::Both), nullptr);
  }
  // Level 3 headers are not read: nothing is listed.
  Fixture f;
  EXPECT_MX_STATUS(openByPath(f, kFixtures + "read_format_lha_header3.lzh", 9), 1276u);
}

// A symbolic link (a -lhd- entry named "link|target") keeps nothing of its target: followed or
// not, it is skipped and reported (39, status 5). It came out as an empty file reported as
// extracted.
TEST(LhaRead, SymbolicLinksAreSkippedNotWrittenEmpty) {
  if (!fs::exists(kFixtures)) GTEST_SKIP() << "no fixtures";
  const std::string archive = kFixtures + "read_format_lha_lh0.lzh";
  const std::map<std::string, std::string> files = {{"file1", run("lhasa pq " + archive + " file1")},
                                                    {"file2", run("lhasa pq " + archive + " file2")}};
  for (const uint16_t follow : {uint16_t{0}, uint16_t{0x10}}) {
    SCOPED_TRACE(follow);
    Fixture f;
    MxPtr<MxExtractArchiveFile> file = openByPath(f, archive);
    ASSERT_TRUE(file);
    MxPtr<MxItemOptions> options;
    mxCreateItemOptions(options, 0);
    options->setItemFlags(static_cast<uint16_t>(options->getItemFlags() | follow));
    const std::string out = f.dir / "out";
    fs::create_directories(out);
    EXPECT_EQ(file->extractFiles(f.context.get(), u"*", wide(out).c_str(), nullptr, options.get(), nullptr, 7), 4u);
    EXPECT_EQ(diskFiles(out), files);
    EXPECT_TRUE(fs::is_directory(out + "/dir2"));
    EXPECT_EQ(f.listener->of(39), std::vector<uint32_t>(2, 5u));
  }
}

TEST(LhaRead, ExtendedHeaderRules) {
  Fixture f;
  // 0x01 then 0x02: folder in front; 0x02 then 0x01: the name is appended after a "/".
  bool listed = false;
  auto reader = openBytes(f, concat({stored({{0x01, "b.txt"}, {0x02, "a\xFF"}}, "one"),
                                     stored({{0x02, "c\xFF"}, {0x01, "d.txt"}}, "two")}),
                          &listed);
  ASSERT_TRUE(listed);
  EXPECT_EQ(f.contents(reader.get()), (std::map<std::string, std::string>{{"a/b.txt", "one"}, {"c/d.txt", "two"}}));
  // Attributes, Unix mode and ids, Windows times and 64-bit sizes.
  ziptest::Le times;
  times.u64(130000000000000000ull).u64(131000000000000000ull).u64(132000000000000000ull);
  ziptest::Le sizes;
  sizes.u64(3).u64(3);
  const std::string t(times.b.begin(), times.b.end()), s(sizes.b.begin(), sizes.b.end());
  auto r2 = openBytes(f, concat({level2("-lh0-", {{0x01, "x"}, {0x40, std::string("\x21\x00", 2)},
                                                  {0x50, std::string("\xA4\x81", 2)}, {0x41, t}, {0x42, s}},
                                        "abc", 99, crc16("abc"))}));
  MxArchiveItem* item = r2->getItem(0, MxItemKind::Files);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->getAttributes(), 0x81A40021u);
  EXPECT_EQ(item->getSize(), 3u);
  EXPECT_EQ(item->getInfoMask(), 0x1F006Bu | 0x10 | 0x4);
  MxDate created;
  item->getDate(created, 4);
  EXPECT_EQ(created.getFileTime().dwHighDateTime, static_cast<uint32_t>(130000000000000000ull >> 32));
  // Level-2 Unix times are UTC seconds.
  auto r3 = openBytes(f, concat({stored({{0x01, "u"}}, "z")}));
  MxDate modified;
  r3->getItem(0, MxItemKind::Files)->getDate(modified, 2);
  EXPECT_EQ(modified.getStdTime64(), 1700000000u);
}

TEST(LhaRead, EndsDamageAndUnknownMethods) {
  Fixture f;
  // An archive whose first byte is 0 lists nothing.
  bool listed = true;
  openBytes(f, Bytes{0}, &listed);
  EXPECT_FALSE(listed);
  {
    auto empty = makeStream(Bytes{0});
    MxPtr<MxExtractArchive> r;
    EXPECT_MX_STATUS(mxOpenArchiveStream(r, f.session.get(), f.context.get(), empty.get(), 9, nullptr), 1276u);
  }
  // A wrong CRC is reported and fails the copy; an unknown method is listed and refused with
  // 1277.
  Bytes bad = stored({{0x01, "bad.txt"}}, "data");
  bad[21] ^= 1;
  auto reader = openBytes(f, concat({bad, level2("-lh1-", {{0x01, "old.txt"}}, "xx", 2, 0)}));
  ASSERT_EQ(reader->getItemCount(MxItemKind::Files, true), 2u);
  f.listener->ends.clear();
  auto sink = makeStream();
  EXPECT_MX_STATUS(reader->extractItemToStream(f.context.get(), reader->findItem(u"bad.txt", MxItemKind::Both), sink.get(), 0xE),
                   1002u);
  EXPECT_EQ(f.listener->of(18), std::vector<uint32_t>{1002});
  EXPECT_MX_STATUS(reader->extractItemToStream(f.context.get(), reader->findItem(u"old.txt", MxItemKind::Both), makeStream().get(), 0xE),
                   1277u);
  // A compressed member whose tables are damaged fails with 404; one cut short with 405.
  for (const std::string& junk : {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8), std::string("\x00\x10\xFF", 3)}) {
    auto r = openBytes(f, concat({level2("-lh5-", {{0x01, "c"}}, junk, 5000, 0)}));
    const uint32_t status = statusOf([&] { r->extractItemToStream(f.context.get(), r->getItem(0, MxItemKind::Files), makeStream().get(), 0xE); });
    EXPECT_TRUE(status == 404u || status == 405u) << status;
  }
  // Header arithmetic: sizes that do not add up end the listing.
  Bytes shortExt = stored({{0x01, "n"}}, "q");
  shortExt[24] = 2;  // an extended header too short for its type byte
  openBytes(f, concat({shortExt}), &listed);
  EXPECT_FALSE(listed);
  Bytes level0 = {22, 0, '-', 'l', 'h', '0', '-', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 9, 'n'};
  openBytes(f, concat({level0}), &listed);
  EXPECT_FALSE(listed);
}

TEST(LhaExtract, HostileNamesStayInside) {
  Fixture f;
  writeBytes(f.dir / "h.lzh", concat({
      stored({{0x01, "ok.txt"}}, "fine"),
      stored({{0x01, "../x1"}}, "evil"),
      stored({{0x01, "/abs1"}}, "evil"),
      stored({{0x02, "..\xFF..\xFF"}, {0x01, "x2"}}, "evil"),
      stored({{0x01, "a\\..\\..\\x3"}}, "evil"),
      stored({{0x01, "C:x4"}}, "evil"),
      stored({{0x01, std::string("x5\0/../../x6", 12)}}, "evil"),
  }));
  expectExtractionStaysInside(f, "h.lzh", MxArchiveType::Lha);
}

TEST(LhaRead, VolumeSetReadsOnIntoTheNextFile) {
  Fixture f;
  std::string first(5000, 'v');
  for (size_t i = 0; i < first.size(); i += 7) first[i] = static_cast<char>('a' + i % 26);
  const Bytes whole = concat({stored({{0x01, "first.bin"}}, first), stored({{0x01, "second.txt"}}, "after the cut")});
  // The first file ends inside the first member's data.
  writeBytes(f.dir / "set.lzh", Bytes(whole.begin(), whole.begin() + 3000));
  writeBytes(f.dir / "set.l01", Bytes(whole.begin() + 3000, whole.end()));
  MxPtr<MxExtractArchiveFile> file = openByPath(f, f.dir / "set.lzh");
  ASSERT_TRUE(file);
  auto* reader = static_cast<MxExtractArchive*>(file->getInterface(MxIid::ExtractArchive));
  EXPECT_EQ(f.contents(reader), (std::map<std::string, std::string>{{"first.bin", first}, {"second.txt", "after the cut"}}));
  EXPECT_EQ(f.listener->of(18), (std::vector<uint32_t>{0, 0}));
}
