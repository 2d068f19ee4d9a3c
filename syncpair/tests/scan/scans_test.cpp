#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include <ostplatform/utf.h>

#include "foundation/log.h"
#include "logcapture.h"
#include "foundation/md5.h"
#include "handlerfixture.h"
#include "pairfixture.h"
#include "state/syncpair.h"

namespace {

namespace fs = std::filesystem;
using log4cplus::ERROR_LOG_LEVEL;
using log4cplus::FATAL_LOG_LEVEL;
using log4cplus::INFO_LOG_LEVEL;
using ostest::keysOf;

// Lines of the capture that contain text, in order.
std::vector<std::string> linesWith(const ostest::LogCapture& log, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.text.find(text) != std::string::npos) out.push_back(l.text);
  return out;
}

class UpdateScan : public ostest::PairFixture {
 protected:
  Ostrel::SyncPair::ScanResult scanIn(int pauseEvery = 500) {
    return pair->scanForUpdates(in, pair->srcStateList, pair->srcSyncList, pauseEvery);
  }
  void record(const std::string& rel, const std::u16string& time, const std::u16string& hash) {
    const std::u16string p = inPath(rel);
    pair->srcStateList.put(p, {time, hash}, pair->isParentPairRoot(p));
  }
  // The state hash of content, as a record of a file that holds it has it.
  static std::u16string hashOf(const std::string& content) {
    const std::string hex = Ostrel::md5Hex(content.data(), content.size());
    return {hex.begin(), hex.end()};
  }
};

TEST_F(UpdateScan, DecisionsOnARealTree) {
  dir.write("in/same.txt", "same");
  dir.write("in/upd.txt", "updated");
  dir.write("in/older.txt", "older");
  dir.write("in/old/.rid", "00112233445566778899aabbccddeeff");
  dir.write("in/new.txt", "new");
  dir.write("in/newdir/inner.txt", "inner");
  dir.write("in/skipme/secret.txt", "secret");
  dir.write("in/locked.txt", "locked");
  dir.write("in/report.docx", "report");
  setMtime(inPath("same.txt"), 1400000000);
  setMtime(inPath("upd.txt"), 1400000100);
  setMtime(inPath("older.txt"), 1400000000);
  record("same.txt", u"1400000000", hashOf("same"));
  record("upd.txt", u"1400000000", u"h2");
  record("older.txt", u"1500000000", u"h3");
  record("old", u"1", u"+00112233445566778899aabbccddeeff");
  handler->ignoredNames.insert(u"skipme");
  const int fd1 = ::open((dir.path() / "in/locked.txt").c_str(), O_RDWR);
  const int fd2 = ::open((dir.path() / "in/report.docx").c_str(), O_RDWR);
  ASSERT_EQ(::flock(fd1, LOCK_EX), 0);
  ASSERT_EQ(::flock(fd2, LOCK_EX), 0);

  ostest::LogCapture log(Ostrel::Log::syncPair());
  const auto r = scanIn();
  ::close(fd1);
  ::close(fd2);

  EXPECT_EQ(keysOf(pair->srcSyncList),
            (std::vector<std::u16string>{u"new.txt", u"newdir/", u"newdir/inner.txt", u"older.txt", u"report.docx",
                                         u"upd.txt"}));
  // A time older than the record is a change too (a file moved or restored onto the name).
  EXPECT_EQ(r.filesUpdated, 5);   // new.txt, inner.txt, older.txt, report.docx, upd.txt
  EXPECT_EQ(r.foldersAdded, 1);   // newdir, with its new rename id
  EXPECT_EQ(r.deleted + r.foldersDeleted, 0);
  EXPECT_EQ(pair->phase, 0);
  EXPECT_TRUE(pair->stateChanged);

  const auto& upd = pair->srcSyncList.at(u"upd.txt");
  EXPECT_FALSE(upd.deletion);
  EXPECT_EQ(upd.timestamp, 1400000100);
  EXPECT_EQ(upd.fullPath, inPath("upd.txt"));
  EXPECT_TRUE(pair->srcSyncList.at(u"newdir/").isDirectory);
  EXPECT_FALSE(pair->srcSyncList.at(u"new.txt").isDirectory);

  // Rename candidates: files by content, the new folder by its rename id.
  EXPECT_EQ(pair->renameHashAddSrc.at(u"22af645d1859cb5ca6da0c484f1f37ea"), inPath("new.txt"));  // MD5 of "new"
  const std::u16string rid = ostp::fromNative(ostest::readBytes(dir.path() / "in/newdir/.rid"));
  EXPECT_EQ(pair->folderRenameHashAddSrc.at(u"+" + rid), inPath("newdir"));

  // Breadth first: the whole first level before anything deeper.
  const auto adds = linesWith(log, "ADD: ");
  ASSERT_EQ(adds.size(), 4u);
  EXPECT_NE(adds.back().find("inner.txt"), std::string::npos);
  EXPECT_EQ(linesWith(log, "SAME: ").size(), 2u);  // same.txt, the folder old
  EXPECT_EQ(linesWith(log, "UPDATE: ").size(), 2u);
  EXPECT_EQ(linesWith(log, "Ignored: skipme").size(), 1u);
  EXPECT_TRUE(linesWith(log, "secret").empty());  // an ignored folder is never entered
}

