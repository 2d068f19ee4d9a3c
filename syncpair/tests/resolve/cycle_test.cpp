// Whole sync cycles over two real folders with the plain copy handler: additions, changes,
// deletions, renames and moves in both directions, folder renames, conflicts, locked files,
// the phase trace of one pass, the pause table and an interrupted pause.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <ostplatform/utf.h>

#include "foundation/log.h"
#include "logcapture.h"
#include "pairfixture.h"
#include "state/syncpair.h"
#include "treehelpers.h"

namespace {

namespace fs = std::filesystem;
using Ostrel::Notification;

class Cycle : public ostest::PairFixture {
 protected:
  void SetUp() override {
    makePair();
    pair->initState();
  }

  void cycle() { pair->syncCycle(); }

  std::map<std::string, std::string> files(const char* side) const { return ostest::filesUnder(dir.path() / side); }
  size_t copies() const { return ostest::callsOf(handler->calls, "copyFile"); }

  bool hasNotification(const std::u16string& type, const std::u16string& message) const {
    return std::find_if(pair->notifications.begin(), pair->notifications.end(), [&](const Notification& n) {
             return n[0] == type && n[1] == message;
           }) != pair->notifications.end();
  }

  // Writes a file with a time of its own, well apart from every other time of the test.
  void writeAt(const std::string& rel, const std::string& bytes, int64_t time) {
    dir.write(rel, bytes);
    setMtime(dir.wide(rel), time);
  }
};

TEST_F(Cycle, AdditionsReachTheOtherSide) {
  writeAt("in/a.txt", "inside", 1700000000);
  writeAt("in/sub/b.txt", "nested", 1700000010);
  writeAt("out/c.txt", "outside", 1700000020);
  cycle();
  EXPECT_EQ(pair->phase, 7);
  const std::map<std::string, std::string> expected = {
      {"a.txt", "inside"}, {"sub/b.txt", "nested"}, {"c.txt", "outside"}};
  EXPECT_EQ(files("in"), expected);
  EXPECT_EQ(files("out"), expected);
  EXPECT_EQ(pair->lastWriteTime(outPath("a.txt")), 1700000000);
  EXPECT_TRUE(pair->srcSyncList.empty());
  EXPECT_TRUE(pair->destSyncList.empty());
  EXPECT_TRUE(fs::exists(dir.path() / "state/Ostrel_sync_state_0.txt"));

  // A second pass finds nothing to do.
  handler->calls.clear();
  pair->clearNotifications();
  cycle();
  EXPECT_EQ(copies(), 0u);
  EXPECT_TRUE(pair->notifications.empty());
}

TEST_F(Cycle, ChangesAndDeletionsOnEitherSide) {
  writeAt("in/a.txt", "inside", 1700000000);
  writeAt("out/c.txt", "outside", 1700000020);
  writeAt("in/gone-in.txt", "x", 1700000030);
  writeAt("out/gone-out.txt", "y", 1700000040);
  cycle();
  ASSERT_EQ(files("in").size(), 4u);

  writeAt("in/a.txt", "inside, edited", 1700000100);
  writeAt("out/c.txt", "outside, edited", 1700000200);
  fs::remove(dir.path() / "in/gone-in.txt");
  fs::remove(dir.path() / "out/gone-out.txt");
  pair->clearNotifications();
  cycle();
  const std::map<std::string, std::string> expected = {{"a.txt", "inside, edited"}, {"c.txt", "outside, edited"}};
  EXPECT_EQ(files("in"), expected);
  EXPECT_EQ(files("out"), expected);
  EXPECT_TRUE(hasNotification(u"SYNC", u"Deleted gone-in.txt"));
  EXPECT_TRUE(hasNotification(u"SYNC", u"Deleted gone-out.txt"));
  EXPECT_FALSE(pair->srcStateList.contains(inPath("gone-out.txt")));
  EXPECT_FALSE(pair->destStateList.contains(outPath("gone-in.txt")));
  EXPECT_EQ(pair->lastWriteTime(inPath("c.txt")), 1700000200);
}

TEST_F(Cycle, TimesPast2038StillOrderChanges) {
  writeAt("in/late.txt", "v1", 4102444800LL);  // 2100
  cycle();
  EXPECT_EQ(pair->lastWriteTime(outPath("late.txt")), 4102444800LL);
  // Both sides change; the later time wins although neither fits in 32 bits.
  writeAt("in/late.txt", "inside v2", 4102444900LL);
  writeAt("out/late.txt", "outside v2", 4102445000LL);
  cycle();
  EXPECT_EQ(ostest::readBytes(dir.path() / "in/late.txt"), "outside v2");
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/late.txt"), "outside v2");
  EXPECT_EQ(pair->lastWriteTime(inPath("late.txt")), 4102445000LL);
}

// A file saved twice within one second keeps the time of the first save. The second save
// must still reach the other side when the first one was recorded within that second: by a
// full cycle or by the watcher's subset scan, with the pair running on or started afresh
// from its state files in between. The saves carry a time ahead of the clock, so the record
// is always taken within (here: before) the file's second, however slowly the test runs.
TEST_F(Cycle, ASecondSaveWithinTheRecordedSecondIsSynced) {
  struct Save {
    const char* rel;
    const char* first;
    const char* second;  // same size or not
  };
  const Save saves[] = {
      {"in/a.txt", "v1 a", "v2 a"},           {"in/sub/b.txt", "v1 b", "v2 b, longer"},
      {"in/c.txt", "v1 c", "v2 c"},           {"out/d.txt", "v1 d", "v2 d"},
      {"out/sub/e.txt", "v1 e", "v2 e, longer"}, {"out/f.txt", "v1 f", "v2 f"},
  };
  for (const bool subset : {false, true}) {
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(std::string(subset ? "subset scan" : "full cycle") + (restart ? ", restarted" : ""));
      fs::remove_all(dir.path() / "in");
      fs::remove_all(dir.path() / "out");
      fs::remove_all(dir.path() / "state");
      makePair();
      pair->initState();
      writeAt("in/anchor.txt", "anchor", 1700000000);
      const int64_t second = Ostrel::SyncPair::clockSeconds() + 30;
      for (const Save& s : saves) writeAt(s.rel, s.first, second);
      cycle();
      ASSERT_EQ(files("in"), files("out"));
      ASSERT_EQ(files("out").at("sub/e.txt"), "v1 e");
      if (restart) {
        makePair();
        pair->initState();
      }

      for (const Save& s : saves) writeAt(s.rel, s.second, second);
      if (subset) {
        pair->subScanForChanges({in, in + u"/sub", out, out + u"/sub"});
        pair->subResolve();
      } else {
        cycle();
      }
      std::map<std::string, std::string> expected = {{"anchor.txt", "anchor"}};
      for (const Save& s : saves) {
        const std::string rel = s.rel;
        expected[rel.substr(rel.find('/') + 1)] = s.second;
      }
      EXPECT_EQ(files("in"), expected);
      EXPECT_EQ(files("out"), expected);
      // Recorded now, and settled: a further pass has nothing to do.
      handler->calls.clear();
      cycle();
      EXPECT_EQ(copies(), 0u);
      EXPECT_EQ(files("in"), expected);
    }
  }
}

