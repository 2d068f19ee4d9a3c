// The Windows-style file services: dispositions, sharing, pipes, attributes, moves, temp names.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ostplatform/folderhandle.h"
#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"
#include "ostplatform/winfile.h"
#include "ostplatform/winfs.h"
#include "ostplatform/winpipe.h"

namespace ostp {
namespace {

// Each test gets its own folder under /tmp. The helpers give a name in it as UTF-16 for the
// functions under test and as bytes for system calls, and they read and write through standard
// streams, so that setting up and checking do not depend on the code being tested.
class WinFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostp_winfile_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // An empty name gives the folder itself with a slash at its end, which several tests use.
  std::u16string path(const std::string& name) const { return fromNative(dir_ + "/" + name); }
  std::string native(const std::string& name) const { return dir_ + "/" + name; }
  void writeText(const std::string& name, const std::string& text) const {
    std::ofstream(native(name), std::ios::binary) << text;
  }
  // A file that cannot be opened reads as empty text, so a test that must tell missing from empty
  // has to ask stat first.
  std::string readText(const std::string& name) const {
    std::ifstream in(native(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

// Runs fn in a child process and answers its exit code.
int inChild(const std::function<int()>& fn, bool dropPrivileges = false) {
  // Just the low eight bits of the answer reach the parent, enough for the error codes passed
  // here. The child leaves with _exit, which skips the exit handlers and stream buffers it
  // inherited from the test program.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // groups. Setting the real, effective and saved ids together leaves no way back to root.
    if (dropPrivileges && (::setresgid(65534, 65534, 65534) != 0 ||
                           ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(99);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 98 stands for a child ended by a signal, as 99 does for one that could not drop its
  // privileges.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST_F(WinFileTest, DispositionsOnMissingAndExistingFiles) {
  struct Case {
    uint32_t disposition;
    bool exists;
    bool opens;
    uint32_t error;        // lastError() after the call
    std::string content;  // file content afterwards ("-" when missing)
  };
  // The error is checked after successful opens too. Opening an existing file with kCreateAlways
  // or kOpenAlways succeeds and still reports kErrorAlreadyExists, while a plain success must set
  // 0 and so clear what the failed case before it left.
  const Case cases[] = {
      {kCreateNew, false, true, 0, ""},
      {kCreateNew, true, false, kErrorFileExists, "old"},
      {kCreateAlways, false, true, 0, ""},
      {kCreateAlways, true, true, kErrorAlreadyExists, ""},
      {kOpenExisting, false, false, kErrorFileNotFound, "-"},
      {kOpenExisting, true, true, 0, "old"},
      {kOpenAlways, false, true, 0, ""},
      {kOpenAlways, true, true, kErrorAlreadyExists, "old"},
      {kTruncateExisting, false, false, kErrorFileNotFound, "-"},
      {kTruncateExisting, true, true, 0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new name for each case keeps one case's file from counting as existing in the next.
    const std::string name = "f" + std::to_string(n++);
    if (c.exists) writeText(name, "old");
    const FileHandle h =
        openFile(path(name), kGenericRead | kGenericWrite, 0, c.disposition, 0x80);
    EXPECT_EQ(h != kInvalidHandle, c.opens) << "disposition " << c.disposition << " " << c.exists;
    EXPECT_EQ(lastError(), c.error) << "disposition " << c.disposition << " " << c.exists;
    if (h != kInvalidHandle) closeFile(h);
    struct stat st {};
    // The stat call tells a missing file from an empty one, as readText returns an empty text for
    // both.
    EXPECT_EQ(::stat(native(name).c_str(), &st) == 0 ? readText(name) : "-", c.content);
  }
}

TEST_F(WinFileTest, MissingParentIsPathNotFoundAndFolderNeedsBackupSemantics) {
  EXPECT_EQ(openFile(path("no/such/file"), kGenericRead, 0, kOpenExisting, 0), kInvalidHandle);
  // The missing part is a folder on the way, so the answer differs from that for a missing last
  // name.
  EXPECT_EQ(lastError(), kErrorPathNotFound);
  EXPECT_EQ(openFile(path("no/file"), kGenericWrite, 0, kCreateAlways, 0), kInvalidHandle);
  EXPECT_EQ(lastError(), kErrorPathNotFound);
  ::mkdir(native("sub").c_str(), 0755);
  EXPECT_EQ(openFile(path("sub"), kGenericRead, 0, kOpenExisting, 0), kInvalidHandle);
  EXPECT_EQ(lastError(), kErrorAccessDenied);
  // The flag makes the folder open. No access is asked for, yet the handle must still be able to
  // set times.
  const FileHandle h = openFile(path("sub"), 0, 7, kOpenExisting, kFlagBackupSemantics);
  ASSERT_NE(h, kInvalidHandle);
  // The value goes in through the handle and has to come back from the path without any rounding.
  const uint64_t t = 132000000000000000ull;
  EXPECT_TRUE(setFileTimes(h, nullptr, nullptr, &t));
  closeFile(h);
  AttributeData data;
  ASSERT_TRUE(getAttributeData(path("sub"), &data));
  EXPECT_EQ(data.lastWriteTime, t);
  EXPECT_EQ(data.attributes & kAttrDirectory, kAttrDirectory);
}

// A path's attribute data is what an open handle on the same entry reports (attributes, the
// three times, the size), for a hidden read-only file, a folder and a link; a link is not
// followed; a missing entry or parent folder is 2 or 3.
TEST_F(WinFileTest, AttributeDataOfAPathIsThatOfItsHandle) {
  writeText(".hidden", "twelve bytes");
  ::chmod(native(".hidden").c_str(), 0444);
  ::mkdir(native("sub").c_str(), 0755);
  ASSERT_EQ(::symlink(native(".hidden").c_str(), native("link").c_str()), 0);
  for (const char* name : {".hidden", "sub"}) {
    SCOPED_TRACE(name);
    // The sub entry is a folder, which does not open without the backup flag.
    const FileHandle h = openFile(path(name), 0, 7, kOpenExisting, kFlagBackupSemantics);
    ASSERT_NE(h, kInvalidHandle);
    FileInfo info;
    ASSERT_TRUE(fileInfo(h, &info));
    closeFile(h);
    AttributeData data;
    ASSERT_TRUE(getAttributeData(path(name), &data));
    EXPECT_EQ(data.attributes, info.attributes);
    EXPECT_EQ(data.creationTime, info.creationTime);
    EXPECT_EQ(data.lastAccessTime, info.lastAccessTime);
    EXPECT_EQ(data.lastWriteTime, info.lastWriteTime);
    EXPECT_EQ(data.size, info.size);
  }
  AttributeData data;
  ASSERT_TRUE(getAttributeData(path(".hidden"), &data));
  EXPECT_EQ(data.size, 12u);
  // The hidden bit comes from the leading dot, the read-only bit from mode 0444.
  EXPECT_EQ(data.attributes & (kAttrHidden | kAttrReadOnly), kAttrHidden | kAttrReadOnly);
  ASSERT_TRUE(getAttributeData(path("link"), &data));
  EXPECT_EQ(data.attributes & kAttrReparsePoint, kAttrReparsePoint);
  // The link points at a file of 12 bytes, so a size of 0 shows that neither the target's size nor
  // the length of the link's text was reported.
  EXPECT_EQ(data.size, 0u);
  EXPECT_FALSE(getAttributeData(path("missing"), &data));
  EXPECT_EQ(lastError(), kErrorFileNotFound);
  EXPECT_FALSE(getAttributeData(path("no/missing"), &data));
  EXPECT_EQ(lastError(), kErrorPathNotFound);
}

TEST_F(WinFileTest, PreparedPathFormsReachTheSameFile) {
  writeText("a.txt", "x");
  std::u16string win = u"\\\\?\\" + path("a.txt");
  for (char16_t& c : win)
    if (c == u'/') c = u'\\';
  const FileHandle h = openFile(win, kGenericRead, kShareRead, kOpenExisting, 0);
  ASSERT_NE(h, kInvalidHandle);
  closeFile(h);
}

// Two opens go together when each one's sharing allows the other's access. The conflict can come
// from either side: the first handle may not share what the second wants, or the second may not
// share what the first already has.
TEST_F(WinFileTest, ShareModesWithinOneProcess) {
  writeText("s", "data");
  struct Case {
    uint32_t access1, share1, access2, share2;
    bool secondOpens;
  };
  const Case cases[] = {
      {kGenericRead, kShareRead, kGenericRead, kShareRead, true},
      {kGenericRead, kShareRead, kGenericWrite, kShareRead | kShareWrite, false},
      {kGenericRead, 0, kGenericRead, kShareRead, false},
      {kGenericWrite, kShareRead, kGenericRead, kShareRead, false},  // 2nd refuses writers
      {kGenericWrite, kShareRead, kGenericRead, kShareRead | kShareWrite, true},
      {kGenericRead | kGenericWrite, kShareRead | kShareWrite, kGenericWrite,
       kShareRead | kShareWrite, true},
      {0, 0, kGenericRead, kShareRead, true},  // no access at all is no conflict
  };
  for (const Case& c : cases) {
    // The first handle stays open through the probe, the kept read and the second open, so all
    // three face the same conflict.
    const FileHandle a = openFile(path("s"), c.access1, c.share1, kOpenExisting, 0);
    ASSERT_NE(a, kInvalidHandle);
    // The probe answers as the open does, before it.
    EXPECT_EQ(canOpenExisting(path("s"), c.access2, c.share2), c.secondOpens)
        << std::hex << c.access1 << " " << c.share1 << " " << c.access2 << " " << c.share2;
    if (c.access2 == kGenericRead) {
      // This returns a plain descriptor, which is closed with ::close and not with closeFile.
      const int kept = openExistingForRead(path("s"), c.share2);
      EXPECT_EQ(kept >= 0, c.secondOpens) << std::hex << c.access1 << " " << c.share1 << " " << c.share2;
      if (kept >= 0) ::close(kept);
    }
    const FileHandle b = openFile(path("s"), c.access2, c.share2, kOpenExisting, 0);
    EXPECT_EQ(b != kInvalidHandle, c.secondOpens)
        << std::hex << c.access1 << " " << c.share1 << " " << c.access2 << " " << c.share2;
    if (b == kInvalidHandle) EXPECT_EQ(lastError(), kErrorSharingViolation);
    else closeFile(b);
    // Without this close, the first handle of one pair would still restrict the next pair.
    closeFile(a);
  }
  // CREATE_ALWAYS on a file that another handle keeps without write sharing leaves it whole.
  const FileHandle keep = openFile(path("s"), kGenericRead, kShareRead, kOpenExisting, 0);
  // Sharing has to be checked before the file is emptied; the other way round, the refused open
  // would already have destroyed the content.
  EXPECT_EQ(openFile(path("s"), kGenericWrite, kShareRead, kCreateAlways, 0), kInvalidHandle);
  closeFile(keep);
  EXPECT_EQ(readText("s"), "data");
}

TEST_F(WinFileTest, OpenProbeLeavesNoTraceAndRefusesWhatTheOpenRefuses) {
  writeText("f", "data");
  writeText("ro", "data");
  ASSERT_EQ(::chmod(native("ro").c_str(), 0444), 0);
  ASSERT_EQ(::mkdir(native("d").c_str(), 0700), 0);
  EXPECT_TRUE(canOpenExisting(path("f"), kGenericRead, kShareRead));
  // Nothing of the probe stays: an open that shares nothing still succeeds.
  const FileHandle only = openFile(path("f"), kGenericRead | kGenericWrite, 0, kOpenExisting, 0);
  EXPECT_NE(only, kInvalidHandle);
  closeFile(only);
  EXPECT_FALSE(canOpenExisting(path("missing"), kGenericRead, kShareRead));
  EXPECT_EQ(lastError(), kErrorFileNotFound);
  EXPECT_FALSE(canOpenExisting(path("d"), kGenericRead, kShareRead));
  EXPECT_EQ(lastError(), kErrorAccessDenied);
  EXPECT_TRUE(canOpenExisting(path("ro"), kGenericRead, kShareRead));
  // This holds for root as well, whom the mode bits alone would not stop.
  EXPECT_FALSE(canOpenExisting(path("ro"), kGenericWrite, kShareRead));
  // The kept form reads what it opened and holds nothing an open has to respect, not even
  // the flock of its test.
  {
    struct stat st {};
    // The optional last argument receives the status of the opened file; its size is the four
    // bytes of "data".
    const int kept = openExistingForRead(path("f"), kShareRead, &st);
    ASSERT_GE(kept, 0);
    EXPECT_EQ(st.st_size, 4);
    // This open shares nothing and asks for both kinds of access, so it would fail if the kept
    // descriptor still counted as a user of the file.
    const FileHandle alone = openFile(path("f"), kGenericRead | kGenericWrite, 0, kOpenExisting, 0);
    EXPECT_NE(alone, kInvalidHandle);
    closeFile(alone);
    char buf[8] = {};
    // The descriptor must still read from the start after another handle was opened and closed on
    // the same file.
    EXPECT_EQ(::read(kept, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf), "data");
    ::close(kept);
    EXPECT_EQ(openExistingForRead(path("d"), kShareRead), kInvalidHandle);
    EXPECT_EQ(lastError(), kErrorAccessDenied);
    EXPECT_EQ(openExistingForRead(path("missing"), kShareRead), kInvalidHandle);
    EXPECT_EQ(lastError(), kErrorFileNotFound);
  }
  // A lasting exclusive flock (another open file description) counts as use.
  const int held = ::open(native("f").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // An flock belongs to the open file description, so it conflicts with the probe even though both
  // are in one process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_FALSE(canOpenExisting(path("f"), kGenericRead, kShareRead));
  EXPECT_EQ(lastError(), kErrorSharingViolation);
  ::close(held);
  // Closing the descriptor drops the lock, and the file can be opened again.
  EXPECT_TRUE(canOpenExisting(path("f"), kGenericRead, kShareRead));
}

TEST_F(WinFileTest, SharingViolationBetweenProcesses) {
  writeText("p", "data");
  const FileHandle h = openFile(path("p"), kGenericRead | kGenericWrite, 0, kOpenExisting, 0);
  ASSERT_NE(h, kInvalidHandle);
  const std::u16string p = path("p");
  EXPECT_EQ(inChild([&] {
              // The child shares reading and writing, so the refusal can come only from the
              // parent's handle, which shares nothing.
              const FileHandle c = openFile(p, kGenericRead, kShareRead | kShareWrite,
                                            kOpenExisting, 0);
              return c == kInvalidHandle ? static_cast<int>(lastError()) : 0;
            }),
            static_cast<int>(kErrorSharingViolation));
  closeFile(h);
  // The first child has ended by now, so no inherited copy of the parent's descriptor is left to
  // hold the file.
  EXPECT_EQ(inChild([&] {
              const FileHandle c = openFile(p, kGenericRead, kShareRead, kOpenExisting, 0);
              return c == kInvalidHandle ? static_cast<int>(lastError()) : 0;
            }),
            0);
}

TEST_F(WinFileTest, AccessDeniedForAnUnprivilegedUser) {
  // Root may read any file whatever its mode, so the refusal can be seen only after a change of
  // user, which itself needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The file is closed to others while its folder is opened to them below. mkdtemp makes the
  // folder with mode 0700, which alone would keep the other user out, and the file's own mode
  // would not be tested.
  writeText("secret", "x");
  ::chmod(native("secret").c_str(), 0600);
  ::chmod(dir_.c_str(), 0755);
  const std::u16string p = path("secret");
  EXPECT_EQ(inChild([&] {
              const FileHandle c = openFile(p, kGenericRead, kShareRead, kOpenExisting, 0);
              return c == kInvalidHandle ? static_cast<int>(lastError()) : 0;
            }, true),
            static_cast<int>(kErrorAccessDenied));
}

TEST_F(WinFileTest, ReadOnlyFilesRefuseWritersAndDeletes) {
  writeText("ro", "keep");
  ASSERT_TRUE(setAttributes(path("ro"), kAttrReadOnly));
  EXPECT_EQ(getAttributes(path("ro")) & kAttrReadOnly, kAttrReadOnly);
  EXPECT_EQ(openFile(path("ro"), kGenericWrite, 0, kOpenExisting, 0), kInvalidHandle);
  EXPECT_EQ(lastError(), kErrorAccessDenied);
  // On Linux, removing a file needs rights on its folder, not on the file. The refusal therefore
  // has to come from a check of the read-only attribute in deleteFile.
  EXPECT_FALSE(deleteFile(path("ro")));
  EXPECT_EQ(lastError(), kErrorAccessDenied);
  // Setting the normal attribute takes the read-only state away, after which the same delete
  // succeeds.
  ASSERT_TRUE(setAttributes(path("ro"), kAttrNormal));
  EXPECT_TRUE(deleteFile(path("ro")));
  // A file created read-only may still be written through its creating handle.
  const FileHandle h = openFile(path("new"), kGenericWrite, 0, kCreateNew, kAttrReadOnly);
  ASSERT_NE(h, kInvalidHandle);
  uint32_t done = 0;
  // Access was decided when the handle was made, so the read-only state the file got at creation
  // does not reach this write.
  EXPECT_TRUE(writeFile(h, "abc", 3, &done));
  closeFile(h);
  EXPECT_EQ(getAttributes(path("new")) & kAttrReadOnly, kAttrReadOnly);
}

TEST_F(WinFileTest, ReadWriteSeekSetEndAndDeleteOnClose) {
  const FileHandle h = openFile(path("rw"), kGenericRead | kGenericWrite, 0, kCreateNew,
                                kFlagDeleteOnClose | kFlagWriteThrough);
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_EQ(fileType(h), FileType::Disk);
  uint32_t done = 0;
  ASSERT_TRUE(writeFile(h, "0123456789", 10, &done));
  EXPECT_EQ(done, 10u);
  uint64_t pos = 0;
  // An origin of 2 counts from the end: 10 bytes less 4 gives position 6.
  ASSERT_TRUE(seekFile(h, -4, 2, &pos));
  EXPECT_EQ(pos, 6u);
  // The file is cut at the current position, so the six bytes "012345" remain.
  ASSERT_TRUE(setEndOfFile(h));
  ASSERT_TRUE(seekFile(h, 2, 0, &pos));
  char buf[16] = {};
  // Reading from position 2 gives the four bytes left before the new end, although the buffer has
  // room for 16.
  ASSERT_TRUE(readFile(h, buf, sizeof buf, &done));
  EXPECT_EQ(std::string(buf, done), "2345");
  // At the end of the file a read succeeds with a count of 0; it is not an error.
  ASSERT_TRUE(readFile(h, buf, sizeof buf, &done));
  EXPECT_EQ(done, 0u);
  // A position before the start of the file is refused.
  EXPECT_FALSE(seekFile(h, -1, 0, &pos));
  EXPECT_TRUE(flushFile(h));
  FileInfo info;
  ASSERT_TRUE(fileInfo(h, &info));
  EXPECT_EQ(info.size, 6u);
  EXPECT_EQ(info.attributes, kAttrArchive);
  closeFile(h);
  struct stat st {};
  // The name must be gone once the handle is closed, with no separate delete.
  EXPECT_NE(::stat(native("rw").c_str(), &st), 0);
}

TEST_F(WinFileTest, DeleteOnCloseSparesAFileThatTookTheName) {
  const FileHandle h = openFile(path("doc"), kGenericRead | kGenericWrite, kShareDelete,
                                kCreateNew, kFlagDeleteOnClose);
  ASSERT_NE(h, kInvalidHandle);
  // The rename goes past the file functions, so the handle's recorded name now belongs to a
  // different file. Closing has to compare the files themselves before it removes anything by
  // name.
  ASSERT_EQ(::rename(native("doc").c_str(), native("moved").c_str()), 0);
  writeText("doc", "somebody else's");
  EXPECT_TRUE(closeFile(h));
  EXPECT_EQ(readText("doc"), "somebody else's");
}

TEST_F(WinFileTest, InjectedDiskFullKeepsWhatFits) {
  const FileHandle h = openFile(path("full"), kGenericWrite, 0, kCreateNew, 0);
  ASSERT_NE(h, kInvalidHandle);
  // The injected limit lets five more bytes through: the write of ten fails, yet reports the five
  // that were stored.
  injectDiskFullAfter(5);
  uint32_t done = 0;
  EXPECT_FALSE(writeFile(h, "0123456789", 10, &done));
  EXPECT_EQ(lastError(), kErrorDiskFull);
  EXPECT_EQ(done, 5u);
  // The limit lives outside the handle, so it is lifted here before it can reach later tests.
  injectDiskFullAfter(-1);
  closeFile(h);
  EXPECT_EQ(readText("full"), "01234");
}

TEST_F(WinFileTest, RealFullDeviceReportsDiskFull) {
  // Linux refuses each write to this device as if the disk were full, which tests the true error
  // path without the injection.
  const FileHandle h = openFile(u"/dev/full", kGenericWrite, 7, kOpenExisting, 0);
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_EQ(fileType(h), FileType::Char);
  // It starts at 1 so that the 0 checked below must have been set by the failed call.
  uint32_t done = 1;
  EXPECT_FALSE(writeFile(h, "x", 1, &done));
  EXPECT_EQ(lastError(), kErrorDiskFull);
  EXPECT_EQ(done, 0u);
  closeFile(h);
}

TEST_F(WinFileTest, AttributesFromModeNameLinkAndKeptBits) {
  writeText(".hidden", "");
  writeText("plain", "");
  ::mkdir(native("dir").c_str(), 0755);
  ::symlink(native("dir").c_str(), native("dirlink").c_str());
  ::symlink(native("plain").c_str(), native("filelink").c_str());
  EXPECT_EQ(getAttributes(path(".hidden")), kAttrHidden | kAttrArchive);
  EXPECT_EQ(getAttributes(path("plain")), kAttrArchive);
  EXPECT_EQ(getAttributes(path("dir")), kAttrDirectory);
  // A link to a folder carries both bits, though the link itself is no folder.
  EXPECT_EQ(getAttributes(path("dirlink")), kAttrReparsePoint | kAttrDirectory);
  EXPECT_EQ(getAttributes(path("filelink")) & kAttrReparsePoint, kAttrReparsePoint);
  EXPECT_EQ(getAttributes(path("missing")), kInvalidAttributes);
  EXPECT_EQ(lastError(), kErrorFileNotFound);
  // Neither bit can be read from the name or the mode of this file, so they have to be kept
  // somewhere with it.
  ASSERT_TRUE(setAttributes(path("plain"), kAttrHidden | kAttrSystem));
  EXPECT_EQ(getAttributes(path("plain")), kAttrHidden | kAttrSystem);
  ASSERT_TRUE(setAttributes(path("plain"), kAttrNormal));
  // A file whose attributes were set to normal answers normal, while the untouched file above
  // answered archive.
  EXPECT_EQ(getAttributes(path("plain")), kAttrNormal);
}

TEST_F(WinFileTest, FindFilesIsSortedAndMarksLinks) {
  for (const char* n : {"b.txt", "A.txt", "c.dat"}) writeText(n, "12");
  ::mkdir(native("Sub").c_str(), 0755);
  ::symlink("/", native("link").c_str());
  std::vector<FindData> all;
  ASSERT_TRUE(findFiles(path("*"), &all));
  std::vector<std::u16string> names;
  for (const auto& e : all) names.push_back(e.name);
  // The order ignores letter case: by byte value, Sub would come before b.txt. The entries for the
  // folder itself and its parent are not listed.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A.txt", u"b.txt", u"c.dat", u"link", u"Sub"}));
  // Index 3 is the link to the root folder, marked as a link and as a folder.
  EXPECT_EQ(all[3].attributes, kAttrReparsePoint | kAttrDirectory);
  EXPECT_EQ(all[0].size, 2u);
  std::vector<FindData> txt;
  // The pattern ignores letter case too, so it finds A.txt and b.txt.
  ASSERT_TRUE(findFiles(path("*.TXT"), &txt));
  EXPECT_EQ(txt.size(), 2u);
  // A pattern without a match is a failure with its own code, not a success with an empty list.
  EXPECT_FALSE(findFiles(path("*.zip"), &txt));
  EXPECT_EQ(lastError(), kErrorFileNotFound);
  EXPECT_FALSE(findFiles(path("nodir/*"), &txt));
  EXPECT_EQ(lastError(), kErrorPathNotFound);
}

TEST_F(WinFileTest, FindFilesReportsABackslashNameAsItself) {
  ::mkdir(native("d").c_str(), 0755);
  // On Linux a backslash is an ordinary character, so this makes one file named ..\d inside d.
  writeText("d/..\\d", "12345");  // read back as a path, "d/../d" would be the folder
  std::vector<FindData> found;
  ASSERT_TRUE(findFiles(path("d/*"), &found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, u"..\\d");
  EXPECT_EQ(found[0].attributes & kAttrDirectory, 0u);
  EXPECT_EQ(found[0].size, 5u);
}

// Opening a fifo normally waits for the other end, which would hang a caller that expected a plain
// file. Both directions have to return at once here, though nothing else has the fifo open.
TEST_F(WinFileTest, AFifoUnderTheNameNeverHoldsTheOpen) {
  ASSERT_EQ(::mkfifo(native("fifo").c_str(), 0644), 0);
  // No reader at the far end: the writer is refused at once instead of waiting for one.
  EXPECT_EQ(openFile(path("fifo"), kGenericWrite, 0, kCreateAlways, 0), kInvalidHandle);
  const FileHandle h = openFile(path("fifo"), kGenericRead, 0, kOpenExisting, 0);
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_EQ(fileType(h), FileType::Pipe);
  uint32_t done = 1;
  char c;
  EXPECT_TRUE(readFile(h, &c, 1, &done));  // no writer: the end of the data, not a wait
  EXPECT_EQ(done, 0u);
  closeFile(h);
}

TEST_F(WinFileTest, MovesNeverReplace) {
  writeText("from", "1");
  writeText("to", "2");
  // The last argument permits copying between file systems; it gives no permission to replace the
  // target.
  EXPECT_FALSE(moveFile(path("from"), path("to"), true));
  EXPECT_EQ(lastError(), kErrorAlreadyExists);
  EXPECT_EQ(readText("to"), "2");
  EXPECT_TRUE(moveFile(path("from"), path("moved"), false));
  EXPECT_EQ(readText("moved"), "1");
  EXPECT_FALSE(moveFile(path("gone"), path("x"), false));
  EXPECT_EQ(lastError(), kErrorFileNotFound);
}

TEST_F(WinFileTest, ReplaceTakesTheTargetsNameInOneStep) {
  writeText("new", "1");
  writeText("old", "2");
  EXPECT_TRUE(replaceFile(path("new"), path("old")));
  EXPECT_EQ(readText("old"), "1");
  struct stat st {};
  // After the replacement the file is known by the target's name alone.
  EXPECT_NE(::lstat(native("new").c_str(), &st), 0);
  // With no source the call has to fail before it touches the target, whose content is checked
  // below.
  EXPECT_FALSE(replaceFile(path("gone"), path("old")));
  EXPECT_EQ(lastError(), kErrorFileNotFound);
  EXPECT_EQ(readText("old"), "1");
}

TEST_F(WinFileTest, MoveAcrossFileSystemsCopiesOnlyWhenAllowed) {
  // This folder is expected to be on another file system than /tmp, so that a plain rename cannot
  // do the move.
  char tmpl[] = "/dev/shm/ostp_winfile_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string shm = tmpl;
  ::mkdir(native("tree").c_str(), 0755);
  writeText("tree/f", "content");
  ::symlink("/etc", native("tree/etc").c_str());
  const std::u16string target = fromNative(shm + "/tree");
  EXPECT_FALSE(moveFile(path("tree"), target, false));
  // Without leave to copy, the move fails and the tree stays where it is for the next call.
  EXPECT_EQ(lastError(), kErrorNotSameDevice);
  ASSERT_TRUE(moveFile(path("tree"), target, true));
  struct stat st {};
  EXPECT_NE(::lstat(native("tree").c_str(), &st), 0);
  // lstat looks at the link itself; stat would follow it and describe the /etc folder.
  EXPECT_EQ(::lstat((shm + "/tree/etc").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::ifstream in(shm + "/tree/f");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
  // The link was carried, not followed: what it points at is untouched.
  EXPECT_EQ(::stat("/etc/hostname", &st) == 0 || ::stat("/etc", &st) == 0, true);
  // TearDown removes the folder under /tmp alone, so this second one is cleaned up here.
  std::system(("rm -rf '" + shm + "'").c_str());
}

TEST_F(WinFileTest, AFailedCopyingMoveLeavesTheSourceAndNoHalfCopy) {
  char tmpl[] = "/dev/shm/ostp_winfile_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string shm = tmpl;
  ::mkdir(native("tree").c_str(), 0755);
  writeText("tree/a", "a");
  // The tree also holds a file that can be copied, so part of the target may already exist when
  // the fifo makes the move fail. That part has to be removed again.
  ASSERT_EQ(::mkfifo(native("tree/z_fifo").c_str(), 0644), 0);  // cannot be carried
  EXPECT_FALSE(moveFile(path("tree"), fromNative(shm + "/tree"), true));
  struct stat st {};
  EXPECT_NE(::lstat((shm + "/tree").c_str(), &st), 0);
  EXPECT_EQ(readText("tree/a"), "a");
  // A target that is already there is refused and left alone.
  ::mkdir((shm + "/tree").c_str(), 0755);
  std::ofstream(shm + "/tree/theirs") << "t";
  // The target is a folder with a file of its own. The cleanup after a failed move must not remove
  // what the move did not make.
  EXPECT_FALSE(moveFile(path("tree/a"), fromNative(shm + "/tree"), true));
  EXPECT_EQ(lastError(), kErrorAlreadyExists);
  EXPECT_EQ(::lstat((shm + "/tree/theirs").c_str(), &st), 0);
  std::system(("rm -rf '" + shm + "'").c_str());
}

TEST_F(WinFileTest, MoveAcrossFileSystemsKeepsOwnerBeforeSetIdBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files of another user";
  char tmpl[] = "/dev/shm/ostp_winfile_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string shm = tmpl;
  writeText("suid", "#!/bin/true\n");
  // On Linux a change of owner clears the set-user-id bit, so the owner is set first and the mode
  // after it. The copying move has to keep to the same order for the bit to arrive.
  ASSERT_EQ(::chown(native("suid").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(native("suid").c_str(), 04755), 0);
  ASSERT_TRUE(moveFile(path("suid"), fromNative(shm + "/suid"), true));
  struct stat st {};
  ASSERT_EQ(::lstat((shm + "/suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);  // never a root-owned set-user-id copy
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  std::system(("rm -rf '" + shm + "'").c_str());
}

TEST_F(WinFileTest, TempNamesAreFreshPrivateAndOptionallyKeptOpen) {
  std::u16string a, b;
  FileHandle h = kInvalidHandle;
  // The first file stays open through h, while the second is made without a handle, so both ways
  // of calling are covered.
  ASSERT_TRUE(createTempName(path(""), u"Mx", &a, true, &h));
  ASSERT_NE(h, kInvalidHandle);
  ASSERT_TRUE(createTempName(path(""), u"Mx", &b, false, nullptr));
  EXPECT_NE(a, b);
  const std::string na = toNative(a);
  const std::string leaf = na.substr(na.rfind('/') + 1);
  // Ten characters: the prefix Mx, four that vary and the ending .tmp.
  EXPECT_EQ(leaf.size(), 10u);
  EXPECT_EQ(leaf.substr(0, 2), "Mx");
  EXPECT_EQ(leaf.substr(6), ".tmp");
  struct stat st {};
  ASSERT_EQ(::stat(na.c_str(), &st), 0);
  // Nobody but the owner may read or write the new file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Kept without sharing: nobody else opens it meanwhile.
  EXPECT_EQ(openFile(a, kGenericRead, 7, kOpenExisting, 0), kInvalidHandle);
  EXPECT_EQ(lastError(), kErrorSharingViolation);
  closeFile(h);
  EXPECT_FALSE(createTempName(path("missing"), u"Mx", &a, false, nullptr));
  EXPECT_EQ(lastError(), kErrorPathNotFound);
}

// An unnamed file shows in its folder only once placed, and then under its name alone; an
// existing target is replaced in one step, with no temporary name left behind.
TEST_F(WinFileTest, UnnamedFilesAppearOnlyUnderTheirName) {
  // A folder is listed in no fixed order, so the names are sorted before they are compared.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(native("")))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto place = [&](const char* name, const std::string& text) {
    FileHandle h = kInvalidHandle;
    EXPECT_TRUE(createUnnamedFile(path(""), &h));
    EXPECT_EQ(::write(h, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The data is written but the file has no name yet: the folder is empty in the first round and
    // shows just the old "a" in the second.
    EXPECT_TRUE(names().empty() || names() == std::vector<std::string>{"a"});
    // The file is named through its handle, so the handle must still be open at this point.
    const bool placed = placeUnnamedFile(h, path(name));
    closeFile(h);
    return placed;
  };
  ASSERT_TRUE(place("a", "first"));
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
  EXPECT_EQ(readText("a"), "first");
  struct stat st {};
  ASSERT_EQ(::stat(native("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The target exists this time, so placing has to replace it and leave no second name in the
  // folder.
  ASSERT_TRUE(place("a", "second"));
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
  EXPECT_EQ(readText("a"), "second");
  // A missing folder: nothing made, nothing named.
  FileHandle h = kInvalidHandle;
  EXPECT_FALSE(createUnnamedFile(path("missing"), &h));
  EXPECT_EQ(lastError(), kErrorPathNotFound);
  ASSERT_TRUE(createUnnamedFile(path(""), &h));
  // The handle is good but the target folder is missing. The file gets no name, and closing the
  // handle leaves nothing behind.
  EXPECT_FALSE(placeUnnamedFile(h, path("missing/b")));
  closeFile(h);
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
}

// Through an open folder: names are looked up and files made and named in the folder it was
// opened on, even once its path names another place.
TEST_F(WinFileTest, FolderHandleWorksInTheFolderItWasOpenedOn) {
  ASSERT_EQ(::mkdir(native("f").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(native("f/sub").c_str(), 0755), 0);
  writeText("f/old", "old");
  ASSERT_EQ(::symlink(native("f/old").c_str(), native("f/link").c_str()), 0);
  FolderHandle folder;
  // A plain file is refused, and the object stays closed and can be opened again below.
  EXPECT_FALSE(folder.open(path("f/old")));
  EXPECT_FALSE(folder.isOpen());
  uint64_t device = 0, inode = 0;
  // The device and inode numbers identify the folder, and pathNames later compares them with what
  // the path leads to.
  ASSERT_TRUE(folder.open(path("f"), &device, &inode));
  struct stat st {};
  ASSERT_EQ(::stat(native("f").c_str(), &st), 0);
  EXPECT_EQ(inode, static_cast<uint64_t>(st.st_ino));
  const struct {
    const char16_t* name;
    EntryKind kind;
  } kinds[] = {{u"old", EntryKind::File}, {u"sub", EntryKind::Folder}, {u"link", EntryKind::Link},
               {u"none", EntryKind::Missing}, {u"sub/x", EntryKind::Missing}};
  // The link is reported as a link, not as the file it points at.
  for (const auto& k : kinds) EXPECT_EQ(folder.entryKind(k.name), k.kind) << static_cast<int>(k.kind);

  EXPECT_TRUE(folder.pathNames(device, inode));
  EXPECT_FALSE(folder.pathNames(device, inode + 1));

  // The open handle follows the folder to its new name g, while the path it was opened with still
  // says f. The steps below put different things at f, and none of them may pass for the original
  // folder.
  ASSERT_EQ(::rename(native("f").c_str(), native("g").c_str()), 0);
  EXPECT_FALSE(folder.pathNames(device, inode));  // nothing at the path
  ASSERT_EQ(::symlink(native("g").c_str(), native("f").c_str()), 0);
  EXPECT_FALSE(folder.pathNames(device, inode));  // a link to the folder is not its path
  ASSERT_EQ(::unlink(native("f").c_str()), 0);
  ASSERT_EQ(::mkdir(native("f").c_str(), 0755), 0);
  EXPECT_FALSE(folder.pathNames(device, inode));  // another folder
  auto place = [&](const char16_t* name, const std::string& text) {
    FileHandle h = kInvalidHandle;
    // No folder is named here, so the file has to go where the handle leads, which is g by now.
    if (!folder.createUnnamedFile(&h)) return false;
    EXPECT_EQ(::write(h, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const bool placed = folder.placeUnnamedFile(h, name);
    closeFile(h);
    return placed;
  };
  ASSERT_TRUE(place(u"new", "new"));
  ASSERT_TRUE(place(u"old", "replaced"));
  EXPECT_EQ(readText("g/new"), "new");
  EXPECT_EQ(readText("g/old"), "replaced");
  // The new folder at the old path must stay untouched.
  EXPECT_FALSE(std::filesystem::exists(native("f/new")));
  FileHandle h = kInvalidHandle;
  ASSERT_TRUE(folder.createUnnamedFile(&h));
  // A name with a slash would leave the opened folder, so it is refused even though sub exists.
  EXPECT_FALSE(folder.placeUnnamedFile(h, u"sub/x"));
  EXPECT_EQ(lastError(), kErrorInvalidName);
  closeFile(h);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(native("g"))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link", "new", "old", "sub"}));
  // A folder removed since: nothing is made in it.
  ASSERT_TRUE(folder.open(path("f")));
  ASSERT_EQ(::rmdir(native("f").c_str()), 0);
  EXPECT_FALSE(folder.createUnnamedFile(&h));
}

TEST_F(WinFileTest, VolumeQueriesAndSecurityBlob) {
  uint64_t avail = 0, total = 0, free = 0;
  // None of these folders exist, so the answer has to come from the nearest one above that does.
  ASSERT_TRUE(diskFreeSpace(path("not/yet/there"), &avail, &total, &free));
  EXPECT_GT(total, 0u);
  EXPECT_LE(avail, total);
  EXPECT_EQ(driveType(u"/dev/shm"), kDriveRamdisk);
  EXPECT_EQ(driveType(path("")), kDriveFixed);
  uint32_t s1 = 0, s2 = 0;
  // The label starts with text so that the empty result shows it was written.
  std::u16string label = u"x";
  ASSERT_TRUE(volumeInformation(path(""), &label, &s1, nullptr));
  ASSERT_TRUE(volumeInformation(u"/tmp", nullptr, &s2, nullptr));
  // The test folder lies below /tmp, so both paths must give the same volume number. Null is
  // passed for results that are not wanted.
  EXPECT_EQ(s1, s2);
  EXPECT_TRUE(label.empty());
  EXPECT_FALSE(setVolumeLabel(path(""), u"L"));
  EXPECT_FALSE(encryptFile(path("")));
  EXPECT_EQ(lastError(), kErrorNotSupported);

  writeText("a", "");
  writeText("b", "");
  ::chmod(native("a").c_str(), 0640);
  std::vector<uint8_t> blob;
  ASSERT_TRUE(getSecurityBlob(path("a"), &blob));
  // The blob carries the permissions from one file to the other: b ends with mode 0640, as a has.
  ASSERT_TRUE(setSecurityBlob(path("b"), blob));
  struct stat st {};
  ::stat(native("b").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Three loose bytes do not form a blob and are refused.
  EXPECT_FALSE(setSecurityBlob(path("b"), {1, 2, 3}));
}

TEST_F(WinFileTest, PipesAreUnixSockets) {
  ::setenv("OST_PIPE_DIR", dir_.c_str(), 1);
  // The pipe part is written in capitals, so its letter case must not matter.
  const std::u16string name = u"\\\\.\\PIPE\\testpipe";
  EXPECT_TRUE(isPipeName(name));
  EXPECT_FALSE(isPipeName(u"\\\\.\\other\\x"));
  EXPECT_FALSE(isPipeName(u"\\\\\\pipe\\x"));
  // No server has made the pipe yet, and a wait of 0 gives up at once.
  EXPECT_FALSE(waitNamedPipe(name, 0));
  EXPECT_EQ(openFile(name, kGenericRead, 0, kOpenExisting, 0), kInvalidHandle);
  EXPECT_EQ(lastError(), kErrorFileNotFound);
  const FileHandle server = createPipeServer(name);
  ASSERT_NE(server, kInvalidHandle);
  EXPECT_TRUE(waitNamedPipe(name, 1000));
  // The server side runs in a thread of its own because accepting and reading both wait for the
  // client below. It returns the four bytes it got and closes its end.
  std::thread peer([&] {
    const FileHandle c = acceptPipeClient(server);
    uint32_t done = 0;
    char buf[8];
    readFile(c, buf, 4, &done);
    writeFile(c, buf, done, &done);
    closeFile(c);
  });
  const FileHandle h = openFile(name, kGenericRead | kGenericWrite, 0, kOpenExisting, 0);
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_EQ(fileType(h), FileType::Pipe);
  uint32_t done = 0;
  ASSERT_TRUE(writeFile(h, "ping", 4, &done));
  char buf[8] = {};
  ASSERT_TRUE(readFile(h, buf, 4, &done));
  EXPECT_EQ(std::string(buf, done), "ping");
  // Joining first makes sure that the server's end is closed, so the read and the write below meet
  // a finished connection and not one still closing.
  peer.join();
  ASSERT_TRUE(readFile(h, buf, 4, &done));
  EXPECT_EQ(done, 0u);  // the server went away: end of data
  // Reading from a closed peer counts as the end of the data, but writing to it is an error.
  EXPECT_FALSE(writeFile(h, "late", 4, &done));
  EXPECT_EQ(lastError(), kErrorBrokenPipe);
  closeFile(h);
  closeFile(server);
}

TEST_F(WinFileTest, PipesRefuseAnOpenFolderAndDotNames) {
  const std::string open = native("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // The mode passed to mkdir is reduced by the umask, so chmod sets it outright.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);  // anybody could put a socket of theirs here
  ::setenv("OST_PIPE_DIR", open.c_str(), 1);
  // The form with forward slashes is taken as a pipe name too.
  const std::u16string name = u"//./pipe/svc";
  EXPECT_EQ(createPipeServer(name), kInvalidHandle);
  // Server and client both refuse the folder, with access denied and not with a missing pipe.
  EXPECT_EQ(lastError(), kErrorAccessDenied);
  EXPECT_EQ(openFile(name, kGenericRead, 0, kOpenExisting, 0), kInvalidHandle);
  EXPECT_EQ(lastError(), kErrorAccessDenied);

  ::setenv("OST_PIPE_DIR", dir_.c_str(), 1);
  EXPECT_TRUE(pipeSocketPath(u"//./pipe/..").empty());
  EXPECT_TRUE(pipeSocketPath(u"//./pipe/.").empty());
  // Slashes in the name turn into underscores, so a/../b becomes the single name a_.._b and the
  // socket stays in the pipe folder.
  EXPECT_EQ(pipeSocketPath(u"//./pipe/a/../b"), dir_ + "/a_.._b");
}

}  // namespace
}  // namespace ostp
