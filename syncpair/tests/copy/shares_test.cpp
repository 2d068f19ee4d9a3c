// Folder roles, the side tests, share recognition and the rename boundary of shares.
#include "copy/cryptosynccopyhandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/jsonbuilder.h"
#include "foundation/log.h"
#include "logcapture.h"
#include "ostplatform/utf.h"
#include "scratchdir.h"

namespace {

using Ostrel::CryptoSyncCopyHandler;

// Sets up a pair with nested, registered and unregistered key files, so that a test can tell what
// the registration decides from what the file on disk decides. Notifier calls are collected in
// "notes".
class SharesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // out/Team and out/Team/Inner/Deeper: registered shares; out/Other: a registered share;
    // out/Rogue: a key file nobody registered; in/Local: a key file on the plain side.
    for (const char* f : {"in/Team/sub", "in/Other", "in/Local", "in/Plain", "in/Rogue", "out/Plain", "tmp"}) {
      dir.mkdir(f);
    }
    for (const char* f : {"out/Team/.ostrel.akf", "out/Team/Inner/Deeper/.ostrel.akf", "out/Other/.ostrel.akf",
                          "out/Rogue/.ostrel.akf", "in/Local/.ostrel.akf"}) {
      dir.write(f, "key");
    }
    dir.mkdir("out/Team/sub");
    // The pair roots are set before the shares, because the share roots below are given as paths
    // on either side or relative to these roots.
    h.setInsideFolder(dir.wide("in"));
    h.setOutsideFolder(dir.wide("out"));
    h.setTempFolder(dir.wide("tmp"));
    h.registerShareRoot(dir.wide("in/Team/"));   // plain side
    h.registerShareRoot(dir.wide("out/Other"));  // encrypted side
    h.registerShareRoot(u"Team/Inner/Deeper/");  // relative to the pair roots
    // Registered on purpose although its key file lies on the plain side, to show that
    // registration alone does not make a share.
    h.registerShareRoot(u"Local");
    // Joins the three parts with "|" so that a whole report can be compared as one string.
    h.setNotifier([this](const std::u16string& type, const std::u16string& message, const std::u16string& more) {
      notes.push_back(ostp::toNative(type + u"|" + message + u"|" + more));
    });
  }
  std::u16string p(const char* rel) const { return dir.wide(rel); }
  ostest::ScratchDir dir;
  CryptoSyncCopyHandler h;
  std::vector<std::string> notes;
};

// A slash is added when the folder is on disk, as with "in". The missing "out" stays without one,
// while the missing "tmp/" keeps the slash it came with.
TEST(FolderRoles, StoredAbsoluteWithASlashWhenTheFolderExists) {
  ostest::ScratchDir dir;
  dir.mkdir("in");
  CryptoSyncCopyHandler h;
  h.setInsideFolder(dir.wide("in"));
  h.setOutsideFolder(dir.wide("out"));
  h.setTempFolder(dir.wide("tmp/"));
  EXPECT_EQ(h.insideFolder, dir.wide("in/"));
  EXPECT_EQ(h.outsideFolder, dir.wide("out"));
  EXPECT_EQ(h.tempFolder, dir.wide("tmp/"));
}

TEST(FolderRoles, SideTests) {
  ostest::ScratchDir dir;
  // "inbox" begins with the name of the "in" folder, so a plain prefix comparison would wrongly
  // place its files inside.
  for (const char* f : {"in/sub", "inbox", "out", "tmp"}) dir.mkdir(f);
  CryptoSyncCopyHandler h;
  EXPECT_FALSE(h.isInsideFolder(dir.wide("in/a.txt")));  // no folder set: nothing is inside
  h.setInsideFolder(dir.wide("in"));
  h.setOutsideFolder(dir.wide("out"));
  h.setTempFolder(dir.wide("tmp"));
  const struct {
    const char* path;
    bool inside, outside, temp;
  } cases[] = {
      {"in", true, false, false},
      {"in/", true, false, false},
      {"in/sub/a.txt", true, false, false},
      {"inbox/a.txt", false, false, false},
      {"out/a.txt", false, true, false},
      {"tmp/x", false, false, true},
      {"elsewhere", false, false, false},
  };
  // All three questions are asked of every path, so a path that answered to two roles would show
  // up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(h.isInsideFolder(dir.wide(c.path)), c.inside);
    EXPECT_EQ(h.isOutsideFolder(dir.wide(c.path)), c.outside);
    EXPECT_EQ(h.isTempFolder(dir.wide(c.path)), c.temp);
  }
  // A root that does not exist yet is stored without its slash; a sibling whose name
  // begins with the root's name still lies outside it.
  h.setInsideFolder(dir.wide("missing"));
  EXPECT_TRUE(h.isInsideFolder(dir.wide("missing/a.txt")));
  EXPECT_FALSE(h.isInsideFolder(dir.wide("missingbox/a.txt")));
}

