/*
 * Checks folder listing against real files in a temporary folder: the order and type of entries,
 * names that cannot be converted, and errors for a missing folder. The one-shot listing is tested
 * first; the open folder is then held against both that listing and status queries made by path.
 * The last test pins the name comparison without touching the disk.
 */
#include "ostplatform/dirlist.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"
#include "tempdir.h"

namespace {

using ostp::test::TempDir;
namespace fs = std::filesystem;

TEST(DirList, SortedByUpperCasedUnitsWithTypes) {
  TempDir t;
  t.write("b.txt", "");
  t.write("A.txt", "");
  t.write("a_.txt", "");
  t.write("\xC3\xA9t\xC3\xA9", "");  // été
  t.mkdir("Zed");
  // The link points at an existing file, yet its entry must say Symlink: the type describes the
  // entry itself, not its target.
  fs::create_symlink("b.txt", t.path() / "link");

  const auto entries = ostp::listFolder(t.wide());
  std::vector<std::u16string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // '_' (0x5F) sorts after the upper-cased letters, as NTFS orders it.
  const std::vector<std::u16string> expected = {u"A.txt", u"a_.txt", u"b.txt", u"link", u"Zed", u"\u00E9t\u00E9"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(entries[3].type, ostp::EntryType::Symlink);
  EXPECT_EQ(entries[4].type, ostp::EntryType::Directory);
  EXPECT_EQ(entries[0].type, ostp::EntryType::File);
}

TEST(DirList, InvalidNamesAreLeftOutAndReported) {
  TempDir t;
  t.write("good", "");
  // The byte 0xFF can't occur in UTF-8, so this name has no UTF-16 form; the callback gets its raw
  // bytes instead.
  std::ofstream(t.path() / "bad\xFF", std::ios::binary) << "";
  std::vector<std::string> reported;
  const auto entries = ostp::listFolder(t.wide(), [&](const std::string&, const std::string& raw) { reported.push_back(raw); });
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, u"good");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "bad\xFF");
}

TEST(DirList, MissingFolderRaises) {
  TempDir t;
  EXPECT_THROW(ostp::listFolder(t.wide() + u"/missing"), fs::filesystem_error);
}

TEST(DirList, OpenFolderAnswersAsThePathsDo) {
  TempDir t;
  t.write("b.txt", "12345");
  t.mkdir("Zed");
  t.write("\xC3\xA9t\xC3\xA9", "x");  // été
  fs::create_symlink("b.txt", t.path() / "link");
  fs::create_symlink("missing", t.path() / "dangling");
  t.write("gone", "");

  const ostp::OpenFolder folder(t.wide());
  const auto& entries = folder.entries();
  ASSERT_EQ(entries.size(), ostp::listFolder(t.wide()).size());
  // Removed after the folder was read, so its entry remains while both kinds of status query must
  // come back empty.
  fs::remove(t.path() / "gone");
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::u16string path = t.wide() + u"/" + entries[i].name;
    for (const bool follow : {false, true}) {
      // The dangling link has a status of its own but none when followed, so the two passes differ
      // for it.
      const auto byPath = follow ? ostp::status(path) : ostp::symlinkStatus(path);
      const auto here = folder.status(i, follow);
      ASSERT_EQ(here.has_value(), byPath.has_value()) << ostp::toNative(path) << " " << follow;
      if (!here) continue;
      EXPECT_EQ(here->inode, byPath->inode);
      EXPECT_EQ(here->size, byPath->size);
      EXPECT_EQ(here->isSymlink, byPath->isSymlink);
      EXPECT_EQ(here->isDirectory, byPath->isDirectory);
      EXPECT_EQ(here->mtimeSec, byPath->mtimeSec);
    }
  }
  EXPECT_THROW(ostp::OpenFolder(t.wide() + u"/missing"), fs::filesystem_error);
}

TEST(DirList, NameOrder) {
  EXPECT_TRUE(ostp::nameLess(u"abc", u"ABD"));
  EXPECT_TRUE(ostp::nameLess(u"ab", u"abc"));
  // Names differing only in case are equal, so neither is less.
  EXPECT_FALSE(ostp::nameLess(u"ABC", u"ABC"));
  EXPECT_EQ(ostp::upperUnit(u'\u00E9'), u'\u00C9');
}

}  // namespace
