// The folder watcher on real folders with its real threads, driven through its exports.
// Every wait for a change is a bounded poll; a change that must not be reported is checked
// against a later one that must, since one tree's events arrive in order.
#include "watch/folderwatcher.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "ostplatform/utf.h"
#include "ostsyncpair.h"
#include "scratchdir.h"
#include "watch/pathlist.h"

namespace {

namespace fs = std::filesystem;
using ostest::ScratchDir;
using Paths = std::set<std::u16string>;

constexpr auto kPatience = std::chrono::seconds(20);

// A folder as the watcher reports it: absolute, links resolved, "/" at the end.
std::u16string folderForm(const fs::path& p) { return ostp::fromNative(fs::canonical(p).string()) + u"/"; }

// What the callback received. The callback is a plain function, so this is global; a test
// can hold the callback (and with it the watcher's thread) inside it.
struct Sink {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::u16string> paths;
  bool hold = false;
  bool entered = false;

  void clear() {
    std::lock_guard<std::mutex> lock(m);
    paths.clear();
    hold = entered = false;
  }
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, kPatience, done);
  }
  bool waitForPath(const std::u16string& path) {
    return waitFor([&] { return std::find(paths.begin(), paths.end(), path) != paths.end(); });
  }
  size_t count(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(m);
    return static_cast<size_t>(std::count(paths.begin(), paths.end(), path));
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    hold = false;
    cv.notify_all();
  }
} sink;

void onChange(const char16_t* path) {
  std::unique_lock<std::mutex> lock(sink.m);
  sink.paths.emplace_back(path);
  sink.entered = true;
  sink.cv.notify_all();
  sink.cv.wait(lock, [] { return !sink.hold; });
}

class Watcher {
 public:
  Watcher() { ostsync_fw_init(&handle); }
  ~Watcher() {
    sink.release();  // a thread held in the callback could not be joined
    ostsync_fw_endwatch(handle, 1);
    ostsync_fw_delete(handle);
  }
  void watch(const fs::path& root) { ostsync_fw_add_filter(handle, ostp::fromNative(root.string()).c_str()); }
  void start() { ostsync_fw_startwatch(handle); }

  Paths changes() {
    void* list = nullptr;
    ostsync_fw_get_changes(handle, &list);
    auto* paths = static_cast<Ostrel::PathList*>(list);
    Paths out(paths->begin(), paths->end());
    delete paths;
    return out;
  }
  // Everything collected until the expected folders have all turned up (or patience ran out).
  Paths collect(const Paths& expected) {
    Paths seen;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!std::includes(seen.begin(), seen.end(), expected.begin(), expected.end()) &&
           std::chrono::steady_clock::now() < deadline) {
      seen.merge(changes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return seen;
  }

  void* handle = nullptr;
};

class FolderWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { sink.clear(); }
  void TearDown() override { sink.release(); }
};

