#include <gtest/gtest.h>

#include <ctime>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <ostplatform/utf.h>

#include "foundation/log.h"
#include "foundation/md5.h"
#include "logcapture.h"
#include "pairfixture.h"
#include "state/syncpair.h"

namespace {

namespace fs = std::filesystem;
using log4cplus::ERROR_LOG_LEVEL;
using ostest::readBytes;
using log4cplus::INFO_LOG_LEVEL;
using Fields = std::vector<std::u16string>;

constexpr char16_t kHelloMd5[] = u"5d41402abc4b2a76b9719d911017c592";  // "hello"
constexpr char16_t kWorldMd5[] = u"7d793037a0760186574b0282f2f435e7";  // "world"

class StateMaintenance : public ostest::PairFixture {
 protected:
  void SetUp() override { makePair(u".ostrel"); }
  fs::path srcFile() const { return dir.path() / "state/Ostrel_sync_state_0.txt"; }
  fs::path destFile() const { return dir.path() / "state/Ostrel_sync_state_1.txt"; }
};

TEST_F(StateMaintenance, SetStateRecordsTheNameTheHandlerGives) {
  dir.write("out/a.txt.ostrel", "hello");
  setMtime(outPath("a.txt.ostrel"), 1400000000);
  pair->setState(pair->destStateList, outPath("a.txt"));
  EXPECT_FALSE(pair->destStateList.hasEntry(outPath("a.txt")));
  EXPECT_EQ(pair->destStateList.get(outPath("a.txt.ostrel")), (Fields{u"1400000000", kHelloMd5}));
  EXPECT_TRUE(pair->destStateList.topLevelMap.size() == 1);

  dir.write("in/sub/b.txt", "");
  pair->setState(pair->srcStateList, inPath("sub/b.txt"));
  EXPECT_EQ(pair->srcStateList.get(inPath("sub/b.txt"))[1], u"0");
  EXPECT_EQ(pair->srcStateList.nestedMap.size(), 1u);
}

TEST_F(StateMaintenance, SetStateIgnoresMissingAndForeignPaths) {
  dir.write("in/gone.txt", "x");
  fs::remove(dir.path() / "in/gone.txt");
  pair->setState(pair->srcStateList, inPath("gone.txt"));
  EXPECT_TRUE(pair->srcStateList.empty());

  ostest::LogCapture log(Ostrel::Log::syncPair());
  dir.write("elsewhere/x.txt", "x");
  pair->setState(pair->srcStateList, dir.wide("elsewhere/x.txt"));
  EXPECT_TRUE(pair->srcStateList.empty());
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Trying to write non-pair path into state! "));
}

TEST_F(StateMaintenance, SetStateOfEachKindOfEntry) {
  dir.write("in/plain.txt", "hello");
  setMtime(inPath("plain.txt"), 1400000000);
  dir.write("in/fresh.txt", "world");  // its time is now: recorded within its second
  dir.mkdir("in/folder");
  fs::create_symlink(dir.path() / "in/plain.txt", dir.path() / "in/filelink");
  fs::create_symlink(dir.path() / "in/folder", dir.path() / "in/folderlink");
  fs::create_symlink(dir.path() / "in/none", dir.path() / "in/dangling");
  for (const char* name : {"plain.txt", "fresh.txt", "folder", "filelink", "folderlink", "dangling"})
    pair->setState(pair->srcStateList, inPath(name));
  EXPECT_EQ(pair->srcStateList.get(inPath("plain.txt")), (Fields{u"1400000000", kHelloMd5}));
  EXPECT_EQ(pair->srcStateList.get(inPath("fresh.txt"))[1], kWorldMd5);
  EXPECT_EQ(pair->srcStateList.unsettledSize(pair->srcStateList.keyOfPath(inPath("fresh.txt"))), 5u);
  EXPECT_FALSE(pair->srcStateList.unsettledSize(pair->srcStateList.keyOfPath(inPath("plain.txt"))));
  // Folders (a linked one too) get folder records; a link to a file and a dangling link none.
  EXPECT_TRUE(Ostrel::StateList::isFolderHash(pair->srcStateList.get(inPath("folder/"))[1]));
  EXPECT_TRUE(Ostrel::StateList::isFolderHash(pair->srcStateList.get(inPath("folderlink/"))[1]));
  EXPECT_FALSE(pair->srcStateList.hasEntry(inPath("filelink")));
  EXPECT_FALSE(pair->srcStateList.hasEntry(inPath("dangling")));
  EXPECT_EQ(pair->srcStateList.topLevelMap.size(), 4u);
}

// A hash the copy took on its way stands in for reading the file while the file is the one
// it hashed: all of its identity, or for a file the copy wrote itself (and stamped after),
// its device, inode and size. A source changed since its copy read it is recorded as the copy
// read it, so that the next scan copies the change; a written file that changed is read.
TEST_F(StateMaintenance, SetStateTakesTheCopysHashForTheFileItHashed) {
  const auto fields = [&](Ostrel::StateList& list, const std::u16string& path) {
    const Fields f = list.get(path);
    return f.size() == 2 ? f : Fields{u"<none>"};
  };
  const std::string copied = "7d793037a0760186574b0282f2f435e7";  // stands for the copy's reading
  const auto known = [&](const std::u16string& path, bool contentOnly) {
    return Ostrel::KnownHash{path, *Ostrel::SourceIdentity::ofEntry(path), contentOnly, copied};
  };
  dir.write("in/a.txt", "hello");
  setMtime(inPath("a.txt"), 1400000000);
  handler->knownHashes.push_back(known(inPath("a.txt"), false));
  pair->setState(pair->srcStateList, inPath("a.txt"));
  EXPECT_EQ(fields(pair->srcStateList, inPath("a.txt")), (Fields{u"1400000000", kWorldMd5}));
  EXPECT_TRUE(handler->knownHashes.empty());

  // Written again (or only touched) after the copy read it: the record is of the version
  // copied, which the scan then tells from the file.
  for (const bool write : {true, false}) {
    handler->knownHashes.push_back(known(inPath("a.txt"), false));
    if (write) dir.write("in/a.txt", "hello!");
    setMtime(inPath("a.txt"), 1400000100);
    pair->setState(pair->srcStateList, inPath("a.txt"));
    EXPECT_EQ(fields(pair->srcStateList, inPath("a.txt")), (Fields{u"1400000000", kWorldMd5}));
    setMtime(inPath("a.txt"), 1400000000);
  }

  // A file the copy wrote, stamped afterwards: its hash serves, with the new time.
  dir.write("out/b.txt.ostrel", "hello");
  handler->knownHashes.push_back(known(outPath("b.txt.ostrel"), true));
  setMtime(outPath("b.txt.ostrel"), 1400000000);
  pair->setState(pair->destStateList, outPath("b.txt"));
  EXPECT_EQ(fields(pair->destStateList, outPath("b.txt.ostrel")), (Fields{u"1400000000", kWorldMd5}));
  // ... but not once another file took its place.
  handler->knownHashes.push_back(known(outPath("b.txt.ostrel"), true));
  dir.write("out/other", "hello!");
  setMtime(dir.wide("out/other"), 1400000000);
  fs::rename(dir.path() / "out/other", dir.path() / "out/b.txt.ostrel");
  pair->setState(pair->destStateList, outPath("b.txt"));
  EXPECT_EQ(fields(pair->destStateList, outPath("b.txt.ostrel")),
            (Fields{u"1400000000", Ostrel::md5WideHex("hello!", 6)}));

  // Another path's hash is not this one's; an empty file keeps its "0".
  handler->knownHashes.push_back(known(inPath("a.txt"), false));
  dir.write("in/c.txt", "hello");
  pair->setState(pair->srcStateList, inPath("c.txt"));
  EXPECT_EQ(fields(pair->srcStateList, inPath("c.txt"))[1], kHelloMd5);
  dir.write("in/empty.txt", "");
  handler->knownHashes.push_back(known(inPath("empty.txt"), false));
  pair->setState(pair->srcStateList, inPath("empty.txt"));
  EXPECT_EQ(fields(pair->srcStateList, inPath("empty.txt"))[1], u"0");

  // Deleted after the copy read it: recorded as the copy read it, so that the next scan
  // carries the deletion.
  handler->knownHashes.push_back(known(inPath("a.txt"), false));
  fs::remove(dir.path() / "in/a.txt");
  pair->srcStateList.remove(inPath("a.txt"));
  pair->setState(pair->srcStateList, inPath("a.txt"));
  EXPECT_EQ(fields(pair->srcStateList, inPath("a.txt")), (Fields{u"1400000000", kWorldMd5}));
}

// A source the copy found unchanged as it ended is recorded as the copy found it, without
// another look: a save right after, within the same second and to the same size, is still
// the next scan's change.
TEST_F(StateMaintenance, ASourceSavedRightAfterItsConfirmedCopyIsStillAChange) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  dir.write("in/s.txt", "hello");
  setMtime(inPath("s.txt"), now);
  Ostrel::KnownHash known{inPath("s.txt"), *Ostrel::SourceIdentity::ofEntry(inPath("s.txt")), false,
                          ostp::toNative(kHelloMd5), true};
  dir.write("in/s.txt", "jello");
  setMtime(inPath("s.txt"), now);
  handler->knownHashes.push_back(known);
  pair->setState(pair->srcStateList, inPath("s.txt"));
  EXPECT_EQ(pair->srcStateList.get(inPath("s.txt")), (Fields{Ostrel::SyncPair::toDecimalText(now), kHelloMd5}));
  pair->scanForUpdates(in, pair->srcStateList, pair->srcSyncList, 500);
  EXPECT_EQ(pair->srcSyncList.count(u"s.txt"), 1u);
}