// The files of a folder new to the state are hashed ahead of the walk on other threads:
// the walk still gives every file its own hash, in the listing's order, leaves a locked file
// for later, hashes a locked document its own way and never hashes what it ignores.
TEST_F(UpdateScan, NewFoldersHashedAheadGiveWhatTheWalkWouldRead) {
  dir.write("in/known.txt", "known");
  setMtime(inPath("known.txt"), 1400000000);
  record("known.txt", u"1400000000", hashOf("known"));
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string rel = "new/f" + std::to_string(100 + i) + ".txt";
    dir.write("in/" + rel, "content " + std::to_string(i * 7919));
    // Each its own time: the time the walk records is that of the file it hashed.
    setMtime(inPath(rel), 1400000000 + i * 37);
    expected.push_back(rel);
  }
  dir.write("in/new/sub/deep.txt", "deep");
  dir.write("in/new/sub/deeper.txt", "deeper");
  dir.write("in/new/sub/empty.txt", "");
  dir.write("in/new/sub/locked.txt", "locked");
  dir.write("in/new/sub/held.docx", "held");
  dir.write("in/new/sub/skip.txt", "skip");
  dir.write("in/new/sub/~$memo.docx", "owner");
  handler->ignoredNames.insert(u"skip.txt");
  const int fd1 = ::open((dir.path() / "in/new/sub/locked.txt").c_str(), O_RDWR);
  const int fd2 = ::open((dir.path() / "in/new/sub/held.docx").c_str(), O_RDWR);
  ASSERT_EQ(::flock(fd1, LOCK_EX), 0);
  ASSERT_EQ(::flock(fd2, LOCK_EX), 0);

  ostest::LogCapture log(Ostrel::Log::syncPair());
  const auto r = scanIn();
  ::close(fd1);
  ::close(fd2);

  expected.insert(expected.begin(), "new/");
  for (const char* rel : {"new/sub/", "new/sub/deep.txt", "new/sub/deeper.txt", "new/sub/empty.txt", "new/sub/held.docx"})
    expected.push_back(rel);
  const auto adds = linesWith(log, "ADD: ");
  ASSERT_EQ(adds.size(), expected.size());
  for (size_t i = 0; i < adds.size(); ++i) {
    std::string rel = expected[i];
    const bool folder = rel.back() == '/';
    if (folder) rel.pop_back();
    const std::u16string path = inPath(rel);
    EXPECT_NE(adds[i].find("ADD: " + ostp::toNative(path) + " ["), std::string::npos) << adds[i];
    if (folder) continue;
    const int64_t time = ostest::mtimeOf(dir.path() / "in" / rel);
    EXPECT_NE(adds[i].find(" [" + std::to_string(time) + "] "), std::string::npos) << adds[i];
    EXPECT_EQ(pair->srcSyncList.at(ostp::fromNative(rel)).timestamp, time) << rel;
    const std::string content = ostest::readBytes(dir.path() / "in" / rel);
    const std::string hash = content.empty() ? "0" : Ostrel::md5Hex(content.data(), content.size());
    EXPECT_EQ(adds[i].substr(adds[i].size() - hash.size()), hash) << adds[i];
    if (!content.empty()) {
      EXPECT_EQ(pair->renameHashAddSrc.at(std::u16string(hash.begin(), hash.end())), path);
    }
  }
  EXPECT_EQ(r.filesUpdated, 40 + 4);
  EXPECT_EQ(pair->srcSyncList.count(u"new/sub/locked.txt"), 0u);
  EXPECT_EQ(pair->srcSyncList.count(u"new/sub/skip.txt"), 0u);
  EXPECT_EQ(pair->srcSyncList.count(u"new/sub/~$memo.docx"), 0u);
}