TEST_F(Cycle, RenamesAndMovesTravelAsMovesWithoutCopies) {
  writeAt("in/a.txt", "inside", 1700000000);
  writeAt("out/c.txt", "outside", 1700000020);
  writeAt("in/m.txt", "to be moved", 1700000030);
  writeAt("out/n.txt", "moved outside", 1700000040);
  dir.mkdir("in/sub");
  cycle();
  ASSERT_TRUE(fs::is_directory(dir.path() / "out/sub"));

  fs::rename(dir.path() / "in/a.txt", dir.path() / "in/a2.txt");
  fs::rename(dir.path() / "out/c.txt", dir.path() / "out/c2.txt");
  fs::rename(dir.path() / "in/m.txt", dir.path() / "in/sub/m.txt");
  fs::create_directories(dir.path() / "out/elsewhere");
  fs::rename(dir.path() / "out/n.txt", dir.path() / "out/elsewhere/n.txt");
  handler->calls.clear();
  pair->clearNotifications();
  cycle();

  const std::map<std::string, std::string> expected = {{"a2.txt", "inside"},
                                                       {"c2.txt", "outside"},
                                                       {"sub/m.txt", "to be moved"},
                                                       {"elsewhere/n.txt", "moved outside"}};
  EXPECT_EQ(files("in"), expected);
  EXPECT_EQ(files("out"), expected);
  EXPECT_EQ(copies(), 0u);
  for (const char16_t* name : {u"Renamed a.txt", u"Renamed c.txt", u"Renamed m.txt", u"Renamed n.txt"})
    EXPECT_TRUE(hasNotification(u"SYNC", name)) << ostp::toNative(name);
  EXPECT_TRUE(pair->srcStateList.contains(inPath("a2.txt")));
  EXPECT_FALSE(pair->srcStateList.contains(inPath("a.txt")));
  EXPECT_TRUE(pair->destStateList.contains(outPath("a2.txt")));
  EXPECT_FALSE(pair->destStateList.contains(outPath("a.txt")));

  // The next pass sees both sides in step.
  handler->calls.clear();
  cycle();
  EXPECT_TRUE(handler->calls.empty());
}