TEST_F(FolderWatcherTest, ChangesYieldTheFoldersToLookAgainAt) {
  using Tree = std::function<void(const ScratchDir&)>;
  struct Case {
    const char* name;
    Tree before;  // made before the watch starts
    Tree change;
    std::vector<std::string> expected;  // relative folders; "" is the root
  };
  const Case cases[] = {
      {"changed file yields its folder", [](auto& d) { d.write("a/b.txt", "old"); },
       [](auto& d) { d.write("a/b.txt", "new"); }, {"a"}},
      {"new folder yields itself and its parent", [](auto&) {}, [](auto& d) { d.mkdir("n"); }, {"n", ""}},
      {"deleted file yields its parent", [](auto& d) { d.write("a/f", "x"); },
       [](auto& d) { fs::remove(d.path() / "a/f"); }, {"a"}},
      {"tree made at once is seen to its depth", [](auto&) {}, [](auto& d) { d.write("x/y/z/f", "x"); },
       {"", "x", "x/y", "x/y/z"}},
      {"renamed folder yields both places", [](auto& d) { d.mkdir("p/d1"); },
       [](auto& d) { fs::rename(d.path() / "p/d1", d.path() / "p/d2"); }, {"p", "p/d2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    c.before(dir);
    Watcher w;
    w.watch(dir.path());
    w.start();
    c.change(dir);
    Paths expected;
    for (const auto& rel : c.expected) expected.insert(folderForm(dir.path() / rel));
    EXPECT_EQ(w.collect(expected), expected);
  }
}

TEST_F(FolderWatcherTest, ChangeFlagFollowsCollection) {
  ScratchDir dir;
  Watcher w;
  w.watch(dir.path());
  EXPECT_TRUE(w.changes().empty());
  EXPECT_EQ(ostsync_fw_change_occurred(w.handle), 0);
  w.start();
  dir.mkdir("n");  // one event, nothing below it
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!ostsync_fw_change_occurred(w.handle) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(ostsync_fw_change_occurred(w.handle), 1);
  EXPECT_EQ(w.changes(), (Paths{folderForm(dir.path()), folderForm(dir.path() / "n")}));
  EXPECT_EQ(ostsync_fw_change_occurred(w.handle), 0);
}

TEST_F(FolderWatcherTest, CallbackReceivesEveryPathOnceAndNothingIsCollected) {
  ScratchDir dir;
  dir.write("a.txt", "x");
  dir.mkdir("sub");
  Watcher w;
  w.watch(dir.path());
  ostsync_fw_register_cb(w.handle, onChange);
  w.start();
  w.start();  // started already: no second thread
  const std::u16string root = folderForm(dir.path());
  dir.write("x.rid", "1");
  dir.write("Y.RID", "1");
  fs::rename(dir.path() / "a.txt", dir.path() / "sub/b.txt");
  dir.mkdir("last");
  ASSERT_TRUE(sink.waitForPath(root + u"last"));

  EXPECT_EQ(sink.count(root + u"last"), 1u);
  EXPECT_EQ(sink.count(root + u"x.rid"), 0u);
  EXPECT_GE(sink.count(root + u"Y.RID"), 1u);
  EXPECT_EQ(sink.count(root + u"a.txt"), 1u);
  EXPECT_EQ(sink.count(root + u"sub/b.txt"), 1u);
  EXPECT_EQ(ostsync_fw_change_occurred(w.handle), 0);
  EXPECT_TRUE(w.changes().empty());
}

TEST_F(FolderWatcherTest, RootGivenAsLinkIsWatchedAtItsTarget) {
  ScratchDir dir, links;
  dir.mkdir("w");
  fs::create_directory_symlink(dir.path() / "w", links.path() / "abs");
  fs::create_directory_symlink("w", dir.path() / "rel");  // beside the link, wherever the process is
  for (const auto& [link, at] : {std::pair{"abs", links.path()}, std::pair{"rel", dir.path()}}) {
    SCOPED_TRACE(link);
    sink.clear();
    Watcher w;
    w.watch(at / link);
    w.watch(at / "missing");  // not found: adds nothing
    ostsync_fw_register_cb(w.handle, onChange);
    w.start();
    dir.write(std::string("w/") + link, "x");
    EXPECT_TRUE(sink.waitForPath(folderForm(dir.path() / "w") + ostp::fromNative(link)));
  }
}

TEST_F(FolderWatcherTest, EndStopsTheThreadsAndStartWatchesAfresh) {
  ScratchDir dir;
  Watcher w;
  w.watch(dir.path());
  w.start();
  ostsync_fw_endwatch(w.handle, 1);
  dir.mkdir("during");
  w.start();
  dir.mkdir("after");
  const Paths seen = w.collect({folderForm(dir.path() / "after")});
  EXPECT_EQ(seen.count(folderForm(dir.path() / "after")), 1u);
  EXPECT_EQ(seen.count(folderForm(dir.path() / "during")), 0u);

  // Deleting stops and joins the threads itself, ended without joining or not ended at all.
  void* unjoined = nullptr;
  ostsync_fw_init(&unjoined);
  ostsync_fw_add_filter(unjoined, dir.wide().c_str());
  ostsync_fw_startwatch(unjoined);
  ostsync_fw_endwatch(unjoined, 0);
  ostsync_fw_delete(unjoined);
  void* running = nullptr;
  ostsync_fw_init(&running);
  ostsync_fw_add_filter(running, dir.wide().c_str());
  ostsync_fw_register_cb(running, onChange);
  ostsync_fw_startwatch(running);
  ostsync_fw_delete(running);
  dir.mkdir("gone");
  ostsync_fw_delete(nullptr);
}

TEST_F(FolderWatcherTest, RemovedRootYieldsTheRootAlone) {
  ScratchDir dir;
  dir.mkdir("w");
  Watcher w;
  w.watch(dir.path() / "w");
  w.start();
  const std::u16string root = folderForm(dir.path() / "w");
  fs::remove(dir.path() / "w");
  EXPECT_EQ(w.collect({root}), Paths{root});
}

// Lowers the kernel's queue limit for the watches made while it lives. Every process that
// changes the limit this way takes the same file lock first, so that two of them never
// restore each other's lowered value.
class QueueLimit {
 public:
  explicit QueueLimit(int limit) : lock_(::open("/tmp/ostsync-inotify-limit.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) return;
    std::ifstream(kFile) >> saved_;
    if (saved_ <= 0) return;
    std::ofstream out(kFile);
    out << limit << std::flush;
    ok_ = static_cast<bool>(out);
  }
  ~QueueLimit() {
    if (saved_ > 0) std::ofstream(kFile) << saved_;
    if (lock_ >= 0) ::close(lock_);
  }
  bool ok() const { return ok_; }

 private:
  static constexpr const char* kFile = "/proc/sys/fs/inotify/max_queued_events";
  int lock_;
  int saved_ = 0;
  bool ok_ = false;
};

TEST_F(FolderWatcherTest, OverflowReportsTheRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "lowering the inotify queue limit needs root";
  ScratchDir dir;
  Watcher w;
  w.watch(dir.path());
  ostsync_fw_register_cb(w.handle, onChange);
  {
    QueueLimit limit(8);
    if (!limit.ok()) GTEST_SKIP() << "cannot change the inotify queue limit";
    w.start();
  }
  const std::u16string root = folderForm(dir.path());
  {
    std::lock_guard<std::mutex> lock(sink.m);
    sink.hold = true;
  }
  dir.write("first", "x");
  ASSERT_TRUE(sink.waitFor([] { return sink.entered; }));
  // The watcher's thread is held in the callback: these overflow its queue.
  for (int i = 0; i < 40; ++i) dir.write("f" + std::to_string(i), "");
  sink.release();
  EXPECT_TRUE(sink.waitForPath(root));
}

TEST(WatchPaths, NormalizedForms) {
  ScratchDir dir;
  dir.write("a/f", "x");
  fs::create_directory_symlink("a", dir.path() / "rel");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "abs");
  const std::u16string base = folderForm(dir.path());
  const struct {
    std::u16string in, out;
  } cases[] = {
      {dir.wide("a"), base + u"a/"},
      {dir.wide("a/f"), base + u"a/f"},
      {dir.wide("/a//f"), base + u"a/f"},
      {dir.wide("missing\\x"), dir.wide("missing\\x")},  // not found: as given
      {dir.wide("rel"), base + u"a/"},                   // a relative link target lies beside the link
      {dir.wide("abs"), base + u"a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ostrel::normalizePath(c.in), c.out) << ostp::toNative(c.in);

  const struct {
    std::u16string in, out;
  } slashes[] = {{u"a\\b\\c", u"a/b/c"}, {u"a//b", u"a/b"}, {u"a///b", u"a//b"}, {u"a////b", u"a//b"}};
  for (const auto& c : slashes) EXPECT_EQ(Ostrel::slashPath(c.in), c.out) << ostp::toNative(c.in);
}

}  // namespace
