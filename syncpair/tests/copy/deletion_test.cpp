// Deletion of a twin: the outcome table, the root refusal, the guard for plain files, the
// retries and the final move to the recycle bin, and the two clean-up operations.
#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "copy/cryptosynccopyhandler.h"
#include "foundation/log.h"
#include "logcapture.h"
#include "ostplatform/utf.h"
#include "recordingsleeper.h"
#include "scratchdir.h"

namespace {

namespace fs = std::filesystem;
using Ostrel::CryptoSyncCopyHandler;
using Outcome = std::pair<bool, bool>;

// Calls the hook after each pause, with the pause's number (1 = the first).
class HookSleeper : public ostest::RecordingSleeper {
 public:
  // The base class records the pause first. If that call throws, the hook does not run and count
  // does not advance.
  void sleepMs(int64_t ms) override {
    RecordingSleeper::sleepMs(ms);
    // The count moves only while a hook is set, so pauses made without one do not use up numbers.
    if (hook) hook(++count);
  }
  std::function<void(int)> hook;
  int count = 0;
};

// Stamps access and modification time with the same whole second. A symbolic link would be stamped
// itself, not its target. The ASSERT inside needs a void function and ends only this helper, so
// the calling test runs on after a failure.
void setMtime(const fs::path& p, int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Gives each test its own scratch folder, pair of roots and handler. XDG_DATA_HOME belongs to the
// whole process, so it is pointed into the scratch folder for the test and put back afterwards;
// otherwise soft deletions would land in the real trash of whoever runs the tests.
class DeletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    hadOld_ = old != nullptr;
    // The text is copied because the setenv call that follows may invalidate the pointer getenv
    // returned. hadOld_ keeps "unset" apart from "set but empty", which TearDown has to restore
    // differently.
    if (hadOld_) old_ = old;
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    dir.mkdir("in");
    dir.mkdir("out");
    dir.mkdir("state");
    h.setInsideFolder(dir.wide("in"));
    h.setOutsideFolder(dir.wide("out"));
    // The records live beside the two roots, not in them, so they never mix with the files under
    // test.
    h.setQuarFolder(dir.wide("state/quar"));
    h.setSleeper(sleeper);
  }
  void TearDown() override {
    if (hadOld_) {
      ::setenv("XDG_DATA_HOME", old_.c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  // The trash layout below XDG_DATA_HOME: files/ holds the deleted items, info/ a .trashinfo for
  // each. The folder's absence is used as proof that nothing was moved to the trash.
  fs::path trashFiles() const { return dir.path() / "data/Trash/files"; }
  // A trash that can never be made: its parent is a file.
  void breakTrash() const {
    // An earlier move may have left data as a folder with a trash in it. It has to go first, since
    // a file cannot be written over a folder.
    fs::remove_all(dir.path() / "data");
    dir.write("data", "not a folder");
  }

  // Members are destroyed in reverse order, so the handler goes before the sleeper pointer and the
  // scratch folder it works in.
  ostest::ScratchDir dir;
  std::shared_ptr<HookSleeper> sleeper = std::make_shared<HookSleeper>();
  CryptoSyncCopyHandler h;
  bool hadOld_ = false;
  std::string old_;
};

TEST_F(DeletionTest, GoneAndRootsAreLeftAlone) {
  // The pairs as these tests pin them: (true, true) when the item is gone, even if it never
  // existed; (false, true) when a plain file is kept because of its container; (false, false) when
  // the deletion is refused or has failed.
  EXPECT_EQ(h.doDelete(dir.wide("out/gone.txt.ostrel")), Outcome(true, true));
  dir.write("in/keep.txt", "k");
  dir.write("out/keep.txt.ostrel", "k");
  // This folder must exist for the "in/sub/.." spellings below to resolve, and it later holds the
  // link.
  dir.mkdir("in/sub");
  ostest::LogCapture log(Ostrel::Log::copyHandler());
  // Different spellings of the same few folders: as the handler stores them, with doubled slashes,
  // with "." and "..", and finally the folder above both roots. A plain text comparison with the
  // roots would let several of these through.
  for (const std::u16string& root :
       {h.insideFolder, h.outsideFolder, dir.wide("in"), dir.wide("out") + u"//", dir.wide("in/."),
        dir.wide("in/sub/.."), dir.wide("in/sub/../../in"), dir.wide(""), dir.wide("") + u"/."}) {
    EXPECT_EQ(h.doDelete(root), Outcome(false, false)) << ostp::toNative(root);
  }
  EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "Trying to delete one of the pair roots!"));
  // A link to the folder above the roots names that folder too.
  fs::create_directory_symlink(dir.path(), dir.path() / "in/sub/up");
  // The trailing "/." makes the path mean the folder the link leads to. Without it the path would
  // name the link itself, an ordinary entry below in/sub.
  EXPECT_EQ(h.doDelete(dir.wide("in/sub/up/.")), Outcome(false, false));
  // A refusal is final: it must not enter the retry loop with its pauses.
  EXPECT_EQ(sleeper->sleeps().size(), 0u);
  EXPECT_TRUE(fs::exists(dir.path() / "in/keep.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "out/keep.txt.ostrel"));
  EXPECT_FALSE(fs::exists(trashFiles()));
}

TEST_F(DeletionTest, PlainFileStaysWhileItsContainerExists) {
  dir.write("in/d/a.txt", "user's");
  dir.write("out/d/a.txt.OSTREL", "container");
  // The container's suffix counts in upper case as well, so a.txt.OSTREL protects a.txt.
  EXPECT_EQ(h.doDelete(dir.wide("in/d/a.txt")), Outcome(false, true));
  fs::remove(dir.path() / "out/d/a.txt.OSTREL");
  dir.write("out/d/a.txt.ostrel", "container");
  ostest::LogCapture log(Ostrel::Log::copyHandler());
  EXPECT_EQ(h.doDelete(dir.wide("in/d/a.txt")), Outcome(false, true));
  EXPECT_TRUE(log.contains(log4cplus::INFO_LOG_LEVEL, "FNE guard, ep: " + (dir.path() / "out/d/a.txt.ostrel").string()));
  EXPECT_EQ(std::ifstream(dir.path() / "in/d/a.txt").get(), 'u');
  // The container under its encrypted name keeps the plain file too.
  fs::remove(dir.path() / "out/d/a.txt.ostrel");
  // The key is needed to compute the encrypted name. setFNE is not called in this test, so the
  // guard has to look for that name even when encrypted names were not switched on.
  h.setAssetKey("A", 1, std::string(64, 'c'), u"");
  std::u16string encrypted;
  ASSERT_TRUE(h.encryptFilename(dir.wide("out/d/a.txt"), encrypted));
  // Makes sure a really encrypted name came back. With a plain name the container written next
  // would not test the guard for encrypted ones.
  ASSERT_TRUE(encrypted.starts_with(u"v)0,1,"));
  dir.write("out/d/" + ostp::toNative(encrypted), "container");
  EXPECT_EQ(h.doDelete(dir.wide("in/d/a.txt")), Outcome(false, true));
  EXPECT_TRUE(fs::exists(dir.path() / "in/d/a.txt"));
  // A folder is not guarded: its container twin does not exist as such.
  dir.write("out/e.ostrel", "x");
  dir.mkdir("in/e");
  EXPECT_EQ(h.doDelete(dir.wide("in/e")), Outcome(true, true));
  // Here letter cases make different names: the container of a name that differs only in
  // case is another file's, and keeps nothing but that file.
  dir.write("in/f/X.h", "upper");
  dir.write("in/f/x.h", "lower");
  dir.write("out/f/x.h.ostrel", "container of x.h");
  // Only the suffix may differ in case. The rest must match exactly, so x.h.ostrel does not hold
  // back X.h, but does hold back x.h below.
  EXPECT_EQ(h.doDelete(dir.wide("in/f/X.h")), Outcome(true, true));
  EXPECT_FALSE(fs::exists(dir.path() / "in/f/X.h"));
  EXPECT_EQ(h.doDelete(dir.wide("in/f/x.h")), Outcome(false, true));
  EXPECT_TRUE(fs::exists(dir.path() / "in/f/x.h"));
}

// With names encrypted, the twin of a file is found only through its key.
TEST_F(DeletionTest, EncryptedNamesWaitForTheKey) {
  h.setFNE(true);
  // Deletions here remove for good, so no result depends on a trash.
  h.softDelete = false;
  dir.write("out/d/a.txt", "somebody's own file under the plain name");
  dir.write("in/d/b.txt", "user's");
  ostest::LogCapture log(Ostrel::Log::copyHandler());
  // Without a key an outside name maps to the plain name: nothing there is the twin.
  EXPECT_EQ(h.doDelete(dir.wide("out/d/a.txt")), Outcome(false, false));
  // Nothing exists at this path, yet the answer is not the (true, true) of a missing item: without
  // the key, the absence of the plain name does not show that the container is gone.
  EXPECT_EQ(h.doDelete(dir.wide("out/d/none.txt")), Outcome(false, false));
  EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "No encrypted name for " + (dir.path() / "out/d/a.txt").string()));
  // ... and a plain file's container may exist under a name that cannot be computed.
  EXPECT_EQ(h.doDelete(dir.wide("in/d/b.txt")), Outcome(false, true));
  // Folders keep their names.
  dir.mkdir("out/d/f");
  EXPECT_EQ(h.doDelete(dir.wide("out/d/f")), Outcome(true, true));
  EXPECT_EQ(sleeper->sleeps().size(), 0u);
  EXPECT_EQ(std::ifstream(dir.path() / "out/d/a.txt").get(), 's');
  EXPECT_EQ(std::ifstream(dir.path() / "in/d/b.txt").get(), 'u');

  // With the key: the container goes, the plain-named file stays; the plain file goes once
  // no container of it is left. Each clears the record of its twin under the other name.
  h.setAssetKey("A", 1, std::string(64, 'c'), u"");
  std::u16string encA, encB;
  ASSERT_TRUE(h.encryptFilename(dir.wide("out/d/a.txt"), encA));
  ASSERT_TRUE(h.encryptFilename(dir.wide("out/d/b.txt"), encB));
  const std::u16string containerA = dir.wide("out/d") + u"/" + encA;
  const std::u16string containerB = dir.wide("out/d") + u"/" + encB;
  dir.write("out/d/" + ostp::toNative(encA), "container");
  // Each record is filed under the twin of the path deleted below: the inside path for a.txt, the
  // encrypted container path for b.txt. Clearing them therefore requires mapping the name in both
  // directions.
  h.recordQuarantine(dir.wide("in/d/a.txt"), Ostrel::kQuarPathIssue, Ostrel::kQuarPathIssueMessage, u"");
  h.recordQuarantine(containerB, Ostrel::kQuarNoKey, Ostrel::kQuarNoKeyMessage, u"{\"assetinfo\":\"A:1\"}");
  // The caller passes the plain outside name; what must disappear is the container under encA,
  // while the unrelated file really called a.txt stays.
  EXPECT_EQ(h.doDelete(dir.wide("out/d/a.txt")), Outcome(true, true));
  EXPECT_FALSE(fs::exists(ostp::toNative(containerA)));
  EXPECT_TRUE(fs::exists(dir.path() / "out/d/a.txt"));
  EXPECT_FALSE(fs::exists(ostp::toNative(h.genQuarantineRecordPath(dir.wide("in/d/a.txt")))));
  // No container was ever written under encB, so with the key at hand the guard can rule one out
  // and let the file go.
  EXPECT_EQ(h.doDelete(dir.wide("in/d/b.txt")), Outcome(true, true));
  EXPECT_FALSE(fs::exists(dir.path() / "in/d/b.txt"));
  EXPECT_FALSE(fs::exists(ostp::toNative(h.genQuarantineRecordPath(containerB))));
}

TEST_F(DeletionTest, SoftDeleteMovesToTrashAndClearsQuarantine) {
  dir.write("out/d/a.txt.ostrel", "container");
  dir.write("in/d/other.txt", "o");
  const std::u16string outside = dir.wide("out/d/a.txt.ostrel");
  const std::u16string inside = dir.wide("in/d/a.txt");
  h.recordQuarantine(outside, Ostrel::kQuarArchiveIssue, Ostrel::kQuarArchiveIssueMessage, u"");
  h.recordQuarantine(inside, Ostrel::kQuarPathIssue, Ostrel::kQuarPathIssueMessage, u"");
  // A neighbour's record in the same folder, which must survive: only the deleted item and its
  // twin are cleared.
  h.recordQuarantine(dir.wide("in/d/other.txt"), Ostrel::kQuarPathIssue, Ostrel::kQuarPathIssueMessage, u"");
  ostest::LogCapture log(Ostrel::Log::copyHandler());
  EXPECT_EQ(h.doDelete(outside), Outcome(true, true));
  EXPECT_FALSE(fs::exists(dir.path() / "out/d/a.txt.ostrel"));
  EXPECT_TRUE(fs::exists(trashFiles() / "a.txt.ostrel"));
  EXPECT_TRUE(fs::exists(dir.path() / "data/Trash/info/a.txt.ostrel.trashinfo"));
  EXPECT_TRUE(log.contains(log4cplus::INFO_LOG_LEVEL, "Deleted 1 items"));
  EXPECT_TRUE(log.contains(log4cplus::INFO_LOG_LEVEL, "{ST}\tdelete\t" + ostp::toNative(outside)));
  EXPECT_FALSE(fs::exists(ostp::toNative(h.genQuarantineRecordPath(outside))));
  EXPECT_FALSE(fs::exists(ostp::toNative(h.genQuarantineRecordPath(inside))));
  EXPECT_TRUE(fs::exists(ostp::toNative(h.genQuarantineRecordPath(dir.wide("in/d/other.txt")))));
  EXPECT_EQ(sleeper->sleeps().size(), 0u);

  // The checks above have already run and their failures still count; only the part that needs the
  // external tools is skipped.
  if (std::system("command -v trash-list >/dev/null 2>&1") != 0) GTEST_SKIP() << "trash-cli not installed";
  const std::string listCmd = "XDG_DATA_HOME='" + (dir.path() / "data").string() + "' trash-list";
  FILE* p = ::popen(listCmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string listed;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) listed.append(buf, n);
  ::pclose(p);
  // trash-list prints original locations, so finding the path shows that the .trashinfo file
  // records where the item came from.
  EXPECT_NE(listed.find(ostp::toNative(outside)), std::string::npos) << listed;
  // trash-restore asks for the number of the entry to bring back; 0 is the first, and here the
  // only one deleted from this folder.
  const std::string restore = "cd '" + (dir.path() / "out/d").string() + "' && echo 0 | XDG_DATA_HOME='" +
                              (dir.path() / "data").string() + "' trash-restore '" + (dir.path() / "out/d").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(restore.c_str()), 0);
  EXPECT_TRUE(fs::exists(dir.path() / "out/d/a.txt.ostrel"));
}

