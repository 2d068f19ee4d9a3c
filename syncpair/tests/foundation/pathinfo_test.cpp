#include "foundation/pathinfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/log.h"
#include "logcapture.h"
#include "ostplatform/caseprobe.h"
#include "scratchdir.h"

namespace {

namespace fs = std::filesystem;
using Ostrel::PathInfo;

// The tables of the path rules on a real tree: <root>/work is the current folder,
// <root>/in an existing folder, <root>/in/a.txt an existing file.
class PathRules : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = fs::current_path();
    dir_.mkdir("work");
    dir_.write("in/a.txt", "a");
    dir_.mkdir("in/sub");
    fs::current_path(dir_.path() / "work");
    r_ = dir_.wide();
  }
  void TearDown() override {
    fs::current_path(saved_);
    ostp::setCaseSensitivityOverride(ostp::kNoOverride);
  }

  ostest::ScratchDir dir_;
  fs::path saved_;
  std::u16string r_;
};

TEST_F(PathRules, AbsPath) {
  const struct {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {r_ + u"/in/sub", r_ + u"/in/sub/"},
      {r_ + u"/in/a.txt", r_ + u"/in/a.txt"},
      {r_ + u"/in/gone", r_ + u"/in/gone"},
      {r_ + u"/in//a.txt", r_ + u"/in/a.txt"},
      {r_ + u"/x///y", r_ + u"/x//y"},
      {u"//srv/share/f", u"/srv/share/f"},
      {u"docs/a.txt", r_ + u"/work/docs/a.txt"},
      {r_ + u"/in/../x", r_ + u"/in/../x"},
      {r_ + u"\\in\\a.txt", r_ + u"/in/a.txt"},
      {u"", r_ + u"/work"},  // an empty path names no folder, so it gains no slash
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathInfo(c.in).absPath(), c.out) << fs::path(c.in).string();
  }
  EXPECT_FALSE(PathInfo::unprobed(r_ + u"/in/sub").isDirectory);
  EXPECT_EQ(PathInfo().p, u"");
}

// The test looks at four units at a time: a backslash or a "//" is found wherever it falls
// against those words (across two of them, in the last units), and nothing else counts.
TEST(SlashFormTest, FindsEveryBackslashAndDoubleSlashWhereverItFalls) {
  for (size_t len = 0; len <= 21; ++len) {
    const std::u16string plain(len, u'a');
    EXPECT_FALSE(Ostrel::hasBackslashOrDoubleSlash(plain)) << len;
    for (size_t at = 0; at < len; ++at) {
      std::u16string back = plain;
      back[at] = u'\\';
      EXPECT_TRUE(Ostrel::hasBackslashOrDoubleSlash(back)) << len << " at " << at;
      std::u16string single = plain;
      single[at] = u'/';
      EXPECT_FALSE(Ostrel::hasBackslashOrDoubleSlash(single)) << len << " at " << at;
      if (at + 1 < len) {
        std::u16string twice = single;
        twice[at + 1] = u'/';
        EXPECT_TRUE(Ostrel::hasBackslashOrDoubleSlash(twice)) << len << " at " << at;
        // Slashes one apart, and units that differ from "/" or "\\" in one bit only.
        std::u16string apart = single;
        if (at + 2 < len) apart[at + 2] = u'/';
        EXPECT_FALSE(Ostrel::hasBackslashOrDoubleSlash(apart)) << len << " at " << at;
        std::u16string near = plain;
        near[at] = u'/' ^ 0x8000;
        near[at + 1] = u'\\' ^ 0x0100;
        EXPECT_FALSE(Ostrel::hasBackslashOrDoubleSlash(near)) << len << " at " << at;
      }
    }
  }
  EXPECT_FALSE(Ostrel::hasBackslashOrDoubleSlash(u"/in/\u00e9t\u00e9/\U0001F600/a.txt"));
  EXPECT_TRUE(Ostrel::hasBackslashOrDoubleSlash(u"/in/\u00e9t\u00e9//a.txt"));
}