TEST_F(Cycle, FolderRenamedInsideIsRenamedOutsideWithItsContents) {
  writeAt("in/docs/a.txt", "a", 1700000000);
  writeAt("in/docs/deep/b.txt", "b", 1700000010);
  writeAt("in/other/c.txt", "c", 1700000020);
  cycle();
  ASSERT_EQ(files("out").size(), 3u);

  fs::rename(dir.path() / "in/docs", dir.path() / "in/papers");
  fs::rename(dir.path() / "in/other", dir.path() / "in/papers/other");
  handler->calls.clear();
  pair->clearNotifications();
  cycle();

  const std::map<std::string, std::string> expected = {
      {"papers/a.txt", "a"}, {"papers/deep/b.txt", "b"}, {"papers/other/c.txt", "c"}};
  EXPECT_EQ(files("in"), expected);
  EXPECT_EQ(files("out"), expected);
  EXPECT_EQ(copies(), 0u);
  EXPECT_TRUE(hasNotification(u"SYNC", u"Renamed docs"));
  EXPECT_TRUE(hasNotification(u"SYNC", u"Renamed other"));
  // Every record under the folder carries the new path on both sides.
  EXPECT_TRUE(pair->srcStateList.contains(inPath("papers/deep/b.txt")));
  EXPECT_TRUE(pair->destStateList.contains(outPath("papers/deep/b.txt")));
  EXPECT_TRUE(pair->destStateList.contains(outPath("papers/other/c.txt")));
  EXPECT_FALSE(pair->srcStateList.contains(inPath("docs/a.txt")));
  EXPECT_FALSE(pair->destStateList.contains(outPath("docs/a.txt")));

  handler->calls.clear();
  cycle();
  EXPECT_TRUE(handler->calls.empty());
  EXPECT_EQ(files("out"), expected);
}

