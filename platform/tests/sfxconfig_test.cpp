/*
 * Checks how the stub configuration is read and which files are accepted as the administrator's.
 * The fixture points OST_SFX_CONFIG at a system file and XDG_CONFIG_HOME at a user folder, both in
 * a temporary folder, so nothing installed on the machine counts. The tests write these files with
 * chosen contents and modes and then load them anew, since each loadSfxConfig call has to see the
 * current state.
 */
#include "ostplatform/sfxconfig.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tempdir.h"

namespace {

namespace fs = std::filesystem;

class SfxConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "etc");
    fs::create_directories(dir_.path() / "home" / "ostrel");
    ::setenv("OST_SFX_CONFIG", sys().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "home").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("OST_SFX_CONFIG");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  std::string sys() const { return (dir_.path() / "etc" / "sfx.conf").string(); }
  std::string user() const { return (dir_.path() / "home" / "ostrel" / "sfx.conf").string(); }
  // The mode is set with chmod after writing, because the umask would take bits away from a mode
  // given at creation.
  static void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  }
  ostp::test::TempDir dir_;
};

TEST_F(SfxConfig, SystemFileGivesLocationPasswordsAndHashList) {
  EXPECT_FALSE(ostp::loadSfxConfig().found);
  write(sys(), "# stub library\nFileLocation = /opt/stubs/lib.bin\nPassword1=0aFF\nPassword2 = zz\n"
               "HashList=/opt/stubs/list\n");
  ostp::SfxConfig c = ostp::loadSfxConfig();
  ASSERT_TRUE(c.found);
  EXPECT_EQ(c.admin, ::geteuid());
  EXPECT_EQ(c.fileLocation, "/opt/stubs/lib.bin");
  EXPECT_EQ(c.password1, (std::vector<uint8_t>{0x0A, 0xFF}));
  EXPECT_TRUE(c.password2.empty());  // not hex
  EXPECT_EQ(ostp::sfxHashListFor(c, "/x/lib"), "/opt/stubs/list");
  c.hashList.clear();
  // With no list configured, the name comes from the library: /x/lib gives /x/lib.sha256.
  EXPECT_EQ(ostp::sfxHashListFor(c, "/x/lib"), "/x/lib.sha256");

  // A system file that others may change is not used at all.
  ::chmod(sys().c_str(), 0666);
  EXPECT_FALSE(ostp::loadSfxConfig().found);
}

TEST_F(SfxConfig, UserFileCountsOnlyWhenTheSystemFileAllowsIt) {
  // The user file's own AllowUserFile line must not count: the first load below still answers with
  // the system file's location.
  write(user(), "FileLocation = /home/me/lib.bin\nHashList = /home/me/list\nAllowUserFile = yes\n");
  write(sys(), "FileLocation = /opt/lib.bin\n");
  EXPECT_EQ(ostp::loadSfxConfig().fileLocation, "/opt/lib.bin");
  write(sys(), "FileLocation = /opt/lib.bin\nAllowUserFile = Yes\n");
  const ostp::SfxConfig c = ostp::loadSfxConfig();
  EXPECT_EQ(c.fileLocation, "/home/me/lib.bin");
  EXPECT_EQ(c.hashList, "");  // only the system file names the hash list
}

TEST_F(SfxConfig, AdminOnlyFilesRefuseWhatOthersCouldChange) {
  const fs::path safe = dir_.path() / "safe";
  fs::create_directories(safe);
  ::chmod(safe.c_str(), 0755);
  const uid_t me = ::geteuid();
  write((safe / "list").string(), "abc");
  EXPECT_EQ(ostp::readAdminOnlyFile((safe / "list").string(), me), "abc");

  // Write permission for the group alone is enough to refuse the file.
  write((safe / "open").string(), "abc", 0664);
  EXPECT_FALSE(ostp::readAdminOnlyFile((safe / "open").string(), me));
  EXPECT_FALSE(ostp::readAdminOnlyFile((safe / "missing").string(), me));

  const fs::path shared = dir_.path() / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  write((shared / "list").string(), "abc");
  // The file itself has mode 0644, but in a folder open to all anybody could put another file
  // under its name.
  EXPECT_FALSE(ostp::readAdminOnlyFile((shared / "list").string(), me));

  // A file that belongs to someone else (only root can make one here).
  if (me == 0) {
    ASSERT_EQ(::chown((safe / "list").c_str(), 12345, 12345), 0);
    EXPECT_FALSE(ostp::readAdminOnlyFile((safe / "list").string(), 0 + 1));
    // The owner is compared with the id passed in, not with the user running the test.
    EXPECT_TRUE(ostp::readAdminOnlyFile((safe / "list").string(), 12345));
  }
}

}  // namespace
