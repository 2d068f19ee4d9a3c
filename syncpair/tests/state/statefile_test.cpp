#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <ostplatform/utf.h>

#include "foundation/log.h"
#include "foundation/skiprules.h"
#include "logcapture.h"
#include "pairfixture.h"
#include "state/syncpair.h"

namespace {

namespace fs = std::filesystem;
using log4cplus::ERROR_LOG_LEVEL;
using ostest::readBytes;
using Fields = std::vector<std::u16string>;

uint64_t inodeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class StateFileTest : public ostest::PairFixture {
 protected:
  fs::path srcFile() const { return dir.path() / "state/Ostrel_sync_state_0.txt"; }
  fs::path destFile() const { return dir.path() / "state/Ostrel_sync_state_1.txt"; }
  std::string n(const std::u16string& w) const { return ostp::toNative(w); }
  void writeSrcFile(const std::string& bytes) const { dir.write("state/Ostrel_sync_state_0.txt", bytes); }
  void load() { pair->loadStateFromDisk(pair->srcStateFile, pair->srcStateList); }
};

constexpr char kHash[] = "0123456789abcdef0123456789abcdef";
constexpr char16_t kHashW[] = u"0123456789abcdef0123456789abcdef";

// Fields in forms the records do not keep as numbers or digests, and a name with a "|", are
// read and written back byte for byte.
TEST_F(StateFileTest, UncommonFieldsAndNamesComeBackByteForByte) {
  const std::string root = n(inPath(""));
  const std::string bytes = root + "sub/x.txt\t5\tabcdef0123456789abcdef012345678\r\n" +
                            root + "a|b.txt\t007\tABCDEF0123456789ABCDEF0123456789\r\n" +
                            root + "c.txt\t-0\tzz\r\n" + root + "c/\t1\t+\r\n" +
                            root + "d/\t-9223372036854775808\t+" + kHash + "\r\n" +
                            root + "e.txt\t12\t" + kHash + "\r\n" +
                            root + "f.txt\t5\t\r\n";
  writeSrcFile(bytes);
  load();
  EXPECT_EQ(pair->srcStateList.get(inPath("a|b.txt")), (Fields{u"007", u"ABCDEF0123456789ABCDEF0123456789"}));
  fs::remove(srcFile());
  ASSERT_TRUE(pair->writeStateList(pair->srcStateList, pair->srcStateFile));
  EXPECT_EQ(readBytes(srcFile()), bytes);
}

// A file in key order as earlier writers left it comes back byte for byte on either kind of
// pair: keys of one-byte units (Latin-1 letters) beside keys of two-byte ones, a name above
// U+FFFF (its surrogates order before U+E000), upper-case letters a case-insensitive pair folds
// in its keys, and a "|" in a name.
TEST_F(StateFileTest, NamesOfEveryKeyFormComeBackInTheirOrder) {
  const std::string root = n(inPath(""));
  const std::string bytes = root + "sub/\xC3\x84.txt\t1\t0\r\n" +                  // sub/Ä.txt
                            root + "A|B.txt\t2\t" + kHash + "\r\n" +                 // a "|" in a name
                            root + "Z.txt\t3\t0\r\n" +                               // folded on a case-insensitive pair
                            root + "\xC3\xA9.txt\t4\t0\r\n" +                       // é
                            root + "\xE4\xB8\xAD.txt\t5\t0\r\n" +                   // U+4E2D
                            root + "\xED\xA0\xBD\xED\xB8\x80.txt\t6\t0\r\n" +       // U+1F600 as two surrogates
                            root + "\xEE\x80\x80.txt\t7\t0\r\n";                    // U+E000
  for (const bool caseSensitive : {true, false}) {
    SCOPED_TRACE(caseSensitive);
    writeSrcFile(bytes);
    pair->srcStateList.clear();
    pair->srcStateList.caseSensitive = caseSensitive;
    load();
    EXPECT_EQ(pair->srcStateList.get(inPath("") + u"\U0001F600.txt"), (Fields{u"6", u"0"}));
    fs::remove(srcFile());
    ASSERT_TRUE(pair->writeStateList(pair->srcStateList, pair->srcStateFile));
    EXPECT_EQ(readBytes(srcFile()), bytes);
  }
}

TEST_F(StateFileTest, GoldenFileByteForByte) {
  dir.mkdir("in/sub");
  const std::u16string emoji = inPath("") + u"\U0001F600.txt";
  auto& list = pair->srcStateList;
  list.put(inPath("a.txt"), {u"1400000000", u"0123456789abcdef0123456789abcdef"}, true);
  list.put(emoji, {u"-5", u"0"}, true);
  list.put(inPath("sub/b.txt"), {u"4102444800", u""}, false);  // after 2038
  list.put(inPath("gone"), {u"7", u"+00000000000000000000000000000000"}, true);
  ASSERT_TRUE(pair->writeStateList(list, pair->srcStateFile));

  // Nested records first, then those directly in the root, each group in key order. The
  // emoji is two surrogates of three bytes each, and every line ends in CRLF.
  const std::string expected = n(inPath("sub/b.txt")) + "\t4102444800\t\r\n" +
                               n(inPath("a.txt")) + "\t1400000000\t" + kHash + "\r\n" +
                               n(inPath("gone/")) + "\t7\t+00000000000000000000000000000000\r\n" +
                               n(inPath("")) + "\xED\xA0\xBD\xED\xB8\x80.txt\t-5\t0\r\n";
  EXPECT_EQ(readBytes(srcFile()), expected);

  pair->srcStateList.clear();
  load();
  EXPECT_EQ(pair->srcStateList.get(emoji), (Fields{u"-5", u"0"}));
  EXPECT_EQ(pair->srcStateList.get(inPath("gone/")), (Fields{u"7", u"+00000000000000000000000000000000"}));
  EXPECT_EQ(pair->srcStateList.get(inPath("sub/b.txt")), (Fields{u"4102444800", u""}));
  EXPECT_EQ(pair->srcStateList.topLevelMap.size(), 3u);
  EXPECT_EQ(pair->srcStateList.nestedMap.size(), 1u);
}

TEST_F(StateFileTest, LoadRules) {
  const std::string a = n(inPath("a.txt"));
  // The longest path the system takes, in many short components.
  auto longPath = [&](char c) {
    std::string p = n(inPath(""));
    const size_t want = Ostrel::kPlatformPathLimit;
    while (p.size() < want) {
      p += std::string(std::min<size_t>(100, want - p.size()), c);
      if (p.size() + 1 < want) p += '/';
    }
    return p;
  };
  // Its record fits well in the longest state line; a line padded by its hash field to that
  // length is skipped alone.
  const size_t maxLine = 4 * Ostrel::kPlatformPathLimit;
  const std::string longPathFits = longPath('x');
  const std::string longPathPast = longPath('y');
  const std::string fitsLine = longPathFits + "\t1\t" + std::string(maxLine - 1 - longPathFits.size() - 3, 'h');
  const std::string pastLine = longPathPast + "\t1\t" + std::string(maxLine - longPathPast.size() - 3, 'h');
  ASSERT_EQ(longPathFits.size(), Ostrel::kPlatformPathLimit);
  ASSERT_EQ(pastLine.size(), maxLine);
  const std::string file = a + "\t1400000000\t" + kHash + "\r\n" +  // CRLF
                           "\n" +                                   // empty: 1 field
                           n(inPath("b")) + "\t1\t2\t3\n" +         // 4 fields
                           n(inPath("c")) + "\t\th\n" +             // empty time: dropped
                           n(inPath("d")) + "\tabc\th\n" +          // non-numeric time: dropped
                           "\t1\th\n" +                             // empty path: dropped quietly
                           fitsLine + "\n" +              // one less than the longest: loads
                           pastLine + "\n" +              // the longest: skipped alone
                           n(inPath("g")) + "\xC3\t1\th\n" +       // a character cut by the tab
                           n(inPath("h")) + "\t1\t\xFF\n" +         // a bad byte in the last field
                           n(inPath("sub/e")) + "\t-3\t\n" +        // LF only, empty hash
                           n(inPath("f")) + "\t9\t0";               // no line end at all
  writeSrcFile(file);
  ostest::LogCapture log(Ostrel::Log::syncPair());
  load();
  auto& list = pair->srcStateList;
  EXPECT_EQ(list.get(inPath("a.txt")), (Fields{u"1400000000", u"0123456789abcdef0123456789abcdef"}));
  EXPECT_FALSE(list.hasEntry(inPath("b")));
  EXPECT_FALSE(list.hasEntry(inPath("c")));
  EXPECT_FALSE(list.hasEntry(inPath("d")));
  EXPECT_TRUE(list.hasEntry(ostp::fromNative(longPathFits)));
  EXPECT_FALSE(list.hasEntry(ostp::fromNative(longPathPast)));
  EXPECT_EQ(list.get(inPath("sub/e")), (Fields{u"-3", u""}));
  EXPECT_EQ(list.get(inPath("f")), (Fields{u"9", u"0"}));
  EXPECT_EQ(list.topLevelMap.size() + list.nestedMap.size(), 4u);
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Bad number of fields: 1"));
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Bad number of fields: 4"));
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Bad time field"));
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Line too long"));
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Bad encoding, line skipped"));
  EXPECT_FALSE(list.hasEntry(inPath("h")));
  EXPECT_EQ(log.count(ERROR_LOG_LEVEL), 7u);
}

TEST_F(StateFileTest, RecordsUnderNeitherFolderAreDroppedAtLoadWithOneErrorLine) {
  dir.write("in/a.txt", "a");
  // A byte-order mark in front, and records of folders the pair no longer uses.
  writeSrcFile("\xEF\xBB\xBF" + n(inPath("a.txt")) + "\t5\t" + kHash + "\r\n/elsewhere/b.txt\t5\t" + kHash +
               "\r\n/elsewhere/c.txt\t5\t" + kHash + "\r\n");
  ostest::LogCapture log(Ostrel::Log::syncPair());
  load();
  EXPECT_TRUE(pair->srcStateList.contains(inPath("a.txt")));
  EXPECT_FALSE(pair->srcStateList.contains(u"/elsewhere/b.txt"));
  EXPECT_FALSE(pair->srcStateList.contains(u"/elsewhere/c.txt"));
  EXPECT_EQ(log.count(ERROR_LOG_LEVEL), 1u);
}

TEST_F(StateFileTest, MissingAndEmptyFiles) {
  pair->srcStateList.put(inPath("keep"), {u"1", u"x"}, true);
  {
    ostest::LogCapture log(Ostrel::Log::syncPair());
    load();
    EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Does not exist: "));
    EXPECT_TRUE(pair->srcStateList.hasEntry(inPath("keep")));  // untouched
  }
  writeSrcFile("");
  ostest::LogCapture log(Ostrel::Log::syncPair());
  load();
  EXPECT_TRUE(pair->srcStateList.empty());
  EXPECT_EQ(log.count(ERROR_LOG_LEVEL), 0u);
}

TEST_F(StateFileTest, EmptyListWritesEmptyFileAndForeignPathsStayInMemory) {
  ASSERT_TRUE(pair->writeStateList(pair->destStateList, pair->destStateFile));
  EXPECT_TRUE(fs::exists(destFile()));
  EXPECT_EQ(fs::file_size(destFile()), 0u);

  ostest::LogCapture log(Ostrel::Log::syncPair());
  pair->destStateList.put(dir.wide("elsewhere/x"), {u"1", u"h"}, false);
  pair->destStateList.put(outPath("y.ostrel"), {u"2", u"h"}, true);
  ASSERT_TRUE(pair->writeStateList(pair->destStateList, pair->destStateFile));
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Trying to write non-pair path into state! "));
  EXPECT_EQ(readBytes(destFile()), n(outPath("y.ostrel")) + "\t2\th\r\n");
  EXPECT_TRUE(pair->destStateList.hasEntry(dir.wide("elsewhere/x")));
}

TEST_F(StateFileTest, NamesWithLineBreaksOrTabsStayOutOfTheFile) {
  // Written as they are, these would load back as records of other paths (here /etc/passwd).
  const std::u16string crafted = inPath("x\n/etc/passwd\t1\th");
  pair->srcStateList.put(crafted, {u"1", u"h"}, true);
  pair->srcStateList.put(inPath("tab\there"), {u"1", u"h"}, true);
  pair->srcStateList.put(inPath("cr\rhere"), {u"1", u"h"}, true);
  pair->srcStateList.put(inPath("plain.txt"), {u"3", u"h"}, true);
  ostest::LogCapture log(Ostrel::Log::syncPair());
  ASSERT_TRUE(pair->writeStateList(pair->srcStateList, pair->srcStateFile));
  EXPECT_EQ(log.count(ERROR_LOG_LEVEL), 3u);
  EXPECT_EQ(readBytes(srcFile()), n(inPath("plain.txt")) + "\t3\th\r\n");
  EXPECT_TRUE(pair->srcStateList.hasEntry(crafted));  // still known in memory
  load();
  EXPECT_TRUE(pair->srcStateList.hasEntry(inPath("plain.txt")));
  EXPECT_FALSE(pair->srcStateList.hasEntry(u"/etc/passwd"));
}

TEST_F(StateFileTest, SourceFoldersGetAFreshRenameIdDestinationFoldersDoNot) {
  dir.mkdir("in/d");
  dir.mkdir("out/d");
  pair->srcStateList.put(inPath("d"), {u"1", u"+old"}, true);
  pair->destStateList.put(outPath("d"), {u"1", u"+old"}, true);
  ASSERT_TRUE(pair->writeStateList(pair->srcStateList, pair->srcStateFile));
  ASSERT_TRUE(pair->writeStateList(pair->destStateList, pair->destStateFile));
  const std::string rid = readBytes(dir.path() / "in/d/.rid");
  ASSERT_EQ(rid.size(), 32u);
  EXPECT_EQ(pair->srcStateList.get(inPath("d"))[1], u"+" + ostp::fromNative(rid));
  EXPECT_EQ(readBytes(srcFile()), n(inPath("d/")) + "\t1\t+" + rid + "\r\n");
  EXPECT_EQ(readBytes(destFile()), n(outPath("d/")) + "\t1\t+old\r\n");
  EXPECT_FALSE(fs::exists(dir.path() / "out/d/.rid"));
}

// A folder with many records is answered from its listing: every kind of entry must come out
// as the status query of each path gives it. Folders (a link to one too) get the refresh, a
// file record whose name is now a folder as well; files, missing paths and the destination
// side keep their hashes. A stale id is replaced, a current one stays as it is.
TEST_F(StateFileTest, RenameIdRefreshInABusyFolderFollowsEachPathsStatus) {
  dir.mkdir("in/d/sub");
  dir.mkdir("in/d/now-a-folder");
  dir.mkdir("in/target");
  for (int i = 0; i < 6; ++i) dir.write("in/d/f" + std::to_string(i), "x");
  fs::create_directory_symlink(dir.path() / "in/target", dir.path() / "in/d/link");
  dir.write("in/d/sub/.rid", "ffffffffffffffffffffffffffffffff");
  auto& list = pair->srcStateList;
  for (int i = 0; i < 6; ++i) list.put(inPath("d/f" + std::to_string(i)), {u"1", kHashW}, false);
  list.put(inPath("d/sub"), {u"1", u"+old"}, false);
  list.put(inPath("d/link"), {u"1", u"+old"}, false);
  list.put(inPath("d/now-a-folder"), {u"1", kHashW}, false);
  list.put(inPath("d/missing"), {u"1", kHashW}, false);
  ASSERT_TRUE(pair->writeStateList(list, pair->srcStateFile));
  const std::string rid = readBytes(dir.path() / "in/d/sub/.rid");
  ASSERT_EQ(rid.size(), 32u);
  EXPECT_NE(rid, "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(list.get(inPath("d/sub"))[1], u"+" + ostp::fromNative(rid));
  EXPECT_EQ(list.get(inPath("d/link"))[1], u"+");  // a linked folder gets no id of its own
  EXPECT_FALSE(fs::exists(dir.path() / "in/target/.rid"));
  EXPECT_EQ(readBytes(dir.path() / "in/d/now-a-folder/.rid").size(), 32u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(list.get(inPath("d/f" + std::to_string(i)))[1], kHashW);
  EXPECT_EQ(list.get(inPath("d/missing"))[1], kHashW);

  // Written again: the same id, and the current file is left alone (not rewritten).
  const auto before = fs::last_write_time(dir.path() / "in/d/sub/.rid");
  fs::last_write_time(dir.path() / "in/d/sub/.rid", before - std::chrono::hours(1));
  ASSERT_TRUE(pair->writeStateList(list, pair->srcStateFile));
  EXPECT_EQ(readBytes(dir.path() / "in/d/sub/.rid"), rid);
  EXPECT_EQ(fs::last_write_time(dir.path() / "in/d/sub/.rid"), before - std::chrono::hours(1));
  EXPECT_EQ(list.get(inPath("d/sub"))[1], u"+" + ostp::fromNative(rid));
}

TEST_F(StateFileTest, WriteStateNeedsAChangeAndASuccessfulEvent) {
  pair->srcStateList.put(inPath("a"), {u"1", u"h"}, true);
  pair->renameOccurred = true;
  pair->stateChanged = true;
  pair->successfulEvents = 0;
  EXPECT_TRUE(pair->writeState());
  EXPECT_EQ(pair->phase, 6);
  EXPECT_FALSE(fs::exists(srcFile()));
  EXPECT_FALSE(pair->renameOccurred);
  EXPECT_FALSE(pair->stateChanged);
  EXPECT_EQ(pair->successfulEvents, 0);

  pair->successfulEvents = 3;  // events but no change: nothing either
  EXPECT_TRUE(pair->writeState());
  EXPECT_FALSE(fs::exists(srcFile()));

  pair->stateChanged = true;
  pair->successfulEvents = 1;
  const auto before = pair->lastStateWrite;
  sleeper->advance(boost::posix_time::seconds(5));
  EXPECT_TRUE(pair->writeState());
  EXPECT_TRUE(fs::exists(srcFile()));
  EXPECT_TRUE(fs::exists(destFile()));
  EXPECT_EQ(pair->lastStateWrite, before + boost::posix_time::seconds(5));
  EXPECT_EQ(pair->successfulEvents, 0);
}

// A file-size limit makes the write fail half-way, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

TEST_F(StateFileTest, AFailedWriteLeavesTheOldFileWhole) {
  pair->srcStateList.put(inPath("first.txt"), {u"1", u"h"}, true);
  ASSERT_TRUE(pair->writeStateList(pair->srcStateList, pair->srcStateFile));
  const std::string old = readBytes(srcFile());

  for (int i = 0; i < 500; ++i)
    pair->srcStateList.put(inPath("f" + std::to_string(i)), {u"1400000000", u"0123456789abcdef0123456789abcdef"},
                           true);
  pair->stateChanged = true;
  pair->successfulEvents = 1;
  ostest::LogCapture log(Ostrel::Log::syncPair());
  bool written;
  {
    FileSizeLimit limit(4096);
    written = pair->writeState();
  }
  EXPECT_FALSE(written);
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "State not written"));
  EXPECT_EQ(readBytes(srcFile()), old);
  EXPECT_TRUE(pair->stateChanged);
  EXPECT_EQ(pair->successfulEvents, 1);  // kept, so the next cycle writes again
  for (const auto& e : fs::directory_iterator(dir.path() / "state"))  // no temporary left behind
    EXPECT_TRUE(e.path().extension() == ".txt") << e.path();

  EXPECT_TRUE(pair->writeState());  // the disk has room again
  EXPECT_GT(fs::file_size(srcFile()), 4096u);
  EXPECT_FALSE(pair->stateChanged);
}

// A process killed while it writes the state (here by the file-size limit's signal, half-way
// through the new file) leaves the old file whole and nothing beside it, run after run.
TEST_F(StateFileTest, AWriteKilledHalfWayLeavesNothingBehind) {
  pair->srcStateList.put(inPath("first.txt"), {u"1", u"h"}, true);
  ASSERT_TRUE(pair->writeStateList(pair->srcStateList, pair->srcStateFile));
  const std::string old = readBytes(srcFile());
  for (int i = 0; i < 500; ++i)
    pair->srcStateList.put(inPath("f" + std::to_string(i)), {u"1400000000", u"0123456789abcdef0123456789abcdef"},
                           true);
  for (int run = 0; run < 2; ++run) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::signal(SIGXFSZ, SIG_DFL);
      rlimit lim{};
      ::getrlimit(RLIMIT_FSIZE, &lim);
      lim.rlim_cur = 4096;
      ::setrlimit(RLIMIT_FSIZE, &lim);
      pair->writeStateList(pair->srcStateList, pair->srcStateFile);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  }
  EXPECT_EQ(readBytes(srcFile()), old);
  for (const auto& e : fs::directory_iterator(dir.path() / "state"))
    EXPECT_TRUE(e.path().extension() == ".txt" || !e.is_regular_file()) << e.path();
}

