// File streams over real files, temporary files, handles and pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "MxTestStatus.h"
#include "core/FileStream.h"
#include "core/FileSystem.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "ostplatform/utf.h"
#include "ostplatform/winfile.h"
#include "ostplatform/winpipe.h"

namespace {

using namespace MxFileAccess;

// Runs fn in a forked process and answers its exit code, so that a test can act as a second
// process or as another user. 99 means that the privileges could not be dropped and 98 that the
// child did not exit normally. An exit code keeps only 8 bits, which is why callers subtract 300
// from a status before returning it.
int inChild(const std::function<int()>& fn, bool unprivileged) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user id is given up, the process no longer has the right to
    // change its group.
    if (unprivileged &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      _exit(99);
    // _exit ends the child without running exit handlers or returning into the test framework,
    // which would otherwise go on running tests in both processes.
    _exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// Gives each test a temporary folder of its own. path() names an entry in it for the toolkit in
// UTF-16, native() names the same entry for system calls and standard streams.
class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array. It
    // creates the folder for its owner alone; the wider mode set afterwards lets the unprivileged
    // child reach the files inside.
    char tmpl[] = "/tmp/mx_stream_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    // The limit is set through a free function and outlives the streams, so it is lifted here too
    // in case a failed assertion left a test before its own reset.
    ostp::injectDiskFullAfter(-1);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::u16string path(const std::string& name) const { return ostp::fromNative(dir_ + "/" + name); }
  std::string native(const std::string& name) const { return dir_ + "/" + name; }
  void writeText(const std::string& name, const std::string& text) const {
    std::ofstream(native(name)) << text;
  }
  std::string readText(const std::string& name) const {
    std::ifstream in(native(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& name) const {
    struct stat st {};
    return ::stat(native(name).c_str(), &st) == 0;
  }
  // With a status pointer a failure is stored there and the result is empty; without one the same
  // failure is thrown as an exception. The tests use both ways.
  MxPtr<MxStream> open(const std::string& name, uint32_t access, uint32_t share,
                       uint32_t disposition, uint32_t* status = nullptr, uint16_t flags = 0) {
    MxPtr<MxStream> s;
    mxCreateFileStream(s, path(name).c_str(), access, share, disposition, status, nullptr, flags);
    return s;
  }
  std::string dir_;
};

TEST_F(FileStreamTest, DispositionsAndTheirStatuses) {
  writeText("old", "data");
  struct Case {
    std::string name;
    uint32_t disposition;
    uint32_t status;
  };
  // The order matters, as the cases work on the same files: "old" is refused to CreateNew, then
  // opened, then emptied. A missing file gives 302, a missing folder on the way to it 303.
  const Case cases[] = {
      {"old", CreateNew, 301},          {"new1", CreateNew, 0},
      {"missing", OpenExisting, 302},   {"nodir/x", CreateAlways, 303},
      {"old", OpenExisting, 0},         {"old", TruncateExisting, 0},
      {"missing", TruncateExisting, 302},
  };
  for (const Case& c : cases) {
    // 77 is a value that no case expects, so a success has to store 0 and can't pass by leaving
    // the variable alone.
    uint32_t status = 77;
    // Sharing is 0, so the stream must be gone before the next case opens the same file. It is,
    // because it goes out of scope at the end of each round.
    MxPtr<MxStream> s = open(c.name, Read | Write, 0, c.disposition, &status);
    EXPECT_EQ(status, c.status) << c.name << " " << c.disposition;
    EXPECT_EQ(static_cast<bool>(s), c.status == 0);
  }
  EXPECT_EQ(readText("old"), "");
  try {
    // No status pointer is passed, so the failure arrives as an exception that carries the
    // toolkit's status, the system's error number and the full path.
    open("missing", Read, ShareRead, OpenExisting);
    ADD_FAILURE() << "no exception";
  } catch (const MxFileException& e) {
    EXPECT_EQ(e.getStatus(), 302u);
    EXPECT_EQ(e.getSystemError(), 2u);
    EXPECT_EQ(std::u16string(e.getFileName().str()), path("missing"));
  }
  MxPtr<MxStream> s;
  EXPECT_EQ(statusOf([&] { mxCreateFileStream(s, nullptr, Read, 0, OpenExisting, nullptr, nullptr, 0); }),
            MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { openFileStream(u"", Read, 0, OpenExisting, nullptr, nullptr, 0); }),
            MxStatus::InvalidArgument);
}

TEST_F(FileStreamTest, AttributesOfACreatedFileNeverBecomeOpenFlags) {
  MxStat stat;
  stat.setAttributes(0x04000000u | 0x80000000u | 0x1);  // delete on close, write-through bits
  MxPtr<MxStream> s;
  mxCreateFileStream(s, path("kept").c_str(), Read | Write, 0, CreateNew, nullptr, &stat, 0);
  // Writing works although the attributes include read-only, because that attribute doesn't bind
  // the stream that is creating the file.
  EXPECT_EQ(s->write("x", 1), 1u);
  // Dropping the stream closes the file. Had the delete-on-close bit been taken for an open flag,
  // the file would be gone by the next line.
  s.reset();
  EXPECT_EQ(readText("kept"), "x");
  uint32_t attrs = 0;
  ASSERT_TRUE(FileSystem::instance()->getAttributes(attrs, path("kept").c_str()));
  EXPECT_EQ(attrs & 0x1, 0x1u);  // the read-only attribute still applies
}

TEST_F(FileStreamTest, MissingParentIsCreatedOnRequest) {
  ::mkdir(native("a").c_str(), 0755);
  uint32_t status = 0;
  // Only "a" exists, so "a/b" is the missing folder. CreateAlways by itself doesn't make it and
  // reports 303; the second call adds CreateParent and must set the same variable back to 0.
  EXPECT_FALSE(open("a/b/file", Write, 0, CreateAlways, &status));
  EXPECT_EQ(status, 303u);
  MxPtr<MxStream> s = open("a/b/file", Write, 0, CreateAlways | CreateParent, &status);
  ASSERT_TRUE(s);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(s->write("x", 1), 1u);
  s.reset();
  EXPECT_EQ(readText("a/b/file"), "x");
}

TEST_F(FileStreamTest, ReadWriteSeekSizeAndCapabilities) {
  MxPtr<MxStream> s = open("f", Read | Write, 0, CreateNew);
  EXPECT_EQ(s->getInterface(32), static_cast<void*>(s.get()));
  EXPECT_NE(s->getInterface(139), nullptr);
  EXPECT_NE(s->getInterface(190), nullptr);
  EXPECT_EQ(s->getInterface(140), nullptr);
  EXPECT_EQ(s->write("0123456789", 10), 10u);
  EXPECT_EQ(s->tell(), 10u);
  // Four bytes back from the end of ten is position 6, so the read of 16 that follows gets the
  // last four bytes and comes back short.
  EXPECT_EQ(s->seek(-4, MxSeek::End, 0), 6u);
  char buf[16] = {};
  EXPECT_EQ(s->read(buf, 16), 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(s->getStat(nullptr), 0x25Fu);  // at the end after a short read
  // A third argument of -2 or -1 is accepted and doesn't shift the target: 2 from the start is 2,
  // and one back from there is 1. A third argument of 1 is refused below, even for a seek to the
  // start.
  EXPECT_EQ(s->seek(2, MxSeek::Begin, -2), 2u);
  EXPECT_EQ(s->seek(-1, MxSeek::Current, -1), 1u);
  // The position is 1 here, so five back would lie before the start of the file. The seek to -1
  // and the one 11 back from the end of ten bytes are refused for the same reason.
  EXPECT_EQ(statusOf([&] { s->seek(-5, MxSeek::Current, 0); }), MxStatus::SeekNotSupported);
  EXPECT_EQ(statusOf([&] { s->seek(-1, MxSeek::Begin, 0); }), MxStatus::SeekNotSupported);
  EXPECT_EQ(statusOf([&] { s->seek(0, MxSeek::Begin, 1); }), MxStatus::SeekNotSupported);
  EXPECT_EQ(statusOf([&] { s->seek(-11, MxSeek::End, 0); }), MxStatus::SeekNotSupported);
  EXPECT_TRUE(s->setSize(3));
  // Setting the size also moves the position to the new end, here from 1 to 3.
  EXPECT_EQ(s->tell(), 3u);
  MxStat stat;
  EXPECT_EQ(s->getStat(&stat), 0x25Fu);  // only a read clears the end flag, not a seek
  EXPECT_EQ(std::u16string(stat.getName().str()), path("f"));
  EXPECT_EQ(stat.getSize(), 3u);
  EXPECT_EQ(stat.getUsageMask(), 0x3F);
  // A stat built with a mask asks for just those fields. The stream fills in the size and adds bit
  // 0x01 of its own, so 0x20 comes back as 0x21.
  MxStat sizeOnly(nullptr, 0x20);
  s->getStat(&sizeOnly);
  EXPECT_EQ(sizeOnly.getUsageMask(), 0x21);
  s->flush();
  s.reset();
  // Each temporary stream lives until the end of its statement, so the next open with sharing 0
  // finds the file free again. Opening for reading with ShareRead adds 0x100 to the flags that
  // plain reading has.
  EXPECT_EQ(open("f", Read, 0, OpenExisting)->getStat(nullptr), 0x21Au);
  EXPECT_EQ(open("f", Read, ShareRead, OpenExisting)->getStat(nullptr), 0x31Au);
  EXPECT_EQ(open("f", Write, 0, OpenExisting)->getStat(nullptr), 0x5Cu);
}

TEST_F(FileStreamTest, ClosedStreamsRefuseWork) {
  MxPtr<MxStream> s = open("c", Read | Write, 0, CreateNew);
  s->close();
  // A second close must do nothing, since a stream may be closed by hand and then again when it is
  // destroyed.
  s->close();
  EXPECT_FALSE(s->isOpen());
  char b;
  EXPECT_EQ(statusOf([&] { s->read(&b, 1); }), MxStatus::NotOpen);
  EXPECT_EQ(statusOf([&] { s->write(&b, 1); }), MxStatus::NotOpen);
  EXPECT_EQ(statusOf([&] { s->seek(0, 0, 0); }), MxStatus::NotOpen);
  EXPECT_EQ(statusOf([&] { s->setSize(0); }), MxStatus::NotOpen);
  EXPECT_EQ(statusOf([&] { s->getStat(nullptr); }), MxStatus::NotOpen);
}

TEST_F(FileStreamTest, DiskFullThrowsOrKeepsWhatFits) {
  MxPtr<MxStream> strict = open("strict", Write, 0, CreateNew);
  std::string data(8192, 'd');
  // The limit allows 3000 more bytes, fewer than the 8192 written. It is set again for the second
  // stream because the first write has used it up.
  ostp::injectDiskFullAfter(3000);
  EXPECT_EQ(statusOf([&] { strict->write(data.data(), 8192); }), 310u);

  MxPtr<MxStream> lenient = open("lenient", Write, 0, CreateNew, nullptr, 0x10);
  ostp::injectDiskFullAfter(3000);
  uint32_t put = 0;
  // With flag 0x10 a full disk is no error: the write answers how much it could keep. The test
  // accepts from 2048 up to 8191 bytes and requires the position to match that count.
  EXPECT_EQ(statusOf([&] { put = lenient->write(data.data(), 8192); }), 0u);
  EXPECT_LT(put, 8192u);
  EXPECT_GE(put, 2048u);
  EXPECT_EQ(lenient->tell(), put);
  ostp::injectDiskFullAfter(-1);

  // A real device that is always full behaves the same.
  MxPtr<MxStream> full;
  // OpenExisting is needed because the device is already there. It takes no bytes at all, so the
  // lenient write answers 0 instead of throwing.
  mxCreateFileStream(full, u"/dev/full", Write, ShareRead | ShareWrite, OpenExisting, nullptr,
                     nullptr, 0x10);
  EXPECT_EQ(full->write(data.data(), 1024), 0u);
}

TEST_F(FileStreamTest, ReserveWritesZerosAndGivesBackOnFailure) {
  MxPtr<MxStream> s = open("r", Read | Write, 0, CreateNew);
  s->write("abc", 3);
  EXPECT_TRUE(s->reserve(10000, 0));
  // The reserved bytes are written at the position and move it: 3 + 10000 = 10003.
  EXPECT_EQ(s->tell(), 10003u);
  // Half of the next 10000 bytes fit, so the reserve fails midway. Both the position and the
  // length of the file, which the seek to the end shows, must be back at 10003.
  ostp::injectDiskFullAfter(5000);
  EXPECT_FALSE(s->reserve(10000, 0));
  ostp::injectDiskFullAfter(-1);
  EXPECT_EQ(s->tell(), 10003u);
  EXPECT_EQ(s->seek(0, MxSeek::End, 0), 10003u);
  s.reset();
  const std::string text = readText("r");
  EXPECT_EQ(text.size(), 10003u);
  EXPECT_EQ(text.find_first_not_of('\0', 3), std::string::npos);
}

TEST_F(FileStreamTest, DeleteOnCloseAndTempStreams) {
  MxPtr<MxStream> s = open("doc", Read | Write, 0, CreateNew, nullptr, MxFileStreamFlags::DeleteOnClose);
  EXPECT_TRUE(exists("doc"));
  s.reset();
  EXPECT_FALSE(exists("doc"));

  // An empty name gives the folder itself with a slash at the end. The stream picks its own file
  // name there, so the test has to ask the stat for it.
  MxPtr<MxStream> t = createTempFileStream(path("").c_str(), nullptr, MxFileStreamFlags::DeleteOnClose);
  ASSERT_TRUE(t);
  MxStat stat;
  t->getStat(&stat);
  const std::string tmp = ostp::toNative(stat.getName().str());
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(tmp.rfind(dir_ + "/Mx", 0), 0u);
  EXPECT_EQ(t->write("temp", 4), 4u);
  EXPECT_EQ(t->seek(0, MxSeek::Begin, 0), 0u);
  char buf[4];
  EXPECT_EQ(t->read(buf, 4), 4u);
  struct stat st {};
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  // A temporary file may be read and written by its owner and by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  t.reset();
  EXPECT_NE(::stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(statusOf([] { createTempFileStream(u"", nullptr, 0); }), MxStatus::InvalidArgument);
}

TEST_F(FileStreamTest, SharingViolationBetweenProcessesAndOnClone) {
  writeText("busy", "data");
  MxPtr<MxStream> s = open("busy", Read | Write, 0, OpenExisting);
  const std::u16string p = path("busy");
  // The stream with sharing 0 stays open while a second process tries to open the file, so the
  // refusal must rest on something both processes can see. The child returns 308 - 300 = 8.
  EXPECT_EQ(inChild([&] {
              uint32_t status = 0;
              MxPtr<MxStream> other;
              mxCreateFileStream(other, p.c_str(), Read, ShareRead | ShareWrite, OpenExisting,
                                 &status, nullptr, 0);
              return static_cast<int>(status - 300);
            }, false),
            8);
  // Cloning a stream that shares nothing meets the same refusal. The stream opened with ShareRead
  // below can be cloned, and the copy starts at its position: from 2 in "data" it reads "ta".
  EXPECT_EQ(statusOf([&] { s->clone(); }), 308u);
  s.reset();
  MxPtr<MxStream> shared = open("busy", Read, ShareRead, OpenExisting);
  shared->seek(2, MxSeek::Begin, 0);
  MxPtr<MxStream> copy = shared->clone();
  ASSERT_TRUE(copy);
  char buf[2];
  EXPECT_EQ(copy->read(buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "ta");
}

// Kept writes: a header completed after its data, a run longer than the block, a read and a
// resize in between all leave the file exactly as unbuffered writes would; a failed
// write-out fails the later writes and the flush instead of being lost.
TEST_F(FileStreamTest, KeptWritesLandWhereTheyWereWritten) {
  MxPtr<MxStream> s = open("kept", Read | Write, 0, CreateNew);
  // bufferWrites belongs to the concrete class and not to the stream interface, so the object is
  // fetched by its class id.
  auto* file = static_cast<FileStream*>(s->getInterface(MxClsid::FileStream));
  ASSERT_NE(file, nullptr);
  file->bufferWrites(4096);
  std::string expected;
  // Writes the text and makes the same change in expected, which stands for the file as plain
  // writes would leave it. The place is worked out from the position after the write, so an
  // overwrite replaces bytes and a write at the end makes the string longer.
  const auto put = [&](const std::string& text) {
    ASSERT_EQ(s->write(text.data(), static_cast<uint32_t>(text.size())), text.size());
    const uint64_t at = s->tell() - text.size();
    if (expected.size() < at + text.size()) expected.resize(at + text.size(), '\0');
    expected.replace(at, text.size(), text);
  };
  EXPECT_TRUE(s->reserve(8, 0));
  expected.assign(8, '\0');
  put(std::string(3000, 'a'));
  s->seek(0, MxSeek::Begin, 0);
  put("HEADER!!");
  s->seek(0, MxSeek::End, 0);  // writes the run out to learn the size
  EXPECT_EQ(s->tell(), 3008u);
  put(std::string(10000, 'b'));  // longer than the block: straight to the file
  put("tail");
  // Position 3013 lies inside the run of b's, which covers 3008 to 13007. The read leaves the
  // position at 3017, so "XY" replaces two b's there.
  s->seek(3008 + 5, MxSeek::Begin, 0);
  char back[4] = {};
  ASSERT_EQ(s->read(back, 4), 4u);  // reads what was written, kept or not
  EXPECT_EQ(std::string(back, 4), "bbbb");
  put("XY");
  // readText opens the file a second time and so sees only what has reached it: 8 + 3000 + 10000 +
  // 4 = 13012 bytes.
  EXPECT_EQ(readText("kept").size(), 13012u);  // the read wrote out what was kept before it
  // Cuts "tail" down to "ta". The "end" that follows must start at 13010, and the close must write
  // out whatever is still kept.
  EXPECT_TRUE(s->setSize(13010));
  expected.resize(13010);
  s->seek(0, MxSeek::End, 0);
  put("end");
  s->close();
  EXPECT_EQ(readText("kept"), expected);

  MxPtr<MxStream> failing = open("failing", Read | Write, 0, CreateNew);
  static_cast<FileStream*>(failing->getInterface(MxClsid::FileStream))->bufferWrites(4096);
  const std::string block(3000, 'c');
  ostp::injectDiskFullAfter(1000);
  EXPECT_EQ(failing->write(block.data(), 3000), 3000u);  // kept: nothing reached the disk yet
  // Two runs of 3000 don't fit in a block of 4096, so the first has to go to the file now. It
  // meets the limit of 1000 bytes, and this write reports the failure.
  EXPECT_EQ(statusOf([&] { failing->write(block.data(), 3000); }), 310u);
  ostp::injectDiskFullAfter(-1);
  // Ten bytes would fit in the block and the disk has room again, but the earlier data is lost, so
  // the stream keeps failing with the same status.
  EXPECT_EQ(statusOf([&] { failing->write(block.data(), 10); }), 310u);
  EXPECT_EQ(statusOf([&] { failing->flush(); }), 310u);
}

// Reads from a block read ahead answer as plain reads: across block edges, after seeks back
// and forth, in reads longer than the block, and at the end of the file.
TEST_F(FileStreamTest, ReadsAheadAnswerAsPlainReads) {
  std::string text;
  // The letters repeat every 26 bytes, and 512 is no multiple of 26, so an answer taken from the
  // wrong block shows up as wrong text.
  for (int i = 0; i < 3000; ++i) text += static_cast<char>('a' + (i * 7) % 26);
  writeText("ahead", text);
  MxPtr<MxStream> s = open("ahead", Read, ShareRead, OpenExisting);
  static_cast<FileStream*>(s->getInterface(MxClsid::FileStream))->bufferReads(512);
  // Seeks, reads and cuts the result to the count answered. The position must end at the start
  // plus that count, however much was read ahead behind it.
  const auto readAt = [&](uint64_t at, uint32_t n) {
    s->seek(static_cast<int64_t>(at), MxSeek::Begin, 0);
    std::string got(n, '\0');
    got.resize(s->read(got.data(), n));
    EXPECT_EQ(s->tell(), at + got.size());
    return got;
  };
  // With blocks of 512, the reads at 30 and at 500 cross the first edge, the one at 10 goes back,
  // and 1500 bytes at 1000 is longer than a block. At 2990 just 10 of 50 bytes are left. At 3000
  // and 5000 the read gets nothing and the position stays where the seek put it.
  for (const auto& [at, n] : std::vector<std::pair<uint64_t, uint32_t>>{
           {0, 30}, {30, 500}, {500, 24}, {10, 5}, {1000, 1500}, {2990, 50}, {2999, 1}, {3000, 8}, {5000, 8}})
    EXPECT_EQ(readAt(at, n), at < text.size() ? text.substr(at, n) : std::string()) << at << " " << n;
  EXPECT_TRUE(s->getStat(nullptr) & MxStreamCaps::AtEnd);
  EXPECT_EQ(s->seek(-10, MxSeek::End, 0), 2990u);
  char tail[16] = {};
  EXPECT_EQ(s->read(tail, 16), 10u);
  EXPECT_EQ(std::string(tail, 10), text.substr(2990));
}

TEST_F(FileStreamTest, AccessDeniedForAnUnprivilegedUser) {
  // Dropping to another user needs root, and root itself would be allowed to read the file
  // whatever its mode says.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  writeText("secret", "x");
  ::chmod(native("secret").c_str(), 0600);
  const std::u16string p = path("secret");
  EXPECT_EQ(inChild([&] {
              uint32_t status = 0;
              MxPtr<MxStream> s;
              mxCreateFileStream(s, p.c_str(), Read, ShareRead, OpenExisting, &status, nullptr, 0);
              // The refusal is status 307, so the child returns 7. The path was made before the
              // fork and the child just uses its copy.
              return static_cast<int>(status - 300);
            }, true),
            7);
}

TEST_F(FileStreamTest, StreamsOverHandles) {
  writeText("h", "0123456789");
  const int fd = ::open(native("h").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::lseek(fd, 4, SEEK_SET);
  MxPtr<MxStream> s;
  // The stream takes over the position the descriptor already has, here 4, and does not start from
  // 0.
  mxCreateFileStreamFromHandle(s, fd, MxFileStreamFlags::NotOwned);
  EXPECT_EQ(s->tell(), 4u);
  EXPECT_FALSE(s->clone());
  EXPECT_EQ(s->getStat(nullptr), 0x19u);  // seekable, at the end flag still set, no access bits
  char buf[3];
  EXPECT_EQ(s->read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "456");
  s.reset();
  // The stream read from the same descriptor, so its offset has moved to 4 + 3 = 7. The call would
  // answer -1 if the stream had closed it.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 7);  // not owned: still open
  ::close(fd);
  EXPECT_EQ(statusOf([&] { mxCreateFileStreamFromHandle(s, MxInvalidFileHandle, 0); }),
            MxStatus::InvalidArgument);

  // An owned handle with delete on close has no path to delete: closing just closes.
  const int owned = ::open(native("h").c_str(), O_RDONLY);
  ASSERT_GE(owned, 0);
  mxCreateFileStreamFromHandle(s, owned, MxFileStreamFlags::DeleteOnClose);
  EXPECT_EQ(statusOf([&] { s->close(); }), 0u);
  EXPECT_FALSE(s->isOpen());
  // This query fails on a closed descriptor, which proves that the stream closed the handle it
  // owned.
  EXPECT_EQ(::fcntl(owned, F_GETFD), -1);
  EXPECT_TRUE(exists("h"));
}

TEST_F(FileStreamTest, PipeStreams) {
  ::setenv("OST_PIPE_DIR", dir_.c_str(), 1);
  // The pipe folder is taken from the environment, so the variable is set before the pipe is
  // created. This keeps the pipe inside the folder that the test removes.
  const std::u16string name = u"\\\\.\\pipe\\mxtest";
  const ostp::FileHandle server = ostp::createPipeServer(name);
  ASSERT_NE(server, ostp::kInvalidHandle);
  // Accepting and opening wait for each other's side, so the server part runs in a thread of its
  // own while the stream is opened here.
  std::thread peer([&] {
    const ostp::FileHandle c = ostp::acceptPipeClient(server);
    uint32_t done = 0;
    ostp::writeFile(c, "hello pipe", 10, &done);
    ostp::closeFile(c);
  });
  MxPtr<MxStream> s;
  mxCreateFileStream(s, name.c_str(), Read, 0, OpenExisting, nullptr, nullptr, 0);
  char buf[64];
  EXPECT_EQ(s->read(buf, 64), 10u);  // the writer went away: what came so far
  EXPECT_EQ(std::string(buf, 10), "hello pipe");
  EXPECT_EQ(s->getStat(nullptr), 0x203u);
  // A pipe has no position to ask for, so this is the number of bytes read so far. Any seek that
  // would really move is refused.
  EXPECT_EQ(s->seek(0, MxSeek::Current, 0), 10u);
  EXPECT_EQ(statusOf([&] { s->seek(0, MxSeek::Begin, 0); }), MxStatus::SeekNotSupported);
  EXPECT_EQ(statusOf([&] { s->seek(1, MxSeek::Current, 0); }), MxStatus::SeekNotSupported);
  // The thread uses the server handle, so it has to finish before that handle is closed.
  peer.join();
  s.reset();
  ostp::closeFile(server);
}

}  // namespace