// A handler that, asked about a file while the walk plans its hashes (after the folder was
// listed), puts a link to a file elsewhere in that file's place, as a user might then.
class LinkSwappingHandler : public ostest::PlainCopyHandler {
 public:
  using PlainCopyHandler::PlainCopyHandler;
  std::optional<bool> ignoredQuietly(const std::u16string& path, const ostp::FileStatus& own) override {
    if (path == swapped) {
      fs::remove(ostp::toNative(path));
      fs::create_symlink(target, ostp::toNative(path));
    }
    return PlainCopyHandler::ignoredQuietly(path, own);
  }
  // As the engine's handler: the status the walk hands over answers the link test.
  bool ignore(std::u16string path, const ostp::FileStatus& own) override { return Ostrel::shouldSkipPath(path, own); }
  std::u16string swapped;
  fs::path target;
};

// A file that became a link after its folder was listed is not hashed ahead as a file: the
// walk finds the link (links are not synced) and never the content it points to.
TEST_F(UpdateScan, AFileThatBecameALinkAfterTheListingIsNoFile) {
  auto* swapping = new LinkSwappingHandler(pair->srcRoot, pair->destRoot, pair->tempFolder);
  pair->setSyncCopyHandler(swapping);
  handler = nullptr;
  dir.write("elsewhere/private.txt", "private");
  for (int i = 0; i < 6; ++i) dir.write("in/new/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  swapping->swapped = inPath("new/f3.txt");
  swapping->target = dir.path() / "elsewhere/private.txt";
  ostest::LogCapture log(Ostrel::Log::syncPair());
  scanIn();
  ASSERT_TRUE(fs::is_symlink(dir.path() / "in/new/f3.txt"));
  EXPECT_EQ(pair->srcSyncList.count(u"new/f3.txt"), 0u);
  EXPECT_EQ(pair->srcSyncList.count(u"new/f2.txt"), 1u);
  const std::string privateHash = Ostrel::md5Hex("private", 7);
  for (const auto& line : linesWith(log, "ADD: ")) EXPECT_EQ(line.find(privateHash), std::string::npos) << line;
}

// The side scan's next pass over the same list: what the pass before listed stands as it
// was listed (a later save of it is the next cycle's), what came since is listed and hashed.
TEST_F(UpdateScan, ALaterPassListsOnlyWhatIsNew) {
  for (const char* rel : {"a.txt", "d/b.txt", "d/c.txt", "d/e/f.txt"}) dir.write(std::string("in/") + rel, rel);
  setMtime(inPath("d/b.txt"), 1400000000);
  EXPECT_EQ(scanIn().filesUpdated, 4);

  dir.write("in/d/b.txt", "saved again");
  setMtime(inPath("d/b.txt"), 1500000000);
  dir.write("in/d/new.txt", "new");
  dir.write("in/d/e/g.txt", "g");
  fs::remove(dir.path() / "in/d/c.txt");
  fs::create_directory(dir.path() / "in/d/c.txt");
  ostest::LogCapture log(Ostrel::Log::syncPair());
  const auto r = scanIn();

  EXPECT_EQ(keysOf(pair->srcSyncList),
            (std::vector<std::u16string>{u"a.txt", u"d/", u"d/b.txt", u"d/c.txt", u"d/c.txt/", u"d/e/", u"d/e/f.txt",
                                         u"d/e/g.txt", u"d/new.txt"}));
  EXPECT_EQ(pair->srcSyncList.at(u"d/b.txt").timestamp, 1400000000);
  EXPECT_EQ(r.filesUpdated, 2);
  EXPECT_EQ(r.foldersAdded, 1);
  const auto adds = linesWith(log, "ADD: ");
  ASSERT_EQ(adds.size(), 3u);
  EXPECT_NE(adds[1].find("new.txt"), std::string::npos);
  EXPECT_EQ(adds[1].substr(adds[1].size() - 32), Ostrel::md5Hex("new", 3));
  EXPECT_NE(adds[2].find("g.txt"), std::string::npos);
}

TEST_F(UpdateScan, AFolderWithoutRenameIdInTheStateGetsOneButNoCount) {
  dir.mkdir("in/known");
  record("known", u"1", u"+");
  const auto r = scanIn();
  EXPECT_EQ(r.total(), 0);
  ASSERT_EQ(pair->srcSyncList.count(u"known/"), 1u);
  EXPECT_TRUE(pair->srcSyncList.at(u"known/").isDirectory);
  EXPECT_TRUE(pair->stateChanged);
  EXPECT_EQ(ostest::readBytes(dir.path() / "in/known/.rid").size(), 32u);
}

// Nothing can have been renamed on a side the state knows nothing of: a first sync lists and
// counts every file and folder, but keeps no rename candidate for them.
TEST_F(UpdateScan, AFirstScanKeepsNoRenameCandidates) {
  dir.write("in/a.txt", "a");
  dir.write("in/sub/b.txt", "b");
  const auto r = scanIn();
  EXPECT_EQ(keysOf(pair->srcSyncList), (std::vector<std::u16string>{u"a.txt", u"sub/", u"sub/b.txt"}));
  EXPECT_EQ(r.filesUpdated, 2);
  EXPECT_EQ(r.foldersAdded, 1);
  EXPECT_TRUE(pair->renameHashAddSrc.empty());
  EXPECT_TRUE(pair->folderRenameHashAddSrc.empty());
}

TEST_F(UpdateScan, AKeyAlreadyListedIsLeftAlone) {
  dir.write("in/a.txt", "x");
  pair->srcSyncList[u"a.txt"] = Ostrel::SyncObject{true, 5, u"/before", u"", false};
  const auto r = scanIn();
  EXPECT_EQ(r.total(), 0);
  EXPECT_EQ(pair->srcSyncList.at(u"a.txt").fullPath, u"/before");
  EXPECT_FALSE(pair->stateChanged);
}

TEST_F(UpdateScan, DestinationKeysCarryThePlainNames) {
  makePair(u".ostrel");
  dir.write("out/a.txt.ostrel", "x");
  dir.write("out/readme.txt", "y");
  dir.write("out/d/b.txt.ostrel", "z");
  const auto r = pair->scanForUpdates(out, pair->destStateList, pair->destSyncList, 500);
  EXPECT_EQ(keysOf(pair->destSyncList), (std::vector<std::u16string>{u"a.txt", u"d/", u"d/b.txt", u"readme.txt"}));
  EXPECT_EQ(pair->phase, 1);
  EXPECT_EQ(r.foldersAdded, 1);
  EXPECT_TRUE(pair->folderRenameHashAddDest.empty());  // folders outside are no rename candidates
  EXPECT_FALSE(fs::exists(dir.path() / "out/d/.rid"));
}

// A handler that leaves links to the scan, to show the scan's own rule.
class LinkBlindHandler : public ostest::PlainCopyHandler {
 public:
  using PlainCopyHandler::PlainCopyHandler;
  bool ignore(std::u16string) override { return false; }
};

TEST_F(UpdateScan, ALinkToAFolderIsNeitherEnteredNorGivenAnId) {
  pair->setSyncCopyHandler(new LinkBlindHandler(pair->srcRoot, pair->destRoot, pair->tempFolder));
  handler = nullptr;
  dir.write("elsewhere/private.txt", "p");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "in/link");
  scanIn();
  EXPECT_EQ(keysOf(pair->srcSyncList), (std::vector<std::u16string>{u"link/"}));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere/.rid"));
}

