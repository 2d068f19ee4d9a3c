// The write-use probe against real opens by another process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ostplatform/utf.h"
#include "ostplatform/writeprobe.h"

namespace ostp {
namespace {

// A child process that opens the file with the given flags and keeps it open until the
// parent closes the pipe.
class Holder {
 public:
  // Returns only after the child has reported its open, 'y' or 'n', so a probe made afterwards
  // cannot run ahead of the child's descriptor.
  Holder(const std::string& path, int flags) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), flags);
      char c = fd >= 0 ? 'y' : 'n';
      // _exit ends the forked copy without flushing stdio buffers or running exit handlers it
      // inherited from the test program.
      if (::write(ready[1], &c, 1) != 1) ::_exit(2);
      // The parent writes nothing, so this read blocks until the last write end of the pipe is
      // closed and then returns 0. That is why the child closed its own copy of release[1] above:
      // holding it, the child would wait for itself forever.
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    // With the parent's copy of the write end closed, a child that dies before reporting gives end
    // of file here, which counts as not opened instead of hanging the test.
    opened_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  // Closing must come before waiting, or both processes would wait for each other. Once waitpid
  // has reaped the child, its descriptor is gone and the next probe sees the file without it.
  ~Holder() {
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool opened() const { return opened_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool opened_ = false;
};

TEST(WriteProbe, SeesWritersOfOtherProcesses) {
  char tmpl[] = "/tmp/ostp_writeprobe_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/f.txt";
  // The temporary stream closes at the end of the statement, so the test's own writing is over
  // before the first probe.
  std::ofstream(file) << "data";
  const std::u16string wide = fromNative(file);

  EXPECT_EQ(fileOpenForWriting(wide), WriteUse::Idle);
  {
    Holder writer(file, O_WRONLY);
    ASSERT_TRUE(writer.opened());
    EXPECT_EQ(fileOpenForWriting(wide), WriteUse::InUse);
  }
  {
    Holder reader(file, O_RDONLY);
    ASSERT_TRUE(reader.opened());
    EXPECT_EQ(fileOpenForWriting(wide), WriteUse::Idle);
  }
  EXPECT_EQ(fileOpenForWriting(wide), WriteUse::Idle);
  EXPECT_EQ(fileOpenForWriting(fromNative(dir + "/missing")), WriteUse::Unknown);
  EXPECT_EQ(fileOpenForWriting(fromNative(dir)), WriteUse::Unknown);
  std::system(("rm -rf '" + dir + "'").c_str());
}

// Where an overwrite lands: copy-on-write and log-structured file systems by their type, a
// plain file here by the file system it lies on.
TEST(OverwriteReach, FileSystemsThatWriteElsewhereAreKnownByType) {
  for (const unsigned long type : {0x9123683EUL, 0x2FC12FC1UL, 0xCA451A4EUL, 0xF2F52010UL})
    EXPECT_TRUE(fileSystemWritesElsewhere(type)) << std::hex << type;
  for (const unsigned long type : {0xEF53UL, 0x01021994UL, 0x58465342UL})  // ext4, tmpfs, XFS
    EXPECT_FALSE(fileSystemWritesElsewhere(type)) << std::hex << type;

  char pattern[] = "/tmp/ostp-reach-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string file = std::string(pattern) + "/f";
  std::ofstream(file) << std::string(10000, 'x');
  struct statfs fs {};
  ASSERT_EQ(::statfs(pattern, &fs), 0);
  // Derived from the file system found under /tmp, so the test holds on either kind of machine.
  const OverwriteReach expected =
      fileSystemWritesElsewhere(static_cast<unsigned long>(fs.f_type)) ? OverwriteReach::NewBlocks : OverwriteReach::SameBlocks;
  EXPECT_EQ(overwriteReach(fromNative(file)), expected);
  EXPECT_EQ(overwriteReach(fromNative(file + "-missing")), OverwriteReach::Unknown);

  // The replaced probe is kept and put back, so the last check gets the real answer again.
  const OverwriteProbe previous = setOverwriteProbe([](std::u16string_view) { return OverwriteReach::NewBlocks; });
  EXPECT_EQ(overwriteReach(fromNative(file)), OverwriteReach::NewBlocks);
  setOverwriteProbe(previous);
  EXPECT_EQ(overwriteReach(fromNative(file)), expected);
  ::unlink(file.c_str());
  ::rmdir(pattern);
}

}  // namespace
}  // namespace ostp
