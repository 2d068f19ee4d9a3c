// The write-use probe against real opens by another process.
#include <gtest/gtest.h>
#include <fcntl.h>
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
  Holder(const std::string& path, int flags) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), flags);
      char c = fd >= 0 ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1) ::_exit(2);
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    opened_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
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

}  // namespace
}  // namespace ostp
