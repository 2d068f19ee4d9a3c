// RAR archives: the shared fixtures (RAR 4 and 5, stored, compressed and solid, Unicode names,
// links, encrypted members, a damaged table, volume sets) list and extract as bsdtar reads
// them; links are never made, encrypted members answer the unsupported status, a volume in
// another folder is found through the volume listener, and hostile names stay inside.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include "FormatTestSupport.h"
#include "VeskTestSupport.h"
#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStatus.h"
#include "MxArchive/MxVolumeListener.h"
#include "archive/ExtractArchiveFile.h"
#include "formats/RarArchiveItem.h"
#include "formats/RarExtractArchive.h"

using namespace fmttest;
namespace fs = std::filesystem;

namespace {

const std::string kFixtures = std::string(OST_SHARED_DIR "/fixtures/rar/");

// Every regular file bsdtar extracts from the archive but the link members: path -> data.
// Hard links are told from the listing ("name link to target"), where both names of the
// extracted pair look alike.
std::map<std::string, std::string> bsdtarFiles(Fixture& f, const std::string& archive, const std::string& name) {
  const std::string out = f.dir / ("oracle-" + name);
  fs::create_directories(out);
  sh("cd '" + out + "' && bsdtar -xf '" + archive + "' >/dev/null 2>&1");
  std::set<std::string> links;
  const std::regex hardLink(R"(^(?:\S+\s+){8}(.*) link to .*$)");
  std::istringstream listing(run("bsdtar -tvf '" + archive + "'"));
  for (std::string line; std::getline(listing, line);) {
    std::smatch m;
    if (std::regex_match(line, m, hardLink)) links.insert(m[1]);
  }
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    const std::string path = fs::relative(e.path(), out).string();
    if (e.is_regular_file() && !e.is_symlink() && !links.count(path)) files[path] = fileText(e.path());
  }
  return files;
}

void extractAll(Fixture& f, MxExtractArchiveFile* file, const std::string& folder) {
  MxPtr<MxItemOptions> options;
  mxCreateItemOptions(options, 8);
  options->setOverwriteMode(3);
  file->extractFiles(f.context.get(), u"*", wide(folder).c_str(), nullptr, options.get(), nullptr, 7);
}

// A RAR 4 archive of stored members built here (names as given, Unix host).
Bytes rar4Stored(const std::vector<std::pair<std::string, std::string>>& members) {
  auto block = [](ziptest::Le body) {
    const uint32_t crc = vesk::test::crc32(body.b);
    ziptest::Le out;
    out.u16(static_cast<uint16_t>(crc)).bytes(body.b);
    return out.b;
  };
  ziptest::Le out;
  out.text("Rar!").u8(0x1A).u8(0x07).u8(0x00);
  out.bytes(block(ziptest::Le().u8(0x73).u16(0).u16(13).u16(0).u32(0)));
  for (const auto& [name, data] : members) {
    ziptest::Le h;
    h.u8(0x74).u16(0x8000).u16(static_cast<uint16_t>(32 + name.size()));
    h.u32(static_cast<uint32_t>(data.size())).u32(static_cast<uint32_t>(data.size())).u8(3);
    h.u32(vesk::test::crc32(Bytes(data.begin(), data.end()))).u32(0x5A216000).u8(20).u8(0x30);
    h.u16(static_cast<uint16_t>(name.size())).u32(0100644u).text(name);
    out.bytes(block(h)).text(data);
  }
  out.bytes(block(ziptest::Le().u8(0x7B).u16(0x4000).u16(7)));
  return out.b;
}

}  // namespace

