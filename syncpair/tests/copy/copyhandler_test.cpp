// The copy handler object: defaults, the dispatch of copies by side, the decrypt pacing,
// interruptible pauses, temp names and the lock test.
#include "copy/cryptosynccopyhandler.h"
#include "copy/tempfile.h"

#include <boost/thread/thread.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "logcapture.h"
#include "ostplatform/utf.h"
#include "ostplatform/winfile.h"
#include "recordingsleeper.h"
#include "scratchdir.h"

namespace {

namespace fs = std::filesystem;
using Ostrel::CryptoSyncCopyHandler;

// The two copy directions replaced by recorders that answer a chosen result.
class RecordingHandler : public CryptoSyncCopyHandler {
 public:
  // Both overrides note the direction with the native source and destination and touch no file, so
  // tests can pass paths that do not exist and read the dispatch from the notes.
  std::pair<bool, std::u16string> copyEncrypt(const std::u16string& s, const std::u16string& d) override {
    calls.push_back("encrypt " + ostp::toNative(s) + " " + ostp::toNative(d));
    return answer;
  }
  std::pair<bool, std::u16string> copyDecrypt(const std::u16string& s, const std::u16string& d) override {
    calls.push_back("decrypt " + ostp::toNative(s) + " " + ostp::toNative(d));
    return answer;
  }
  std::vector<std::string> calls;
  // The flag tells success and the text is what the copy reports. The default, success with empty
  // text, writes no status line.
  std::pair<bool, std::u16string> answer{true, u""};
};

class CopyHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("in");
    dir.mkdir("out");
    dir.mkdir("tmp");
    h.setInsideFolder(dir.wide("in"));
    h.setOutsideFolder(dir.wide("out"));
    h.setTempFolder(dir.wide("tmp"));
    h.setSleeper(sleeper);
  }
  // Declared before the handler and so destroyed after it: the handler can still remove its
  // private temp folder while the scratch directory exists.
  ostest::ScratchDir dir;
  // Shared with the handler, so a test can move the clock and read the pauses after handing it
  // over.
  std::shared_ptr<ostest::RecordingSleeper> sleeper = std::make_shared<ostest::RecordingSleeper>();
  RecordingHandler h;
};

TEST(CopyHandlerDefaults, NewHandler) {
  // Whole seconds taken on both sides of the construction bracket the stamp. Equality is allowed,
  // because all three usually fall in the same second.
  const int64_t before = std::time(nullptr);
  CryptoSyncCopyHandler h;
  const int64_t after = std::time(nullptr);
  EXPECT_TRUE(h.softDelete);
  EXPECT_FALSE(h.fneEnabled);
  EXPECT_EQ(h.compressionFlag, 0);
  EXPECT_EQ(h.getCompressionFlag(), 0);
  EXPECT_FALSE(h.keyNotFoundCallbackSet);
  EXPECT_TRUE(h.assetPathToId.empty() && h.assetIdToKey.empty() && h.seqToAssetId.empty());
  EXPECT_TRUE(h.defaultAsset.empty());
  EXPECT_TRUE(h.decryptFailureTimes.empty());
  EXPECT_FALSE(h.ignoreFilter.filterIsSet());
  // With the limit at 500 and below set, the trigger fires when less than 500 ms have passed since
  // its previous test.
  EXPECT_EQ(h.decryptPressure.limit, 500);
  EXPECT_TRUE(h.decryptPressure.below);
  EXPECT_GE(h.lastQuarantineUpdate, before);
  EXPECT_LE(h.lastQuarantineUpdate, after);
  EXPECT_TRUE(h.insideFolder.empty() && h.outsideFolder.empty() && h.tempFolder.empty() && h.quarFolder.empty());
  h.setCompressionFlag(1);
  EXPECT_EQ(h.getCompressionFlag(), 1);
}

TEST(CopyHandlerDefaults, NoKeyNoContainer) {
  ostest::ScratchDir dir;
  dir.write("in/a.txt", "plain");
  dir.write("out/.ostrel.akf", "key");
  dir.mkdir("tmp");
  CryptoSyncCopyHandler h;
  h.setInsideFolder(dir.wide("in"));
  h.setOutsideFolder(dir.wide("out"));
  h.setTempFolder(dir.wide("tmp"));
  // Without a key the copy answers failure with empty text, and the check after it shows that no
  // destination file was left.
  EXPECT_EQ(h.copyFile(dir.wide("in/a.txt"), dir.wide("out/a.txt")), std::make_pair(false, std::u16string()));
  EXPECT_FALSE(fs::exists(dir.path() / "out/a.txt"));
  EXPECT_TRUE(h.ignore(dir.wide("out/.ostrel.akf")));
}