TEST_F(Cycle, SubfolderMovedOutOfAFolderRenamedInTheSamePass) {
  writeAt("in/A/keep.txt", "k", 1700000000);
  writeAt("in/A/sub/f.txt", "f", 1700000010);
  cycle();
  fs::rename(dir.path() / "in/A", dir.path() / "in/A2");
  fs::rename(dir.path() / "in/A2/sub", dir.path() / "in/sub");
  handler->calls.clear();
  pair->clearNotifications();
  cycle();
  const std::map<std::string, std::string> expected = {{"A2/keep.txt", "k"}, {"sub/f.txt", "f"}};
  EXPECT_EQ(files("in"), expected);
  EXPECT_EQ(files("out"), expected);
  EXPECT_EQ(copies(), 0u);
  EXPECT_TRUE(pair->srcStateList.contains(inPath("sub/f.txt")));
  EXPECT_FALSE(pair->srcStateList.contains(inPath("A2/sub/f.txt")));
  EXPECT_TRUE(pair->destStateList.contains(outPath("sub/f.txt")));
  EXPECT_FALSE(pair->destStateList.contains(outPath("A2/sub/f.txt")));

  // Both sides are in step: the next pass has nothing to say.
  handler->calls.clear();
  pair->clearNotifications();
  cycle();
  EXPECT_TRUE(handler->calls.empty());
  EXPECT_TRUE(pair->notifications.empty());
}

TEST_F(Cycle, ChangesWithEqualTimesOnBothSides) {
  writeAt("in/same.txt", "equal", 1700000000);
  writeAt("out/same.txt", "equal", 1700000000);
  writeAt("in/both.txt", "mine", 1700000100);
  writeAt("out/both.txt", "theirs", 1700000100);
  cycle();

  // Identical content: no conflict copies, both sides recorded as in step.
  // Different content: the inside version takes the name on both sides, the outside one is
  // kept on both sides as a conflict copy.
  const std::map<std::string, std::string> in = files("in");
  const std::map<std::string, std::string> out = files("out");
  EXPECT_EQ(in.at("same.txt"), "equal");
  EXPECT_EQ(out.at("same.txt"), "equal");
  EXPECT_EQ(in.at("both.txt"), "mine");
  EXPECT_EQ(out.at("both.txt"), "mine");
  EXPECT_EQ(in, out);
  ASSERT_EQ(in.size(), 3u);
  ASSERT_EQ(out.size(), 3u);
  const auto conflictOf = [](const std::map<std::string, std::string>& side) {
    for (const auto& [name, bytes] : side) {
      if (name.starts_with("both.txt.") && name.ends_with(".ostrel_conflict")) return bytes;
    }
    return std::string("none");
  };
  EXPECT_EQ(conflictOf(in), "theirs");
  EXPECT_EQ(conflictOf(out), "theirs");
  EXPECT_TRUE(pair->srcStateList.contains(inPath("same.txt")));
  EXPECT_TRUE(pair->destStateList.contains(outPath("same.txt")));
  EXPECT_TRUE(fs::is_empty(dir.path() / "temp"));

  handler->calls.clear();
  cycle();
  EXPECT_TRUE(handler->calls.empty());
}

TEST_F(Cycle, LockedFilesAreRetriedAndReported) {
  writeAt("in/busy.txt", "v1", 1700000000);
  cycle();
  writeAt("in/busy.txt", "v2", 1700000100);
  {
    // The counterpart is open in some program: not overwritten, tried again next pass.
    const int fd = ::open((dir.path() / "out/busy.txt").c_str(), O_RDWR);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    cycle();
    ::close(fd);
  }
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/busy.txt"), "v1");
  cycle();
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/busy.txt"), "v2");

  // A copy that keeps meeting a sharing violation: retried after pauses, then reported.
  writeAt("in/held.txt", "h", 1700000200);
  int refusals = 5;
  handler->beforeCopy = [&](const std::u16string& from, const std::u16string&) -> bool {
    if (from.ends_with(u"held.txt") && refusals-- > 0)
      throw fs::filesystem_error("copy", std::make_error_code(std::errc::device_or_resource_busy));
    return true;
  };
  pair->clearNotifications();
  const int64_t slept = sleeper->totalSleptMs();
  cycle();
  EXPECT_FALSE(fs::exists(dir.path() / "out/held.txt"));
  EXPECT_GE(sleeper->totalSleptMs() - slept, 16000);
  EXPECT_TRUE(hasNotification(u"ERROR", u"Could not copy held.txt (out of retries)"));
  cycle();
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/held.txt"), "h");
}

