// One copy to the other side (lock tests, notifications, retries) and the conflict test by
// a trial copy into the temp folder, on real folders through the plain copy handler.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/thread/exceptions.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <ostplatform/utf.h>

#include "foundation/log.h"
#include "foundation/skiprules.h"
#include "logcapture.h"
#include "pairfixture.h"
#include "scriptedhandler.h"
#include "state/syncpair.h"
#include "treehelpers.h"

namespace {

namespace fs = std::filesystem;
using log4cplus::ERROR_LOG_LEVEL;
using Ostrel::Notification;

class Copy : public ostest::PairFixture {
 protected:
  ostest::ScriptedHandler* scripted = nullptr;

  void SetUp() override {
    makePair();
    scripted = ostest::installScripted(*pair);
    handler = scripted;
  }

  std::u16string fullpath(const std::u16string& path) const { return u"{\"fullpath\":\"" + path + u"\"}"; }

  // Holds an exclusive lock on the file for as long as it lives, as an editor would.
  struct HeldFile {
    int fd;
    explicit HeldFile(const std::u16string& path) : fd(::open(ostp::toNative(path).c_str(), O_RDWR)) {
      ::flock(fd, LOCK_EX);
    }
    ~HeldFile() { ::close(fd); }
  };

  bool tempIsEmpty() const { return fs::is_empty(dir.path() / "temp"); }
};

TEST_F(Copy, FoldersAndAFolderInTheWay) {
  dir.mkdir("in/d");
  dir.mkdir("out/d");
  EXPECT_TRUE(pair->doCopy(inPath("d"), outPath("d"), 5));
  EXPECT_EQ(pair->successfulEvents, 1);
  EXPECT_TRUE(handler->calls.empty());

  dir.mkdir("in/new");
  EXPECT_TRUE(pair->doCopy(inPath("new"), outPath("new"), 5));
  EXPECT_TRUE(fs::is_directory(dir.path() / "out/new"));
  EXPECT_EQ(pair->successfulEvents, 2);

  // A file whose counterpart is a folder never reaches the other side: a failure, reported.
  dir.write("in/f", "x");
  dir.mkdir("out/f");
  EXPECT_FALSE(pair->doCopy(inPath("f"), outPath("f"), 5));
  EXPECT_EQ(pair->successfulEvents, 2);
  ASSERT_EQ(pair->notifications.size(), 1u);
  EXPECT_EQ(pair->notifications[0],
            (Notification{u"ERROR", u"Could not copy f (a folder of that name is in the way)", fullpath(inPath("f"))}));
}

TEST_F(Copy, MissingSource) {
  ostest::LogCapture log(Ostrel::Log::syncPair());
  EXPECT_FALSE(pair->doCopy(inPath("gone.txt"), outPath("gone.txt"), 5));
  EXPECT_EQ(log.count(ERROR_LOG_LEVEL), 1u);
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "File not found: " + ostp::toNative(inPath("gone.txt"))));
  EXPECT_TRUE(pair->notifications.empty());
  EXPECT_EQ(pair->successfulEvents, 0);
}

TEST_F(Copy, LockedFiles) {
  dir.write("in/notes.txt", "n");
  dir.write("in/report.docx", "d");
  {
    const HeldFile a(inPath("notes.txt"));
    const HeldFile b(inPath("report.docx"));
    ostest::LogCapture log(Ostrel::Log::syncPair());
    EXPECT_FALSE(pair->doCopy(inPath("notes.txt"), outPath("notes.txt"), 5));
    EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "File locked: "));
    // Documents stay open while edited and are copied all the same.
    EXPECT_TRUE(pair->doCopy(inPath("report.docx"), outPath("report.docx"), 5));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out/notes.txt"));
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/report.docx"), "d");

  // A counterpart that someone holds open is not overwritten.
  dir.write("out/notes.txt", "old");
  const HeldFile c(outPath("notes.txt"));
  ostest::LogCapture log(Ostrel::Log::syncPair());
  EXPECT_FALSE(pair->doCopy(inPath("notes.txt"), outPath("notes.txt"), 5));
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Destination file locked, open by user? "));
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/notes.txt"), "old");
}