TEST_F(DeletionTest, HardDeleteCountsEveryEntry) {
  h.softDelete = false;
  dir.write("out/f/x.ostrel", "x");
  dir.write("out/f/g/y.ostrel", "y");
  ostest::LogCapture log(Ostrel::Log::copyHandler());
  EXPECT_EQ(h.doDelete(dir.wide("out/f")), Outcome(true, true));
  EXPECT_FALSE(fs::exists(dir.path() / "out/f"));
  // Folders count too: f, f/g, x.ostrel and y.ostrel make 4.
  EXPECT_TRUE(log.contains(log4cplus::INFO_LOG_LEVEL, "Deleted 4 items"));
  EXPECT_FALSE(fs::exists(trashFiles()));
}

TEST_F(DeletionTest, RetriesThenLastMoveToTrash) {
  dir.write("out/r.ostrel", "r");
  breakTrash();
  ostest::LogCapture log(Ostrel::Log::copyHandler());
  EXPECT_EQ(h.doDelete(dir.wide("out/r.ostrel")), Outcome(false, false));
  // Fifteen pauses of one second each, with no growing delay, before the deletion is given up.
  EXPECT_EQ(sleeper->sleeps(), (std::vector<int64_t>{1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000,
                                                     1000, 1000, 1000, 1000, 1000}));
  EXPECT_TRUE(log.contains(log4cplus::DEBUG_LOG_LEVEL, "Failed deletion, attempt #5"));
  EXPECT_TRUE(log.contains(log4cplus::INFO_LOG_LEVEL, "Couldn't del " + (dir.path() / "out/r.ostrel").string()));
  EXPECT_TRUE(fs::exists(dir.path() / "out/r.ostrel"));

  // Hard deletion is not asked for, yet the last move goes to the trash once it works again.
  h.softDelete = true;
  sleeper->count = 0;
  // The 15th pause is the last one, as the list above shows. Removing the blocking file only then
  // means that every earlier attempt fails and just the final move can succeed.
  sleeper->hook = [this](int n) {
    if (n == 15) fs::remove(dir.path() / "data");
  };
  h.recordQuarantine(dir.wide("out/r.ostrel"), Ostrel::kQuarPathIssue, Ostrel::kQuarPathIssueMessage, u"");
  EXPECT_EQ(h.doDelete(dir.wide("out/r.ostrel")), Outcome(true, true));
  EXPECT_TRUE(fs::exists(trashFiles() / "r.ostrel"));
  EXPECT_FALSE(fs::exists(ostp::toNative(h.genQuarantineRecordPath(dir.wide("out/r.ostrel")))));

  // A pending interruption ends the waits.
  dir.write("out/s.ostrel", "s");
  breakTrash();
  sleeper->hook = nullptr;
  sleeper->interruptAt(2);
  // The interruption has to leave doDelete as an exception, not be turned into a failed outcome,
  // and the file stays where it was.
  EXPECT_THROW(h.doDelete(dir.wide("out/s.ostrel")), boost::thread_interrupted);
  EXPECT_TRUE(fs::exists(dir.path() / "out/s.ostrel"));
}