TEST_F(StateMaintenance, DelStateRemovesOnlyTheRecordOfThePath) {
  dir.write("in/d/f.txt", "hello");
  pair->setState(pair->srcStateList, inPath("d"));
  pair->setState(pair->srcStateList, inPath("d/f.txt"));
  pair->delState(pair->srcStateList, inPath("d"));
  EXPECT_FALSE(pair->srcStateList.hasEntry(inPath("d")));
  EXPECT_TRUE(pair->srcStateList.hasEntry(inPath("d/f.txt")));

  // A destination path without its container suffix reaches the container's record.
  dir.write("out/c.txt.ostrel", "hello");
  pair->setState(pair->destStateList, outPath("c.txt.ostrel"));
  pair->delState(pair->destStateList, outPath("c.txt"));
  EXPECT_TRUE(pair->destStateList.empty());

  ostest::LogCapture log(Ostrel::Log::syncPair());
  pair->delState(pair->srcStateList, u"");
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "path is empty"));
}

TEST_F(StateMaintenance, DelStateOfAPairInEitherOrder) {
  dir.write("in/x.txt", "hello");
  dir.write("out/x.txt.ostrel", "world");
  auto fill = [&] {
    pair->setState(pair->srcStateList, inPath("x.txt"));
    pair->setState(pair->destStateList, outPath("x.txt.ostrel"));
  };
  for (const bool srcFirst : {true, false}) {
    fill();
    const std::u16string a = srcFirst ? inPath("x.txt") : outPath("x.txt.ostrel");
    const std::u16string b = srcFirst ? outPath("x.txt.ostrel") : inPath("x.txt");
    pair->delState({false, true}, a, b);
    EXPECT_TRUE(pair->srcStateList.hasEntry(inPath("x.txt")));
    EXPECT_TRUE(pair->destStateList.empty());
  }
  fill();
  pair->delState({true, true}, outPath("x.txt.ostrel"), inPath("x.txt"));
  EXPECT_TRUE(pair->srcStateList.empty());
  EXPECT_TRUE(pair->destStateList.empty());

  ostest::LogCapture log(Ostrel::Log::syncPair());
  pair->delState({true, true}, u"", inPath("x.txt"));
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Empty path: [] ["));
}

TEST_F(StateMaintenance, HostInsertAndRemoveRewriteTheSideFile) {
  dir.write("in/a.txt", "hello");
  setMtime(inPath("a.txt"), 1400000000);
  EXPECT_TRUE(pair->stateInsertRecord(inPath("a.txt")));
  EXPECT_EQ(readBytes(srcFile()), ostp::toNative(inPath("a.txt")) + "\t1400000000\t" +
                                      ostp::toNative(kHelloMd5) + "\r\n");
  EXPECT_TRUE(pair->stateInsertRecord(inPath("missing.txt")));  // nothing added, file rewritten
  EXPECT_EQ(pair->srcStateList.nestedMap.size() + pair->srcStateList.topLevelMap.size(), 1u);
  EXPECT_TRUE(pair->stateRemoveRecord(inPath("a.txt")));
  EXPECT_EQ(fs::file_size(srcFile()), 0u);

  dir.write("out/b.txt.ostrel", "world");
  EXPECT_TRUE(pair->stateInsertRecord(outPath("b.txt.ostrel")));
  EXPECT_TRUE(pair->destStateList.hasEntry(outPath("b.txt.ostrel")));
  EXPECT_TRUE(fs::exists(destFile()));

  // A host path in neither folder is refused, not taken for a destination path.
  ostest::LogCapture log(Ostrel::Log::syncPair());
  dir.write("elsewhere/c.txt", "x");
  EXPECT_FALSE(pair->stateInsertRecord(dir.wide("elsewhere/c.txt")));
  EXPECT_FALSE(pair->stateRemoveRecord(dir.wide("elsewhere/c.txt")));
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Not a pair path"));
  EXPECT_EQ(pair->destStateList.topLevelMap.size(), 1u);
}

TEST_F(StateMaintenance, IndexPairsEntriesOfEqualModificationTimes) {
  dir.write("in/a.txt", "hello");
  dir.write("out/a.txt.ostrel", "world");
  dir.write("in/late.txt", "hello");
  dir.write("out/late.txt.ostrel", "hello");
  dir.write("in/only-in.txt", "hello");
  dir.mkdir("in/d");
  dir.mkdir("out/d");
  dir.write("in/d/n.txt", "hello");
  dir.write("in/d/.rid", "0123456789abcdef0123456789abcdef");  // an id of its own: no write
  dir.write("out/d/n.txt.ostrel", "world");
  setMtime(inPath("a.txt"), 1400000000);
  setMtime(outPath("a.txt.ostrel"), 1400000000);
  setMtime(inPath("late.txt"), 1400000000);
  setMtime(outPath("late.txt.ostrel"), 1400000001);
  setMtime(inPath("d/n.txt"), 1500000000);
  setMtime(outPath("d/n.txt.ostrel"), 1500000000);
  setMtime(inPath("d"), 1600000000);
  setMtime(outPath("d"), 1600000000);

  pair->stateMissingIndex();
  auto& src = pair->srcStateList;
  auto& dst = pair->destStateList;
  EXPECT_EQ(src.get(inPath("a.txt")), (Fields{u"1400000000", kHelloMd5}));
  EXPECT_EQ(dst.get(outPath("a.txt.ostrel")), (Fields{u"1400000000", kWorldMd5}));
  EXPECT_FALSE(src.hasEntry(inPath("late.txt")));
  EXPECT_FALSE(dst.hasEntry(outPath("late.txt.ostrel")));
  EXPECT_FALSE(src.hasEntry(inPath("only-in.txt")));
  EXPECT_EQ(dst.get(outPath("d/n.txt.ostrel")), (Fields{u"1500000000", kWorldMd5}));
  // Folders pair as well; the source side's hash is its rename id.
  ASSERT_TRUE(src.hasEntry(inPath("d")));
  // Writing the source file renewed the folder's id.
  EXPECT_EQ(src.get(inPath("d"))[1], u"+" + ostp::fromNative(readBytes(dir.path() / "in/d/.rid")));
  EXPECT_TRUE(dst.get(outPath("d"))[1].starts_with(u"+"));
  EXPECT_TRUE(fs::exists(srcFile()));
  EXPECT_TRUE(fs::exists(destFile()));
}

TEST_F(StateMaintenance, IndexLooksOnlyAtEntriesWithCounterparts) {
  // A folder with no counterpart is not entered: no rename id is written there, nothing under
  // it is recorded even where a file of the same name and time lies elsewhere outside.
  dir.write("in/new/x.txt", "hello");
  dir.write("out/x.txt.ostrel", "hello");
  setMtime(inPath("new/x.txt"), 1400000000);
  setMtime(outPath("x.txt.ostrel"), 1400000000);
  // A folder without an id whose counterpart has its time: recorded under a new id.
  dir.write("in/both/y.txt", "hello");
  dir.write("out/both/y.txt.ostrel", "world");
  setMtime(inPath("both/y.txt"), 1400000000);
  setMtime(outPath("both/y.txt.ostrel"), 1400000000);
  setMtime(inPath("both"), 1500000000);
  setMtime(outPath("both"), 1500000000);
  // A file is paired with its container only, never with a folder of its plain name.
  dir.write("in/f.txt", "hello");
  dir.mkdir("out/f.txt");
  setMtime(inPath("f.txt"), 1400000000);
  setMtime(outPath("f.txt"), 1400000000);

  pair->stateMissingIndex();
  auto& src = pair->srcStateList;
  auto& dst = pair->destStateList;
  EXPECT_FALSE(fs::exists(dir.path() / "in/new/.rid"));
  EXPECT_FALSE(src.hasEntry(inPath("new")));
  EXPECT_FALSE(src.hasEntry(inPath("new/x.txt")));
  ASSERT_TRUE(fs::exists(dir.path() / "in/both/.rid"));
  EXPECT_EQ(src.get(inPath("both")), (Fields{u"1500000000", u"+" + ostp::fromNative(readBytes(dir.path() / "in/both/.rid"))}));
  EXPECT_EQ(src.get(inPath("both/y.txt")), (Fields{u"1400000000", kHelloMd5}));
  EXPECT_EQ(dst.get(outPath("both/y.txt.ostrel")), (Fields{u"1400000000", kWorldMd5}));
  EXPECT_FALSE(src.hasEntry(inPath("f.txt")));
  EXPECT_FALSE(dst.hasEntry(outPath("f.txt")));
  EXPECT_EQ(src.nestedMap.size() + src.topLevelMap.size(), 2u);
  EXPECT_EQ(dst.nestedMap.size() + dst.topLevelMap.size(), 2u);
}

TEST_F(StateMaintenance, IndexWithoutMatchesWritesNothing) {
  dir.write("in/a.txt", "hello");
  pair->stateMissingIndex();
  EXPECT_TRUE(pair->srcStateList.empty());
  EXPECT_TRUE(pair->destStateList.empty());
  EXPECT_FALSE(fs::exists(srcFile()));
  EXPECT_FALSE(fs::exists(destFile()));
}

TEST_F(StateMaintenance, InitStateBranches) {
  const std::string inLine = ostp::toNative(inPath("k.txt")) + "\t1\tabc\r\n";
  const std::string outLine = ostp::toNative(outPath("k.txt.ostrel")) + "\t1\tdef\r\n";

  // Both files present: loaded.
  dir.write("state/Ostrel_sync_state_0.txt", inLine);
  dir.write("state/Ostrel_sync_state_1.txt", outLine);
  dir.write("in/other.txt", "x");
  pair->initState();
  EXPECT_TRUE(pair->srcStateList.hasEntry(inPath("k.txt")));
  EXPECT_TRUE(pair->destStateList.hasEntry(outPath("k.txt.ostrel")));

  // One file missing and both folders empty: the other is loaded, the missing one logged.
  fs::remove(dir.path() / "in/other.txt");
  fs::remove(destFile());
  {
    ostest::LogCapture log(Ostrel::Log::syncPair());
    pair->initState();
    EXPECT_TRUE(pair->srcStateList.hasEntry(inPath("k.txt")));
    EXPECT_TRUE(pair->destStateList.empty());
    EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Does not exist: "));
  }

  // One file missing and a folder with entries: rebuilt from the folders; the existing file
  // is not read.
  dir.write("in/a.txt", "hello");
  dir.write("out/a.txt.ostrel", "hello");
  setMtime(inPath("a.txt"), 1400000000);
  setMtime(outPath("a.txt.ostrel"), 1400000000);
  pair->initState();
  EXPECT_FALSE(pair->srcStateList.hasEntry(inPath("k.txt")));
  EXPECT_TRUE(pair->srcStateList.hasEntry(inPath("a.txt")));
  EXPECT_TRUE(pair->destStateList.hasEntry(outPath("a.txt.ostrel")));
}

TEST_F(StateMaintenance, InitStateWithoutPairFoldersTouchesNothing) {
  // With no pair folders the rebuild must not take the process's current folder for one.
  dir.write("cwd/a.txt", "a");
  dir.mkdir("cwd/sub");
  const fs::path before = fs::current_path();
  Ostrel::SyncPair bare;
  bare.setStatePath(state);
  bare.srcStateList.put(u"/x/kept.txt", {u"1", u"h"}, false);
  {
    ostest::LogCapture log(Ostrel::Log::syncPair());
    fs::current_path(dir.path() / "cwd");
    bare.initState();
    fs::current_path(before);
    for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("generateDirList()"), std::string::npos) << line.text;
  }
  EXPECT_TRUE(bare.srcStateList.contains(u"/x/kept.txt"));  // nothing rebuilt, nothing cleared
  EXPECT_FALSE(fs::exists(dir.path() / "state/Ostrel_sync_state_0.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "cwd/sub/.rid"));
}

TEST_F(StateMaintenance, UpdateByParentMovesTheFolderAndWhatIsInsideOnly) {
  auto& list = pair->srcStateList;
  auto put = [&](const std::string& rel, const char16_t* hash) {
    const std::u16string p = inPath(rel);
    list.put(p, {u"1", hash}, pair->isParentPairRoot(p));
  };
  put("a/", u"+ida");
  put("a/f.txt", u"h1");
  put("a/s/", u"+ids");
  put("ab/g.txt", u"h2");
  put("c.txt", u"h3");
  ostest::LogCapture log(Ostrel::Log::syncPair());
  pair->updateStateListByParent(inPath("a"), inPath("b/deeper"), list);
  EXPECT_TRUE(log.contains(INFO_LOG_LEVEL, "Updated state to: "));
  EXPECT_EQ(list.get(inPath("b/deeper/")), (Fields{u"1", u"+ida"}));
  EXPECT_EQ(list.get(inPath("b/deeper/f.txt")), (Fields{u"1", u"h1"}));
  EXPECT_EQ(list.get(inPath("b/deeper/s/")), (Fields{u"1", u"+ids"}));
  EXPECT_FALSE(list.hasEntry(inPath("a/")));
  EXPECT_FALSE(list.hasEntry(inPath("a/f.txt")));
  EXPECT_EQ(list.get(inPath("ab/g.txt")), (Fields{u"1", u"h2"}));  // a sibling sharing letters
  EXPECT_EQ(list.get(inPath("c.txt")), (Fields{u"1", u"h3"}));
  // The folder moved from the root into a deeper folder is filed with the nested records.
  EXPECT_EQ(list.topLevelMap.size(), 1u);
  EXPECT_EQ(list.nestedMap.size(), 4u);

  log.clear();
  const auto before = list.nestedMap;
  pair->updateStateListByParent(inPath("zzz"), inPath("yyy"), list);
  EXPECT_FALSE(log.contains(INFO_LOG_LEVEL, "Updated state to: "));
  EXPECT_EQ(list.nestedMap.size(), before.size());
}

}  // namespace