// Only a source under the inside folder encrypts. The temp folder decrypts, and so does a source
// under neither side, such as elsewhere/e.txt.
TEST_F(CopyHandlerTest, CopyGoesByTheSideOfItsSource) {
  const struct {
    const char* source;
    const char* dest;
    const char* direction;
  } cases[] = {
      {"in/a.txt", "out/a.txt", "encrypt"},
      {"in/deep/b.txt", "out/new/parents/b.txt", "encrypt"},
      {"out/c.txt", "in/c.txt", "decrypt"},
      {"tmp/guard/d.txt", "tmp/guard2/d.txt", "decrypt"},
      {"elsewhere/e.txt", "in/sub/e.txt", "decrypt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // The handler is shared by the cases, so the notes are emptied first; the count of one then
    // proves that a single direction ran for this case.
    h.calls.clear();
    EXPECT_EQ(h.copyFile(dir.wide(c.source), dir.wide(c.dest)), h.answer);
    ASSERT_EQ(h.calls.size(), 1u);
    EXPECT_EQ(h.calls[0], std::string(c.direction) + " " + ostp::toNative(dir.wide(c.source)) + " " +
                              ostp::toNative(dir.wide(c.dest)));
    // The destination's parent folders exist before the copy runs.
    EXPECT_TRUE(fs::is_directory((dir.path() / c.dest).parent_path()));
  }
}

// The line needs success and a text that is neither empty nor the !IGNORE! marker. The answer
// itself is returned unchanged in all four cases.
TEST_F(CopyHandlerTest, StatusLineOnlyForAReportedCopy) {
  const struct {
    bool first;
    const char16_t* text;
    bool line;
  } cases[] = {
      {true, u"Encrypted a.txt", true},
      {true, u"", false},
      {true, u"!IGNORE!", false},
      {false, u"Encrypted a.txt", false},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so a line from the first case cannot satisfy a later one.
    ostest::LogCapture log(Ostrel::Log::copyHandler());
    h.answer = {c.first, c.text};
    EXPECT_EQ(h.copyFile(dir.wide("in/a.txt"), dir.wide("out/a.txt")), h.answer);
    // The line carries the direction and the source path, not the text the copy answered.
    const std::string status = "{ST}\tencrypt\t" + ostp::toNative(dir.wide("in/a.txt"));
    bool found = false;
    for (const auto& l : log.lines()) found = found || l.text == status;
    EXPECT_EQ(found, c.line) << ostp::toNative(c.text);
  }
}

TEST(PressureTrigger, FiresBelowOrAboveItsLimit) {
  Ostrel::PressureTrigger t;
  // The arguments are the limit, whether to fire below it, and the starting time. The starting
  // time serves as the previous test for the first call: 1100 - 1000 = 100, which is below 500.
  t.init(500, true, 1000);
  EXPECT_TRUE(t.fired(1100));   // 100 ms after the previous test
  EXPECT_FALSE(t.fired(1700));  // 600 ms
  EXPECT_FALSE(t.fired(2200));  // exactly the limit
  // Firing above the limit: 100 - 0 = 100 stays quiet, then 700 - 100 = 600 fires.
  t.init(500, false, 0);
  EXPECT_FALSE(t.fired(100));
  EXPECT_TRUE(t.fired(700));
}

TEST_F(CopyHandlerTest, BackToBackDecryptingCopiesArePaced) {
  auto pauses = [&] { return sleeper->sleeps(); };
  // Without this step the first copy would come less than 500 ms after the start and be paced
  // itself.
  sleeper->advance(boost::posix_time::milliseconds(600));  // since construction
  h.copyFile(dir.wide("out/a.txt"), dir.wide("in/a.txt"));
  EXPECT_TRUE(pauses().empty());

  // The gap is measured from the previous decrypting copy: 100 ms is below 500, so one pause of 5
  // ms follows. Measured from construction it would be 700 ms, with no pause.
  sleeper->advance(boost::posix_time::milliseconds(100));
  h.answer = {false, u""};  // paced whether or not the copy succeeded
  h.copyFile(dir.wide("out/b.txt"), dir.wide("in/b.txt"));
  EXPECT_EQ(pauses(), std::vector<int64_t>{5});

  // The list of pauses is cumulative, so an unchanged single 5 means that the 600 ms gap added
  // none.
  sleeper->advance(boost::posix_time::milliseconds(600));
  h.copyFile(dir.wide("out/c.txt"), dir.wide("in/c.txt"));
  EXPECT_EQ(pauses(), std::vector<int64_t>{5});

  // Encrypting copies are never paced and do not move the trigger.
  h.copyFile(dir.wide("in/d.txt"), dir.wide("out/d.txt"));
  // No time passes between these two copies, a gap that would pace decrypting ones.
  h.copyFile(dir.wide("in/e.txt"), dir.wide("out/e.txt"));
  EXPECT_EQ(pauses(), std::vector<int64_t>{5});
}

TEST_F(CopyHandlerTest, SleepWithCheckStepsThroughInterruptionPoints) {
  // A count of zero does nothing at all: no pause and not even a check for interruption.
  h.sleepWithCheck(0, 100);
  EXPECT_EQ(sleeper->interruptionPoints(), 0);
  EXPECT_TRUE(sleeper->sleeps().empty());
  // The first argument is the number of rounds, the second the length of each pause in
  // milliseconds. A round checks for interruption first and pauses afterwards.
  h.sleepWithCheck(3, 7);
  EXPECT_EQ(sleeper->interruptionPoints(), 3);
  EXPECT_EQ(sleeper->sleeps(), (std::vector<int64_t>{7, 7, 7}));
  // An interruption at the second point ends the call before its second pause.
  sleeper->interruptAt(2);
  // The point to interrupt at is counted from the request, not from the three already passed.
  // Round one pauses for 9 ms and round two throws at its check, so a single 9 joins the list.
  EXPECT_THROW(h.sleepWithCheck(3, 9), boost::thread_interrupted);
  EXPECT_EQ(sleeper->sleeps(), (std::vector<int64_t>{7, 7, 7, 9}));
}

TEST(CopyHandlerSleep, EndsOnARealThreadInterruption) {
  CryptoSyncCopyHandler h;  // the production sleeper
  // A request that is already pending ends the call before any pause; one that comes
  // during the (one-minute) pause ends the pause.
  for (const bool pendingFirst : {true, false}) {
    std::atomic<bool> requested{false};
    std::atomic<bool> interrupted{false};
    boost::thread t([&] {
      // Spinning until the flag is set guarantees that the interruption is already pending when
      // the sleep begins. Yielding is not an interruption point, so the request is not consumed
      // here, outside the try block.
      if (pendingFirst) {
        while (!requested) boost::this_thread::yield();
      }
      try {
        h.sleepWithCheck(1, 60000);
      } catch (const boost::thread_interrupted&) {
        interrupted = true;
      }
    });
    // The request must precede the flag; the other way round, the thread could enter the sleep
    // with nothing pending yet.
    t.interrupt();
    requested = true;
    // Joining comes before the result is read. An unnoticed request would hold this up for the
    // full minute and leave the flag false.
    t.join();
    EXPECT_TRUE(interrupted) << pendingFirst;
  }
}

TEST_F(CopyHandlerTest, TempNamesAreTheMd5OfTheUtf16Path) {
  // The name depends on the path alone, so asking again within the same private folder gives the
  // same file, as the third call checks.
  const std::u16string first = h.genTempPath(u"/in/a.txt");
  const std::u16string folder = h.privateTempFolder();
  EXPECT_EQ(first, folder + u"/f4e011038db8a9be481c429c2944ae89");
  // The emoji lies outside the basic plane and takes two UTF-16 units, so this pins the hash to
  // the UTF-16 form beyond plain ASCII.
  EXPECT_EQ(h.genTempPath(u"/in/\u00e9t\u00e9/\U0001F600.txt"), folder + u"/9c4ad246d19cf603afc1443e1d138045");
  EXPECT_EQ(h.genTempPath(u"/in/a.txt"), first);
  EXPECT_EQ(h.genTempMetaPath(u"/in/a.txt"), first + u"_meta");

  // The folder is our own, inside the host's temp folder, closed to others.
  const fs::path native = ostp::toNative(folder);
  EXPECT_EQ(native.parent_path(), dir.path() / "tmp");
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a directory would fail the check below.
  ASSERT_EQ(::lstat(native.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CopyHandlerTest, PrivateTempFolderGoesWithTheHandler) {
  std::u16string folder;
  {
    CryptoSyncCopyHandler other;
    other.setTempFolder(dir.wide("tmp"));
    folder = other.privateTempFolder();
    // A file inside makes the folder non-empty, so its removal has to take the contents too.
    std::ofstream(ostp::toNative(other.genTempPath(u"/in/left.txt"))) << "plaintext left by a failed copy";
    // Opened to others meanwhile: not ours any more, a new one is made.
    ::chmod(ostp::toNative(folder).c_str(), 0777);
    // The folder is examined again on this call, not just when it is made: mode 0777 disqualifies
    // it and a different path comes back.
    const std::u16string replaced = other.privateTempFolder();
    EXPECT_NE(replaced, folder);
    ::chmod(ostp::toNative(folder).c_str(), 0700);
    // The test clears away the abandoned folder itself, so the emptiness check at the end speaks
    // only of the replacement.
    fs::remove_all(ostp::toNative(folder));
    folder = replaced;
    std::ofstream(ostp::toNative(other.genTempPath(u"/in/left.txt"))) << "plaintext left by a failed copy";
  }
  EXPECT_FALSE(fs::exists(ostp::toNative(folder)));
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));

  // With no temp folder set there is no place for a private one, so asking for a name throws
  // instead of returning a path.
  CryptoSyncCopyHandler unset;
  EXPECT_THROW(unset.genTempPath(u"/in/a.txt"), std::runtime_error);
}

// A run that is killed leaves its private temp folder (and what a copy had in it) behind: the
// next handler given that temp folder removes every such folder that no living handler
// holds, in this process or another, and touches nothing else there.
TEST_F(CopyHandlerTest, FoldersKilledRunsLeftGoWhenTheTempFolderIsSet) {
  const fs::path tmp = dir.path() / "tmp";
  // Held by the fixture's handler in this process, so it has to survive each sweep below.
  const fs::path live = ostp::toNative(h.privateTempFolder());
  // Left by a run killed without a trace of its lock.
  fs::create_directories(tmp / "ostrel-AbC123/deeper");
  std::ofstream(tmp / "ostrel-AbC123/Content") << "plaintext a killed copy left";
  ::chmod((tmp / "ostrel-AbC123").c_str(), 0700);
  // Not ours, or still being made: stay.
  fs::create_directories(tmp / "ostrel-open12");
  ::chmod((tmp / "ostrel-open12").c_str(), 0755);
  // The entries that stay each miss one condition: open12 has mode 0755, file12 is no directory,
  // link12 is a symbolic link, and the last two have names of another shape.
  std::ofstream(tmp / "ostrel-file12") << "a file";
  fs::create_directories(tmp / "elsewhere");
  std::ofstream(tmp / "elsewhere/kept") << "kept";
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "ostrel-link12");
  fs::create_directories(tmp / ".ostrel-new-Qwe123");
  ::chmod((tmp / ".ostrel-new-Qwe123").c_str(), 0700);
  fs::create_directories(tmp / "ostrel-longer-name");
  ::chmod((tmp / "ostrel-longer-name").c_str(), 0700);

  // A handler of another process holds its folder until that process is killed.
  int ready[2];
  // The pipe carries the child's folder path and also makes the parent wait until that folder
  // exists.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CryptoSyncCopyHandler c;
    c.setPrepareThreads(0);
    // Setting the temp folder sweeps in the child as well, so it meets the fixture's folder while
    // another process holds it.
    c.setTempFolder(dir.wide("tmp"));
    const std::string folder = ostp::toNative(c.privateTempFolder());
    std::ofstream(folder + "/Content") << "plaintext of a copy under way";
    (void)!::write(ready[1], folder.data(), folder.size());
    // The child never leaves this loop, so its handler is not destroyed and the folder stays held
    // until the kill, which runs no destructors.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char buffer[4096];
  // The parent's write end is closed by now, so a child that died early gives end of file and a
  // failed assertion, not a hang.
  const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
  ::close(ready[0]);
  ASSERT_GT(n, 0);
  const fs::path theirs(std::string(buffer, static_cast<size_t>(n)));

  // Directory iteration has no fixed order, so both this list and the expected one are sorted
  // before comparing.
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    // The inner scope destroys this handler before the listing, so no folder of its own can appear
    // there.
    CryptoSyncCopyHandler next;
    next.setTempFolder(dir.wide("tmp"));
  }
  std::vector<std::string> expected = {".ostrel-new-Qwe123", "elsewhere", live.filename(), "ostrel-file12",
                                       "ostrel-link12", "ostrel-longer-name", "ostrel-open12", theirs.filename()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);

  ::kill(child, SIGKILL);
  // The kill takes effect asynchronously. Waiting for the child makes sure its hold is gone before
  // the next handler sweeps.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(fs::exists(theirs / "Content"));
  {
    CryptoSyncCopyHandler next;
    next.setTempFolder(dir.wide("tmp"));
  }
  // The child's folder is the only change: it was spared while its process lived and goes once
  // that process is dead.
  expected.erase(std::find(expected.begin(), expected.end(), theirs.filename()));
  EXPECT_EQ(names(), expected);
  EXPECT_TRUE(fs::exists(tmp / "elsewhere/kept"));
  EXPECT_TRUE(fs::exists(live));
}