TEST(RarRead, FixturesListAndExtractAsBsdtarDoes) {
  if (!fs::exists(kFixtures) || !ziptest::haveTool("bsdtar")) GTEST_SKIP() << "fixtures and bsdtar are needed";
  for (const char* name : {"read_format_rar", "read_format_rar5_stored", "read_format_rar5_compressed",
                           "read_format_rar5_multiple_files", "read_format_rar5_multiple_files_solid",
                           "read_format_rar5_unicode", "read_format_rar_unicode", "read_format_rar5_symlink",
                           "read_format_rar5_hardlink"}) {
    SCOPED_TRACE(name);
    Fixture f;
    const std::string archive = kFixtures + name + ".rar";
    const auto expected = bsdtarFiles(f, archive, name);
    ASSERT_FALSE(expected.empty());
    MxPtr<MxExtractArchiveFile> file = openByPath(f, archive);
    ASSERT_TRUE(file);
    MxExtractArchive* reader = readerOf(file.get());
    EXPECT_EQ(reader->getArchiveType(), 8u);
    EXPECT_EQ(f.listener->of(10), std::vector<uint32_t>{0});
    auto contents = f.contents(reader);
    // Links are listed as empty files of their own name; bsdtar made them as links.
    for (const auto& [path, data] : expected) EXPECT_EQ(contents[path], data) << path;
    const std::string out = f.dir / "out";
    fs::create_directories(out);
    extractAll(f, file.get(), out);
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      EXPECT_FALSE(e.is_symlink()) << e.path();
      if (e.is_regular_file()) {
        EXPECT_EQ(fs::hard_link_count(e.path()), 1u) << e.path();
      }
    }
    const auto written = diskFiles(out);
    for (const auto& [path, data] : expected) EXPECT_EQ(written.count(path) ? written.at(path) : "<missing>", data) << path;
    // A link member holds no data: it is skipped and reported (39, status 5), not written as
    // an empty file reported as extracted.
    EXPECT_EQ(written.size(), expected.size());
    for (uint32_t status : f.listener->of(39)) EXPECT_EQ(status, 5u);
  }
}

TEST(RarRead, ItemsMethodsAndSolidMembers) {
  if (!fs::exists(kFixtures)) GTEST_SKIP() << "no fixtures";
  Fixture f;
  MxPtr<MxExtractArchiveFile> file = openByPath(f, kFixtures + "read_format_rar5_stored.rar");
  MxArchiveItem* stored = f.first(readerOf(file.get()));
  ASSERT_NE(stored, nullptr);
  MxString method;
  EXPECT_EQ(stored->getMethod(), 0u);
  EXPECT_EQ(narrow(stored->getMethodName(method)), "RAR 0");
  EXPECT_EQ(stored->getCrc(), 0x95a043b4u);
  EXPECT_EQ(stored->getSize(), 29u);
  EXPECT_NE(stored->getInterface(MxClsid::RarArchiveItem), nullptr);
  // The fourth member of a solid archive: the three before it are read on the way.
  file = openByPath(f, kFixtures + "read_format_rar5_multiple_files_solid.rar");
  MxExtractArchive* reader = readerOf(file.get());
  MxArchiveItem* fourth = reader->findItem(u"test4.bin", MxItemKind::Files);
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(fourth->getDataOffset(0), 3u);
  EXPECT_EQ(fourth->getMethod(), 255u);
  EXPECT_EQ(narrow(fourth->getMethodName(method)), "RAR 5");
  MxPtr<MxStream> data;
  reader->openItemStream(data, f.context.get(), fourth, 0);
  ASSERT_TRUE(data);
  auto sink = makeStream();
  uint64_t read = 0, written = 0;
  data->copyTo(sink.get(), ~0ull, &read, &written);
  EXPECT_EQ(std::string(sink->data.begin(), sink->data.end()),
            run("bsdtar -xOf " + kFixtures + "read_format_rar5_multiple_files_solid.rar test4.bin"));
}