TEST_F(Copy, NotificationsByTheHandlersText) {
  struct Case {
    std::u16string text;
    std::vector<Notification> expected;
  };
  dir.write("in/a.txt", "a");
  const std::u16string src = inPath("a.txt");
  const std::vector<Case> cases = {
      {u"", {{u"SYNC", u"Copied a.txt successfully.", fullpath(src)}}},
      {u"!IGNORE!", {}},
      {u"Encrypted a.txt successfully", {{u"SYNC", u"Encrypted a.txt successfully", fullpath(src)}}},
  };
  int events = 0;
  for (const Case& c : cases) {
    pair->clearNotifications();
    scripted->copyText = c.text;
    EXPECT_TRUE(pair->doCopy(src, outPath("a.txt"), 5));
    EXPECT_EQ(pair->notifications, c.expected);
    EXPECT_EQ(pair->successfulEvents, ++events);
  }

  // A failure the handler reports itself is not retried.
  pair->clearNotifications();
  handler->beforeCopy = [](const std::u16string&, const std::u16string&) { return false; };
  EXPECT_FALSE(pair->doCopy(src, outPath("a.txt"), 5));
  EXPECT_EQ(scripted->copyCalls, 4);
  EXPECT_EQ(pair->notifications, (std::vector<Notification>{{u"ERROR", u"Could not copy a.txt", fullpath(src)}}));
  EXPECT_TRUE(sleeper->sleeps().empty());

  // With the handler's reason: beside the path.
  pair->clearNotifications();
  scripted->failText = u"it changed while it was \"copied\"";
  EXPECT_FALSE(pair->doCopy(src, outPath("a.txt"), 5));
  EXPECT_EQ(pair->notifications,
            (std::vector<Notification>{{u"ERROR", u"Could not copy a.txt",
                                        u"{\"fullpath\":\"" + src + u"\",\"reason\":\"it changed while it was \\\"copied\\\"\"}"}}));
  scripted->failText.clear();
}

TEST_F(Copy, FileSystemErrorsAreRetriedAfterPauses) {
  dir.write("in/a.txt", "a");
  const std::u16string src = inPath("a.txt");

  scripted->failingCopies = 5;
  EXPECT_FALSE(pair->doCopy(src, outPath("a.txt"), 5));
  EXPECT_EQ(scripted->copyCalls, 5);
  EXPECT_EQ(sleeper->totalSleptMs(), 16000);  // four pauses of 4 s
  // The last error is the reason.
  ASSERT_EQ(pair->notifications.size(), 1u);
  EXPECT_EQ(pair->notifications[0][0], u"ERROR");
  EXPECT_EQ(pair->notifications[0][1], u"Could not copy a.txt (out of retries)");
  EXPECT_EQ(pair->notifications[0][2].rfind(u"{\"fullpath\":\"" + src + u"\",\"reason\":\"", 0), 0u);
  EXPECT_NE(ostp::toNative(pair->notifications[0][2]).find("Device or resource busy"), std::string::npos);
  EXPECT_EQ(pair->successfulEvents, 0);

  // Two failures, then the copy goes through.
  pair->clearNotifications();
  scripted->copyCalls = 0;
  scripted->failingCopies = 2;
  EXPECT_TRUE(pair->doCopy(src, outPath("a.txt"), 5));
  EXPECT_EQ(scripted->copyCalls, 3);
  EXPECT_EQ(sleeper->totalSleptMs(), 16000 + 8000);
  EXPECT_EQ(pair->successfulEvents, 1);

  // A budget of one: one attempt, no pause.
  for (const int budget : {1, 0}) {
    scripted->copyCalls = 0;
    scripted->failingCopies = 1;
    EXPECT_FALSE(pair->doCopy(src, outPath("a.txt"), budget));
    EXPECT_EQ(scripted->copyCalls, 1);
    EXPECT_EQ(sleeper->totalSleptMs(), 24000);
  }

  // A name the file system refuses (EINVAL from FAT for a character it does not take, EPERM
  // from a FUSE one, EILSEQ for bytes it cannot store) in a folder that takes other names
  // fails at once, said as such, with the system's text. (A name a file holds already was taken.)
  fs::remove(dir.path() / "out/a.txt");
  for (const std::errc refused : {std::errc::invalid_argument, std::errc::operation_not_permitted,
                                  std::errc::illegal_byte_sequence}) {
    pair->clearNotifications();
    scripted->copyCalls = 0;
    scripted->failingCopies = 5;
    scripted->failure = refused;
    EXPECT_FALSE(pair->doCopy(src, outPath("a.txt"), 5));
    EXPECT_EQ(scripted->copyCalls, 1);
    EXPECT_EQ(sleeper->totalSleptMs(), 24000);
    ASSERT_EQ(pair->notifications.size(), 1u);
    EXPECT_EQ(pair->notifications[0][1], u"Could not copy a.txt (the file system there refused the name)");
    EXPECT_NE(pair->notifications[0][2].find(ostp::fromNative(std::make_error_code(refused).message())),
              std::u16string::npos);
  }
  // EPERM where a file holds the name already is no refused name: that file may not be
  // replaced (immutable), said as such at once.
  dir.write("out/a.txt", "held");
  pair->clearNotifications();
  scripted->copyCalls = 0;
  scripted->failingCopies = 5;
  scripted->failure = std::errc::operation_not_permitted;
  EXPECT_FALSE(pair->doCopy(src, outPath("a.txt"), 5));
  EXPECT_EQ(scripted->copyCalls, 1);
  ASSERT_EQ(pair->notifications.size(), 1u);
  EXPECT_EQ(pair->notifications[0][1], u"Could not copy a.txt (the file there may not be replaced)");
  fs::remove(dir.path() / "out/a.txt");
  // A folder that takes no file at all is no refused name: tried again, as any other error.
  pair->clearNotifications();
  scripted->copyCalls = 0;
  scripted->failingCopies = 5;
  EXPECT_FALSE(pair->doCopy(src, outPath("gone/a.txt"), 5));
  EXPECT_EQ(scripted->copyCalls, 5);
  ASSERT_EQ(pair->notifications.size(), 1u);
  EXPECT_EQ(pair->notifications[0][1], u"Could not copy a.txt (out of retries)");
  scripted->failure = std::errc::device_or_resource_busy;

  // An interruption during a pause leaves the copy at once.
  scripted->copyCalls = 0;
  scripted->failingCopies = 5;
  sleeper->interruptAt(1);
  EXPECT_THROW(pair->doCopy(src, outPath("a.txt"), 5), boost::thread_interrupted);
  EXPECT_EQ(scripted->copyCalls, 1);
}