// Outside names carry the container suffix, as they do in real use: every step must find an
// entry's twin under its other name.
class SuffixCycle : public Cycle {
 protected:
  void SetUp() override {
    makePair(u".ostrel");
    pair->initState();
  }
};

TEST_F(SuffixCycle, EveryChangeFindsItsTwinUnderTheOtherName) {
  writeAt("in/a.txt", "a", 1700000000);
  writeAt("in/sub/b.txt", "b", 1700000010);
  writeAt("out/c.txt.ostrel", "c", 1700000020);
  writeAt("in/gone.txt", "g", 1700000030);
  writeAt("in/same.txt", "same", 1700000040);
  writeAt("in/docs/d.txt", "d", 1700000050);
  cycle();
  using Files = std::map<std::string, std::string>;
  EXPECT_EQ(files("out"), (Files{{"a.txt.ostrel", "a"},
                                 {"sub/b.txt.ostrel", "b"},
                                 {"c.txt.ostrel", "c"},
                                 {"gone.txt.ostrel", "g"},
                                 {"same.txt.ostrel", "same"},
                                 {"docs/d.txt.ostrel", "d"}}));
  EXPECT_EQ(ostest::readBytes(dir.path() / "in/c.txt"), "c");
  EXPECT_EQ(pair->lastWriteTime(outPath("a.txt.ostrel")), 1700000000);

  // Changes on both sides, a deletion, renames on both sides, and an echo with equal times.
  writeAt("in/a.txt", "a2", 1700000100);
  writeAt("out/c.txt.ostrel", "c2", 1700000200);
  fs::remove(dir.path() / "in/gone.txt");
  fs::rename(dir.path() / "in/sub/b.txt", dir.path() / "in/sub/b2.txt");
  fs::rename(dir.path() / "out/c.txt.ostrel", dir.path() / "out/c3.txt.ostrel");
  writeAt("in/same.txt", "same, edited", 1700000300);
  writeAt("out/same.txt.ostrel", "same, edited", 1700000300);
  fs::rename(dir.path() / "in/docs", dir.path() / "in/papers");
  handler->calls.clear();
  pair->clearNotifications();
  cycle();
  EXPECT_EQ(files("in"), (Files{{"a.txt", "a2"},
                                {"sub/b2.txt", "b"},
                                {"c3.txt", "c2"},
                                {"same.txt", "same, edited"},
                                {"papers/d.txt", "d"}}));
  EXPECT_EQ(files("out"), (Files{{"a.txt.ostrel", "a2"},
                                 {"sub/b2.txt.ostrel", "b"},
                                 {"c3.txt.ostrel", "c2"},
                                 {"same.txt.ostrel", "same, edited"},
                                 {"papers/d.txt.ostrel", "d"}}));
  EXPECT_TRUE(hasNotification(u"SYNC", u"Renamed docs"));
  EXPECT_TRUE(hasNotification(u"SYNC", u"Renamed b.txt"));
  EXPECT_TRUE(hasNotification(u"SYNC", u"Deleted gone.txt"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "temp"));

  handler->calls.clear();
  cycle();
  EXPECT_TRUE(handler->calls.empty());

  // Different content with equal times: both versions are kept on both sides, the inside one
  // under the name.
  writeAt("in/a.txt", "mine", 1700000500);
  writeAt("out/a.txt.ostrel", "theirs", 1700000500);
  cycle();
  const auto versions = [](const std::map<std::string, std::string>& side) {
    std::multiset<std::string> out;
    for (const auto& [name, bytes] : side) {
      if (name.starts_with("a.txt")) out.insert(bytes);
    }
    return out;
  };
  const std::multiset<std::string> both = {"mine", "theirs"};
  EXPECT_EQ(versions(files("in")), both);
  EXPECT_EQ(versions(files("out")), both);
  EXPECT_EQ(ostest::readBytes(dir.path() / "in/a.txt"), "mine");
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/a.txt.ostrel"), "mine");
  EXPECT_EQ(files("in").size(), files("out").size());
  handler->calls.clear();
  cycle();
  EXPECT_TRUE(handler->calls.empty());
}

