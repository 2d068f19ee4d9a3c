// The file system object on real temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "MxTestStatus.h"
#include "core/FileFind.h"
#include "core/FileSystem.h"
#include "MxArchive/MxDate.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "ostplatform/utf.h"
#include "ostplatform/winfile.h"

namespace {

// Looks at the entry itself and doesn't follow a link, so a link counts as existing even when its
// target is gone.
bool existsEntry(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Gives each test its own temporary folder and the shared file system object. That object is only
// borrowed: the fixture doesn't release it.
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mx_fs_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    fs_ = FileSystem::instance();
    ASSERT_NE(fs_, nullptr);
  }
  void TearDown() override {
    // Tests leave read-only entries behind, and a folder without write permission would keep its
    // contents from being removed, so the permission is given back first.
    std::system(("chmod -R u+w '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'").c_str());
  }
  std::u16string path(const std::string& name) const { return ostp::fromNative(dir_ + "/" + name); }
  std::string native(const std::string& name) const { return dir_ + "/" + name; }
  void writeText(const std::string& name, const std::string& text) const {
    std::ofstream(native(name)) << text;
  }
  std::string dir_;
  FileSystem* fs_ = nullptr;
};

TEST_F(FileSystemTest, LongPathPreparation) {
  struct Case {
    std::u16string path;
    std::u16string prepared;
  };
  // The two paths are 259 and 260 characters long with their slash, the last length without the
  // long-path prefix and the first with it. A path that already has the prefix must not get a
  // second one.
  const std::u16string p259 = u"/" + std::u16string(258, u'a');
  const std::u16string p260 = u"/" + std::u16string(259, u'a');
  const std::u16string back260 = u"\\" + std::u16string(259, u'a');
  const std::u16string already = u"\\\\?\\" + std::u16string(300, u'b');
  const Case cases[] = {
      {p259, u"\\" + std::u16string(258, u'a')},
      {p260, u"\\\\?\\" + back260},
      {already, already},
      {u"a/b\\c", u"a\\b\\c"},
  };
  for (const Case& c : cases) {
    MxString out;
    FileSystem::toApiPath(out, c.path.c_str());
    EXPECT_EQ(std::u16string(out.str()), c.prepared);
  }
  MxString forced;
  // This call puts the prefix on whatever the length, so even a three-character path gets it.
  // Slashes are turned into backslashes here as well.
  FileSystem::makeApiPath(forced, u"x/y", MxNpos, false);
  EXPECT_EQ(std::u16string(forced.str()), u"\\\\?\\x\\y");
}

TEST_F(FileSystemTest, LongPreparedPathsReachRealFiles) {
  // Each round adds 23 characters, so the path ends up at 300 or a little more, beyond the length
  // from which the prefix is used. Creating it has to make all the missing folders, and removing
  // the first segment takes the whole chain away.
  std::string deep = dir_;
  while (deep.size() < 300) deep += "/segment_of_a_long_path";
  ASSERT_TRUE(fs_->createFolder(ostp::fromNative(deep).c_str(), nullptr));
  EXPECT_TRUE(fs_->isFolder(ostp::fromNative(deep).c_str()));
  EXPECT_TRUE(fs_->removeFolder(path("segment_of_a_long_path").c_str(), true));
  EXPECT_FALSE(existsEntry(native("segment_of_a_long_path")));
}