TEST(RarRead, EncryptedMembersAreUnsupported) {
  if (!fs::exists(kFixtures)) GTEST_SKIP() << "no fixtures";
  for (const char* name : {"read_format_rar4_encrypted", "read_format_rar5_encrypted"}) {
    SCOPED_TRACE(name);
    Fixture f;
    MxPtr<MxExtractArchiveFile> file = openByPath(f, kFixtures + name + ".rar");
    MxExtractArchive* reader = readerOf(file.get());
    MxArchiveItem* plain = reader->findItem(u"a.txt", MxItemKind::Files);
    MxArchiveItem* secret = reader->findItem(u"b.txt", MxItemKind::Files);
    ASSERT_TRUE(plain && secret);
    EXPECT_EQ(secret->getFlags() & 0x200, 0x200);
    EXPECT_EQ(plain->getFlags() & 0x200, 0);
    MxPtr<MxStream> data;
    EXPECT_EQ(statusOf([&] { reader->openItemStream(data, f.context.get(), secret, 0); }), 1226u);
    // The plain members still extract; the encrypted ones end with their status.
    const std::string out = f.dir / "out";
    fs::create_directories(out);
    extractAll(f, file.get(), out);
    EXPECT_EQ(fileText(out + "/a.txt").size(), 18u);
    EXPECT_EQ(fileText(out + "/c.txt").size(), 18u);
    EXPECT_FALSE(fs::exists(out + "/b.txt") && fs::file_size(out + "/b.txt") == 18);
  }
}

TEST(RarRead, VolumeSets) {
  if (!fs::exists(kFixtures) || !ziptest::haveTool("bsdtar")) GTEST_SKIP() << "fixtures and bsdtar are needed";
  Fixture f;
  {
    // RAR 4, one file over three volumes.
    MxPtr<MxExtractArchiveFile> file = openByPath(f, kFixtures + "rar_multivolume_single_file.part1.rar");
    const auto contents = f.contents(readerOf(file.get()));
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(contents.begin()->second.size(), 20111u);
    EXPECT_EQ(vesk::test::crc32(bytesOf(contents.begin()->second)), 0x5e05a663u);
  }
  // RAR 5, eight volumes; volumes 2 to 8 in another folder, found through the listener.
  fs::create_directories(f.dir / "a");
  fs::create_directories(f.dir / "b");
  const std::string base = "read_format_rar5_multiarchive.part0";
  fs::copy_file(kFixtures + base + "1.rar", f.dir / ("a/" + base + "1.rar"));
  for (int i = 2; i <= 8; ++i)
    fs::copy_file(kFixtures + base + std::to_string(i) + ".rar", f.dir / ("b/" + base + std::to_string(i) + ".rar"));
  EXPECT_NE(statusOf([&] { openByPath(f, f.dir / ("a/" + base + "1.rar")); }), 0u);
  MxPtr<FolderListener> listener(new FolderListener());
  listener->where = f.dir / "b";
  f.context->setExtraProvider(listener.get());
  MxPtr<MxExtractArchiveFile> file = openByPath(f, f.dir / ("a/" + base + "1.rar"));
  ASSERT_TRUE(file);
  // Asked for the second volume (number 1); the rest lie beside it.
  EXPECT_EQ(listener->asked, (std::vector<std::pair<int32_t, std::string>>{{1, base + "2.rar"}}));
  MxExtractArchive* reader = readerOf(file.get());
  EXPECT_EQ(reader->getItemCount(MxItemKind::Files, true), 2u);
  // A later extraction finds the volume by the name kept from the listing.
  listener->asked.clear();
  const auto contents = f.contents(reader);
  EXPECT_TRUE(listener->asked.empty());
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents.at("home/antek/temp/build/unrar5/libarchive/bin/bsdcat_test").size(), 144608u);
  EXPECT_EQ(contents.at("home/antek/temp/build/unrar5/libarchive/bin/bsdtar_test").size(), 365672u);
}