TEST_F(PathRules, SlashHelpers) {
  // Backslashes are slashes before doubled slashes are taken apart; a text in that form
  // already comes back as it is, held or handed over.
  const std::pair<std::u16string, std::u16string> forms[] = {
      {u"a\\b//c///d", u"a/b/c//d"}, {u"////", u"//"}, {u"a\\/b", u"a/b"}, {u"\\\\\\x", u"//x"},
      {u"/in/a/b/", u"/in/a/b/"}, {u"", u""}};
  for (const auto& [in, out] : forms) {
    EXPECT_EQ(PathInfo::slashForm(in), out);
    EXPECT_EQ(PathInfo::slashForm(std::u16string(in)), out);
  }
  EXPECT_TRUE(PathInfo::endsWithSlash(u"a/"));
  EXPECT_FALSE(PathInfo::endsWithSlash(u"a"));
  EXPECT_THROW(PathInfo::endsWithSlash(u""), std::out_of_range);
  EXPECT_EQ(PathInfo::addTrailingSlash(u"a"), u"a/");
  EXPECT_EQ(PathInfo::addTrailingSlash(u"a/"), u"a/");
}

TEST_F(PathRules, StartsWithInBothCaseModes) {
  const struct {
    std::u16string path;
    std::u16string prefix;
    bool folding;
    bool sensitive;
  } cases[] = {
      {r_ + u"/IN/A.txt", r_ + u"/in", true, false},
      {r_ + u"/in/a.txt", r_ + u"/in", true, true},
      {r_ + u"/inbox/a", r_ + u"/in", false, false},
      // A missing prefix folder still compares whole components.
      {r_ + u"/nopebox/a", r_ + u"/nope", false, false},
      {r_ + u"/nope/a", r_ + u"/nope", true, true},
      {r_ + u"/in", r_ + u"/in", true, true},
      {r_ + u"/in/sub", r_ + u"/in/", true, true},
      {r_ + u"/in", r_ + u"/in/sub", false, false},
      {r_ + u"/\u00C4/x", r_ + u"/\u00E4", false, false},
      {r_ + u"/in/", r_ + u"/in", true, true},
      // "///" keeps a "//" after one pass: only the folder's own form (with its "/") lies under it.
      {r_ + u"/in", r_ + u"/in///", true, true},
      {r_ + u"/nope", r_ + u"/nope///", false, false},
  };
  for (const int mode : {0, 1}) {
    ostp::setCaseSensitivityOverride(mode);
    for (const auto& c : cases) {
      EXPECT_EQ(Ostrel::pathStartsWith(c.path, c.prefix), mode == 0 ? c.folding : c.sensitive)
          << "mode " << mode << ": " << fs::path(c.path).string() << " under " << fs::path(c.prefix).string();
    }
  }
}

TEST_F(PathRules, ReplacePrefix) {
  ostp::setCaseSensitivityOverride(0);
  EXPECT_EQ(Ostrel::pathReplacePrefix(r_ + u"/IN/a.txt", r_ + u"/in", u"/out/"), u"/out/a.txt");
  // The remainder keeps the path's own letters.
  EXPECT_EQ(Ostrel::pathReplacePrefix(r_ + u"/In/New/B.TXT", r_ + u"/in", u"/out/"), u"/out/New/B.TXT");
  EXPECT_EQ(Ostrel::pathReplacePrefix(r_ + u"/in/a.txt", r_ + u"/in", u"/out"), u"/outa.txt");
  EXPECT_EQ(Ostrel::pathReplacePrefix(r_ + u"/in", r_ + u"/in", u"/out/"), u"/out/");
  EXPECT_EQ(Ostrel::pathReplacePrefix(r_ + u"/other/b.txt", r_ + u"/in", u"/out/"), r_ + u"/other/b.txt");
  EXPECT_EQ(Ostrel::pathReplacePrefix(r_ + u"/x///y", r_ + u"/", u"/out/"), u"/out/x/y");
  // Taken as written, a folder below the prefix has no trailing "/"; the prefix folder itself,
  // written without one, is still the prefix; everything else is as the probing form.
  struct AsWritten {
    std::u16string path, prefix, expected;
  };
  const AsWritten asWritten[] = {
      {r_ + u"/in/sub", r_ + u"/in", u"/out/sub"},    {r_ + u"/in/sub/", r_ + u"/in", u"/out/sub/"},
      {r_ + u"/in", r_ + u"/in", u"/out/"},           {r_ + u"/in", r_ + u"/in/", u"/out/"},
      {r_ + u"/IN/a.txt", r_ + u"/in", u"/out/a.txt"}, {r_ + u"/in/gone/x", r_ + u"/in/", u"/out/gone/x"},
      {r_ + u"/other/b.txt", r_ + u"/in", r_ + u"/other/b.txt"},
  };
  for (const AsWritten& c : asWritten) {
    EXPECT_EQ(Ostrel::pathReplacePrefixAsWritten(c.path, c.prefix, u"/out/"), c.expected);
    const std::u16string probed = Ostrel::pathReplacePrefix(c.path, c.prefix, u"/out/");
    EXPECT_TRUE(probed == c.expected || probed == c.expected + u"/");
  }

  // Case-sensitive volume: a differently cased root is another folder.
  ostp::setCaseSensitivityOverride(1);
  EXPECT_EQ(Ostrel::pathReplacePrefix(r_ + u"/in/a.txt", r_ + u"/in", u"/out/"), u"/out/a.txt");
  EXPECT_EQ(Ostrel::pathReplacePrefix(r_ + u"/IN/a.txt", r_ + u"/in", u"/out/"), r_ + u"/IN/a.txt");
  // An "undecidable" volume is treated as case sensitive.
  ostp::setCaseSensitivityOverride(-1);
  EXPECT_EQ(Ostrel::pathReplacePrefix(r_ + u"/IN/a.txt", r_ + u"/in", u"/out/"), r_ + u"/IN/a.txt");
}

