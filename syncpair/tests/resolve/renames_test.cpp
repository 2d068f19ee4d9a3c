// Moves on one side and the rename passes that call them: the move and its fallback, the
// refusals (ignored names, a destination in use, a rename the handler forbids, a name that
// would leave the pair), large files that a hash cannot pair, and renames the passes leave
// to resolution as a deletion and an addition.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <ostplatform/utf.h>

#include "foundation/log.h"
#include "logcapture.h"
#include "foundation/md5.h"
#include "pairfixture.h"
#include "state/syncpair.h"
#include "treehelpers.h"

namespace {

namespace fs = std::filesystem;
using log4cplus::ERROR_LOG_LEVEL;

class Moves : public ostest::PairFixture {
 protected:
  void SetUp() override {
    makePair();
    pair->initState();
  }

  std::map<std::string, std::string> files(const char* side) const { return ostest::filesUnder(dir.path() / side); }
  size_t copies() const { return ostest::callsOf(handler->calls, "copyFile"); }
  void writeAt(const std::string& rel, const std::string& bytes, int64_t time) {
    dir.write(rel, bytes);
    setMtime(dir.wide(rel), time);
  }
};

TEST_F(Moves, MoveFile) {
  ostest::LogCapture log(Ostrel::Log::syncPair());
  EXPECT_FALSE(pair->moveFile(outPath("none.txt"), outPath("to.txt")));
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Can't move, "));

  dir.write("out/a.txt", "a");
  EXPECT_TRUE(pair->moveFile(outPath("a.txt"), outPath("b.txt")));
  EXPECT_EQ(files("out"), (std::map<std::string, std::string>{{"b.txt", "a"}}));

  // Into a folder that does not exist yet: the fallback makes it.
  EXPECT_TRUE(pair->moveFile(outPath("b.txt"), outPath("new/deeper/b.txt")));
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/new/deeper/b.txt"), "a");
  dir.write("out/f/inner.txt", "i");
  EXPECT_TRUE(pair->moveFile(outPath("f"), outPath("g/h/f")));
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/g/h/f/inner.txt"), "i");
  EXPECT_FALSE(fs::exists(dir.path() / "out/f"));

  // A free existing destination is replaced; one held open by a program is left alone.
  dir.write("out/x.txt", "new");
  dir.write("out/y.txt", "old");
  EXPECT_TRUE(pair->moveFile(outPath("x.txt"), outPath("y.txt")));
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/y.txt"), "new");
  dir.write("out/x.txt", "newer");
  const int fd = ::open((dir.path() / "out/y.txt").c_str(), O_RDWR);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_FALSE(pair->moveFile(outPath("x.txt"), outPath("y.txt")));
  ::close(fd);
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/y.txt"), "new");
  EXPECT_TRUE(fs::exists(dir.path() / "out/x.txt"));

  // A name the handler ignores: nothing moves, and the answer is yes.
  handler->ignoredNames = {u"skip.txt"};
  dir.write("out/skip.txt", "s");
  EXPECT_TRUE(pair->moveFile(outPath("skip.txt"), outPath("other.txt")));
  EXPECT_TRUE(pair->moveFile(outPath("x.txt"), outPath("skip.txt")));
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/skip.txt"), "s");
  EXPECT_FALSE(fs::exists(dir.path() / "out/other.txt"));
  EXPECT_FALSE(pair->renameHandler(outPath("skip.txt"), outPath("other.txt")));
}

TEST_F(Moves, NeedsTrailingSlash) {
  dir.mkdir("in/d");
  dir.write("in/f", "x");
  EXPECT_TRUE(pair->needsTrailingSlash(inPath("d")));
  EXPECT_FALSE(pair->needsTrailingSlash(inPath("d") + u"/"));
  EXPECT_FALSE(pair->needsTrailingSlash(inPath("f")));
  EXPECT_FALSE(pair->needsTrailingSlash(inPath("missing")));
  EXPECT_FALSE(pair->needsTrailingSlash(u""));
}

TEST_F(Moves, RefusedRenamesBecomeDeletionAndAddition) {
  writeAt("in/a.txt", "a", 1700000000);
  writeAt("in/d/b.txt", "b", 1700000010);
  pair->syncCycle();
  fs::rename(dir.path() / "in/a.txt", dir.path() / "in/a2.txt");
  fs::rename(dir.path() / "in/d", dir.path() / "in/e");
  handler->allowRename = false;
  handler->calls.clear();
  pair->syncCycle();
  const std::map<std::string, std::string> expected = {{"a2.txt", "a"}, {"e/b.txt", "b"}};
  EXPECT_EQ(files("out"), expected);
  EXPECT_FALSE(fs::exists(dir.path() / "out/d"));
  EXPECT_EQ(copies(), 2u);  // copied anew
}

TEST_F(Moves, FolderRenamedOutsideArrivesAsDeletionAndAddition) {
  writeAt("out/d/b.txt", "b", 1700000010);
  pair->syncCycle();
  ASSERT_EQ(files("in"), (std::map<std::string, std::string>{{"d/b.txt", "b"}}));
  fs::rename(dir.path() / "out/d", dir.path() / "out/e");
  pair->syncCycle();
  EXPECT_EQ(files("in"), (std::map<std::string, std::string>{{"e/b.txt", "b"}}));
  EXPECT_FALSE(fs::exists(dir.path() / "in/d"));
}

TEST_F(Moves, LargeFilesAreNotPairedByTheirHashedStart) {
  // Two files that agree on every hashed byte and differ after them.
  const std::string start(Ostrel::kFileHashLimit, 'a');
  writeAt("in/big.bin", start + "old tail", 1700000000);
  pair->syncCycle();
  fs::remove(dir.path() / "in/big.bin");
  writeAt("in/other.bin", start + "new tail", 1700000100);
  ASSERT_EQ(pair->generateFileHash(inPath("other.bin")), pair->getStateHash(pair->srcStateList, inPath("big.bin")));
  pair->syncCycle();
  EXPECT_FALSE(fs::exists(dir.path() / "out/big.bin"));
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/other.bin").substr(Ostrel::kFileHashLimit), "new tail");

  // Below the bound the hash covers the whole file: a rename stays a move.
  writeAt("in/small.bin", std::string(1000, 's'), 1700000200);
  pair->syncCycle();
  fs::rename(dir.path() / "in/small.bin", dir.path() / "in/small2.bin");
  handler->calls.clear();
  pair->syncCycle();
  EXPECT_EQ(copies(), 0u);
  EXPECT_TRUE(fs::exists(dir.path() / "out/small2.bin"));
}

TEST_F(Moves, RenamePassEdges) {
  // The new name already exists on the other side with the same content: nothing moves, the
  // addition is booked, and the old name still there is left to resolution's deletion.
  dir.write("in/new.txt", "n");
  dir.write("out/old.txt", "n");
  dir.write("out/new.txt", "n");
  pair->putRenameHashDel(true, u"h", inPath("old.txt"));
  pair->putRenameHashAdd(true, u"h", inPath("new.txt"));
  pair->srcSyncList = {{u"old.txt", {}}, {u"new.txt", {}}, {u"other.txt", {}}};
  pair->resolveRename(pair->srcRoot, pair->srcSyncList, pair->srcStateList, pair->destRoot, pair->destStateList);
  EXPECT_EQ(pair->phase, 2);
  EXPECT_EQ(ostest::keysOf(pair->srcSyncList), (std::vector<std::u16string>{u"old.txt", u"other.txt"}));
  EXPECT_TRUE(fs::exists(dir.path() / "out/old.txt"));
  EXPECT_TRUE(pair->destStateList.contains(outPath("new.txt")));
  EXPECT_TRUE(pair->renameHashAddSrc.empty());
  EXPECT_TRUE(pair->renameHashDelSrc.empty());

  // Neither name exists on the other side: nothing is booked.
  pair->putRenameHashDel(true, u"k", inPath("p.txt"));
  pair->putRenameHashAdd(true, u"k", inPath("new.txt"));
  pair->srcSyncList = {{u"p.txt", {}}, {u"q.txt", {}}};
  pair->putRenameHashAdd(true, u"k", inPath("q.txt"));
  pair->clearNotifications();
  pair->resolveRename(pair->srcRoot, pair->srcSyncList, pair->srcStateList, pair->destRoot, pair->destStateList);
  EXPECT_EQ(pair->srcSyncList.size(), 2u);
  EXPECT_TRUE(pair->notifications.empty());

  // The destination side's pass sets phase 3 and clears only its own maps.
  pair->putRenameHashAdd(true, u"z", inPath("z.txt"));
  pair->resolveRename(pair->destRoot, pair->destSyncList, pair->destStateList, pair->srcRoot, pair->srcStateList);
  EXPECT_EQ(pair->phase, 3);
  EXPECT_EQ(pair->renameHashAddSrc.size(), 1u);
}

// The real handler decrypts container names: a hostile one may name a path outside.
class HostileNames : public ostest::PlainCopyHandler {
 public:
  using PlainCopyHandler::PlainCopyHandler;
  std::u16string inside;
  std::u16string handleName(std::u16string path) override {
    if (path.ends_with(u"evil.txt") && path.starts_with(inside)) return inside + u"../escaped.txt";
    if (path.ends_with(u"evil-old.txt") && path.starts_with(inside)) return inside + u"../outside.txt";
    return PlainCopyHandler::handleName(std::move(path));
  }
};

TEST_F(Moves, RenameTargetsFromTheOtherSideStayInThePair) {
  auto* hostile = new HostileNames(pair->srcRoot, pair->destRoot, pair->tempFolder);
  hostile->inside = pair->srcRoot;
  pair->setSyncCopyHandler(hostile);
  handler = hostile;
  dir.write("in/victim.txt", "v");
  dir.write("out/evil.txt", "v");
  pair->putRenameHashDel(true, u"h", outPath("victim.txt"));
  pair->putRenameHashAdd(true, u"h", outPath("evil.txt"));
  pair->resolveRename(pair->destRoot, pair->destSyncList, pair->destStateList, pair->srcRoot, pair->srcStateList);
  EXPECT_TRUE(fs::exists(dir.path() / "in/victim.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt"));
  ASSERT_EQ(pair->notifications.size(), 1u);
  EXPECT_EQ(pair->notifications[0][0], u"ERROR");

  // The old name is just as foreign: a file outside the pair is never pulled in by a move.
  pair->clearNotifications();
  dir.write("outside.txt", "not ours");
  dir.write("out/fine.txt", "w");
  pair->putRenameHashDel(true, u"k", outPath("evil-old.txt"));
  pair->putRenameHashAdd(true, u"k", outPath("fine.txt"));
  pair->destSyncList = {{u"evil-old.txt", {}}, {u"fine.txt", {}}};
  pair->resolveRename(pair->destRoot, pair->destSyncList, pair->destStateList, pair->srcRoot, pair->srcStateList);
  EXPECT_EQ(ostest::readBytes(dir.path() / "outside.txt"), "not ours");
  EXPECT_FALSE(fs::exists(dir.path() / "in/fine.txt"));
  EXPECT_EQ(pair->destSyncList.size(), 2u);
  ASSERT_EQ(pair->notifications.size(), 1u);
  EXPECT_EQ(pair->notifications[0][0], u"ERROR");
}

TEST_F(Moves, OutsideRenameCarriedBySubsetScanIsNotMovedAgain) {
  // A rename outside found by a subset scan is carried as a deletion and a copy (that road
  // resolves renames of the inside only), and the user renames the file back inside. The
  // next whole pass must not pair the outside's old candidates and move the file again.
  writeAt("out/x.txt", "hello", 1700000000);
  pair->syncCycle();
  ASSERT_EQ(files("in"), (std::map<std::string, std::string>{{"x.txt", "hello"}}));
  fs::rename(dir.path() / "out/x.txt", dir.path() / "out/y.txt");
  pair->subScanForChanges({pair->destRoot});
  pair->subResolve();
  ASSERT_EQ(files("in"), (std::map<std::string, std::string>{{"y.txt", "hello"}}));
  fs::rename(dir.path() / "in/y.txt", dir.path() / "in/x.txt");
  pair->subScanForChanges({pair->srcRoot});
  pair->subResolve();
  ASSERT_EQ(files("out"), (std::map<std::string, std::string>{{"x.txt", "hello"}}));

  pair->syncCycle();
  pair->syncCycle();
  EXPECT_EQ(files("in"), (std::map<std::string, std::string>{{"x.txt", "hello"}}));
  EXPECT_EQ(files("out"), files("in"));
}

// A handler that lets a test save a file at the moment the rename pass decides a move.
class SavedDuringRename : public ostest::PlainCopyHandler {
 public:
  using PlainCopyHandler::PlainCopyHandler;
  std::function<void()> onRename;  // runs once, at the next rename asked about
  bool mayRename(std::u16string from, std::u16string to) override {
    if (onRename) std::exchange(onRename, nullptr)();
    return PlainCopyHandler::mayRename(std::move(from), std::move(to));
  }
};

TEST_F(Moves, FileSavedAgainUnderItsNewNameWhileTheMoveIsMadeIsCopiedNextPass) {
  // A file renamed on one side is saved again under its new name after the scan listed it,
  // while the pass moves the other side's file (another machine's save outside, the user's
  // inside). The move's record is the version the scan paired, so the next pass copies the
  // new save over instead of taking both sides for in step.
  auto* saving = new SavedDuringRename(pair->srcRoot, pair->destRoot, pair->tempFolder);
  pair->setSyncCopyHandler(saving);
  handler = saving;
  writeAt("in/a.txt", "one", 1700000000);
  writeAt("in/c.txt", "three", 1700000010);
  pair->syncCycle();
  ASSERT_EQ(files("out"), files("in"));

  const struct {
    const char* renamedFrom;
    const char* renamedTo;
    const char* otherSide;
    int64_t savedAt;
  } cases[] = {{"out/a.txt", "out/b.txt", "in/b.txt", 1700000100}, {"in/c.txt", "in/d.txt", "out/d.txt", 1700000200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.renamedTo);
    fs::rename(dir.path() / c.renamedFrom, dir.path() / c.renamedTo);
    saving->onRename = [&] { writeAt(c.renamedTo, "saved again", c.savedAt); };
    pair->syncCycle();
    ASSERT_FALSE(saving->onRename);
    pair->syncCycle();
    EXPECT_EQ(ostest::readBytes(dir.path() / c.otherSide), "saved again");
    EXPECT_EQ(files("out"), files("in"));
  }
}

TEST_F(Moves, SubResolveOnEmptyLists) {
  pair->subResolve();
  EXPECT_EQ(pair->phase, 7);
  EXPECT_FALSE(fs::exists(dir.path() / "state/Ostrel_sync_state_0.txt"));
}

}  // namespace
