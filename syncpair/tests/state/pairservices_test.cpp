/*
 * Checks the pair's helper services: interruptible pauses, file times, lock detection and the maps
 * of rename candidates. The fixture supplies the pair, a recording sleeper and scratch folders on
 * disk, while the real-sleep case builds its own pair so that a genuine wait is cut short.
 * Expectations within a case build on the calls before them, such as the running list of pauses or
 * the entries already in a map, so moving a line changes the numbers that follow.
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <ostplatform/utf.h>
#include <ostplatform/winfile.h>

#include "foundation/log.h"
#include "foundation/skiprules.h"
#include "logcapture.h"
#include "pairfixture.h"
#include "state/syncpair.h"

namespace {

namespace fs = std::filesystem;
using log4cplus::ERROR_LOG_LEVEL;

class ResolveServices : public ostest::PairFixture {};

TEST_F(ResolveServices, SleepWithCheckPausesThroughTheSleeper) {
  pair->sleepWithCheck(3, 250);
  EXPECT_EQ(sleeper->sleeps(), (std::vector<int64_t>{250, 250, 250}));
  EXPECT_EQ(sleeper->interruptionPoints(), 3);
  // Zero and negative counts make no pause at all, so the list keeps its three entries.
  pair->sleepWithCheck(0, 1000);
  pair->sleepWithCheck(-2, 1000);
  EXPECT_EQ(sleeper->sleeps().size(), 3u);
  // This argument is in seconds: 3 * 250 + 2 * 1000 = 2750 ms.
  pair->sleep(2);
  EXPECT_EQ(sleeper->totalSleptMs(), 2750);

  sleeper->interruptAt(2);
  EXPECT_THROW(pair->sleepWithCheck(5, 10), boost::thread_interrupted);
  EXPECT_EQ(sleeper->sleeps().size(), 6u);  // one pause, then the signal
}

TEST(SleepWithCheck, AHostInterruptEndsTheRealSleep) {
  Ostrel::SyncPair pair;  // the production sleeper
  std::atomic<bool> interrupted{false};
  const auto start = std::chrono::steady_clock::now();
  // Only a boost::thread can be interrupted this way; a std::thread has no such signal.
  boost::thread driver([&] {
    try {
      pair.sleepWithCheck(600, 100);
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  // Lets the thread get into its pauses first. An interrupt sent earlier would stay pending until
  // the next interruption point.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  driver.interrupt();
  // The thread uses the pair and the flag by reference, so it must end before either is read or
  // destroyed.
  driver.join();
  EXPECT_TRUE(interrupted);
  // Uninterrupted, the call would take 600 * 100 ms = 60 s, so ten seconds tells the two outcomes
  // apart even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ResolveServices, FileTimes) {
  ostest::LogCapture log(Ostrel::Log::syncPair());
  // An empty path is logged and answered with -1, while a missing file throws.
  EXPECT_EQ(pair->mtime(u""), -1);
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "path is empty"));
  EXPECT_THROW(pair->mtime(inPath("missing")), std::filesystem::filesystem_error);
  EXPECT_THROW(pair->lastWriteTime(inPath("missing")), std::filesystem::filesystem_error);
  dir.write("in/late.txt", "x");
  // Cut to a signed 32-bit value, this time would come back as -192522496.
  setMtime(inPath("late.txt"), 4102444800LL);  // 2100: beyond 32 bits
  EXPECT_EQ(pair->mtime(inPath("late.txt")), 4102444800LL);
  EXPECT_EQ(pair->lastWriteTime(inPath("late.txt")), 4102444800LL);
  EXPECT_EQ(pair->mtimeText(inPath("late.txt")), u"4102444800");
  EXPECT_EQ(pair->pathMtimeText(inPath("late.txt")), u"4102444800");
}

TEST_F(ResolveServices, LockTest) {
  dir.write("in/free.txt", "x");
  dir.write("in/held.txt", "x");
  dir.write("in/written.txt", "x");
  EXPECT_FALSE(pair->isFileLocked(in));
  // A file that is not there counts as locked, whereas the existing folder above does not.
  EXPECT_TRUE(pair->isFileLocked(inPath("missing.txt")));
  EXPECT_FALSE(pair->isFileLocked(inPath("free.txt")));

  // flock locks belong to the open file description, so this one conflicts with a separate open
  // even within the same process.
  const int fd = ::open(ostp::toNative(inPath("held.txt")).c_str(), O_RDWR);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_TRUE(pair->isFileLocked(inPath("held.txt")));
  ::close(fd);
  EXPECT_FALSE(pair->isFileLocked(inPath("held.txt")));

  // Another program that holds the file open for writing.
  const auto h = ostp::openFile(inPath("written.txt"), ostp::kGenericWrite, ostp::kShareRead | ostp::kShareWrite,
                                ostp::kOpenExisting, 0);
  ASSERT_NE(h, ostp::kInvalidHandle);
  // The handle shares both reading and writing, yet its write access alone makes the file count as
  // locked.
  EXPECT_TRUE(pair->isFileLocked(inPath("written.txt")));
  ostp::closeFile(h);
  EXPECT_FALSE(pair->isFileLocked(inPath("written.txt")));
}

TEST_F(ResolveServices, LockTestPathLengthLimit) {
  const std::string root = ostp::toNative(in) + "/";
  // Builds a path of exactly the wanted length from components short enough for the file system.
  // With a root of 40 and a total of 300 the size goes 140, 141, 241, 242, 300.
  const auto fileOfLength = [&](size_t total) {
    std::string p = root;
    while (p.size() < total) {
      p += std::string(std::min<size_t>(100, total - p.size()), 'n');
      // A separator goes in only if a character can still follow it; otherwise the path would end
      // in a slash and name no file.
      if (p.size() + 1 < total) p += '/';
    }
    fs::create_directories(fs::path(p).parent_path());
    // The temporary stream closes at the end of this statement, so the file is no longer open for
    // writing when its lock is tested.
    std::ofstream(p) << "x";
    return ostp::fromNative(p);
  };
  // Past the other platform's 260 characters, up to the longest path the system takes.
  const std::u16string p300 = fileOfLength(300);
  const std::u16string pLimit = fileOfLength(Ostrel::kPlatformPathLimit);
  ASSERT_EQ(p300.size(), 300u);
  ASSERT_EQ(pLimit.size(), Ostrel::kPlatformPathLimit);
  EXPECT_FALSE(pair->isFileLocked(p300));
  EXPECT_FALSE(pair->isFileLocked(pLimit));
}

TEST_F(ResolveServices, RenameCandidates) {
  // The flag picks the file or the folder maps, and the path decides between source and
  // destination.
  pair->putRenameHashAdd(true, u"h", inPath("a.txt"));
  pair->putRenameHashAdd(true, u"h", inPath("b.txt"));  // the later path wins
  pair->putRenameHashAdd(true, u"h", outPath("a.txt.ostrel"));
  pair->putRenameHashAdd(false, u"+id", inPath("d/"));
  pair->putRenameHashAdd(false, u"+id", outPath("d/"));  // folders outside are never candidates
  pair->putRenameHashDel(true, u"g", inPath("c.txt"));
  pair->putRenameHashDel(true, u"g", outPath("c.txt.ostrel"));
  pair->putRenameHashDel(false, u"+id2", inPath("e/"));
  pair->putRenameHashDel(false, u"+id2", outPath("e/"));
  EXPECT_EQ(pair->renameHashAddSrc, (Ostrel::RenameMap{{u"h", inPath("b.txt")}}));
  EXPECT_EQ(pair->renameHashAddDest, (Ostrel::RenameMap{{u"h", outPath("a.txt.ostrel")}}));
  EXPECT_EQ(pair->folderRenameHashAddSrc, (Ostrel::RenameMap{{u"+id", inPath("d/")}}));
  EXPECT_EQ(pair->renameHashDelSrc, (Ostrel::RenameMap{{u"g", inPath("c.txt")}}));
  EXPECT_EQ(pair->renameHashDelDest, (Ostrel::RenameMap{{u"g", outPath("c.txt.ostrel")}}));
  EXPECT_EQ(pair->folderRenameHashDelSrc, (Ostrel::RenameMap{{u"+id2", inPath("e/")}}));
  EXPECT_TRUE(pair->folderRenameHashAddDest.empty());
  EXPECT_TRUE(pair->folderRenameHashDelDest.empty());

  ostest::LogCapture log(Ostrel::Log::syncPair());
  // An empty hash or an empty path is refused with an error, and the maps keep their single
  // entries.
  pair->putRenameHashAdd(true, u"", inPath("x"));
  pair->putRenameHashDel(true, u"k", u"");
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Parameter empty: [] ["));
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Parameter empty: [k] []"));
  EXPECT_EQ(pair->renameHashAddSrc.size(), 1u);
  EXPECT_EQ(pair->renameHashDelSrc.size(), 1u);
}

}  // namespace
