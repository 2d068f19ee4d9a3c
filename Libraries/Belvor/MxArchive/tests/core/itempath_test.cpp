// Item path rules: wildcards, components, normalisation, 8.3 forms, and the extraction path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "MxTestStatus.h"
#include "core/ItemPath.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxStatus.h"
#include "ostplatform/utf.h"

namespace {

// An empty MxString becomes u"" without a call to str(), so the comparisons do not depend on what
// str() gives for an empty string.
std::u16string str(const MxString& s) { return s.isEmpty() ? u"" : s.str(); }

TEST(ItemPathTest, MatchWildcard) {
  struct Case {
    const char16_t* name;
    const char16_t* pattern;
    bool match;
  };
  const Case cases[] = {
      {u"readme", u"*.*", true},     {u"readme.txt", u"*.*", true},
      {u"a.b", u"a?b", false},       {u"abc", u"a*", true},
      {u"", u"*", true},             {u"", u".*?", true},
      {u"", u"a", false},            {u"a.txt", u"a?.txt", true},
      {u"ab.txt", u"a?.txt", true},  {u"abc", u"abc.", true},
      {u"abc", u"abc.*", true},      {u"abc", u"abd", false},
      {u"Abc", u"abc", false},       {u"archive.tar.gz", u"*.gz", true},
      {u"archive.tar.gz", u"*.tar", false}, {u"x.y", u"*y", true},
      {u"abcabd", u"*abd", true},    {u"a", u"a??", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matchWildcard(c.name, c.pattern, 0), c.match)
        << ostp::toNative(c.name) << " ~ " << ostp::toNative(c.pattern);
  EXPECT_EQ(statusOf([] { matchWildcard(nullptr, u"*", 0); }), MxStatus::InvalidArgument);
}

TEST(ItemPathTest, ComponentsAndJoins) {
  MxString out;
  // Either kind of trailing separator, or none, ends up as a single "/". The result replaces what
  // out held before.
  joinPath(out, u"dir\\", u"f");
  EXPECT_EQ(str(out), u"dir/f");
  joinPath(out, u"dir", u"f");
  EXPECT_EQ(str(out), u"dir/f");
  joinPath(out, u"dir/", u"f");
  EXPECT_EQ(str(out), u"dir/f");

  // The colon of a drive ends the folder part just as a separator does.
  EXPECT_EQ(std::u16string(getFileNamePart(u"D:name")), u"name");
  // A separator at the very start stays with the name, and in the next case a trailing one stays
  // with the last component instead of leaving an empty name.
  EXPECT_EQ(std::u16string(getFileNamePart(u"/name")), u"/name");
  EXPECT_EQ(std::u16string(getFileNamePart(u"a/b/")), u"b/");
  EXPECT_EQ(std::u16string(getFileNamePart(u"a\\b\\c.txt")), u"c.txt");
  EXPECT_EQ(std::u16string(getFileNamePart(u"plain")), u"plain");
  EXPECT_EQ(statusOf([] { getFileNamePart(u"x", 0); }), MxStatus::InvalidArgument);

  EXPECT_EQ(countPathComponents(u"a/b\\c"), 3u);
  EXPECT_EQ(countPathComponents(u"a/b/"), 2u);
  // Components keep the separator that follows them, hence "a/b/" for two of three but no trailing
  // slash when all three are taken.
  EXPECT_TRUE(firstPathComponents(out, u"a/b/c", 2));
  EXPECT_EQ(str(out), u"a/b/");
  EXPECT_TRUE(firstPathComponents(out, u"a/b/c", 3));
  EXPECT_EQ(str(out), u"a/b/c");
  // Asking for more components than the path has returns false, not the whole path.
  EXPECT_FALSE(firstPathComponents(out, u"a/b", 4));
  // Indexes start at 0, and a drive together with its separator counts as one component, so this
  // path has three.
  EXPECT_TRUE(nthPathComponent(out, u"D:\\dir\\file", 0));
  EXPECT_EQ(str(out), u"D:\\");
  EXPECT_TRUE(nthPathComponent(out, u"D:\\dir\\file", 1));
  EXPECT_EQ(str(out), u"dir\\");
  EXPECT_TRUE(nthPathComponent(out, u"D:\\dir\\file", 2));
  EXPECT_EQ(str(out), u"file");
  EXPECT_FALSE(nthPathComponent(out, u"D:\\dir\\file", 3));

  EXPECT_TRUE(isAbsolutePath(2, u"/a"));
  EXPECT_TRUE(isAbsolutePath(3, u"C:x"));
  EXPECT_FALSE(isAbsolutePath(2, u"C:"));
  EXPECT_FALSE(isAbsolutePath(3, u"abc"));
  EXPECT_EQ(getPathKind(u"\\\\server\\share"), 2u);
  EXPECT_EQ(getPathKind(u"c:\\x"), 1u);
  // A path with a leading slash has kind 0 here, although isAbsolutePath accepts "/a" under rule
  // 2; the two functions do not sort paths the same way.
  EXPECT_EQ(getPathKind(u"/tmp"), 0u);
}

TEST(ItemPathTest, NormalizeItemPath) {
  // The result value reports what was changed or dropped; turning backslashes into slashes,
  // merging doubled ones or removing an inner "." leaves it at 0.
  struct Case {
    const char16_t* path;
    uint32_t charset;
    uint32_t options;
    const char16_t* out;
    uint32_t result;
  };
  // In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it is
  // dropped and "b" remains. Options act only where they find something: 0x08 takes a drive off
  // and 0x01 a leading slash, each reported by the same bit, while 0x0D on an already normal path
  // returns 0.
  const Case cases[] = {
      {u"../a/./b/", 0, 0, u"a/b/", 0x00010006},
      {u"../a/./b/", 0, 0x04, u"a/b", 0x00010006},
      {u"D:\\dir\\file", 0, 0x08, u"dir/file", 0x08},
      {u"D:\\dir\\file", 0, 0, u"D:/dir/file", 0},
      {u"/a//b", 0, 0, u"/a/b", 0},
      {u"/a/b", 0, 0x01, u"a/b", 0x01},
      {u"//srv/x", 0, 0, u"//srv/x", 0},
      {u"a/../../b", 0, 0, u"b", 0x00010002},
      {u"a/b/..", 0, 0, u"a/b/..", 0},  // a last ".." stays as it is
      {u"a:b", 1, 0, u"a_b", 0x10},
      {u"d/a:b", 0, 0x10, u"d/a:b", 0},  // replacement asked for, inactive without a set
      {u"x?y/z*", 2, 0, u"x_y/z_", 0x10},
      {u"dir/sub/f.txt", 1, 0x0D, u"dir/sub/f.txt", 0},  // already normal: as it is
      {u"a/./b", 0, 0, u"a/b", 0},
      {u"a\\b", 0, 0, u"a/b", 0},
  };
  for (const Case& c : cases) {
    MxString out;
    EXPECT_EQ(normalizeItemPath(out, c.path, c.charset, c.options), c.result)
        << ostp::toNative(c.path);
    EXPECT_EQ(str(out), c.out) << ostp::toNative(c.path);
  }
}

TEST(ItemPathTest, NormalizeLimitsComponentsAndRefusesTooManyOfThem) {
  MxString out;
  const std::u16string long300(300, u'x');
  // The length limit depends on the character set: 300 characters become 251 with set 1 and 252
  // with set 0x10, where "d/" adds two more. With set 0 the option has no effect, so all 300 stay
  // and the result is 0.
  EXPECT_EQ(normalizeItemPath(out, long300.c_str(), 1, 0x20), 0x20u);
  EXPECT_EQ(out.length(), 251u);
  EXPECT_EQ(normalizeItemPath(out, (u"d/" + long300).c_str(), 0x10, 0x20), 0x20u);
  EXPECT_EQ(out.length(), 2u + 252u);
  EXPECT_EQ(normalizeItemPath(out, long300.c_str(), 0, 0x20), 0u);
  EXPECT_EQ(out.length(), 300u);

  // Two deep paths that differ only past the component limit must not become one name.
  std::u16string deep;
  // 260 folders plus "x" make 261 components, one too many; the 259 folders below plus "x" make
  // exactly 260 and pass.
  for (int i = 0; i < 260; ++i) deep += u"d/";
  EXPECT_EQ(statusOf([&] { normalizeItemPath(out, (deep + u"x").c_str(), 0, 0); }),
            MxStatus::InvalidArgument);
  std::u16string fits;
  for (int i = 0; i < 259; ++i) fits += u"d/";
  EXPECT_EQ(statusOf([&] { normalizeItemPath(out, (fits + u"x").c_str(), 0, 0); }), 0u);
  // Here the input is the output string's own buffer. That is refused, as the path would be
  // overwritten while it is being read.
  EXPECT_EQ(statusOf([&] { normalizeItemPath(out, out.str(), 0, 0); }), MxStatus::InvalidArgument);
}

TEST(ItemPathTest, ItemNamesSuffixesAndDosForms) {
  MxString out;
  makeItemName(out, 0, nullptr, u"C:\\data\\report.txt");
  EXPECT_EQ(str(out), u"report.txt");
  // The base folder is cut off the front and the rest becomes the name, with slashes. A path equal
  // to its base leaves an empty name.
  makeItemName(out, 1, u"C:\\data\\", u"C:\\data\\sub\\report.txt");
  EXPECT_EQ(str(out), u"sub/report.txt");
  makeItemName(out, 2, u"C:\\data", u"C:\\data");
  EXPECT_TRUE(out.isEmpty());
  // When the base is no prefix of the path, only the drive and root go: "C:\data\f" becomes
  // "data/f". The server path below loses its leading backslashes in the same way.
  makeItemName(out, 1, u"E:\\other", u"C:\\data\\f");
  EXPECT_EQ(str(out), u"data/f");
  makeItemName(out, 3, u"C:\\data", u"\\\\srv\\x");
  EXPECT_EQ(str(out), u"srv/x");

  struct Strip {
    const char16_t* in;
    const char16_t* out;
  };
  // Only digits, or nothing, between the brackets count as a suffix, so "[1a]" stays. The suffix
  // must also end the name or stand right before its last extension: in "a[1].b.c" another part
  // comes between, so nothing is cut.
  for (const Strip& s : {Strip{u"report[2]", u"report"}, Strip{u"report[2].txt", u"report.txt"},
                         Strip{u"x[]", u"x"}, Strip{u"x[1a]", u"x[1a]"},
                         Strip{u"a[1].b.c", u"a[1].b.c"}, Strip{u"plain", u"plain"}}) {
    MxString name(s.in);
    stripNumberSuffix(name);
    EXPECT_EQ(str(name), s.out) << ostp::toNative(s.in);
  }

  // A name that already fits is only put in upper case. Once anything is cut or replaced, the base
  // keeps at most 6 characters and gains "~1"; a shortened extension is enough, as "ab.text" gives
  // "AB~1.TEX".
  for (const Strip& s : {Strip{u"My Long File Name.text", u"MYLONG~1.TEX"},
                         Strip{u"short.txt", u"SHORT.TXT"}, Strip{u"ab.text", u"AB~1.TEX"},
                         Strip{u"a[b].c", u"A_B_~1.C"}, Strip{u"\\name", u"\\NAME"},
                         Strip{u"abcdefg.html", u"ABCDEF~1.HTM"}}) {
    makeShortName(out, s.in);
    EXPECT_EQ(str(out), s.out) << ostp::toNative(s.in);
  }
  // No "~1" here: each component is cut to 8 characters plus 3, with blanks turned into "_".
  // Different long names can therefore give the same result, as "Long Folder" and "Long Folder
  // Name" both become "LONG_FOL".
  for (const Strip& s : {Strip{u"My File.text", u"MY_FILE.TEX"},
                         Strip{u"\\Long Folder Name\\a;b.c", u"\\LONG_FOL\\A!B.C"},
                         Strip{u"dir.x\\f", u"DIR.X\\F"}}) {
    makeDosName(out, s.in);
    EXPECT_EQ(str(out), s.out) << ostp::toNative(s.in);
  }
  MxString path(u"C:\\Long Folder\\file name.text");
  // Converts in place: mode 2 drops the drive, shortens each component as makeDosName does and
  // joins them with slashes.
  convertItemPath(path, 2);
  EXPECT_EQ(str(path), u"LONG_FOL/FILE_NAM.TEX");
  MxString missing(u"/no/such/file");
  // Mode 1 leaves an empty string for a path that does not exist, so a caller has to check for
  // that before using the result.
  convertItemPath(missing, 1);
  EXPECT_TRUE(missing.isEmpty());
}

// Gives each test a fresh temporary folder with the target folder "out" inside it, so that links
// and folders can also be placed beside the target.
class ExtractPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array, not
    // a pointer to a literal.
    char tmpl[] = "/tmp/mx_extract_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    target_ = ostp::fromNative(root_ + "/out");
    ::mkdir((root_ + "/out").c_str(), 0755);
  }
  // Removes links as links without following them, so what the tests link to outside the root is
  // left alone.
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
  std::string root_;
  std::u16string target_;
};