// A copy tried again after a file-system error replaces only what the pass decided over: a
// file saved at the destination during the failed attempt stays, and the next pass keeps
// both versions.
TEST_F(Copy, ARetryKeepsAFileSavedAtTheDestinationMeanwhile) {
  const auto stamp = [](const fs::path& p, int64_t seconds) {
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
  };
  stamp(dir.write("in/a.txt", "first"), 1'800'000'000);
  pair->syncCycle();
  ASSERT_EQ(ostest::readBytes(dir.path() / "out/a.txt"), "first");
  stamp(dir.write("in/a.txt", "edited inside"), 1'800'000'100);
  scripted->failingCopies = 1;
  scripted->onFailure = [&] { stamp(dir.write("out/a.txt", "saved outside meanwhile"), 1'800'000'200); };
  pair->clearNotifications();
  pair->syncCycle();
  EXPECT_EQ(scripted->failingCopies, 0);
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/a.txt"), "saved outside meanwhile");
  pair->syncCycle();
  std::multiset<std::string> in, out;
  for (const auto& [rel, bytes] : ostest::filesUnder(dir.path() / "in")) in.insert(bytes);
  for (const auto& [rel, bytes] : ostest::filesUnder(dir.path() / "out")) out.insert(bytes);
  EXPECT_EQ(in, (std::multiset<std::string>{"edited inside", "saved outside meanwhile"}));
  EXPECT_EQ(out, in);
}

TEST_F(Copy, TooLongPathsFailWithoutRetry) {
  const std::string root = ostp::toNative(in) + "/";
  // The system's own path limit: a source path of that length cannot go to the other side.
  for (const size_t length : {Ostrel::kPlatformPathLimit, Ostrel::kPlatformPathLimit - 1}) {
    std::string name;
    while (root.size() + name.size() + 201 < length) name.append(200, 'p').append("/");
    name += std::string(length - root.size() - name.size(), 'p');
    dir.write("in/" + name, "x");
    const std::u16string src = ostp::fromNative(root + name);
    ASSERT_EQ(src.size(), length);
    pair->clearNotifications();
    scripted->copyCalls = 0;
    scripted->failingCopies = 2;
    if (length == Ostrel::kPlatformPathLimit) {
      // The other side cannot take it: a failure the user hears of, never a success.
      EXPECT_FALSE(pair->doCopy(src, outPath("long"), 2));
      EXPECT_EQ(scripted->copyCalls, 1);
      EXPECT_EQ(pair->notifications, (std::vector<Notification>{{u"ERROR", u"Path too long: " + src, u""}}));
    } else {
      EXPECT_FALSE(pair->doCopy(src, outPath("long"), 2));
      EXPECT_EQ(scripted->copyCalls, 2);
      ASSERT_EQ(pair->notifications.size(), 1u);
      EXPECT_EQ(pair->notifications[0][1],
                u"Could not copy " + ostp::fromNative(name.substr(name.rfind('/') + 1)) + u" (out of retries)");
    }
    EXPECT_EQ(pair->successfulEvents, 0);
  }
}

// ---- the conflict test

Ostrel::SyncObject change(const std::u16string& path, int64_t time, bool deletion = false) {
  Ostrel::SyncObject so;
  so.fullPath = path;
  so.timestamp = time;
  so.deletion = deletion;
  return so;
}

TEST_F(Copy, ConflictNeedsEqualTimesAndNoFolder) {
  dir.write("in/a.txt", "one");
  dir.write("out/a.txt", "two");
  dir.mkdir("in/d");
  dir.mkdir("out/d");
  ostest::LogCapture log(Ostrel::Log::syncPair());
  EXPECT_FALSE(pair->isFileConflictCopy(change(inPath("a.txt"), 100), change(outPath("a.txt"), 101)));
  EXPECT_TRUE(pair->isFileConflictCopy(change(inPath("a.txt"), 100), change(outPath("a.txt"), 100, true)));
  EXPECT_TRUE(pair->isFileConflictCopy(change(inPath("a.txt"), 100, true), change(outPath("a.txt"), 100)));
  EXPECT_FALSE(pair->isFileConflictCopy(change(inPath("d"), 100), change(outPath("d"), 100, true)));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(handler->calls.empty());
}

TEST_F(Copy, ConflictByTrialCopy) {
  struct Case {
    const char* inside;
    const char* outside;
    bool fromInside;
    bool conflict;
  };
  const Case cases[] = {
      {"same", "same", true, false},
      {"same", "same", false, false},
      {"mine", "theirs", true, true},
      {"mine", "theirs", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.inside) + "/" + c.outside + (c.fromInside ? " from inside" : " from outside"));
    dir.write("in/a.txt", c.inside);
    dir.write("out/a.txt", c.outside);
    pair->srcStateList.clear();
    pair->destStateList.clear();
    pair->clearNotifications();
    const Ostrel::SyncObject inside = change(inPath("a.txt"), 100);
    const Ostrel::SyncObject outside = change(outPath("a.txt"), 100);
    const bool answer = c.fromInside ? pair->isFileConflictCopy(inside, outside)
                                     : pair->isFileConflictCopy(outside, inside);
    EXPECT_EQ(answer, c.conflict);
    EXPECT_TRUE(tempIsEmpty());
    // Identical content: both sides are recorded as in step on the spot.
    EXPECT_EQ(pair->srcStateList.contains(inPath("a.txt")), !c.conflict);
    EXPECT_EQ(pair->destStateList.contains(outPath("a.txt")), !c.conflict);
    ASSERT_EQ(pair->notifications.size(), 1u);
    EXPECT_EQ(pair->notifications[0][0], u"SYNC");
    EXPECT_EQ(ostest::readBytes(dir.path() / "in/a.txt"), c.inside);
    EXPECT_EQ(ostest::readBytes(dir.path() / "out/a.txt"), c.outside);
  }
}

TEST_F(Copy, ConflictTestWithoutTempFolderOrTrialCopy) {
  dir.write("in/a.txt", "one");
  dir.write("out/a.txt", "two");
  const Ostrel::SyncObject inside = change(inPath("a.txt"), 100);
  const Ostrel::SyncObject outside = change(outPath("a.txt"), 100);
  {
    const std::u16string kept = pair->tempFolder;
    pair->tempFolder.clear();
    ostest::LogCapture log(Ostrel::Log::syncPair());
    EXPECT_FALSE(pair->isFileConflictCopy(inside, outside));
    EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Temp folder missing or unspecified"));
    pair->tempFolder = kept;
  }
  // A trial copy that fails half-way still leaves no decrypted content behind.
  handler->beforeCopy = [](const std::u16string&, const std::u16string& to) {
    fs::create_directories(fs::path(ostp::toNative(to)).parent_path());
    std::ofstream(fs::path(ostp::toNative(to))) << "partial plain text";
    return false;
  };
  ostest::LogCapture log(Ostrel::Log::syncPair());
  EXPECT_FALSE(pair->isFileConflictCopy(inside, outside));
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Error copying to temp file for conflict check on soDest.fullPath="));
  EXPECT_TRUE(tempIsEmpty());
  EXPECT_EQ(scripted->copyCalls, 1);  // a reported failure is not retried
}

TEST_F(Copy, TrialCopyNameMustStayInTheGuardFolder) {
  dir.write("in/a.txt", "one");
  dir.write("out/a.txt", "two");
  // The container's name decrypts to something that climbs out of the guard folder.
  scripted->tempName = [](const std::u16string& p) { return p.substr(0, p.rfind(u'/')) + u"/../../escaped.txt"; };
  EXPECT_FALSE(pair->isFileConflictCopy(change(outPath("a.txt"), 100), change(inPath("a.txt"), 100)));
  EXPECT_EQ(scripted->copyCalls, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt"));
  ASSERT_EQ(pair->notifications.size(), 1u);
  EXPECT_EQ(pair->notifications[0][0], u"ERROR");
  EXPECT_TRUE(tempIsEmpty());
}

}  // namespace