TEST_F(CopyHandlerTest, TempFileIsNewAndGoesAwayUnlessKept) {
  const std::u16string path = h.genTempPath(u"/in/a.txt");
  const std::string native = ostp::toNative(path);
  // A link planted at the name is replaced, never written through.
  dir.write("victim.txt", "keep me");
  ASSERT_EQ(::symlink((dir.path() / "victim.txt").c_str(), native.c_str()), 0);
  {
    Ostrel::TempFile f(path);
    ASSERT_GE(f.fd(), 0);
    ASSERT_EQ(::write(f.fd(), "secret", 6), 6);
    struct stat st {};
    // Examined without following links: a regular file here means that the planted link itself was
    // replaced.
    ASSERT_EQ(::lstat(native.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(native));
  std::ifstream victim(dir.path() / "victim.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep me");

  {
    Ostrel::TempFile f(path);
    // Keeping gives up the removal at destruction, so the file outlives the object.
    f.keep();
  }
  EXPECT_TRUE(fs::exists(native));
}

// Another process that opens the file and keeps it open until the object goes.
class Holder {
 public:
  // The callback runs in the child, which never closes what it opened: the file stays held for as
  // long as the child lives. The constructor returns after the child has reported, so the hold is
  // in place by then.
  explicit Holder(std::function<bool()> open) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      char c = open() ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1) ::_exit(2);
      // Blocks until the parent closes its write end, which reads as end of file. The child closed
      // its own copy of that end above; otherwise this read would never finish.
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    // End of file without an answer counts as not opened.
    opened_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  ~Holder() {
    ::close(release_);
    // The release end is closed before this wait, or both processes would wait for each other.
    // Once the child is reaped its descriptors are closed and the file is idle for the next case.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool opened() const { return opened_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool opened_ = false;
};

TEST(CanOpenForReadWrite, FalseWhileAnotherProcessHoldsTheFile) {
  ostest::ScratchDir dir;
  const std::string file = dir.write("doc.txt", "text").string();
  const std::u16string wide = ostp::fromNative(file);
  EXPECT_TRUE(Ostrel::canOpenForReadWrite(wide));

  // A plain writer blocks and a plain reader does not. For handles opened with share modes the
  // sharing decides: none blocks even a reader, while reading and writing together let the check
  // pass.
  const struct {
    const char* what;
    std::function<bool()> open;
    bool expected;
  } cases[] = {
      {"plain writer", [&] { return ::open(file.c_str(), O_WRONLY) >= 0; }, false},
      {"plain reader", [&] { return ::open(file.c_str(), O_RDONLY) >= 0; }, true},
      {"reader sharing nothing",
       [&] {
         return ostp::openFile(wide, ostp::kGenericRead, 0, ostp::kOpenExisting, 0) != ostp::kInvalidHandle;
       },
       false},
      {"reader sharing reading and writing",
       [&] {
         return ostp::openFile(wide, ostp::kGenericRead, ostp::kShareRead | ostp::kShareWrite, ostp::kOpenExisting,
                               0) != ostp::kInvalidHandle;
       },
       true},
  };
  for (const auto& c : cases) {
    Holder holder(c.open);
    // Without this a failed open would look like an idle file and make the cases that expect true
    // pass for nothing.
    ASSERT_TRUE(holder.opened()) << c.what;
    EXPECT_EQ(Ostrel::canOpenForReadWrite(wide), c.expected) << c.what;
  }
  EXPECT_TRUE(Ostrel::canOpenForReadWrite(wide));  // idle again

  EXPECT_FALSE(Ostrel::canOpenForReadWrite(dir.wide("missing.txt")));
  // Past the system's path limit: refused before any open. Past the other platform's 260
  // characters, opened as any other.
  const std::string base = dir.path().string() + "/";
  EXPECT_FALSE(Ostrel::canOpenForReadWrite(ostp::fromNative(base + std::string(Ostrel::kPlatformPathLimit, 'x'))));
  // The total is exactly 300: the base, 150 letters, a slash and the remainder. Two components are
  // used because common file systems cap a single name at 255 bytes. The base must be shorter than
  // 149 for the remainder to be positive.
  const std::string fits = base + std::string(150, 'y') + "/" + std::string(300 - base.size() - 151, 'y');
  std::filesystem::create_directories(std::filesystem::path(fits).parent_path());
  std::ofstream(fits) << "y";
  EXPECT_TRUE(Ostrel::canOpenForReadWrite(ostp::fromNative(fits)));
}

}  // namespace