TEST_F(ExtractPathTest, TraversalNamesAreRefused) {
  // Unlike normalizeItemPath, nothing is repaired here: a "." or ".." component is refused
  // wherever it stands, even in "a/..", which would not leave the target. Rooted names, drive
  // letters, control characters, and names with nothing in them but a separator are refused too.
  const char16_t* refused[] = {
      u"../evil",         u"a/../../evil",  u"a/..",           u"..",
      u".",               u"./a",           u"a/./b",          u"/etc/passwd",
      u"\\etc\\passwd",   u"\\\\srv\\share\\x", u"//srv/x",     u"C:evil",
      u"C:\\evil",        u"c:/evil",       u"a\\..\\..\\evil", u"",
      u"/",               u"a/\x01name",    u"line\nbreak",    u"tab\tname",
      u"del\x7f",         u"..\\evil",      u"a/b/../../../x",
  };
  for (const char16_t* name : refused) {
    MxString out;
    EXPECT_EQ(statusOf([&] { makeExtractPath(out, target_.c_str(), name); }),
              MxStatus::InvalidArgument)
        << ostp::toNative(name);
  }
}

TEST_F(ExtractPathTest, OrdinaryNamesLandUnderTheTarget) {
  struct Case {
    const char16_t* name;
    const char16_t* rel;
  };
  // Separators are unified, doubled ones merged and a trailing one dropped. Dots matter only when
  // they are the whole component, so "..name" passes, and "ab:c" passes because two letters before
  // the colon make no drive.
  const Case cases[] = {
      {u"a.txt", u"a.txt"},         {u"dir/sub/f", u"dir/sub/f"},
      {u"dir\\sub\\f", u"dir/sub/f"}, {u"dir//f", u"dir/f"},
      {u"folder/", u"folder"},      {u"..name", u"..name"},
      {u"a..b/c", u"a..b/c"},       {u"ab:c", u"ab:c"},
  };
  for (const Case& c : cases) {
    MxString out;
    // ASSERT rather than EXPECT, since out means nothing once the call has failed.
    ASSERT_EQ(statusOf([&] { makeExtractPath(out, target_.c_str(), c.name); }), 0u)
        << ostp::toNative(c.name);
    EXPECT_EQ(str(out), target_ + u"/" + c.rel);
  }
}