TEST_F(PathRules, LinksAndStatusFailures) {
  fs::create_directory_symlink(dir_.path() / "in/sub", dir_.path() / "in/sublink");
  fs::create_symlink(dir_.path() / "in/gone", dir_.path() / "in/dangling");
  fs::create_symlink("loop", dir_.path() / "in/loop");
  // A link to a folder is a folder; a dangling link is not.
  EXPECT_EQ(PathInfo(r_ + u"/in/sublink").absPath(), r_ + u"/in/sublink/");
  EXPECT_EQ(PathInfo(r_ + u"/in/dangling").absPath(), r_ + u"/in/dangling");
  // Not-found is an answer; a link loop is a failure the caller must see, except in the
  // prefix test, which answers from the texts alone.
  EXPECT_THROW(PathInfo(r_ + u"/in/loop"), fs::filesystem_error);
  EXPECT_TRUE(Ostrel::pathStartsWith(r_ + u"/in/loop", r_ + u"/in"));
  EXPECT_FALSE(Ostrel::pathStartsWith(r_ + u"/in/loop", r_ + u"/in/lo"));
  EXPECT_THROW(Ostrel::pathReplacePrefix(r_ + u"/in/loop", r_ + u"/in", u"/out/"), fs::filesystem_error);
}

TEST_F(PathRules, UndecidableVolumeIsLoggedAndTakenAsCaseSensitive) {
  ostp::setCaseSensitivityOverride(-1);
  ostest::LogCapture log(Ostrel::Log::copyHandler());
  EXPECT_FALSE(Ostrel::pathStartsWith(r_ + u"/IN/a.txt", r_ + u"/in"));
  EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL,
                           "l:0 pathStartsWith() Could not determine if file system is case sensitive: " +
                               dir_.path().string() + "/IN/a.txt"));
  log.clear();
  // Taken as case-sensitive: the root written in another case is not the root.
  EXPECT_EQ(Ostrel::pathReplacePrefix(r_ + u"/IN/a.txt", r_ + u"/in", u"/out/"), r_ + u"/IN/a.txt");
  EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL,
                           "l:0 pathReplacePrefix() Could not determine if file system is case sensitive: " +
                               dir_.path().string() + "/IN/a.txt"));
  // Where the case cannot change the answer the volume is not asked.
  log.clear();
  EXPECT_EQ(Ostrel::pathReplacePrefix(r_ + u"/in/a.txt", r_ + u"/in/", u"/out/"), u"/out/a.txt");
  EXPECT_FALSE(log.contains(log4cplus::ERROR_LOG_LEVEL, "Could not determine"));
}

TEST_F(PathRules, RerootReplacesOnlyALeadingRoot) {
  // The old root occurring deeper inside the path is not the root.
  const std::u16string deep = r_ + u"/other" + r_ + u"/in/a.txt";
  EXPECT_EQ(Ostrel::rerootPath(deep, r_ + u"/in", u"/out/", true), deep);
  EXPECT_EQ(Ostrel::rerootPath(deep, r_ + u"/in", u"/out/", false), deep);
  EXPECT_EQ(Ostrel::rerootPath(r_ + u"/in/a.txt", r_ + u"/in", u"/out/", true), u"/out/a.txt");
}

TEST_F(PathRules, CaseProbeOfThePath) {
  EXPECT_EQ(Ostrel::isFileSystemCaseSensitive(r_), 1);
  ostp::setCaseSensitivityOverride(0);
  EXPECT_EQ(Ostrel::isFileSystemCaseSensitive(r_), 0);
}

}  // namespace