TEST_F(UpdateScan, Throttles) {
  for (int i = 0; i < 25; ++i) dir.write("in/f" + std::to_string(100 + i), "x");
  scanIn(10);
  EXPECT_EQ(sleeper->sleeps(), (std::vector<int64_t>{1000, 1, 1000, 1}));
}

// The status of an entry past one of the walk's pauses is asked after the pause, however far
// ahead of the walk the other entries are asked: a file changed during the pause is seen.
TEST_F(UpdateScan, AFileChangedDuringAPauseIsSeenChanged) {
  class HookedSleeper : public ostest::RecordingSleeper {
   public:
    std::function<void()> onPause;
    void sleepMs(int64_t ms) override {
      ostest::RecordingSleeper::sleepMs(ms);
      if (ms >= 1000 && onPause) std::exchange(onPause, nullptr)();
    }
  };
  auto hooked = std::make_shared<HookedSleeper>();
  pair->setSleeper(hooked);
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(100 + i);
    dir.write("in/" + name, "x");
    setMtime(inPath(name), 1400000000);
    record(name, u"1400000000", hashOf("x"));
  }
  // The first pause comes before the tenth entry (f109) is looked at.
  hooked->onPause = [&] {
    for (const char* name : {"f109", "f125", "f139"}) setMtime(inPath(name), 1400000100);
  };
  scanIn(10);
  EXPECT_EQ(keysOf(pair->srcSyncList), (std::vector<std::u16string>{u"f109", u"f125", u"f139"}));
}