TEST_F(ExtractPathTest, LinksOnTheWayAreRefused) {
  ASSERT_EQ(::symlink("/etc", (root_ + "/out/link").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/hostname", (root_ + "/out/filelink").c_str()), 0);
  MxString out;
  EXPECT_EQ(statusOf([&] { makeExtractPath(out, target_.c_str(), u"link/passwd"); }),
            MxStatus::InvalidArgument);
  // The last component is checked as well, not only the folders leading to it.
  EXPECT_EQ(statusOf([&] { makeExtractPath(out, target_.c_str(), u"filelink"); }),
            MxStatus::InvalidArgument);
  // A target folder reached through a link of its own is fine: only what lies below counts.
  ASSERT_EQ(::symlink((root_ + "/out").c_str(), (root_ + "/alias").c_str()), 0);
  const std::u16string alias = ostp::fromNative(root_ + "/alias");
  EXPECT_EQ(statusOf([&] { makeExtractPath(out, alias.c_str(), u"f"); }), 0u);
}

// An extraction remembers the folder it checked last; a folder on the way that becomes a link
// after that (the last one or one above it) is refused all the same, and what was at the last
// path is told as it was.
TEST_F(ExtractPathTest, FoldersThatBecomeLinksAfterTheirCheckAreRefused) {
  const std::string out = root_ + "/out";
  // away/b exists so that "a/b" still resolves to a folder after either swap; only looking at the
  // links themselves can reveal the change.
  ASSERT_EQ(::system(("mkdir -p '" + out + "/a/b' '" + root_ + "/away/b' && touch '" + out + "/a/b/old'").c_str()), 0);
  struct Swap {
    const char* moved;  // below out: renamed aside, a link to away put in its place
    const char* link;   // what the link points at
  };
  const Swap swaps[] = {{"a/b", "away/b"}, {"a", "away"}};
  for (const Swap& swap : swaps) {
    // A new memo for each round, so that what was remembered before the swap comes from this round
    // alone.
    ExtractPathMemo memo;
    MxString made;
    ASSERT_EQ(statusOf([&] { makeExtractPath(made, target_.c_str(), u"a/b/new", &memo); }), 0u);
    EXPECT_EQ(memo.lastKind, ostp::EntryKind::Missing);
    // The second call shares its folder with the first, so the memo already knows a/b, while
    // lastKind must still be found anew: Missing before, File now.
    ASSERT_EQ(statusOf([&] { makeExtractPath(made, target_.c_str(), u"a/b/old", &memo); }), 0u);
    EXPECT_EQ(memo.lastKind, ostp::EntryKind::File);
    const std::string moved = out + "/" + swap.moved;
    ASSERT_EQ(::rename(moved.c_str(), (moved + ".aside").c_str()), 0);
    ASSERT_EQ(::symlink((root_ + "/" + swap.link).c_str(), moved.c_str()), 0);
    // The same folder is asked for a third time, now through a link, and the remembered check must
    // not let it pass.
    EXPECT_EQ(statusOf([&] { makeExtractPath(made, target_.c_str(), u"a/b/next", &memo); }),
              MxStatus::InvalidArgument)
        << swap.moved;
    // Unlink takes away only the link; the rename then puts the real folder back for the next
    // round.
    ASSERT_EQ(::unlink(moved.c_str()), 0);
    ASSERT_EQ(::rename((moved + ".aside").c_str(), moved.c_str()), 0);
  }
  // A folder not there yet is checked again once it is.
  ExtractPathMemo memo;
  MxString made;
  // Neither c nor c/d exists yet, and that is no error. The memo must not count them as checked,
  // because c/d appears below as a link.
  ASSERT_EQ(statusOf([&] { makeExtractPath(made, target_.c_str(), u"c/d/x", &memo); }), 0u);
  ASSERT_EQ(::mkdir((out + "/c").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root_ + "/away/b").c_str(), (out + "/c/d").c_str()), 0);
  EXPECT_EQ(statusOf([&] { makeExtractPath(made, target_.c_str(), u"c/d/x", &memo); }),
            MxStatus::InvalidArgument);
}

}  // namespace