// isOstrelShare is true for a share's root alone, isOrInOstrelShare also for what lies below it.
// findShareRoot gives the folder on the encrypted side with a slash, even for a plain-side path,
// and the nearest root wins: Deeper/d.txt belongs to Deeper, while Inner/e.txt climbs on to Team.
TEST_F(SharesTest, ShareTestsFromEitherSide) {
  const struct {
    const char* path;
    bool share, inShare;
    const char* root;  // findShareRoot, relative to the scratch folder ("" none)
  } cases[] = {
      {"in/Team", true, true, "out/Team/"},
      {"out/Team", true, true, "out/Team/"},
      {"in/Team/a.txt", false, true, "out/Team/"},
      {"in/Team/sub/b.txt", false, true, "out/Team/"},
      {"out/Team/sub/b.txt", false, true, "out/Team/"},
      {"in/Team/new/c.txt", false, true, "out/Team/"},  // not on disk yet
      {"in/Team/Inner/Deeper/d.txt", false, true, "out/Team/Inner/Deeper/"},
      {"in/Team/Inner/e.txt", false, true, "out/Team/"},
      {"in/Other/f.txt", false, true, "out/Other/"},
      {"in/Plain/g.txt", false, false, ""},
      {"in/h.txt", false, false, ""},
      // A key file on the plain side makes nothing a share, registered or not.
      {"in/Local", false, false, ""},
      {"in/Local/i.txt", false, false, ""},
      // An unregistered key file on the encrypted side is ignored.
      {"in/Rogue/j.txt", false, false, ""},
      {"out/Rogue", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(h.isOstrelShare(p(c.path)), c.share);
    EXPECT_EQ(h.isOrInOstrelShare(p(c.path)), c.inShare);
    // An empty root is compared as empty text, since p("") would stand for a path in the scratch
    // folder instead.
    EXPECT_EQ(h.findShareRoot(p(c.path)), *c.root ? p(c.root) : u"");
  }
}

// A key file counts only once its folder is registered, so one that merely turns up on disk cannot
// make a share. It is reported through the notifier instead.
TEST_F(SharesTest, UnregisteredKeyFileIsReportedOnceUntilTheHostNamesTheShare) {
  ostest::LogCapture log(Ostrel::Log::copyHandler());
  EXPECT_FALSE(h.isOstrelShare(p("out/Rogue")));
  EXPECT_FALSE(h.isOrInOstrelShare(p("in/Rogue/a.txt")));
  EXPECT_EQ(h.findShareRoot(p("in/Rogue/a.txt")), u"");
  // Three lookups from both sides met the same key file, yet there is one report.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "ERROR|Ignored a share key file in a folder that is not a known share: " +
                          ostp::toNative(p("out/Rogue/")) + "|" +
                          ostp::toNative(Ostrel::jsonObject({{u"fullpath", p("out/Rogue/.ostrel.akf")}})));

  h.registerShareRoot(p("out/Rogue"));
  EXPECT_TRUE(h.isOstrelShare(p("in/Rogue")));
  EXPECT_EQ(h.findShareRoot(p("in/Rogue/a.txt")), p("out/Rogue/"));
  // Registered by absolute path and removed by relative name: both must lead to the same entry.
  h.unregisterShareRoot(u"Rogue");
  EXPECT_FALSE(h.isOstrelShare(p("in/Rogue")));
  // The key file is unknown again after the removal, but it was already reported and is not
  // reported a second time.
  EXPECT_EQ(notes.size(), 1u);
}

// When the outside root is itself a share, the two lookups differ: isOrInOstrelShare does not
// count the files below it as shared, while findShareRoot still climbs to "out/". Code that uses
// one in place of the other would change behaviour here.
TEST_F(SharesTest, KeyFileInTheOutsideRoot) {
  dir.write("out/.ostrel.akf", "key");
  h.registerShareRoot(p("out"));
  EXPECT_TRUE(h.isOstrelShare(p("out")));
  EXPECT_TRUE(h.isOstrelShare(p("in")));
  EXPECT_FALSE(h.isOrInOstrelShare(p("in/Plain/a.txt")));
  EXPECT_EQ(h.findShareRoot(p("in/Plain/a.txt")), p("out/"));
  EXPECT_EQ(h.findShareRoot(p("in/Team/a.txt")), p("out/Team/"));
}

