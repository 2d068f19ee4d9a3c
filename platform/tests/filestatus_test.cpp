#include "ostplatform/filestatus.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ostplatform/utf.h"
#include "tempdir.h"

namespace {

using ostp::test::TempDir;
namespace fs = std::filesystem;

std::u16string w(const fs::path& p) { return ostp::fromNative(p.string()); }

TEST(FileStatus, FilesFoldersLinksAndMissingPaths) {
  TempDir t;
  const auto file = t.write("a.txt", "hello");
  const auto dir = t.mkdir("sub");
  fs::create_directory_symlink(dir, t.path() / "dirlink");
  fs::create_symlink(t.path() / "gone", t.path() / "dangling");

  EXPECT_TRUE(ostp::exists(w(file)));
  EXPECT_FALSE(ostp::isDirectory(w(file)));
  EXPECT_EQ(ostp::fileSize(w(file)), 5u);
  EXPECT_TRUE(ostp::isDirectory(w(dir)));

  // A link to a folder is a folder when followed, a link when not.
  EXPECT_TRUE(ostp::isDirectory(w(t.path() / "dirlink")));
  EXPECT_TRUE(ostp::isSymlink(w(t.path() / "dirlink")));
  EXPECT_FALSE(ostp::isSymlink(w(dir)));

  // Missing paths, dangling links and a file used as a folder are answers, not errors.
  EXPECT_FALSE(ostp::exists(w(t.path() / "missing")));
  EXPECT_FALSE(ostp::exists(w(t.path() / "dangling")));
  EXPECT_TRUE(ostp::symlinkStatus(w(t.path() / "dangling")).has_value());
  EXPECT_FALSE(ostp::status(w(file / "child")).has_value());

  // Size and time of a missing path cannot be answered.
  EXPECT_THROW(ostp::fileSize(w(t.path() / "missing")), fs::filesystem_error);
}

TEST(FileStatus, OtherFailuresAreRaised) {
  TempDir t;
  fs::create_symlink("loop", t.path() / "loop");
  try {
    ostp::exists(w(t.path() / "loop"));
    FAIL() << "a link loop must raise";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), ELOOP);
  }
}

// A path the system cannot hold (a name or a whole path too long) names nothing: asked
// about, it is not there, so nobody trips over it.
TEST(FileStatus, PathsTooLongForTheSystemDoNotExist) {
  TempDir t;
  const std::u16string longName = w(t.path()) + u"/" + std::u16string(300, u'x');
  EXPECT_FALSE(ostp::exists(longName));
  EXPECT_FALSE(ostp::status(longName).has_value());
  std::u16string longPath = w(t.path());
  while (longPath.size() <= 4096) longPath += u"/" + std::u16string(200, u'y');
  EXPECT_FALSE(ostp::exists(longPath));
  EXPECT_FALSE(ostp::isDirectory(longPath));
}

TEST(FileStatus, TimesInSecondsAndFileTime) {
  TempDir t;
  const auto file = t.write("a.txt", "x");
  const struct timespec times[2] = {{1700000000, 0}, {1700000000, 123456700}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(ostp::lastWriteSeconds(w(file)), 1700000000);
  EXPECT_EQ(ostp::lastWriteFileTime(w(file)), 1700000000ULL * 10000000ULL + 1234567ULL + 116444736000000000ULL);

  EXPECT_EQ(ostp::unixToFileTime(0), 116444736000000000ULL);
  EXPECT_EQ(ostp::fileTimeToUnix(116444736000000000ULL), 0);
  EXPECT_EQ(ostp::fileTimeToUnix(0), -11644473600LL);
  EXPECT_EQ(ostp::fileTimeToUnix(116444736000000000ULL - 1), -1);  // floors towards the past
}

TEST(FileStatus, AbsoluteAndCurrentFolder) {
  TempDir t;
  const auto saved = fs::current_path();
  fs::current_path(t.path());
  EXPECT_EQ(ostp::currentFolder(), w(t.path()));
  EXPECT_EQ(ostp::absolute(u"docs/a.txt"), w(t.path()) + u"/docs/a.txt");
  EXPECT_EQ(ostp::absolute(u""), w(t.path()));
  EXPECT_EQ(ostp::absolute(u"/x\\y"), u"/x/y");
  fs::current_path(saved);
}

}  // namespace