TEST_F(UpdateScan, AFolderThatCannotBeListedIsPassedOver) {
  dir.write("in/a/x.txt", "x");
  dir.write("in/b/y.txt", "y");
  dir.write("in/z.txt", "z");
  // The folder goes away after it was queued, before it is listed.
  handler->onIgnore = [&](const std::u16string& p) {
    if (p.ends_with(u"/z.txt")) fs::remove_all(dir.path() / "in/a");
  };
  ostest::LogCapture log(Ostrel::Log::syncPair());
  scanIn();
  EXPECT_EQ(linesWith(log, ", will continue: ").size(), 1u);
  EXPECT_TRUE(pair->srcSyncList.count(u"b/y.txt"));
  EXPECT_TRUE(pair->srcSyncList.count(u"z.txt"));
  EXPECT_TRUE(pair->ok);
}

TEST_F(UpdateScan, ABadStateTimeDropsTheRestOfThatFolderOnly) {
  dir.write("in/d1/a.txt", "a");
  dir.write("in/d1/b.txt", "b");
  dir.write("in/d2/c.txt", "c");
  record("d1/a.txt", u"abc", u"h");
  ostest::LogCapture log(Ostrel::Log::syncPair());
  scanIn();
  EXPECT_TRUE(log.contains(FATAL_LOG_LEVEL, "STL exception: "));
  EXPECT_FALSE(pair->ok);
  EXPECT_EQ(pair->notifications.back(), (Ostrel::Notification{u"ERROR", u"STL exception, check logs", u""}));
  EXPECT_FALSE(pair->srcSyncList.count(u"d1/b.txt"));
  EXPECT_TRUE(pair->srcSyncList.count(u"d2/c.txt"));
}

TEST_F(UpdateScan, AVanishedPairFolderStopsTheWalk) {
  dir.write("in/a.txt", "a");
  dir.write("in/sub/b.txt", "b");
  handler->onIgnore = [&](const std::u16string& p) {
    if (p.ends_with(u"/sub")) fs::remove_all(dir.path() / "out");
  };
  EXPECT_THROW(scanIn(), RootMissing);
  EXPECT_FALSE(pair->ok);
  ASSERT_EQ(pair->notifications.size(), 1u);
  EXPECT_EQ(pair->notifications[0][1], u"One or more pair folder missing");
  EXPECT_TRUE(pair->srcSyncList.count(u"a.txt"));  // what came before stays
  EXPECT_FALSE(pair->srcSyncList.count(u"sub/b.txt"));
}

TEST_F(UpdateScan, AnInterruptReachesTheCaller) {
  dir.write("in/a.txt", "a");
  sleeper->interruptAt(2);  // the first is taken before the root folder is listed
  EXPECT_THROW(scanIn(), boost::thread_interrupted);
}

class DeleteScan : public ostest::PairFixture {
 protected:
  Ostrel::SyncPair::ScanResult scanIn(int pauseEvery = 500) {
    return pair->scanForDeletes(in, pair->srcStateList, pair->srcSyncList, pauseEvery);
  }
  void record(const std::string& rel, const std::u16string& hash) {
    const std::u16string p = inPath(rel);
    pair->srcStateList.put(p, {u"1", hash}, pair->isParentPairRoot(p));
  }
};

