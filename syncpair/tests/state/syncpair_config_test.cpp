#include "state/syncpair.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <ostplatform/caseprobe.h>

#include "foundation/log.h"
#include "logcapture.h"
#include "pairfixture.h"
#include "foundation/pathinfo.h"
#include "plaincopyhandler.h"
#include "scratchdir.h"

namespace {

using log4cplus::ERROR_LOG_LEVEL;
using Ostrel::SyncPair;

TEST(SyncPairDefaults, ANewPair) {
  SyncPair pair;
  EXPECT_EQ(pair.phase, 9);
  EXPECT_TRUE(pair.ok);
  EXPECT_EQ(pair.successfulEvents, 0);
  EXPECT_FALSE(pair.stateChanged);
  EXPECT_FALSE(pair.renameOccurred);
  EXPECT_EQ(pair.startupTime, pair.lastStateWrite);
  EXPECT_FALSE(pair.startupTime.is_not_a_date_time());
  EXPECT_TRUE(pair.srcStateList.caseSensitive);
  EXPECT_TRUE(pair.destStateList.caseSensitive);
  EXPECT_TRUE(pair.srcRoot.empty());
  EXPECT_TRUE(pair.srcStateFile.empty());
  EXPECT_EQ(pair.syncCopyHandler, nullptr);
  EXPECT_TRUE(pair.getStatePath().empty());
}

TEST(SyncPairConfig, StatePathNamesTheTwoFiles) {
  ostest::ScratchDir dir;
  dir.mkdir("state");
  SyncPair pair;
  pair.setStatePath(dir.wide("state"));
  EXPECT_EQ(pair.stateFolder, dir.wide("state/"));
  EXPECT_EQ(pair.srcStateFile, dir.wide("state/Ostrel_sync_state_0.txt"));
  EXPECT_EQ(pair.destStateFile, dir.wide("state/Ostrel_sync_state_1.txt"));
  EXPECT_EQ(pair.stateBaseName, u"Ostrel_sync_state");
  EXPECT_EQ(pair.getStatePath(), dir.wide("state/"));

  SyncPair missing;
  missing.setStatePath(dir.wide("nostate"));
  EXPECT_EQ(missing.stateFolder, dir.wide("nostate"));
  EXPECT_EQ(missing.srcStateFile, dir.wide("nostate/Ostrel_sync_state_0.txt"));
  EXPECT_EQ(missing.destStateFile, dir.wide("nostate/Ostrel_sync_state_1.txt"));
}

TEST(SyncPairConfig, RootsAreNormalisedAndTheCaseRuleComesFromTheVolume) {
  ostest::ScratchDir dir;
  dir.mkdir("In");
  SyncPair pair;
  ostp::setCaseSensitivityOverride(0);
  pair.setSourceFolder(dir.wide("In"));
  ostp::setCaseSensitivityOverride(1);
  pair.setDestFolder(dir.wide("gone"));
  ostp::setCaseSensitivityOverride(ostp::kNoOverride);
  EXPECT_EQ(pair.srcRoot, dir.wide("In/"));
  EXPECT_FALSE(pair.srcStateList.caseSensitive);
  EXPECT_EQ(pair.destRoot, dir.wide("gone"));
  EXPECT_TRUE(pair.destStateList.caseSensitive);

  // Cannot tell: logged, and the side keeps its rule.
  ostest::LogCapture log(Ostrel::Log::syncPair());
  ostp::setCaseSensitivityOverride(-1);
  pair.setSourceFolder(dir.wide("In"));
  ostp::setCaseSensitivityOverride(ostp::kNoOverride);
  EXPECT_FALSE(pair.srcStateList.caseSensitive);
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Could not determine if file system is case sensitive"));
}

class SidesTest : public ostest::PairFixture {};

TEST_F(SidesTest, SideTests) {
  ostest::LogCapture log(Ostrel::Log::syncPair());
  EXPECT_FALSE(pair->isSrcFolder(u""));
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "No path passed"));
  EXPECT_TRUE(pair->isSrcFolder(in));
  EXPECT_TRUE(pair->isSrcFolder(pair->srcRoot));
  EXPECT_TRUE(pair->isSrcFolder(inPath("a/b.txt")));
  EXPECT_FALSE(pair->isSrcFolder(outPath("a.txt")));
  EXPECT_TRUE(pair->isDestFolder(outPath("a.txt")));
  EXPECT_FALSE(pair->isDestFolder(dir.wide("outer/a.txt")));  // a sibling sharing the prefix
  EXPECT_FALSE(pair->isSrcFolder(dir.wide("temp/x")));
  SyncPair unset;
  EXPECT_FALSE(unset.isSrcFolder(inPath("a.txt")));  // an unset root is not the current folder

  // Nothing resolves "." or "..": such a path lies on no side, whatever it begins with.
  EXPECT_FALSE(pair->isSrcFolder(inPath("../out/a.txt")));
  EXPECT_FALSE(pair->isDestFolder(outPath("a/../../in/x")));
  EXPECT_FALSE(pair->isSrcFolder(inPath("./a.txt")));
  EXPECT_FALSE(pair->isSrcFolder(inPath("a/..")));
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Path with a . or .. component is no pair path: "));
  EXPECT_TRUE(pair->isSrcFolder(inPath("...")));  // names, not steps
  EXPECT_TRUE(pair->isSrcFolder(inPath("..a/.rid")));
  SyncPair viaDots;  // a root set through ".." stays usable
  viaDots.setSourceFolder(dir.wide("temp/../in"));
  EXPECT_TRUE(viaDots.isSrcFolder(dir.wide("temp/../in/a.txt")));
  EXPECT_FALSE(viaDots.isSrcFolder(dir.wide("temp/../in/../x")));
}