TEST_F(DeletionTest, FolderPurgeByAgeAndRemoveAllFiles) {
  const int64_t now = std::time(nullptr);
  dir.write("t/old/inner.txt", "i");
  dir.write("t/old.txt", "o");
  dir.write("t/recent.txt", "r");
  dir.write("t/future.txt", "f");
  // Set after inner.txt is written, because creating an entry renews the folder's own time. The
  // folder is judged by that time: 25 hours is past the limit of 24, so it goes together with its
  // fresh content.
  setMtime(dir.path() / "t/old", now - 25 * 3600);
  setMtime(dir.path() / "t/old.txt", now - 25 * 3600);
  setMtime(dir.path() / "t/recent.txt", now - 3600);
  setMtime(dir.path() / "t/future.txt", now + 3600);
  Ostrel::folderPurge(24, dir.wide("t"));
  EXPECT_FALSE(fs::exists(dir.path() / "t/old"));
  EXPECT_FALSE(fs::exists(dir.path() / "t/old.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "t/recent.txt"));
  // With a limit of 0 hours the file from one hour ago goes, but one dated in the future has a
  // negative age and stays.
  Ostrel::folderPurge(0, dir.wide("t"));
  EXPECT_FALSE(fs::exists(dir.path() / "t/recent.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "t/future.txt"));
  EXPECT_THROW(Ostrel::folderPurge(0, dir.wide("missing")), std::filesystem::filesystem_error);

  // The result is a text, and success is the message of an empty error code, not an empty string.
  // The folder itself is removed along with its files.
  EXPECT_EQ(h.removeAllFiles(dir.wide("t")), std::error_code().message());
  EXPECT_FALSE(fs::exists(dir.path() / "t"));
}

}  // namespace