TEST_F(DeleteScan, RecordsAndCounters) {
  EXPECT_EQ(pair->scanForDeletes(out, pair->destStateList, pair->destSyncList, 500).total(), 0);
  EXPECT_EQ(pair->phase, 1);

  dir.write("in/kept.txt", "k");
  record("kept.txt", u"k");
  record("gone.txt", u"5d41402abc4b2a76b9719d911017c592");
  record("withid", u"+00112233445566778899aabbccddeeff");
  record("withid/inner.txt", u"0");
  record("plainfolder", u"+");
  ostest::LogCapture log(Ostrel::Log::syncPair());
  const auto r = scanIn();
  EXPECT_EQ(pair->phase, 0);
  EXPECT_EQ(r.deleted, 3);  // gone.txt, inner.txt and the folder without id
  EXPECT_EQ(r.foldersDeleted, 1);
  EXPECT_EQ(r.filesUpdated + r.foldersAdded, 0);
  EXPECT_EQ(keysOf(pair->srcSyncList),
            (std::vector<std::u16string>{u"gone.txt", u"plainfolder/", u"withid/", u"withid/inner.txt"}));
  const auto& gone = pair->srcSyncList.at(u"gone.txt");
  EXPECT_TRUE(gone.deletion);
  EXPECT_FALSE(gone.isDirectory);
  EXPECT_EQ(gone.fullPath, inPath("gone.txt"));
  EXPECT_GT(gone.timestamp, 1600000000);  // when it was noticed, not a file time
  EXPECT_TRUE(pair->srcSyncList.at(u"plainfolder/").isDirectory);
  EXPECT_TRUE(pair->srcSyncList.at(u"withid/").isDirectory);
  EXPECT_EQ(pair->renameHashDelSrc.at(u"5d41402abc4b2a76b9719d911017c592"), inPath("gone.txt"));
  EXPECT_EQ(pair->renameHashDelSrc.at(u"+"), inPath("plainfolder/"));
  EXPECT_EQ(pair->folderRenameHashDelSrc.at(u"+00112233445566778899aabbccddeeff"), inPath("withid/"));
  EXPECT_EQ(linesWith(log, "DELETE: ").size(), 4u);

  // A second pass over the same change list finds nothing new.
  EXPECT_EQ(scanIn().total(), 0);
  EXPECT_EQ(pair->srcSyncList.size(), 4u);
}

TEST_F(DeleteScan, IgnoredAndAlreadyListedEntries) {
  dir.write("in/keep", "");  // an empty pair folder with records would be taken for an unmounted one
  record("skipme.txt", u"h");
  handler->ignoredNames.insert(u"skipme.txt");
  EXPECT_EQ(scanIn().total(), 0);
  EXPECT_FALSE(pair->stateChanged);
  EXPECT_TRUE(pair->srcSyncList.empty());

  record("listed.txt", u"h");
  pair->srcSyncList[u"listed.txt"] = Ostrel::SyncObject{};
  EXPECT_EQ(scanIn().total(), 0);
  EXPECT_TRUE(pair->stateChanged);  // noticed, though not recorded again
  EXPECT_FALSE(pair->srcSyncList.at(u"listed.txt").deletion);
}

TEST_F(DeleteScan, PausesEveryNthEntry) {
  for (int i = 0; i < 1000; ++i) record("f" + std::to_string(i), u"h");
  dir.write("in/keep", "");  // so that the 1000 vanished records are all the scan sees
  scanIn(500);
  EXPECT_EQ(sleeper->sleeps(), (std::vector<int64_t>{1000, 1000}));
  EXPECT_EQ(pair->srcSyncList.size(), 1000u);
}

TEST_F(DeleteScan, AVanishedPairFolder) {
  record("gone.txt", u"h");
  fs::remove_all(dir.path() / "out");
  EXPECT_THROW(scanIn(), RootMissing);
  EXPECT_FALSE(pair->ok);
  EXPECT_EQ(pair->notifications.size(), 1u);
  EXPECT_TRUE(pair->srcSyncList.empty());
}