TEST_F(SidesTest, PairRootsWithFoldedCase) {
  ostp::setCaseSensitivityOverride(0);
  pair->setSourceFolder(in);
  ostp::setCaseSensitivityOverride(ostp::kNoOverride);
  std::u16string upper = dir.wide("IN");
  // On a folding volume the root matches in any case while the folder exists.
  std::filesystem::rename(dir.path() / "in", dir.path() / "IN");
  EXPECT_TRUE(pair->isPairRoot(upper));
  std::filesystem::remove_all(dir.path() / "IN");
  EXPECT_FALSE(pair->isPairRoot(upper));  // gone: the tested form lacks the trailing "/"
}

TEST_F(SidesTest, ParentPairRoot) {
  dir.mkdir("in/sub");
  EXPECT_TRUE(pair->isPairRoot(in));
  EXPECT_TRUE(pair->isPairRoot(out + u"/"));
  EXPECT_FALSE(pair->isPairRoot(inPath("sub")));
  EXPECT_TRUE(pair->isParentPairRoot(inPath("a.txt")));
  EXPECT_TRUE(pair->isParentPairRoot(inPath("sub/")));
  EXPECT_TRUE(pair->isParentPairRoot(outPath("x.ostrel")));
  EXPECT_FALSE(pair->isParentPairRoot(inPath("sub/b.txt")));
  EXPECT_FALSE(pair->isParentPairRoot(u"noslash"));
}

TEST_F(SidesTest, RootMissingAddsOneNotificationPerCall) {
  EXPECT_FALSE(pair->isRootMissing());
  EXPECT_TRUE(pair->notifications.empty());
  std::filesystem::remove_all(dir.path() / "out");
  EXPECT_TRUE(pair->isRootMissing());
  EXPECT_TRUE(pair->isRootMissing());
  ASSERT_EQ(pair->notifications.size(), 2u);
  EXPECT_EQ(pair->notifications[0], (Ostrel::Notification{u"ERROR", u"One or more pair folder missing", u""}));

  SyncPair unset;
  EXPECT_TRUE(unset.isRootMissing());
  EXPECT_EQ(unset.notifications.size(), 1u);
}

TEST(SyncPairConfig, HandlerOwnership) {
  int destroyed = 0;
  {
    SyncPair pair;
    auto* first = new ostest::PlainCopyHandler(u"/a", u"/b");
    first->destroyedCounter = &destroyed;
    pair.setSyncCopyHandler(first);
    pair.setSyncCopyHandler(nullptr);
    EXPECT_EQ(pair.syncCopyHandler, first);
    EXPECT_EQ(destroyed, 0);
    auto* second = new ostest::PlainCopyHandler(u"/a", u"/b");
    second->destroyedCounter = &destroyed;
    pair.setSyncCopyHandler(second);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(pair.syncCopyHandler, second);
  }
  EXPECT_EQ(destroyed, 2);  // the pair destroys the handler it holds
}

TEST(SyncPairConfig, LogFolderThatIsMissingChangesNothing) {
  ostest::ScratchDir dir;
  SyncPair pair;
  pair.setLogFolder(dir.wide("nolog"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nolog"));
}

TEST(SyncPairConfig, TempFolderIsNormalised) {
  ostest::ScratchDir dir;
  dir.mkdir("t");
  SyncPair pair;
  pair.setTempFolder(dir.wide("t"));
  EXPECT_EQ(pair.tempFolder, dir.wide("t/"));
}

TEST(PathInfoNames, FileNameOf) {
  EXPECT_EQ(Ostrel::PathInfo::unprobed(u"/in/a/b/").fileNameOf(), u"b");
  EXPECT_EQ(Ostrel::PathInfo::unprobed(u"/in/a.txt").fileNameOf(), u"a.txt");
  EXPECT_EQ(Ostrel::PathInfo::unprobed(u"C:\\in\\x").fileNameOf(), u"x");
  // Doubled slashes count as one, also at the end; a bare name is its own, the root has none.
  EXPECT_EQ(Ostrel::PathInfo::unprobed(u"/in//a//").fileNameOf(), u"a");
  EXPECT_EQ(Ostrel::PathInfo::unprobed(u"/in\\b\\").fileNameOf(), u"b");
  EXPECT_EQ(Ostrel::PathInfo::unprobed(u"name").fileNameOf(), u"name");
  EXPECT_EQ(Ostrel::PathInfo::unprobed(u"/").fileNameOf(), u"");
  EXPECT_EQ(Ostrel::removeTrailingSlash(u"/a/"), u"/a");
  EXPECT_EQ(Ostrel::removeTrailingSlash(u""), u"");
}

}  // namespace