TEST_F(FileSystemTest, ObjectModel) {
  EXPECT_EQ(fs_->getInterface(0), nullptr);
  EXPECT_EQ(fs_->getInterface(59), static_cast<void*>(fs_));
  EXPECT_EQ(fs_->getInterface(199), static_cast<void*>(fs_));
  MxFileSystem* own = nullptr;
  mxCreateFileSystem(&own);
  ASSERT_NE(own, nullptr);
  // The created object is a separate one and not the shared instance. Its single reference belongs
  // to the test, so the release answers 0.
  EXPECT_NE(own, static_cast<MxFileSystem*>(fs_));
  EXPECT_TRUE(own->isUnicode());
  EXPECT_EQ(own->release(), 0);
  EXPECT_EQ(statusOf([&] { fs_->isFolder(nullptr); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { fs_->deleteFile(nullptr); }), MxStatus::InvalidArgument);
}

TEST_F(FileSystemTest, FoldersAttributesAndStat) {
  // Three levels are made in one call, and the slash at the end doesn't count as another level. A
  // folder that is already there is a success, but a file in the middle of the path is a failure.
  ASSERT_TRUE(fs_->createFolder(path("a/b/c/").c_str(), nullptr));
  EXPECT_TRUE(fs_->isFolder(path("a/b/c").c_str()));
  EXPECT_TRUE(fs_->createFolder(path("a/b").c_str(), nullptr));  // already there
  writeText("a/f.txt", "hello");
  EXPECT_FALSE(fs_->isFolder(path("a/f.txt").c_str()));
  EXPECT_FALSE(fs_->createFolder(path("a/f.txt/sub").c_str(), nullptr));

  uint32_t attrs = 0;
  EXPECT_FALSE(fs_->getAttributes(attrs, path("missing").c_str()));
  fs_->setAttributes(path("a/f.txt").c_str(), 0x1 | 0x800 | 0x4000, nullptr);
  ASSERT_TRUE(fs_->getAttributes(attrs, path("a/f.txt").c_str()));
  // Of the three bits set, only read-only comes back.
  EXPECT_EQ(attrs & 0x4801, 0x1u);  // no compression or EFS on this volume
  EXPECT_EQ(statusOf([&] { fs_->setAttributes(path("gone").c_str(), 0, nullptr); }), 302u);

  MxStat stat;
  ASSERT_TRUE(fs_->getStat(stat, path("a/f.txt").c_str(), nullptr));
  // The name is just the last component here, while the stat of an open file stream holds the full
  // path it was opened with.
  EXPECT_EQ(std::u16string(stat.getName().str()), u"f.txt");
  EXPECT_EQ(stat.getSize(), 5u);
  EXPECT_EQ(stat.getUsageMask(), 0x3F);
  EXPECT_FALSE(fs_->getStat(stat, path("missing").c_str(), nullptr));

  // The mask starts empty, so setStat applies only the dates set afterwards and leaves the rest of
  // the file's properties alone.
  MxStat change(nullptr, 0);
  change.setModifyDate(MxDate(static_cast<uint64_t>(1000000000)));
  change.setAccessDate(MxDate(static_cast<uint64_t>(1100000000)));
  // Takes the read-only attribute set above away again, so that the file is an ordinary one when
  // its dates are changed.
  fs_->setAttributes(path("a/f.txt").c_str(), 0x80, nullptr);
  fs_->setStat(path("a/f.txt").c_str(), change, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(native("a/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(st.st_atime, 1100000000);
  MxStat folderDates(nullptr, 0);
  // The folder bit is set in the stat because the dates are meant for a folder.
  folderDates.setAttributes(0x10);
  folderDates.setModifyDate(MxDate(static_cast<uint64_t>(1200000000)));
  fs_->setStat(path("a/b").c_str(), folderDates, nullptr);
  ASSERT_EQ(::stat(native("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1200000000);
  EXPECT_EQ(statusOf([&] { fs_->setStat(path("nofile").c_str(), change, nullptr); }), 302u);
}

TEST_F(FileSystemTest, NamesAndVolumes) {
  MxString out;
  // The names below are completed from the current folder, which belongs to the whole process. "x"
  // doesn't exist, so ".." has to be resolved in the text and not on disk.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  fs_->getFullPathName(out, u"x/../y");
  EXPECT_EQ(std::u16string(out.str()), path("y"));
  fs_->getCurrentFolder(out);
  EXPECT_EQ(std::u16string(out.str()), ostp::fromNative(dir_));
  ASSERT_EQ(::chdir("/"), 0);
  // The source here is the text of the output string itself. Filling the output would overwrite
  // what is still being read, so the call refuses it.
  EXPECT_EQ(statusOf([&] { fs_->makeFullPath(out, out.str()); }), MxStatus::InvalidArgument);
  writeText("short", "");
  fs_->getShortPathName(out, path("short").c_str());
  EXPECT_EQ(std::u16string(out.str()), path("short"));
  // Asking for the short name of a missing file is an error, while the long name of a missing file
  // comes back just as it was given.
  EXPECT_EQ(statusOf([&] { fs_->getShortPathName(out, path("none").c_str()); }), 302u);
  fs_->getLongPathName(out, path("none").c_str());
  EXPECT_EQ(std::u16string(out.str()), path("none"));

  EXPECT_FALSE(fs_->getSpecialPath(out, 0));
  EXPECT_TRUE(out.isEmpty());
  EXPECT_EQ(statusOf([&] { fs_->getSpecialPath(out, 1); }), MxStatus::InvalidArgument);
  // These are the drive type numbers of the Windows interface: 4 for a network share, 3 for a
  // fixed disk and 6 for a RAM disk, which fits the memory-backed /dev/shm.
  EXPECT_EQ(fs_->getDriveType(u"\\\\server\\share"), 4u);
  EXPECT_EQ(fs_->getDriveType(path("").c_str()), 3u);
  EXPECT_EQ(fs_->getDriveType(u"/dev/shm"), 6u);
  uint64_t free = 0;
  EXPECT_TRUE(fs_->getDiskFreeSpace(path("").c_str(), free));
  EXPECT_GT(free, 0u);
  fs_->getVolumeLabel(out, path("").c_str());
  EXPECT_TRUE(out.isEmpty());
  EXPECT_NE(statusOf([&] { fs_->setVolumeLabel(path("").c_str(), u"L"); }), 0u);
  EXPECT_FALSE(fs_->encryptFile(path("short").c_str()));

  // The security data read from one file is applied to another, and the mode must travel with it.
  // 0604 is chosen because a new file would hardly get that mode by itself.
  std::vector<uint8_t> sd;
  ::chmod(native("short").c_str(), 0604);
  ASSERT_EQ(fs_->getNamedSecurityInfo(path("short").c_str(), sd), 0u);
  writeText("other", "");
  ASSERT_EQ(fs_->setNamedSecurityInfo(path("other").c_str(), sd), 0u);
  struct stat st {};
  ::stat(native("other").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
}

TEST_F(FileSystemTest, TempFilesFallBackToTheSystemFolder) {
  ::mkdir(native("systmp").c_str(), 0700);
  const char* const was = std::getenv("TMPDIR");
  // The text is copied because the pointer from getenv may no longer be valid once the variable is
  // changed. The pointer itself is used afterwards only to tell whether there was a value.
  const std::string saved = was == nullptr ? std::string() : std::string(was);
  ::setenv("TMPDIR", native("systmp").c_str(), 1);
  MxString name;
  MxFileHandle h = MxInvalidFileHandle;
  // The last argument must be 0 here; 1 is refused before a file is created.
  EXPECT_EQ(statusOf([&] { fs_->createTempFile(h, name, path("").c_str(), 1); }),
            MxStatus::InvalidArgument);
  EXPECT_EQ(fs_->createTempFile(h, name, path("").c_str(), 0), 0u);
  EXPECT_NE(h, MxInvalidFileHandle);
  EXPECT_EQ(std::u16string(name.str()).rfind(path("Mx"), 0), 0u);
  ostp::closeFile(h);
  // The folder asked for doesn't exist, so the file goes to the one named by TMPDIR and the call
  // still answers 0. The name is the only sign of where it ended up.
  EXPECT_EQ(fs_->createTempFile(h, name, path("no/such").c_str(), 0), 0u);
  EXPECT_EQ(std::u16string(name.str()).rfind(path("systmp/Mx"), 0), 0u);
  ostp::closeFile(h);
  fs_->getTempFileName(name, path("").c_str());
  EXPECT_TRUE(existsEntry(ostp::toNative(name.str())));  // the name is reserved on disk
  EXPECT_EQ(statusOf([&] { fs_->getTempFileName(name, u""); }), MxStatus::InvalidArgument);
  fs_->getTempPath(name);
  EXPECT_EQ(std::u16string(name.str()), path("systmp/"));
  // Later tests run in the same process and need the old setting. A variable that was not set is
  // removed again, because an empty one is not the same thing.
  if (was == nullptr) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST_F(FileSystemTest, MovesNeverReplaceAndReportOtherVolumes) {
  writeText("from", "1");
  writeText("to", "2");
  // A target that exists is refused with 301, as Windows does for a plain move, whereas rename on
  // this platform would replace it silently.
  EXPECT_EQ(statusOf([&] { fs_->move(path("from").c_str(), path("to").c_str()); }), 301u);
  EXPECT_TRUE(fs_->move(path("from").c_str(), path("moved").c_str()));
  EXPECT_EQ(statusOf([&] { fs_->move(path("gone").c_str(), path("x").c_str()); }), 302u);
  // Paths whose first components differ but that lie on one volume: the refusal still
  // throws instead of asking the caller to copy over the target.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  // The first "from" has been moved away by now, so a new one is needed.
  writeText("from", "1");
  // The status is kept and checked later, so that the old current folder is restored before a
  // failed check can end the test.
  const uint32_t refused = statusOf([&] { fs_->move(u"from", path("to").c_str()); });
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(refused, 301u);
  std::ifstream kept(native("to"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "2");
  EXPECT_TRUE(fs_->move(path("from").c_str(), path("moved2").c_str()));

  char tmpl[] = "/dev/shm/mx_fs_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::u16string other = ostp::fromNative(std::string(tmpl) + "/moved");
  // Across volumes the move answers false instead of throwing, which leaves the copying to the
  // caller. The source must still be there for that.
  EXPECT_FALSE(fs_->move(path("moved").c_str(), other.c_str()));
  EXPECT_TRUE(existsEntry(native("moved")));
  std::system((std::string("rm -rf ") + tmpl).c_str());
}

TEST_F(FileSystemTest, RecursiveRemoveClearsAttributesAndLeavesLinkTargets) {
  ::mkdir(native("outside").c_str(), 0755);
  writeText("outside/keep", "k");
  ASSERT_TRUE(fs_->createFolder(path("tree/sub").c_str(), nullptr));
  writeText("tree/ro", "r");
  // The read-only bit would stop a plain delete, so the recursive removal has to clear attributes
  // before it deletes.
  fs_->setAttributes(path("tree/ro").c_str(), 0x1 | 0x2, nullptr);
  writeText("tree/sub/f", "f");
  // One link points at a folder and one at a file, both outside the tree. Following either would
  // destroy "outside/keep", so the links must be removed as entries of their own.
  ASSERT_EQ(::symlink(native("outside").c_str(), native("tree/sub/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(native("outside/keep").c_str(), native("tree/filelink").c_str()), 0);
  // Without the recursive flag a folder that isn't empty stays, and the answer is false.
  EXPECT_FALSE(fs_->removeFolder(path("tree").c_str(), false));
  EXPECT_TRUE(fs_->removeFolder(path("tree").c_str(), true));
  EXPECT_FALSE(existsEntry(native("tree")));
  EXPECT_TRUE(existsEntry(native("outside/keep")));
  // A link named as the folder itself is removed as a link; the folder it points at stays.
  ASSERT_EQ(::symlink(native("outside").c_str(), native("toplink").c_str()), 0);
  EXPECT_TRUE(fs_->removeFolder(path("toplink").c_str(), true));
  EXPECT_FALSE(existsEntry(native("toplink")));
  EXPECT_TRUE(existsEntry(native("outside/keep")));
  EXPECT_TRUE(fs_->deleteFile(path("outside/keep").c_str()));
}

TEST_F(FileSystemTest, RecursiveRemoveNeverFollowsBackslashNames) {
  // On this platform '\' is an ordinary name character, and "..\victim" turned into a path
  // would name the tree's neighbour.
  writeText("victim", "v");
  ::mkdir(native("victimdir").c_str(), 0755);
  writeText("victimdir/inner", "i");
  ASSERT_TRUE(fs_->createFolder(path("tree/sub").c_str(), nullptr));
  // This is one file name inside "tree/sub". Read as a path it would climb two levels and reach
  // "victim" next to the tree. The folder made after it does the same with one level and
  // "victimdir".
  writeText("tree/sub/..\\..\\victim", "x");
  ::mkdir(native("tree/..\\victimdir").c_str(), 0755);
  writeText("tree/plain", "p");
  // The two odd entries can't be removed under their real names, so the tree stays and the answer
  // is false. Everything with an ordinary name is still deleted.
  EXPECT_FALSE(fs_->removeFolder(path("tree").c_str(), true));
  EXPECT_TRUE(existsEntry(native("victim")));
  EXPECT_TRUE(existsEntry(native("victimdir/inner")));
  EXPECT_TRUE(existsEntry(native("tree")));
  EXPECT_FALSE(existsEntry(native("tree/plain")));
}

TEST_F(FileSystemTest, AFileThatCannotGoKeepsTheTopFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // An unprivileged owner of the tree cannot delete what root keeps inside it.
  ::mkdir(native("top").c_str(), 0755);
  ::mkdir(native("top/locked").c_str(), 0755);
  writeText("top/free", "");
  writeText("top/locked/f", "");
  // Deleting an entry needs write permission on the folder that holds it. The child owns "top" and
  // so can remove "free", but "locked" belongs to root and its file has to stay.
  ASSERT_EQ(::chown(native("top").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(native("top/free").c_str(), 65534, 65534), 0);
  const std::u16string top = path("top");
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(99);
    // The child returns 0 when the removal reports failure, which is what the test expects, and 1
    // when it claims success. The 99 before it stands for privileges that could not be dropped.
    _exit(FileSystem::instance()->removeFolder(top.c_str(), true) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(existsEntry(native("top")));
  EXPECT_FALSE(existsEntry(native("top/free")));
  EXPECT_TRUE(existsEntry(native("top/locked/f")));
}

TEST_F(FileSystemTest, FolderEnumerationNamesAndStats) {
  writeText("My Long File Name.text", "12345");
  writeText("b", "");
  ::mkdir(native("dir").c_str(), 0755);
  FileFind find;
  EXPECT_FALSE(find.isOpen());
  EXPECT_FALSE(find.findNext());
  // The folder path already ends in a slash, so the pattern holds two separators in a row and has
  // to work all the same.
  ASSERT_TRUE(find.findFirst((path("") + u"\\*").c_str()));
  std::vector<std::u16string> names;
  // findFirst already stands on the first entry, so the name is taken before moving on. The
  // entries "." and ".." must have been skipped by then.
  do {
    EXPECT_FALSE(find.isDots());
    MxString name;
    find.getName(name, 0);
    names.push_back(name.str());
  } while (find.findNext());
  // The order ignores case: by character value the capital M would come before b and d.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"b", u"dir", u"My Long File Name.text"}));

  // The pattern matches without regard to case, and the search object is used again without being
  // closed first.
  ASSERT_TRUE(find.findFirst(path("my*.TEXT").c_str()));
  MxString name;
  find.getName(name, 1);
  // Form 1 drops the spaces, keeps six characters and adds "~1", with the extension cut to three
  // letters. Form 2 below turns spaces into underscores and simply cuts the name at eight
  // characters, so "My Long File Name" becomes "MY_LONG_".
  EXPECT_EQ(std::u16string(name.str()), u"MYLONG~1.TEX");
  find.getName(name, 2);
  EXPECT_EQ(std::u16string(name.str()), u"MY_LONG_.TEX");
  MxStat stat, second;
  find.getStat(stat, 0, &second);
  EXPECT_EQ(stat.getUsageMask(), 0x3F);
  // The second stat is given but comes back with an empty mask, so nothing in it may be relied on;
  // the first one holds all the fields.
  EXPECT_EQ(second.getUsageMask(), 0);
  EXPECT_EQ(stat.getSize(), 5u);
  EXPECT_EQ(std::u16string(stat.getName().str()), u"My Long File Name.text");
  EXPECT_FALSE(find.findNext());
  EXPECT_FALSE(find.findFirst(path("*.none").c_str()));
  find.close();
  EXPECT_FALSE(find.isOpen());
}

}  // namespace