class SideScan : public ostest::PairFixture {
 protected:
  // The pauses between passes, leaving out the scans' own throttles.
  std::vector<int64_t> waits() const {
    std::vector<int64_t> w;
    for (const int64_t ms : sleeper->sleeps())
      if (ms != 1) w.push_back(ms);
    return w;
  }
};

TEST_F(SideScan, AQuietSideTakesOnePassAndNoWait) {
  ostest::LogCapture log(Ostrel::Log::syncPair());
  pair->scanSrcChanges();
  EXPECT_TRUE(sleeper->sleeps().empty());
  EXPECT_EQ(linesWith(log, "srcSyncList.size=").size(), 2u);
  EXPECT_EQ(pair->phase, 2);  // rename detection ran for the source side
}

TEST_F(SideScan, FileChangesWaitOneAndAHalfSeconds) {
  for (const char* f : {"a", "b", "c"}) dir.write(std::string("in/") + f, f);
  ostest::LogCapture log(Ostrel::Log::syncPair());
  pair->scanSrcChanges();
  EXPECT_EQ(waits(), (std::vector<int64_t>{1500}));
  EXPECT_TRUE(linesWith(log, "l = ").empty());
  EXPECT_EQ(pair->srcSyncList.size(), 3u);
}

TEST_F(SideScan, AFolderSignalLengthensTheWait) {
  struct Case {
    int files;
    int64_t wait;
  } cases[] = {{2, 3000}, {8, 6000}, {39, 6000}};
  for (const auto& c : cases) {
    fs::remove_all(dir.path() / "in");
    makePair();
    for (int i = 0; i < c.files; ++i) dir.write("in/d" + std::to_string(c.files) + "/f" + std::to_string(i), "x");
    ostest::LogCapture log(Ostrel::Log::syncPair());
    pair->scanSrcChanges();
    EXPECT_EQ(waits(), (std::vector<int64_t>{c.wait})) << c.files;
    EXPECT_EQ(linesWith(log, "l = " + std::to_string(c.files + 1)).size(), 1u);
  }
}

TEST_F(SideScan, PassLimitsOfBothSides) {
  int made = 0;
  // Every pass lists the trigger and so leaves one more new file for the next pass.
  handler->onIgnore = [&](const std::u16string& p) {
    if (p.ends_with(u"/trigger")) dir.write("in/gen" + std::to_string(made++), "x");
  };
  dir.write("in/trigger", "t");
  pair->scanSrcChanges();
  EXPECT_EQ(waits(), (std::vector<int64_t>(5, 1500)));
  EXPECT_EQ(made, 6);

  makePair();
  made = 0;
  handler->onIgnore = [&](const std::u16string& p) {
    if (p.ends_with(u"/trigger")) dir.write("out/gen" + std::to_string(made++), "x");
  };
  dir.write("out/trigger", "t");
  pair->scanDestChanges();
  EXPECT_EQ(waits(), (std::vector<int64_t>{1000, 2000}));
  EXPECT_EQ(made, 3);
  EXPECT_EQ(pair->phase, 3);
}

TEST_F(SideScan, AVanishedFolderInTheSecondPassEndsTheScan) {
  dir.write("in/a.txt", "a");
  dir.mkdir("in/b");  // a folder still to come off the queue when the pair folder goes
  int passes = 0;
  handler->onIgnore = [&](const std::u16string& p) {
    if (p.ends_with(u"/a.txt") && ++passes == 2) fs::remove_all(dir.path() / "out");
  };
  EXPECT_THROW(pair->scanSrcChanges(), RootMissing);
  EXPECT_TRUE(pair->srcSyncList.count(u"a.txt"));
  EXPECT_EQ(pair->phase, 0);  // rename detection did not run
  EXPECT_EQ(pair->notifications.size(), 1u);
}

TEST_F(SideScan, AnInterruptInAWaitEndsTheScan) {
  dir.write("in/a.txt", "a");
  sleeper->interruptAt(3);  // before the root folder, after a.txt, then the wait's own
  EXPECT_THROW(pair->scanSrcChanges(), boost::thread_interrupted);
  EXPECT_TRUE(sleeper->sleeps().empty());
  EXPECT_TRUE(pair->srcSyncList.count(u"a.txt"));
}

}  // namespace
