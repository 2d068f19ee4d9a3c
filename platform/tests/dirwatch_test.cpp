#include "ostplatform/dirwatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ostplatform/utf.h"
#include "tempdir.h"

namespace {

using ostp::DirWatch;
using ostp::StopSignal;
using ostp::test::TempDir;
namespace fs = std::filesystem;

// Sets the stop signal when a test waits longer than it ever should, so a missing event
// fails the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(StopSignal& stop) : thread_([this, &stop] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) stop.set();
  }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

bool has(const std::vector<std::u16string>& names, const std::u16string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Waits until every expected name has been reported (or the watchdog fires) and returns all
// names seen on the way.
std::vector<std::u16string> collect(DirWatch& watch, const std::vector<std::u16string>& expected) {
  StopSignal stop;
  Watchdog dog(stop);
  std::vector<std::u16string> names;
  while (!std::all_of(expected.begin(), expected.end(), [&](const auto& e) { return has(names, e); })) {
    if (watch.wait(stop, names) != DirWatch::Wait::Changes) break;
  }
  return names;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(DirWatch, TreeMadeBeforeItsWatchesIsReportedAndThenWatched) {
  TempDir t;
  DirWatch watch(t.wide());
  // Made faster than any watcher can add watches: the listing after each new watch finds it.
  fs::create_directories(t.path() / "a/b/c");
  touch(t.path() / "a/b/c/f.txt");
  const auto names = collect(watch, {u"a", u"a/b", u"a/b/c", u"a/b/c/f.txt"});
  for (const auto* n : {u"a", u"a/b", u"a/b/c", u"a/b/c/f.txt"}) EXPECT_TRUE(has(names, n)) << ostp::toNative(n);

  touch(t.path() / "a/b/c/g.txt");
  EXPECT_TRUE(has(collect(watch, {u"a/b/c/g.txt"}), u"a/b/c/g.txt"));
  EXPECT_EQ(watch.watchedFolders(), 4u);
}

TEST(DirWatch, RenamedFolderReportsBothNamesAndIsWatchedUnderItsNewName) {
  TempDir t;
  t.mkdir("d1/sub");
  DirWatch watch(t.wide());
  fs::rename(t.path() / "d1", t.path() / "d2");
  const auto names = collect(watch, {u"d1", u"d2"});
  EXPECT_TRUE(has(names, u"d1"));
  EXPECT_TRUE(has(names, u"d2"));

  touch(t.path() / "d2/sub/f.txt");
  const auto later = collect(watch, {u"d2/sub/f.txt"});
  EXPECT_TRUE(has(later, u"d2/sub/f.txt"));
  EXPECT_FALSE(has(later, u"d1/sub/f.txt"));

  // Moved out of the tree: no longer watched.
  TempDir elsewhere;
  fs::rename(t.path() / "d2", elsewhere.path() / "d2");
  collect(watch, {u"d2"});
  EXPECT_EQ(watch.watchedFolders(), 1u);
}

TEST(DirWatch, LinksBelowTheRootAreEntriesNotFolders) {
  TempDir t, target;
  target.mkdir("inner");
  fs::create_directory_symlink(target.path(), t.path() / "link");
  DirWatch watch(t.wide());
  touch(target.path() / "inner/f.txt");
  touch(t.path() / "sentinel");
  for (const auto& n : collect(watch, {u"sentinel"})) EXPECT_EQ(n, u"sentinel");
  EXPECT_EQ(watch.watchedFolders(), 1u);
}

TEST(DirWatch, StopWakesABlockedWait) {
  TempDir t;
  DirWatch watch(t.wide());
  StopSignal stop;
  DirWatch::Wait result = DirWatch::Wait::Changes;
  std::vector<std::u16string> names;
  std::thread waiter([&] { result = watch.wait(stop, names); });
  stop.set();
  waiter.join();
  EXPECT_EQ(result, DirWatch::Wait::Stopped);
  EXPECT_TRUE(stop.isSet());  // manual reset: every waiter sees it
  stop.reset();
  EXPECT_FALSE(stop.isSet());
}

TEST(DirWatch, RemovedRootReportsTheWholeTreeAndEnds) {
  TempDir t;
  t.mkdir("w/a");
  DirWatch watch(t.wide() + u"/w");
  fs::remove_all(t.path() / "w");
  StopSignal stop;
  Watchdog dog(stop);
  std::vector<std::u16string> names;
  DirWatch::Wait r;
  while ((r = watch.wait(stop, names)) == DirWatch::Wait::Changes) {
  }
  EXPECT_EQ(r, DirWatch::Wait::Ended);
  EXPECT_TRUE(has(names, u""));
}

TEST(DirWatch, MissingRootCannotBeWatched) {
  TempDir t;
  EXPECT_THROW(DirWatch(t.wide() + u"/missing"), std::filesystem::filesystem_error);
}

// The kernel's queue holds max_queued_events; beyond that it drops events and says so once.
TEST(DirWatch, OverflowReportsTheWholeTreeAndWatchesWhatAppearedMeanwhile) {
  size_t limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit == 0 || limit > 20000) GTEST_SKIP() << "inotify queue limit " << limit << " too large to fill here";
  TempDir t;
  const std::string a = t.write("a", "").string(), b = t.write("b", "").string();
  DirWatch watch(t.wide());
  // One event each; alternating, so the kernel cannot merge one with the one before.
  for (size_t i = 0; i <= limit; ++i) ::chmod((i % 2 ? a : b).c_str(), i % 4 < 2 ? 0644 : 0600);
  t.mkdir("late");  // its event is lost with the overflow
  const auto names = collect(watch, {u""});
  EXPECT_TRUE(has(names, u""));
  touch(t.path() / "late/x");
  EXPECT_TRUE(has(collect(watch, {u"late/x"}), u"late/x"));
}

}  // namespace