// Being registered and having a key file is not enough: a folder outside both pair roots gives no
// share root.
TEST_F(SharesTest, FindShareRootStopsForPathsOutsideThePair) {
  dir.write("elsewhere/.ostrel.akf", "key");
  h.registerShareRoot(p("elsewhere"));
  EXPECT_EQ(h.findShareRoot(p("elsewhere/a.txt")), u"");
  // The top of the file system has no parent to climb to, so the search has to end by itself.
  EXPECT_EQ(h.findShareRoot(u"/"), u"");
  EXPECT_EQ(h.findShareRoot(p("tmp/x/y.txt")), u"");
  CryptoSyncCopyHandler unset;
  EXPECT_EQ(unset.findShareRoot(p("in/Team/a.txt")), u"");
}

// A rename is allowed when both ends have the same share root or none, and when a share's root
// itself is moved. Otherwise the file would leave the share it belongs to or enter another.
TEST_F(SharesTest, MayRenameKeepsRenamesInsideOneShare) {
  const struct {
    const char* from;
    const char* to;
    bool allowed;
    // The log line belongs to the case where one end is shared and the other is not. A rename
    // between two shares is refused without it.
    bool logLine;
  } cases[] = {
      {"in/Team/a.txt", "in/Team/b.txt", true, false},           // one folder, in a share
      {"in/Plain/a.txt", "in/Plain/b.txt", true, false},         // one folder, no share
      {"in/Plain/a.txt", "in/c.txt", true, false},               // no share on either side
      {"in/Team/a.txt", "in/Team/sub/a.txt", true, false},       // within one share
      {"in/Team", "in/Moved/Team", true, false},                 // a share root itself
      {"in/Team/a.txt", "in/Plain/a.txt", false, true},          // out of a share
      {"in/Plain/a.txt", "in/Other/a.txt", false, true},         // into a share
      {"in/Team/a.txt", "in/Other/a.txt", false, false},         // between two shares
      {"in/Team/Inner/Deeper/x", "in/Team/x", false, false},     // nested share to its parent
      {"in/Rogue/a.txt", "in/Plain/a.txt", true, false},         // an unregistered key file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    // A new capture for each case, so a line logged by an earlier rename cannot satisfy a later
    // check.
    ostest::LogCapture log(Ostrel::Log::copyHandler());
    EXPECT_EQ(h.mayRename(p(c.from), p(c.to)), c.allowed);
    EXPECT_EQ(log.contains(log4cplus::INFO_LOG_LEVEL, "One is or is in a share, one is not, must not rename"),
              c.logLine);
  }
}

TEST(PathText, SlashHelpers) {
  CryptoSyncCopyHandler h;
  // One pass from left to right turns each pair of slashes into one and does not look at the
  // result again. "a///b" is a pair and a single slash, so two remain; "a////b" is two pairs, so
  // two remain as well.
  const struct {
    const char16_t* in;
    const char16_t* replaced;
  } slashes[] = {{u"a//b", u"a/b"}, {u"a///b", u"a//b"}, {u"a////b", u"a//b"}, {u"/x/", u"/x/"}, {u"", u""}};
  for (const auto& c : slashes) EXPECT_EQ(h.pathReplaceSlashes(c.in), c.replaced) << ostp::toNative(c.in);
  EXPECT_EQ(h.pathSlashed(u"C:\\\\q\\a//b"), u"C:/q/a/b");

  // The suffix is added only where it is missing; empty text becomes the suffix itself.
  EXPECT_EQ(Ostrel::ensureSuffix(u"/a/", u"/"), u"/a/");
  EXPECT_EQ(Ostrel::ensureSuffix(u"/a", u"/"), u"/a/");
  EXPECT_EQ(Ostrel::ensureSuffix(u"", u"/"), u"/");
  EXPECT_EQ(Ostrel::ensureSuffix(u"x_meta", u"_meta"), u"x_meta");

  ostest::ScratchDir dir;
  dir.mkdir("f");
  std::u16string folder = dir.wide("f");
  // Changes its argument in place and returns true only if it added a slash. False can therefore
  // mean that the slash was already there or that the folder does not exist, and in both cases the
  // text is untouched.
  EXPECT_TRUE(h.trimFolderPath(folder));
  EXPECT_EQ(folder, dir.wide("f/"));
  EXPECT_FALSE(h.trimFolderPath(folder));
  std::u16string missing = dir.wide("missing");
  EXPECT_FALSE(h.trimFolderPath(missing));
  EXPECT_EQ(missing, dir.wide("missing"));
}

}  // namespace
