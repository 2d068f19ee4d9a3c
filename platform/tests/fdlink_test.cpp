// Naming a file made without a name through its descriptor.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ostplatform/fdwrite.h"

namespace ostp {
namespace {

class FdLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostp_fdlink_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string native(const std::string& name) const { return dir_ + "/" + name; }
  std::string readText(const std::string& name) const {
    std::ifstream in(native(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A file without a name in the test folder holding text, or -1.
  int unnamed(const std::string& text) const {
    const int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0 && !writeAll(fd, text)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Names a new file as a process that may not name a descriptor by itself (it opened the file
  // as another user and lacks the privilege): the /proc way must serve. The child's exit code:
  // 0 named, 100 + errno otherwise, 99 could not become that process, 97 the system lets it
  // name the descriptor itself.
  int nameAsOtherUser(const std::string& text, const std::string& name) const {
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = unnamed(text);
      // Its own file (the system lets nobody else link it), opened by someone else.
      if (fd < 0 || ::fchown(fd, 65534, 65534) != 0) ::_exit(99);
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(99);
      ::prctl(PR_SET_DUMPABLE, 1);
      // The system must refuse the descriptor itself here, or the test shows nothing.
      if (::linkat(fd, "", AT_FDCWD, native("probe").c_str(), AT_EMPTY_PATH) == 0) ::_exit(97);
      const int first = linkDescriptorAt(fd, AT_FDCWD, native(name).c_str());
      if (first != 0) ::_exit(100 + first);
      // The refusal is remembered: the next file is named the same way at once.
      const int fd2 = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
      if (fd2 < 0 || !writeAll(fd2, text)) ::_exit(99);
      const int second = linkDescriptorAt(fd2, AT_FDCWD, native(name + "2").c_str());
      ::_exit(second == 0 ? 0 : 100 + second);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
  }
  std::string dir_;
};

TEST_F(FdLinkTest, NamesTheFileNeverOverAnything) {
  const int fd = unnamed("first");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(linkDescriptorAt(fd, AT_FDCWD, native("a").c_str()), 0);
  EXPECT_EQ(readText("a"), "first");
  // A taken name stays what it was; so does a name in a missing folder.
  const int other = unnamed("second");
  ASSERT_GE(other, 0);
  EXPECT_EQ(linkDescriptorAt(other, AT_FDCWD, native("a").c_str()), EEXIST);
  EXPECT_EQ(readText("a"), "first");
  EXPECT_EQ(linkDescriptorAt(other, AT_FDCWD, native("missing/b").c_str()), ENOENT);
  // Relative to an open folder; the same file may take a second name.
  const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(linkDescriptorAt(other, folder, "b"), 0);
  EXPECT_EQ(linkDescriptorAt(fd, folder, "c"), 0);
  EXPECT_EQ(readText("b"), "second");
  EXPECT_EQ(readText("c"), "first");
  ::close(folder);
  ::close(fd);
  ::close(other);
}

TEST_F(FdLinkTest, NamesTheFileWhereNamingTheDescriptorIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to become another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const int code = nameAsOtherUser("text", "a");
  if (code == 99) GTEST_SKIP() << "cannot become another user here";
  if (code == 97) GTEST_SKIP() << "this system lets any process name the descriptor";
  ASSERT_EQ(code, 0);
  EXPECT_EQ(readText("a"), "text");
  EXPECT_EQ(readText("a2"), "text");
}

TEST_F(FdLinkTest, FoldersMadeDurablyToTheirEnd) {
  bool made = false;
  EXPECT_EQ(makeFoldersDurably(native("a/b/c/"), 0777, &made), 0);
  EXPECT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(::stat(native("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // There already: nothing made, no error.
  EXPECT_EQ(makeFoldersDurably(native("a/b"), 0777, &made), 0);
  EXPECT_FALSE(made);
  // A file in the way of a folder to make, or below it.
  std::ofstream(native("file")) << "x";
  EXPECT_EQ(makeFoldersDurably(native("file"), 0777, &made), EEXIST);
  EXPECT_EQ(makeFoldersDurably(native("file/below"), 0777, &made), ENOTDIR);
  EXPECT_EQ(syncFolder(native("a/b")), 0);
  EXPECT_EQ(syncFolder(native("missing")), ENOENT);
}

}  // namespace
}  // namespace ostp
