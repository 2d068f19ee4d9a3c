// The recycle bin over the desktop's trash folders, checked with the desktop's own trash
// tools (trash-list, trash-restore) where they are installed.
#include "ostplatform/recyclebin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"
#include "support/runprogram.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using ostp::test::TempDir;

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// Only trash-list is looked for; its presence stands for trash-restore as well.
bool haveTrashTools() { return std::system("command -v trash-list >/dev/null 2>&1") == 0; }

// Points the home trash at a folder of the test, for this process and the tools it runs.
class RecycleBinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Unset and set-but-empty are different states, so a flag is kept beside the old value and
    // TearDown can bring back either one.
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    // The folder is only named here, not made: the first move into the trash has to create it.
    data_ = dir_.path() / "data";
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }
  void TearDown() override {
    if (hadOld_) {
      ::setenv("XDG_DATA_HOME", old_.c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  fs::path trash() const { return data_ / "Trash"; }
  std::string trashList() const {
    return ostp::test::runProgram({"/usr/bin/env", "XDG_DATA_HOME=" + data_.string(), "trash-list"}).out;
  }
  // Answers trash-restore's question with the first entry under folder.
  int trashRestore(const fs::path& folder) const {
    // The tool lists the candidates and asks for an index; the piped 0 picks the first.
    const std::string cmd = "cd '" + folder.string() + "' && echo 0 | XDG_DATA_HOME='" + data_.string() +
                            "' trash-restore '" + folder.string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }

  TempDir dir_;
  fs::path data_;
  bool hadOld_ = false;
  std::string old_;
};

TEST_F(RecycleBinTest, FileGoesToHomeTrashWithInfoAndComesBack) {
  // The space and the percent sign both need escaping in the info file: "report 100%.txt" must
  // become "report%20100%25.txt". The file in the trash keeps its plain name.
  const fs::path f = dir_.write("work/report 100%.txt", "content");
  ostp::TrashedItem item;
  ASSERT_EQ(ostp::moveToTrash(ostp::fromNative(f.string()), &item), 0);
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ(item.file, (trash() / "files" / "report 100%.txt").string());
  EXPECT_EQ(slurp(item.file), "content");
  const std::string info = slurp(item.infoFile);
  // regex_match has to cover the whole text, so the info file may hold these three lines and
  // nothing more. The group captures the encoded path.
  const std::regex shape("\\[Trash Info\\]\nPath=(.*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(info, m, shape)) << info;
  EXPECT_EQ(m[1].str(), ostp::trashPercentEncode(f.string()));
  EXPECT_NE(m[1].str().find("report%20100%25.txt"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(trash().c_str(), &st), 0);
  // The mask 077 covers the group and other bits: the trash must be closed to everyone but its
  // owner.
  EXPECT_EQ(st.st_mode & 077, 0u);

  if (!haveTrashTools()) GTEST_SKIP() << "trash-cli not installed";
  EXPECT_NE(trashList().find(f.string()), std::string::npos) << trashList();
  ASSERT_EQ(trashRestore(f.parent_path()), 0);
  EXPECT_EQ(slurp(f), "content");
  EXPECT_FALSE(fs::exists(item.infoFile));
}

TEST_F(RecycleBinTest, SameNameTwiceKeepsBothAndFoldersGoWhole) {
  const fs::path a = dir_.write("one/a.txt", "first");
  ASSERT_EQ(ostp::moveToTrash(ostp::fromNative(a.string())), 0);
  dir_.write("one/a.txt", "second");
  ostp::TrashedItem second;
  ASSERT_EQ(ostp::moveToTrash(ostp::fromNative(a.string()), &second), 0);
  // The number goes before the extension, and the second item of a name gets 2: a.txt, then
  // a_2.txt.
  EXPECT_EQ(fs::path(second.file).filename(), "a_2.txt");
  EXPECT_EQ(slurp(trash() / "files" / "a.txt"), "first");
  EXPECT_EQ(slurp(second.file), "second");

  dir_.write("tree/sub/b.txt", "b");
  const fs::path tree = dir_.path() / "tree";
  ostp::TrashedItem folder;
  // The trailing slash must not leave the item without a name; the folder still moves as one item
  // with its contents.
  ASSERT_EQ(ostp::moveToTrash(ostp::fromNative(tree.string() + "/"), &folder), 0);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(slurp(fs::path(folder.file) / "sub/b.txt"), "b");

  // A trash that already holds a thousand items of one name still takes another, under a
  // random number (the numbered names are not walked further).
  for (int n = 1; n <= 1000; ++n) {
    // Gives c.log, c_2.log and so on up to c_1000.log. Only info files are written, with no
    // trashed files beside them, so an info file alone must be enough to make a name count as
    // taken.
    const std::string name = n == 1 ? "c.log" : "c_" + std::to_string(n) + ".log";
    std::ofstream(trash() / "info" / (name + ".trashinfo")) << "[Trash Info]\n";
  }
  const fs::path c = dir_.write("one/c.log", "third");
  ostp::TrashedItem full;
  ASSERT_EQ(ostp::moveToTrash(ostp::fromNative(c.string()), &full), 0);
  // The random part is 16 lower-case hex digits, again placed before the extension.
  EXPECT_TRUE(std::regex_match(fs::path(full.file).filename().string(), std::regex("c_[0-9a-f]{16}\\.log")))
      << full.file;
  EXPECT_EQ(slurp(full.file), "third");
  EXPECT_TRUE(fs::exists(full.infoFile));

  if (!haveTrashTools()) GTEST_SKIP() << "trash-cli not installed";
  const std::string listed = trashList();
  EXPECT_NE(listed.find(tree.string()), std::string::npos) << listed;
  EXPECT_NE(listed.find(a.string()), std::string::npos) << listed;
  EXPECT_NE(listed.find(c.string()), std::string::npos) << listed;
}

TEST_F(RecycleBinTest, FailuresLeaveNothingBehind) {
  EXPECT_EQ(ostp::moveToTrash(ostp::fromNative((dir_.path() / "missing").string())), ENOENT);
  // The root exists but can't be trashed, hence EINVAL, while an empty path counts as missing.
  EXPECT_EQ(ostp::moveToTrash(u"/"), EINVAL);
  EXPECT_EQ(ostp::moveToTrash(u""), ENOENT);
  // The trash itself is never moved into the trash.
  dir_.write("x", "x");
  // This move makes the trash folders, so the next call is refused for what it names and not
  // because the path is missing.
  ASSERT_EQ(ostp::moveToTrash(ostp::fromNative((dir_.path() / "x").string())), 0);
  EXPECT_EQ(ostp::moveToTrash(ostp::fromNative((trash() / "files").string())), EINVAL);
  // A trash folder that is a link to elsewhere is refused.
  fs::remove_all(trash());
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", trash());
  const fs::path y = dir_.write("y", "y");
  EXPECT_EQ(ostp::moveToTrash(ostp::fromNative(y.string())), ENOTDIR);
  EXPECT_TRUE(fs::exists(y));
  // The refusal must come before anything is created through the link.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
}

TEST_F(RecycleBinTest, OtherVolumeUsesItsOwnTrash) {
  struct stat shm {};
  struct stat tmp {};
  // The test needs a writable folder on a different device from the temporary one; with equal
  // device numbers the home trash would serve and nothing would be shown.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second writable volume";
  }
  const fs::path folder = fs::path("/dev/shm") / ("ostrb-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path f = folder / "v.txt";
  std::ofstream(f) << "volume";
  ostp::TrashedItem item;
  const int r = ostp::moveToTrash(ostp::fromNative(f.string()), &item);
  // The volume's trash sits at its top folder and carries the effective user id, so each user has
  // a separate one.
  const fs::path volTrash = "/dev/shm/.Trash-" + std::to_string(::geteuid());
  std::string info;
  // Everything to be checked is read before the clean-up, and the assertions follow it: a failed
  // ASSERT leaves the test at once and would otherwise strand files in the shared folder.
  if (r == 0) info = slurp(item.infoFile);
  std::string listed;
  if (r == 0 && haveTrashTools()) listed = trashList();
  // The error code overloads don't throw, so clean-up runs to its end even when the move failed
  // and there is no item to remove.
  std::error_code ec;
  fs::remove(item.file, ec);
  fs::remove(item.infoFile, ec);
  fs::remove_all(folder, ec);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(fs::path(item.file).parent_path(), volTrash / "files");
  // Relative to the top of the volume.
  EXPECT_NE(info.find("\nPath=ostrb-" + std::to_string(::getpid()) + "/v.txt\n"), std::string::npos) << info;
  if (haveTrashTools()) {
    EXPECT_NE(listed.find(f.string()), std::string::npos) << listed;
  }
}

TEST_F(RecycleBinTest, ShellDeleteTrashesOrRemovesEachPath) {
  const fs::path a = dir_.write("a", "a");
  const fs::path b = dir_.write("d/b", "b");
  ostp::ShFileOpStruct op;
  op.wFunc = ostp::FO_DELETE;
  op.fFlags = ostp::FOF_ALLOWUNDO | ostp::FOF_NOCONFIRMATION;
  // The list holds both paths in one string: each ends with a null, and one more null ends the
  // list. The nulls are added as single characters because a literal would stop at the first one.
  // The second path is the folder d, so b travels inside it.
  op.pFrom = ostp::fromNative(a.string()) + u'\0' + ostp::fromNative(b.parent_path().string()) + u'\0' + u'\0';
  EXPECT_EQ(ostp::shFileOperation(op), 0);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(trash() / "files" / "a"));
  EXPECT_TRUE(fs::exists(trash() / "files" / "d" / "b"));

  const fs::path c = dir_.write("e/c", "c");
  // Without FOF_ALLOWUNDO the folder is deleted outright, contents included, and must not turn up
  // in the trash.
  op.fFlags = ostp::FOF_NOCONFIRMATION;
  op.pFrom = ostp::fromNative(c.parent_path().string()) + u'\0' + u'\0';
  EXPECT_EQ(ostp::shFileOperation(op), 0);
  EXPECT_FALSE(fs::exists(c.parent_path()));
  EXPECT_FALSE(fs::exists(trash() / "files" / "e"));

  // The same request again: the folder is gone by now, and the answer is a Windows error code, not
  // an errno value as from moveToTrash.
  EXPECT_EQ(ostp::shFileOperation(op), static_cast<int>(ostp::kErrorFileNotFound));
  // The path is still missing, yet the unsupported operation decides the answer.
  op.wFunc = 1;
  EXPECT_EQ(ostp::shFileOperation(op), static_cast<int>(ostp::kErrorInvalidParameter));
}

}  // namespace