// Notes the pair's phase at every pause and interruption point and every clock reading.
class PhaseSleeper : public ostest::RecordingSleeper {
 public:
  Ostrel::SyncPair* pair = nullptr;
  std::vector<int> trace;
  void interruptionPoint() override {
    note();
    RecordingSleeper::interruptionPoint();
  }
  void sleepMs(int64_t ms) override {
    note();
    RecordingSleeper::sleepMs(ms);
  }
  boost::posix_time::ptime localNow() override {
    note();
    return RecordingSleeper::localNow();
  }

 private:
  void note() {
    if (pair != nullptr && (trace.empty() || trace.back() != pair->phase)) trace.push_back(pair->phase);
  }
};

TEST_F(Cycle, PhaseTraceOfOnePass) {
  writeAt("in/a.txt", "a", 1700000000);
  writeAt("out/c.txt", "c", 1700000020);
  cycle();
  // A rename and an addition on each side, so every step has work to show.
  fs::rename(dir.path() / "in/a.txt", dir.path() / "in/a2.txt");
  fs::rename(dir.path() / "out/c.txt", dir.path() / "out/c2.txt");
  writeAt("in/new-in.txt", "n", 1700000300);
  writeAt("out/new-out.txt", "o", 1700000400);

  auto phases = std::make_shared<PhaseSleeper>();
  phases->pair = pair.get();
  pair->setSleeper(phases);
  ostest::LogCapture log(Ostrel::Log::syncPair());
  cycle();
  EXPECT_EQ(phases->trace, (std::vector<int>{0, 2, 1, 3, 4, 5, 6}));
  EXPECT_EQ(pair->phase, 7);
  // The four pauses inside the pass are all of 0 seconds.
  std::vector<std::string> pauses;
  for (const auto& line : log.lines()) {
    const size_t at = line.text.find("phase = ");
    if (at != std::string::npos) pauses.push_back(line.text.substr(at));
  }
  EXPECT_EQ(pauses, (std::vector<std::string>{"phase = 2", "phase = 3", "phase = 6", "phase = 6"}));
  EXPECT_EQ(files("out").count("c2.txt"), 1u);
}

TEST_F(Cycle, NothingChangedAndAMissingPairFolder) {
  cycle();
  EXPECT_EQ(pair->phase, 7);
  EXPECT_FALSE(fs::exists(dir.path() / "state/Ostrel_sync_state_0.txt"));

  writeAt("in/a.txt", "a", 1700000000);
  fs::remove_all(dir.path() / "out");
  cycle();
  EXPECT_FALSE(pair->ok);
  EXPECT_NE(pair->phase, 7);
  EXPECT_FALSE(fs::exists(dir.path() / "state/Ostrel_sync_state_0.txt"));  // nothing resolved or written
  EXPECT_TRUE(hasNotification(u"ERROR", u"One or more pair folder missing"));
  int32_t pause = -1;
  pair->defaultSleep(pause);
  EXPECT_EQ(pause, 0);
}