TEST_F(StateFileTest, AMissingStateFolderIsReported) {
  pair->setStatePath(dir.wide("nostate"));
  pair->stateChanged = true;
  ostest::LogCapture log(Ostrel::Log::syncPair());
  EXPECT_FALSE(pair->writeStateList(pair->srcStateList, pair->srcStateFile));
  EXPECT_TRUE(pair->stateChanged);
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "State not written"));
}

TEST_F(StateFileTest, TheStateLockSerialisesPairsOnDifferentThreads) {
  ostest::ScratchDir other;
  other.mkdir("in");
  other.mkdir("out");
  other.mkdir("state");
  Ostrel::SyncPair second;
  second.setSourceFolder(other.wide("in"));
  second.setDestFolder(other.wide("out"));
  second.setStatePath(other.wide("state"));
  second.srcStateList.put(other.wide("in/x"), {u"1", u"h"}, true);

  std::atomic<bool> done{false};
  std::thread writer;
  {
    std::lock_guard<std::mutex> held(Ostrel::SyncPair::stateLock);
    writer = std::thread([&] {
      second.writeStateList(second.srcStateList, second.srcStateFile);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done);  // waits for the lock another pair holds
    EXPECT_FALSE(fs::exists(other.path() / "state/Ostrel_sync_state_0.txt"));
  }
  writer.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(fs::exists(other.path() / "state/Ostrel_sync_state_0.txt"));

  // Two pairs hammering state changes and writes side by side stay consistent.
  dir.write("in/a.txt", "aaa");
  other.write("in/b.txt", "bbb");
  auto work = [](Ostrel::SyncPair& p, const std::u16string& file) {
    for (int i = 0; i < 200; ++i) {
      p.setState(p.srcStateList, file);
      p.writeStateList(p.srcStateList, p.srcStateFile);
      p.delState(p.srcStateList, file);
    }
    p.setState(p.srcStateList, file);
    p.writeStateList(p.srcStateList, p.srcStateFile);
  };
  std::thread t1(work, std::ref(*pair), inPath("a.txt"));
  std::thread t2(work, std::ref(second), other.wide("in/b.txt"));
  t1.join();
  t2.join();
  pair->srcStateList.clear();
  second.srcStateList.clear();
  pair->loadStateFromDisk(pair->srcStateFile, pair->srcStateList);
  second.loadStateFromDisk(second.srcStateFile, second.srcStateList);
  EXPECT_TRUE(pair->srcStateList.hasEntry(inPath("a.txt")));
  EXPECT_TRUE(second.srcStateList.hasEntry(other.wide("in/b.txt")));
}

// A record taken within its file's second stays unsettled in memory until the file is found
// as recorded after that second. The state file's own time carries the unsettled records
// across a restart; one whose file changed meanwhile sets that time back to its own second.
TEST_F(StateFileTest, UnsettledRecordsOutliveARestartThroughTheFilesTime) {
  const int64_t ahead = Ostrel::SyncPair::clockSeconds() + 30;
  dir.write("in/ahead.txt", "v1");
  setMtime(inPath("ahead.txt"), ahead);
  dir.write("in/old.txt", "old");
  setMtime(inPath("old.txt"), 1700000000);
  dir.write("in/changed.txt", "c1");
  setMtime(inPath("changed.txt"), 1700000100);
  auto& list = pair->srcStateList;
  for (const char* f : {"ahead.txt", "old.txt", "changed.txt"}) pair->setState(list, inPath(f));
  const auto key = [&](const char* f) { return list.keyOfPath(inPath(f)); };
  EXPECT_EQ(list.unsettledMarks(), (std::map<std::u16string, uint64_t>{{key("ahead.txt"), 2}}));

  // As if the two old ones had been recorded within their seconds; one is saved again since.
  list.markUnsettled(key("old.txt"), Ostrel::StateList::kUnknownSize);
  list.markUnsettled(key("changed.txt"), 2);
  dir.write("in/changed.txt", "c2");
  setMtime(inPath("changed.txt"), 1700000100);
  ASSERT_TRUE(pair->writeStateList(list, pair->srcStateFile));
  EXPECT_FALSE(list.unsettledSize(key("old.txt")));  // found as recorded: settled
  EXPECT_TRUE(list.unsettledSize(key("changed.txt")));
  EXPECT_EQ(pair->lastWriteTime(ostp::fromNative(srcFile().string())), 1700000101);

  list.clear();
  load();
  EXPECT_TRUE(list.unsettledSize(key("ahead.txt")));
  EXPECT_TRUE(list.unsettledSize(key("changed.txt")));
  EXPECT_FALSE(list.unsettledSize(key("old.txt")));
  Ostrel::SyncList changes;
  pair->scanForUpdates(in, list, changes, 500);
  EXPECT_EQ(ostest::keysOf(changes), (std::vector<std::u16string>{u"changed.txt"}));
}

// A list that would be written with the bytes the file already holds is not written again:
// the file keeps its inode, only its time moves on. Other bytes, or a file replaced or
// touched by someone else since, are written as before; and a time that has to go back
// (a record found changed within its second) is written with the file.
TEST_F(StateFileTest, AnUnchangedListIsNotWrittenAgain) {
  const auto inode = [&] { return fs::exists(srcFile()) ? inodeOf(srcFile()) : 0; };
  auto& list = pair->srcStateList;
  dir.write("in/a.txt", "a");
  setMtime(inPath("a.txt"), 1700000000);
  pair->setState(list, inPath("a.txt"));
  ASSERT_TRUE(pair->writeStateList(list, pair->srcStateFile));
  const std::string bytes = readBytes(srcFile());
  const auto first = inode();
  ASSERT_TRUE(pair->writeStateList(list, pair->srcStateFile));
  EXPECT_EQ(inode(), first);
  EXPECT_EQ(readBytes(srcFile()), bytes);

  // Someone else's touch is not what this pair left: written again.
  setMtime(ostp::fromNative(srcFile().string()), 1700000500);
  const auto touched = inode();
  ASSERT_TRUE(pair->writeStateList(list, pair->srcStateFile));
  EXPECT_NE(inode(), touched);
  EXPECT_GE(pair->lastWriteTime(ostp::fromNative(srcFile().string())), Ostrel::SyncPair::clockSeconds() - 1);
  // Unchanged now: the same file, its time moved on to the moment of this write.
  const auto kept = inode();
  ASSERT_TRUE(pair->writeStateList(list, pair->srcStateFile));
  EXPECT_EQ(inode(), kept);

  // A new record: written.
  dir.write("in/b.txt", "b");
  setMtime(inPath("b.txt"), 1700000000);
  pair->setState(list, inPath("b.txt"));
  ASSERT_TRUE(pair->writeStateList(list, pair->srcStateFile));
  EXPECT_NE(inode(), kept);
  EXPECT_NE(readBytes(srcFile()), bytes);

  // The file replaced by another (the old bytes put back): written again.
  const std::string current = readBytes(srcFile());
  dir.write("state/Ostrel_sync_state_0.txt", bytes);
  const auto replaced = inode();
  ASSERT_TRUE(pair->writeStateList(list, pair->srcStateFile));
  EXPECT_NE(inode(), replaced);
  EXPECT_EQ(readBytes(srcFile()), current);

  // Unchanged bytes, but a record's file changed within its recorded second: the file's
  // time goes back to that second, and it is written with it.
  const auto before = inode();
  list.markUnsettled(list.keyOfPath(inPath("a.txt")), 1);
  dir.write("in/a.txt", "A");
  setMtime(inPath("a.txt"), 1700000000);
  ASSERT_TRUE(pair->writeStateList(list, pair->srcStateFile));
  EXPECT_NE(inode(), before);
  EXPECT_EQ(readBytes(srcFile()), current);
  EXPECT_EQ(pair->lastWriteTime(ostp::fromNative(srcFile().string())), 1700000001);
}

// writeState writes both files and leaves no temporary behind; each is as a write of its
// own list alone would leave it.
TEST_F(StateFileTest, WriteStateWritesBothFilesAndOnlyTheChangedOneAgain) {
  dir.write("in/a.txt", "a");
  dir.write("out/a.txt.ostrel", "c");
  pair->setState(pair->srcStateList, inPath("a.txt"));
  pair->setState(pair->destStateList, outPath("a.txt.ostrel"));
  pair->stateChanged = true;
  pair->successfulEvents = 1;
  ASSERT_TRUE(pair->writeState());
  const auto src = inodeOf(srcFile());
  const auto dest = inodeOf(destFile());
  dir.write("out/b.txt.ostrel", "d");
  pair->setState(pair->destStateList, outPath("b.txt.ostrel"));
  pair->stateChanged = true;
  pair->successfulEvents = 1;
  ASSERT_TRUE(pair->writeState());
  EXPECT_EQ(inodeOf(srcFile()), src);
  EXPECT_NE(inodeOf(destFile()), dest);
  EXPECT_NE(readBytes(destFile()).find("b.txt.ostrel"), std::string::npos);
  // Beside the files, only the file each write replaced, kept as its spare.
  for (const auto& e : fs::directory_iterator(dir.path() / "state")) {
    if (e.is_regular_file()) {
      EXPECT_TRUE(e.path().extension() == ".txt" || e.path().extension() == ".spare" || e.path().filename() == "lock")
          << e.path();
    }
  }
}

// Writes over changing records: the lines kept between writes and the spare brought up to date
// in place give the bytes a plain formatting of the list gives, whatever changed (a field of
// another length moves everything after it, a removed stretch empties whole runs), and a spare
// touched by anyone else is not trusted.
TEST_F(StateFileTest, KeptLinesAndTheSpareGiveTheBytesOfTheWholeList) {
  auto& list = pair->srcStateList;
  const auto expected = [&] {
    std::string bytes;
    for (const auto* map : {&list.nestedMap, &list.topLevelMap})
      for (const auto& [key, record] : *map)
        bytes += n(record.path(key)) + "\t" + n(record.timeText()) + "\t" + n(record.hash()) + "\r\n";
    return bytes;
  };
  const auto file = [&](int i) { return inPath("d/f" + std::to_string(10000 + i)); };
  for (int i = 0; i < 2000; i += 2) list.put(file(i), {u"1400000000", kHashW}, false);
  for (int i = 0; i < 20; ++i) list.put(inPath("top" + std::to_string(i)), {u"1400000000", u"0"}, true);

  const fs::path spare = srcFile().string() + ".spare";
  bool patched = false;
  const int steps[] = {0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 0, 0};
  for (int round = 0; round < static_cast<int>(std::size(steps)); ++round) {
    switch (steps[round]) {
      case 0:  // a hash of the same length
        list.put(file(2 * (round * 97 % 1000)), {u"1400000000", u"fedcba9876543210fedcba9876543210"}, false);
        break;
      case 1:  // a time of another length, early in the file
        list.put(file(2 * round), {u"17" + std::u16string(round, u'0'), kHashW}, false);
        break;
      case 2:  // new records between existing ones
        for (int i = 1 + round * 10; i < 400; i += 40) list.put(file(i), {u"5", u""}, false);
        break;
      case 3:  // a whole stretch removed, and a top-level record
        for (int i = round * 100; i < round * 100 + 700; ++i) list.remove(file(i));
        list.remove(inPath("top" + std::to_string(round)));
        break;
    }
    if (round == 11) {  // the same size, other bytes where no record changes
      std::fstream f(spare, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(-4, std::ios::end);
      f << "XXXX";
    }
    const uint64_t spareBefore = inodeOf(spare);
    ASSERT_TRUE(pair->writeStateList(list, pair->srcStateFile)) << round;
    ASSERT_EQ(readBytes(srcFile()), expected()) << round;
    patched = patched || (spareBefore != 0 && inodeOf(srcFile()) == spareBefore);
  }
  EXPECT_TRUE(patched);  // the spare was brought up to date rather than a new file written

  // What the kept file holds is read back as the list.
  Ostrel::StateList written = list;
  list.clear();
  load();
  EXPECT_EQ(list.nestedMap.size(), written.nestedMap.size());
  EXPECT_EQ(list.topLevelMap.size(), written.topLevelMap.size());
  EXPECT_EQ(list.get(file(4)), written.get(file(4)));
}

// A run that is not formatted again into the bytes it was kept as (a record changed behind
// the list's back) fails the write and leaves the file as it was; the next write formats
// every record again.
TEST_F(StateFileTest, ARunThatComesOutOtherwiseFailsTheWriteAndTheNextWriteFormatsAll) {
  auto& list = pair->srcStateList;
  for (int i = 0; i < 600; ++i) list.put(inPath("d/f" + std::to_string(1000 + i)), {u"1400000000", kHashW}, false);
  ASSERT_TRUE(pair->writeStateList(list, pair->srcStateFile));
  const std::string before = readBytes(srcFile());
  list.nestedMap.begin()->second = Ostrel::StateEntry(u"1", u"0");
  list.put(inPath("d/f1599"), {u"1400000001", kHashW}, false);
  fs::remove(srcFile().string() + ".spare");  // every run is written
  EXPECT_FALSE(pair->writeStateList(list, pair->srcStateFile));
  EXPECT_EQ(readBytes(srcFile()), before);
  ASSERT_TRUE(pair->writeStateList(list, pair->srcStateFile));
  const std::string after = readBytes(srcFile());
  EXPECT_EQ(after.substr(0, after.find('\n') + 1), n(inPath("d/f1000")) + "\t1\t0\r\n");
  EXPECT_NE(after.find(n(inPath("d/f1599")) + "\t1400000001\t"), std::string::npos);
}

TEST(DecimalText, SignedSixtyFourBit) {
  EXPECT_EQ(Ostrel::SyncPair::toDecimalText(0), u"0");
  EXPECT_EQ(Ostrel::SyncPair::toDecimalText(-2147483648LL), u"-2147483648");
  EXPECT_EQ(Ostrel::SyncPair::toDecimalText(1400000000), u"1400000000");
  EXPECT_EQ(Ostrel::SyncPair::toDecimalText(4102444800LL), u"4102444800");
}

}  // namespace
