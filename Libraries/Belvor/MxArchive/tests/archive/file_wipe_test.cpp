// Secure wipe: the pass patterns and their progress, cancelling, files, links and whole
// folders on disk, and the wipe-service protocol against a stand-in service in python3.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ContextTestSupport.h"
#include "MxArchive/MxFileWipe.h"
#include "ZipTestSupport.h"
#include "archive/FileWipe.h"
#include "archive/WipeService.h"
#include "ostplatform/writeprobe.h"

namespace fs = std::filesystem;
using ctxtest::Call;
using ziptest::Bytes;

namespace {

// Widens each char to one UTF-16 unit without decoding, so it gives the right path only for ASCII
// text, which the folder and file names here are.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Records every write: its length and its first byte.
class RecordingStream : public ziptest::GrowingStream {
 public:
  using GrowingStream::GrowingStream;
  // Notes the write before passing it on to the growing stream, so both the sequence of calls and
  // the resulting data can be checked. A zero-length write is recorded with first byte 0 and the
  // buffer is not read.
  uint32_t write(const void* buffer, uint32_t count) override {
    writes.push_back({count, count ? static_cast<const uint8_t*>(buffer)[0] : uint8_t{0}});
    return GrowingStream::write(buffer, count);
  }
  struct Write {
    uint32_t size;
    uint8_t first;
  };
  std::vector<Write> writes;
};

// Opens by name, so it follows links and sees whatever the name leads to now. A file that cannot
// be opened reads as an empty string.
std::string content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An open descriptor on a file shows what a wipe wrote into it after its name is gone.
class Witness {
 public:
  // Must be constructed before the wipe, while the name still exists. The open descriptor keeps
  // the file's data alive after its last name is removed.
  explicit Witness(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Witness() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads from the start on every call: pread takes its offset from the bytes gathered so far and
  // leaves the descriptor's own position alone. The loop ends at end of file or on an error, so a
  // descriptor that failed to open gives an empty string.
  std::string content() const {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0;)
      out.append(buffer, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
};

// Gives each test its own temporary folder and a watched context, whose listener records the
// notifications in calls. The list grows across wipes within a test, so a test that counts events
// clears it first.
struct WipeTest : ::testing::Test {
  std::string dir;
  ctxtest::WatchedContext watched;
  void SetUp() override {
    char tmpl[] = "/tmp/mxwipe-XXXXXX";
    // mkdtemp fills in the X characters in place and returns the same array, so the name is copied
    // into dir before the array goes out of scope.
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Creates missing parent folders, so a name such as "tree/sub/b.txt" is enough to build a tree.
  // The stream is a temporary that closes at the end of its statement, so the text is in the file
  // before the path is returned. An existing file of that name is replaced.
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

// The stream holds 100 bytes, which go out in one write per pass, so the number of writes equals
// the number of passes and each write's first byte shows that pass's pattern.
TEST_F(WipeTest, EachKindWritesItsPassesAndReportsProgress) {
  struct Case {
    uint32_t kind;
    std::vector<int> bytes;  // the first byte of each pass; -1: any value
  };
  const Case cases[] = {
      {1, {-1}},
      {2, {0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xF6}},
      {3, {0x00, 0xFF, -1}},
      {9, {0x00}},  // no pattern of its own: zeros
  };
  for (const Case& c : cases) {
    MxPtr<RecordingStream> stream(new RecordingStream(Bytes(100, 0x55)));
    // The listener is shared by the four cases, and the counts below cover one wipe only.
    watched.listener->calls.clear();
    EXPECT_TRUE(mxFileWipeStream(watched.object(), nullptr, nullptr, u"f", stream.get(), c.kind));
    ASSERT_EQ(stream->writes.size(), c.bytes.size()) << "kind " << c.kind;
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      EXPECT_EQ(stream->writes[i].size, 100u);
      if (c.bytes[i] >= 0) {
        EXPECT_EQ(stream->writes[i].first, c.bytes[i]) << "kind " << c.kind;
      }
    }
    // Each pass goes back over the same 100 bytes; a pass that started where the last one ended
    // would have grown the stream.
    EXPECT_EQ(stream->data.size(), 100u);
    // The total covers all passes, not one: kind 2 has seven passes, so it announces 700 and then
    // reports 100, 200 and so on up to 700.
    const uint64_t total = 100 * c.bytes.size();
    const auto& calls = watched.listener->calls;
    // One begin, one progress per pass and one end: 9 calls for kind 2, 3 calls for kind 1.
    ASSERT_EQ(calls.size(), c.bytes.size() + 2);
    EXPECT_EQ(calls.front().kind, 'b');
    EXPECT_EQ(calls.front().op, 7u);
    EXPECT_EQ(calls.front().value, total);
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      EXPECT_EQ(calls[i + 1].value, 100 * (i + 1));
      EXPECT_EQ(calls[i + 1].total, total);
    }
    // The end event carries the status of the wipe, 0 for a completed one; a cancelled wipe ends
    // with 3.
    EXPECT_EQ(calls.back().kind, 'e');
    EXPECT_EQ(calls.back().value, 0u);
  }
  // Kind 0 leaves a stream alone.
  MxPtr<RecordingStream> stream(new RecordingStream(Bytes(10, 1)));
  // The context may be null, and then the wipe runs without notifications. Kind 0 still counts as
  // success.
  EXPECT_TRUE(mxFileWipeStream(nullptr, nullptr, nullptr, u"f", stream.get(), 0));
  EXPECT_TRUE(stream->writes.empty());
  EXPECT_THROW(mxFileWipeStream(nullptr, nullptr, nullptr, u"f", nullptr, 1), MxException);
}

TEST_F(WipeTest, ProgressFollowsThePermilleOfTheWholeWipe) {
  // 100 KiB in 32 KiB chunks, three passes: 12 writes, each moving the per-mille.
  MxPtr<RecordingStream> stream(new RecordingStream(Bytes(100 * 1024, 0x55)));
  // Each pass splits into 32 + 32 + 32 + 4 KiB. Of the 307200 bytes in total a full chunk is about
  // 106 per mille and the 4 KiB rest about 13, so even the short write moves the value and is
  // reported.
  EXPECT_TRUE(mxFileWipeStream(watched.object(), nullptr, nullptr, u"f", stream.get(), 3));
  EXPECT_EQ(stream->writes.size(), 12u);
  const auto progress = watched.listener->of('p');
  ASSERT_EQ(progress.size(), 12u);
  // The value runs on across the passes and ends at the total instead of starting again with each
  // pass.
  EXPECT_EQ(progress.back().value, 3u * 100 * 1024);
}

TEST_F(WipeTest, ACancelStopsTheWipeButTheFileIsStillDeleted) {
  // Answers 4 to each progress call, which asks for the cancel, and 0 to every other kind, so the
  // wipe begins normally and is stopped at its first report.
  watched.listener->answer = [](const Call& c) { return c.kind == 'p' ? 4 : 0; };
  MxPtr<RecordingStream> stream(new RecordingStream(Bytes(100, 0x55)));
  EXPECT_FALSE(mxFileWipeStream(watched.object(), nullptr, nullptr, u"f", stream.get(), 2));
  // The first pass covers all 100 bytes in one write and its progress report follows, so the
  // cancel comes after one of the seven passes.
  EXPECT_EQ(stream->writes.size(), 1u);
  EXPECT_EQ(watched.listener->calls.back().kind, 'e');
  EXPECT_EQ(watched.listener->calls.back().value, 3u);

  const std::string path = file("cancelled.txt", "secret");
  // The cancelling answer is still set here. On a path the result is true all the same, because it
  // tells of the deletion; that the passes were cut short shows only in the events.
  EXPECT_TRUE(mxFileWipe(watched.object(), nullptr, nullptr, u16(path).c_str(), 2));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(WipeTest, FilesAreOverwrittenThenDeleted) {
  const std::string path = file("f.txt", std::string(5000, 'x'));
  // Opened before the permissions change and before the name goes, so it can read what the wipe
  // left behind.
  const Witness witness(path);
  fs::permissions(path, fs::perms::owner_read);  // read-only: cleared for the wipe
  EXPECT_TRUE(mxFileWipe(watched.object(), nullptr, nullptr, u16(path).c_str(), 2));
  EXPECT_FALSE(fs::exists(path));
  // Kind 2 ends with a 0xF6 pass, so all 5000 bytes must hold that value and none of the original
  // text.
  EXPECT_EQ(witness.content(), std::string(5000, '\xF6'));

  // An empty file: nothing written, total 0.
  const std::string empty = file("empty", "");
  watched.listener->calls.clear();
  EXPECT_TRUE(mxFileWipe(watched.object(), nullptr, nullptr, u16(empty).c_str(), 1));
  EXPECT_FALSE(fs::exists(empty));
  // An empty file still produces events, beginning with a total of 0, but has no progress to
  // report.
  ASSERT_FALSE(watched.listener->calls.empty());
  EXPECT_EQ(watched.listener->calls.front().value, 0u);
  EXPECT_TRUE(watched.listener->of('p').empty());

  // Kind 0 only deletes; a missing path is false; a null path throws.
  const std::string plain = file("plain", "keep?");
  // The second name keeps the content reachable after the first one is deleted, which shows that
  // kind 0 wrote nothing.
  fs::create_hard_link(plain, dir + "/plain-witness");
  EXPECT_TRUE(mxFileWipe(nullptr, nullptr, nullptr, u16(plain).c_str(), 0));
  EXPECT_EQ(content(dir + "/plain-witness"), "keep?");
  // A missing file is an ordinary false result, while a null path is a caller's error and is
  // thrown.
  EXPECT_FALSE(mxFileWipe(nullptr, nullptr, nullptr, u16(dir + "/missing").c_str(), 1));
  EXPECT_THROW(mxFileWipe(nullptr, nullptr, nullptr, nullptr, 1), MxException);
}

// On a file system that writes elsewhere (copy-on-write) the passes cannot reach the old
// blocks: the listeners hear so, and the file is deleted all the same.
TEST_F(WipeTest, AWipeThatCannotReachTheOldBlocksSaysSo) {
  // Counts the end events of single-file wipes that carry the NotInPlace status; each comparison
  // adds 0 or 1. The passes send an end event of their own, so one file can have two.
  const auto notInPlace = [&] {
    size_t n = 0;
    for (const Call& c : watched.listener->of('e')) n += c.op == MX_OP_WIPE_FILE && c.value == MxWipeStatus::NotInPlace;
    return n;
  };
  const std::string here = file("here.txt", "secret");
  EXPECT_TRUE(mxFileWipe(watched.object(), nullptr, nullptr, u16(here).c_str(), 1));
  // This wipe uses the real probe, so the expected count depends on the file system that holds the
  // temporary folder: 1 where overwriting goes to new blocks, otherwise 0.
  EXPECT_EQ(notInPlace(), ostp::overwriteReach(u16(dir)) == ostp::OverwriteReach::NewBlocks ? 1u : 0u);

  // Replaces the probe with one that answers NewBlocks for every path, so the rest of the test
  // does not depend on the file system. The former probe is kept because the setting outlives this
  // test and has to be put back at the end.
  const ostp::OverwriteProbe previous =
      ostp::setOverwriteProbe([](std::u16string_view) { return ostp::OverwriteReach::NewBlocks; });
  watched.listener->calls.clear();
  const std::string elsewhere = file("cow/elsewhere.txt", "secret");
  EXPECT_TRUE(mxFileWipe(watched.object(), nullptr, nullptr, u16(elsewhere).c_str(), 2));
  EXPECT_FALSE(fs::exists(elsewhere));
  // The NotInPlace notice comes in addition to the normal events: the passes still run and their
  // own end event, the last one, carries 0.
  EXPECT_EQ(notInPlace(), 1u);
  const std::vector<Call> ends = watched.listener->of('e');
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back().value, 0u) << "the passes themselves ran";
  // In a folder wipe every such file is reported.
  file("cow/tree/a", "1");
  // The second file lies one folder deeper, so the expected count of 2 shows that the notice is
  // sent per file and not once for the tree.
  file("cow/tree/b/c", "2");
  watched.listener->calls.clear();
  EXPECT_TRUE(mxFileWipe(watched.object(), nullptr, nullptr, u16(dir + "/cow/tree").c_str(), 1));
  EXPECT_EQ(notInPlace(), 2u);
  ostp::setOverwriteProbe(previous);
}

// Kind 2 would leave 0xF6 bytes in the target if a link were followed, so the unchanged text
// proves that only the link itself was touched.
TEST_F(WipeTest, LinksAreRemovedAsLinksNeverFollowed) {
  const std::string target = file("outside/target.txt", "keep me");
  fs::create_symlink(target, dir + "/file-link");
  fs::create_directory_symlink(dir + "/outside", dir + "/folder-link");
  EXPECT_TRUE(mxFileWipe(nullptr, nullptr, nullptr, u16(dir + "/file-link").c_str(), 2));
  EXPECT_TRUE(mxFileWipe(nullptr, nullptr, nullptr, u16(dir + "/folder-link").c_str(), 2));
  // is_symlink looks at the link itself. fs::exists would follow it and answer for the target
  // instead.
  EXPECT_FALSE(fs::is_symlink(dir + "/file-link"));
  EXPECT_FALSE(fs::is_symlink(dir + "/folder-link"));
  EXPECT_EQ(content(target), "keep me");
}

// A file with a second name (a hard link) shares its content with that name: wiping the
// content would destroy the other name's file, which nobody asked to wipe. Only the name
// given goes, and the listeners hear that nothing was overwritten.
TEST_F(WipeTest, AFileWithAnotherNameLosesOnlyTheNameGiven) {
  // Same count as in the copy-on-write test: end events of single files with the NotInPlace
  // status.
  const auto notInPlace = [&] {
    size_t n = 0;
    for (const Call& c : watched.listener->of('e'))
      n += c.op == MX_OP_WIPE_FILE && c.value == MxWipeStatus::NotInPlace;
    return n;
  };
  // With the probe fixed to SameBlocks, a NotInPlace status can come only from the second name and
  // not from the file system under the temporary folder.
  const ostp::OverwriteProbe previous =
      ostp::setOverwriteProbe([](std::u16string_view) { return ostp::OverwriteReach::SameBlocks; });
  for (const uint32_t kind : {1u, 2u, 3u}) {
    watched.listener->calls.clear();
    const std::string path = file("linked.txt", "precious " + std::to_string(kind));
    const std::string other = dir + "/other-name.txt";
    // The other name is left over from the previous kind, and create_hard_link fails if its new
    // name already exists. In the first round there is nothing to remove, which is not an error.
    fs::remove(other);
    fs::create_hard_link(path, other);
    // Permissions belong to the file and not to a name, so this makes both names read-only. The
    // name must still be removable.
    fs::permissions(path, fs::perms::owner_read);
    EXPECT_TRUE(mxFileWipe(watched.object(), nullptr, nullptr, u16(path).c_str(), kind));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(content(other), "precious " + std::to_string(kind)) << "kind " << kind;
    EXPECT_EQ(notInPlace(), 1u);
    // Gives the surviving file its access back, since it kept the read-only mode set through the
    // first name.
    fs::permissions(other, fs::perms::owner_all);
  }

  // In a folder tree: the linked file keeps its other name, the rest is wiped.
  watched.listener->calls.clear();
  // This file has one name only, so its content must be overwritten although a linked file lies in
  // the same tree.
  const Witness plain(file("tree/plain.txt", "wipe me"));
  file("tree/sub/linked.txt", "keep me");
  fs::create_hard_link(dir + "/tree/sub/linked.txt", dir + "/kept.txt");
  EXPECT_TRUE(mxFileWipe(watched.object(), nullptr, nullptr, u16(dir + "/tree").c_str(), 1));
  EXPECT_FALSE(fs::exists(dir + "/tree"));
  EXPECT_EQ(content(dir + "/kept.txt"), "keep me");
  // Kind 1 makes a single pass whose value the tests leave open, so the check is that the text
  // changed and not what it became.
  EXPECT_NE(plain.content(), "wipe me");
  // One notice for linked.txt; plain.txt was overwritten in place and gets none.
  EXPECT_EQ(notInPlace(), 1u);
  ostp::setOverwriteProbe(previous);
}

TEST_F(WipeTest, FoldersAreWipedDeepestFirst) {
  const std::string outside = file("outside/keep.txt", "keep me");
  const std::string tree = dir + "/tree";
  file("tree/a.txt", "aaaa");
  file("tree/sub/b.txt", "bbbb");
  // Watches the deepest file, so the check also shows that the passes reach content three folders
  // down.
  const Witness witness(file("tree/sub/deeper/c.txt", "cccc"));
  // Two links lead out of the tree, one to a folder and one to a file. Both must go as entries of
  // the tree while what they point to stays.
  fs::create_directory_symlink(dir + "/outside", tree + "/sub/to-outside");
  fs::create_symlink(outside, tree + "/keep-link");

  EXPECT_TRUE(mxFileWipe(watched.object(), nullptr, nullptr, u16(tree).c_str(), 2));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(content(outside), "keep me");
  EXPECT_EQ(witness.content(), "\xF6\xF6\xF6\xF6");

  // The folder's own notifications: begin with the count, one progress per entry with the
  // entry's path, each folder's content before the folder, end with 0.
  std::vector<Call> folderCalls;
  // The events of the single files are in the same list, so the folder's own events are picked out
  // by their operation, 24.
  for (const Call& c : watched.listener->calls)
    if (c.op == 24) folderCalls.push_back(c);
  // The seven entries are a.txt, sub, b.txt, deeper, c.txt, to-outside and keep-link; with the
  // begin and end events that makes nine. The tree folder itself is not counted, and neither is
  // anything behind the links.
  ASSERT_EQ(folderCalls.size(), 9u);  // 7 entries
  EXPECT_EQ(folderCalls.front().value, 7u);
  std::vector<std::u16string> order;
  // Skips the begin and end events. The value of each progress event is the number of entries done
  // so far, 1 to 7.
  for (size_t i = 1; i + 1 < folderCalls.size(); ++i) {
    EXPECT_EQ(folderCalls[i].value, i);
    order.push_back(folderCalls[i].name);
  }
  // Gives an entry's place in the reported order. The events name full paths with backslashes, so
  // the slashes are converted before the search. A name that was not reported yields order.size(),
  // here 7, which makes the comparison fail when it stands on the left.
  auto position = [&](const std::string& relative) {
    std::u16string name = u16(tree + "/" + relative);
    for (char16_t& ch : name)
      if (ch == u'/') ch = u'\\';
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  // Only the order of content before its folder is checked; the order of siblings is left open.
  EXPECT_LT(position("sub/deeper/c.txt"), position("sub/deeper"));
  EXPECT_LT(position("sub/deeper"), position("sub"));
  EXPECT_LT(position("sub/b.txt"), position("sub"));
  EXPECT_LT(position("sub/to-outside"), position("sub"));
  EXPECT_EQ(folderCalls.back().value, 0u);
}

TEST_F(WipeTest, ANameThatWouldLeadOutsideTheFolderIsNeverFollowed) {
  // "..\outside.txt" is one name on this file system, but a path outside the tree to the
  // toolkit: the wipe must leave it and the file it would name alone, and say it failed.
  const std::string outside = file("outside.txt", "keep me");
  const std::string tree = dir + "/tree";
  // On this file system only '/' separates names, so the file lands inside the tree with a
  // backslash in its name. The same text read as a toolkit path would mean outside.txt beside the
  // tree.
  file("tree/..\\outside.txt", "inner");
  file("tree/plain.txt", "plain");
  // One refused entry makes the whole result false, but the wipe goes on with the rest: plain.txt
  // is gone afterwards and the last event carries status 5.
  EXPECT_FALSE(mxFileWipe(watched.object(), nullptr, nullptr, u16(tree).c_str(), 1));
  EXPECT_EQ(content(outside), "keep me");
  EXPECT_FALSE(fs::exists(tree + "/plain.txt"));
  EXPECT_EQ(watched.listener->calls.back().value, 5u);
}

// The stand-in service, run as a child process for one client.
class FakeService {
 public:
  // Starts the script in a child whose standard output is a pipe, then blocks until the child has
  // printed something. A test may begin its wipe only once ready() is true, or the client could
  // try to connect too early.
  FakeService(const std::string& socket, const std::string& scenario, const std::string& log) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      // OST_SOURCE_DIR is a string literal that the compiler joins to the rest, so the script is
      // found whatever the working directory is.
      const std::string script =
          OST_SOURCE_DIR "/Libraries/Belvor/MxArchive/tests/archive/fake_wipe_service.py";
      // Debian's interpreter (scripts/install-deps.sh), else whichever is on the path.
      const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
      ::execlp(python, python, script.c_str(), socket.c_str(), scenario.c_str(), log.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's copy of the write end is closed by now. A child that exits without printing, as
    // when python cannot be started, therefore ends the read below with 0 and leaves ready_ false
    // instead of blocking it.
    output_ = out[0];
    char line[16] = {};
    // Reads at most 15 bytes so that the zero-filled buffer stays terminated, and accepts any text
    // that starts with "ready".
    ready_ = ::read(output_, line, sizeof line - 1) > 0 && std::string(line).rfind("ready", 0) == 0;
  }
  // Calls stop() in its waiting form, which sends no signal. A test whose service got no client
  // has to call stop(false) itself first; after that this call does nothing.
  ~FakeService() { stop(); }
  bool ready() const { return ready_; }
  // Waits for a service that served its client; ends one that never got one.
  void stop(bool served = true) {
    if (pid_ > 0) {
      // A service still waiting for a client would not exit by itself, and the waitpid below would
      // block.
      if (!served) ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  bool ready_ = false;
};

struct ServiceTest : WipeTest {
  std::string socketFolder, log;
  // Taken when the fixture is constructed, before SetUp replaces the settings; TearDown puts them
  // back for the tests that follow.
  WipeServiceSettings saved = wipeServiceSettings();
  void SetUp() override {
    // Comes first because the socket folder, the log and the unit file all lie under dir.
    WipeTest::SetUp();
    socketFolder = dir + "/run";
    // The folder is then set to owner-only access, since the client does not use a service whose
    // socket folder others may write to.
    fs::create_directory(socketFolder);
    ::chmod(socketFolder.c_str(), 0700);
    log = dir + "/service.json";
    WipeServiceSettings settings;
    settings.socketPath = socketFolder + "/pipe";
    // Only the path is set here and the file is not created. Whether it exists decides between
    // status 321 and 322 when nothing answers.
    settings.unitFile = dir + "/mxservice.service";
    settings.serviceUid = ::getuid();
    setWipeServiceSettings(settings);
  }
  void TearDown() override {
    setWipeServiceSettings(saved);
    WipeTest::TearDown();
  }
  // Wipes an "encrypted" file through the service; the witness shows what reached its data.
  bool wipeEncrypted(const std::string& path) {
    // Calls wipeFile directly to hand in the attribute value 0x4020, which leads to the service
    // although the file on disk is an ordinary one. The kind is 2 throughout.
    return wipeFile(watched.object(), nullptr, nullptr, u16(path).c_str(), 2, 0x4020);
  }
  // Keeps only operation 7, the events of a single file's wipe.
  std::vector<Call> fileCalls() {
    std::vector<Call> out;
    for (const Call& c : watched.listener->calls)
      if (c.op == 7) out.push_back(c);
    return out;
  }
};

TEST_F(ServiceTest, TheServiceOverwritesThroughTheHandedDescriptor) {
  const std::string path = file("enc.bin", "secret data");
  const Witness witness(path);
  FakeService service(socketFolder + "/pipe", "ok", log);
  ASSERT_TRUE(service.ready());
  EXPECT_TRUE(wipeEncrypted(path));
  // Waits for the child to exit, so the log read below is complete.
  service.stop();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(witness.content(), std::string(11, '\0'));

  const std::string seen = content(log);
  // The log is searched for pieces of text and not parsed, so the expected strings depend on the
  // exact spacing the script writes.
  for (const std::string& expected : std::vector<std::string>{
           "\"kind_ok\": true", "\"digest_ok\": true", "\"version\": 1", "\"progress\": 1",
        "\"wipe_kind\": 2", "\"descriptors\": 1", "\"client_uid\": " + std::to_string(::getuid()),
        "\"path\": \"" + path + "\""})
    EXPECT_NE(seen.find(expected), std::string::npos) << expected << " in " << seen;
  const auto calls = fileCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, 'b');
  // Progress through the service counts in thousandths and not in bytes: the file has 11 bytes,
  // yet the total is 1000 and the halfway report 500.
  EXPECT_EQ(calls[0].value, 1000u);
  EXPECT_EQ(calls[1].kind, 'p');
  EXPECT_EQ(calls[1].value, 500u);
  EXPECT_EQ(calls[1].total, 1000u);
  EXPECT_EQ(calls[2].kind, 'e');
  EXPECT_EQ(calls[2].value, 0u);
}

// The descriptor would give the service the content that both names share, so the client must
// settle the matter before it sends a request.
TEST_F(ServiceTest, AFileWithAnotherNameIsNotHandedOver) {
  const std::string path = file("enc.bin", "secret data");
  fs::create_hard_link(path, dir + "/other-name.bin");
  FakeService service(socketFolder + "/pipe", "ok", log);
  ASSERT_TRUE(service.ready());
  EXPECT_TRUE(wipeEncrypted(path));
  // No client came, so the child has to be ended and not waited for.
  service.stop(false);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(content(dir + "/other-name.bin"), "secret data");
  EXPECT_EQ(content(log).find("\"request\": true"), std::string::npos);
  ASSERT_FALSE(fileCalls().empty());
  // The caller sees true because the given name is gone; only the last event says that the content
  // was not overwritten.
  EXPECT_EQ(fileCalls().back().value, MxWipeStatus::NotInPlace);
}

TEST_F(ServiceTest, RefusalsAndMalformedRepliesFallBackToAPlainDelete) {
  struct Case {
    const char* scenario;
    uint32_t status;
  };
  // A status sent by the service is passed on as it is, here 5, while a reply that is malformed,
  // too short or missing becomes 320.
  const Case cases[] = {{"status5", 5}, {"garbage", 320}, {"short", 320}, {"close", 320}};
  for (const Case& c : cases) {
    const std::string path = file(std::string(c.scenario) + ".bin", "secret");
    const Witness witness(path);
    // A socket's name stays on disk after its process ends, and binding to an existing name fails,
    // so the previous round's socket is removed first.
    fs::remove(socketFolder + "/pipe");
    watched.listener->calls.clear();
    FakeService service(socketFolder + "/pipe", c.scenario, log);
    ASSERT_TRUE(service.ready());
    EXPECT_TRUE(wipeEncrypted(path)) << c.scenario;
    service.stop();
    EXPECT_FALSE(fs::exists(path)) << c.scenario;
    // The fallback only deletes. The text is unchanged, so neither the service nor the local
    // passes wrote to it.
    EXPECT_EQ(witness.content(), "secret") << c.scenario;
    ASSERT_FALSE(fileCalls().empty());
    EXPECT_EQ(fileCalls().back().kind, 'e');
    EXPECT_EQ(fileCalls().back().value, c.status) << c.scenario;
  }
}

TEST_F(ServiceTest, AServiceThatCannotBeTrustedIsNotUsed) {
  // The listening process runs as another user than the service's.
  WipeServiceSettings settings = wipeServiceSettings();
  settings.serviceUid = ::getuid() + 1;
  // The chown that follows needs privileges. Without them the folder keeps the test's user as
  // owner, which differs from the expected id as well, so the outcome is the same.
  setWipeServiceSettings(settings);
  ::chown(socketFolder.c_str(), settings.serviceUid, static_cast<gid_t>(-1));
  const std::string path = file("enc.bin", "secret");
  FakeService service(socketFolder + "/pipe", "ok", log);
  ASSERT_TRUE(service.ready());
  EXPECT_TRUE(wipeEncrypted(path));
  service.stop(false);
  EXPECT_FALSE(fs::exists(path));
  // The service must not even receive a request: the refusal comes before the file is handed over.
  EXPECT_EQ(content(log).find("\"request\": true"), std::string::npos);
  ASSERT_EQ(fileCalls().size(), 2u);  // one event: begin 0, end 320
  EXPECT_EQ(fileCalls()[1].value, 320u);

  // A socket folder that others may write to is not the service's either.
  settings.serviceUid = ::getuid();
  // Puts the expected user right again, so the folder's mode is the only thing left to refuse.
  setWipeServiceSettings(settings);
  ::chown(socketFolder.c_str(), ::getuid(), static_cast<gid_t>(-1));
  ::chmod(socketFolder.c_str(), 0777);
  fs::remove(socketFolder + "/pipe");
  watched.listener->calls.clear();
  FakeService open(socketFolder + "/pipe", "ok", log);
  ASSERT_TRUE(open.ready());
  EXPECT_TRUE(wipeEncrypted(file("enc2.bin", "secret")));
  open.stop(false);
  EXPECT_EQ(fileCalls().back().value, 320u);
}

TEST_F(ServiceTest, AnAbsentServiceIsToldFromAStoppedOne) {
  const std::string first = file("a.bin", "secret");
  EXPECT_TRUE(wipeEncrypted(first));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(fileCalls().back().value, 321u);

  // The mere presence of the unit file changes the status from 321, no service installed, to 322,
  // installed but not running.
  file("mxservice.service", "[Unit]\n");
  EXPECT_TRUE(wipeEncrypted(file("b.bin", "secret")));
  EXPECT_EQ(fileCalls().back().value, 322u);

  // Without a context the service is not asked at all.
  watched.listener->calls.clear();
  const std::string third = file("c.bin", "secret");
  // The file is still deleted and the result is still true; there is only no one to notify.
  EXPECT_TRUE(wipeFile(nullptr, nullptr, nullptr, u16(third).c_str(), 2, 0x4020));
  EXPECT_FALSE(fs::exists(third));
  EXPECT_TRUE(watched.listener->calls.empty());
}

}  // namespace