TEST_F(Cycle, ResolutionErrors) {
  writeAt("in/keep.txt", "k", 1699999000);  // an emptied pair folder would stop the pair
  writeAt("in/a.txt", "a", 1700000000);
  writeAt("in/b.txt", "b", 1700000010);
  cycle();

  // A file-system error ends the resolution; the pass still ends normally.
  fs::remove(dir.path() / "in/a.txt");
  fs::remove(dir.path() / "in/b.txt");
  struct FailingDelete : ostest::PlainCopyHandler {
    using PlainCopyHandler::PlainCopyHandler;
    std::function<void()> fail;
    std::pair<bool, bool> doDelete(std::u16string) override {
      fail();
      return {false, false};
    }
  };
  auto* failing = new FailingDelete(pair->srcRoot, pair->destRoot, pair->tempFolder);
  failing->fail = [] { throw fs::filesystem_error("delete", std::make_error_code(std::errc::permission_denied)); };
  pair->setSyncCopyHandler(failing);
  handler = failing;
  {
    ostest::LogCapture log(Ostrel::Log::syncPair());
    cycle();
    EXPECT_TRUE(log.contains(log4cplus::INFO_LOG_LEVEL, "Will continue: "));
  }
  EXPECT_EQ(pair->phase, 7);
  EXPECT_TRUE(pair->srcSyncList.empty());
  // ... and the host is told, with the system's reason: the deletions did not go out.
  EXPECT_TRUE(hasNotification(u"ERROR", u"The pass stopped before every change was synced"));
  EXPECT_NE(pair->getNotificationsJSON().find(u"Permission denied"), std::u16string::npos);
  EXPECT_TRUE(fs::exists(dir.path() / "out/a.txt"));
  pair->clearNotifications();

  // Any other error reaches the host and leaves the pass unfinished.
  fs::remove(dir.path() / "out/a.txt");
  dir.write("in/a.txt", "a again");
  failing->fail = [] { throw std::logic_error("handler broke"); };
  fs::remove(dir.path() / "out/b.txt");
  try {
    cycle();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "handler broke");
  }
  EXPECT_TRUE(hasNotification(u"ERROR", u"The pass stopped before every change was synced"));
  EXPECT_NE(pair->phase, 7);
  EXPECT_FALSE(pair->destSyncList.empty());
}

TEST_F(Cycle, PauseTable) {
  int32_t pause = -1;
  pair->defaultSleep(pause);
  EXPECT_EQ(pause, 0);  // no pass finished yet

  pair->syncEnd();
  const boost::posix_time::ptime start = pair->startupTime;
  sleeper->setNow(start + boost::posix_time::seconds(299));
  pair->defaultSleep(pause);
  EXPECT_EQ(pause, 10);

  const boost::posix_time::ptime now = start + boost::posix_time::seconds(3600);
  sleeper->setNow(now);
  const std::pair<int, int> table[] = {{0, 10},   {120, 10}, {121, 25}, {300, 25},
                                       {301, 35}, {600, 35}, {601, 50}, {3000, 50}};
  for (const auto& [age, expected] : table) {
    pair->lastStateWrite = now - boost::posix_time::seconds(age);
    pair->defaultSleep(pause);
    EXPECT_EQ(pause, expected) << "state written " << age << " s ago";
  }
  // A write right after start-up still gets 10 s while the pair is young.
  sleeper->setNow(start + boost::posix_time::seconds(10));
  pair->lastStateWrite = start - boost::posix_time::seconds(5000);
  pair->defaultSleep(pause);
  EXPECT_EQ(pause, 10);

  const int64_t before = sleeper->totalSleptMs();
  pair->defaultSleepWait();
  EXPECT_EQ(sleeper->totalSleptMs() - before, 10000);
}

TEST_F(Cycle, AnInterruptionEndsThePause) {
  pair->syncEnd();
  sleeper->interruptAt(4);
  const int64_t before = sleeper->totalSleptMs();
  EXPECT_THROW(pair->defaultSleepWait(), boost::thread_interrupted);
  EXPECT_EQ(sleeper->totalSleptMs() - before, 3000);

  // The host's thread, asked to stop during a real ten-second pause, stops.
  pair->setSleeper(nullptr);
  std::atomic<bool> interrupted{false};
  boost::thread host([&] {
    try {
      pair->defaultSleepWait();
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  boost::this_thread::sleep_for(boost::chrono::milliseconds(50));
  host.interrupt();
  host.join();
  EXPECT_TRUE(interrupted);
  pair->setSleeper(sleeper);

  // Interrupted inside a pass: the pass is left unfinished.
  writeAt("in/a.txt", "a", 1700000000);
  sleeper->interruptAt(3);
  EXPECT_THROW(cycle(), boost::thread_interrupted);
  EXPECT_NE(pair->phase, 7);
}

}  // namespace