TEST(RarRead, DamageAndErrors) {
  Fixture f;
  if (fs::exists(kFixtures)) {
    // A damaged Huffman table: reported, never an empty success.
    EXPECT_NE(statusOf([&] { openByPath(f, kFixtures + "read_format_rar5_truncated_huff.rar"); }), 0u);
  }
  // Not a RAR archive.
  writeBytes(f.dir / "plain.rar", bytesOf(std::string(300, 'x')));
  EXPECT_EQ(statusOf([&] { openByPath(f, f.dir / "plain.rar", 8); }), 1226u);
  // Cut short (in a header, in a member's data, RAR 4 and 5): listing or reading fails.
  if (fs::exists(kFixtures)) {
    for (auto [name, keep] : std::vector<std::pair<const char*, double>>{{"read_format_rar5_multiple_files", 0.5},
                                                                      {"read_format_rar5_stored", 0.67},
                                                                      {"read_format_rar", 0.5},
                                                                      {"read_format_rar", 0.67}}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(keep));
      Bytes whole = readFile(kFixtures + name + ".rar");
      writeBytes(f.dir / "cut.rar", Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() * keep)));
      EXPECT_NE(statusOf([&] {
                  MxPtr<MxExtractArchiveFile> file = openByPath(f, f.dir / "cut.rar");
                  f.contents(readerOf(file.get()));
                }),
                0u);
    }
  }
  // A changed byte in a stored member's data: its CRC-32 fails it (1002) while the member beside
  // it reads whole, and extraction to disk leaves no file for it.
  Bytes stored = rar4Stored({{"a.txt", std::string(3000, 'a')}, {"b.txt", "the b member"}});
  writeBytes(f.dir / "whole.rar", stored);
  EXPECT_EQ(f.contents(readerOf(openByPath(f, f.dir / "whole.rar").get())).at("a.txt"), std::string(3000, 'a'));
  const std::string a3000(3000, 'a');
  const auto at = std::search(stored.begin(), stored.end(), a3000.begin(), a3000.end()) - stored.begin();
  stored[static_cast<size_t>(at) + 1500] = 'x';
  writeBytes(f.dir / "changed.rar", stored);
  MxPtr<MxExtractArchiveFile> changed = openByPath(f, f.dir / "changed.rar");
  ASSERT_TRUE(changed);
  MxExtractArchive* reader = readerOf(changed.get());
  auto sink = makeStream();
  EXPECT_EQ(statusOf([&] {
              reader->extractItemToStream(f.context.get(), reader->findItem(u"a.txt", MxItemKind::Files), sink.get(),
                                          MxOpenFlags::Extract);
            }),
            1002u);
  extractAll(f, changed.get(), f.dir / "changed");
  EXPECT_FALSE(fs::exists(f.dir / "changed/a.txt"));
  EXPECT_EQ(fileText(f.dir / "changed/b.txt"), "the b member");

  // The library's codes; an unknown one is a failure too.
  for (auto [code, status] : std::vector<std::pair<int, uint32_t>>{
           {11, 101}, {12, 1002}, {13, 1226}, {14, 1226}, {15, 302}, {16, 302}, {17, 300}, {18, 305}, {19, 306}, {77, 1226}})
    EXPECT_EQ(statusOf([&] { raiseRarError(code, u"x.rar"); }), status) << code;
  // A stream without a file name.
  MxPtr<RarExtractArchive> unnamed = createRarExtractArchive();
  unnamed->open(f.session.get(), nullptr, nullptr, nullptr);
  EXPECT_EQ(statusOf([&] { unnamed->setStream(makeStream(bytesOf("Rar!")).get()); }), 1228u);
}

// The item, size and total-output limits hold while the directory is read and in every
// extracting copy, the one through a temporary file and the one of a whole extraction.
TEST(RarRead, LimitsHold) {
  Fixture f;
  writeBytes(f.dir / "t.rar", rar4Stored({{"a.txt", std::string(100, 'a')},
                                           {"b.txt", std::string(30000, 'b')},
                                           {"c.txt", std::string(100, 'c')}}));
  if (ziptest::haveTool("bsdtar")) {
    ASSERT_EQ(run("bsdtar -tf " + f.dir / "t.rar"), "a.txt\nb.txt\nc.txt\n");
  }
  expectLimitsHold(f, f.dir / "t.rar", 8);
}

TEST(RarExtract, HostileNamesStayInside) {
  Fixture f;
  writeBytes(f.dir / "h.rar", rar4Stored({{"ok.txt", "fine"}, {"../x1", "evil"}, {"/abs1", "evil"},
                                          {"a/../../x3", "evil"}, {"..\\x4", "evil"}}));
  if (ziptest::haveTool("bsdtar")) {
    EXPECT_NE(run("bsdtar -tf " + (f.dir / "h.rar")).find("ok.txt"), std::string::npos);
  }
  expectExtractionStaysInside(f, "h.rar", MxArchiveType::Rar);
}
