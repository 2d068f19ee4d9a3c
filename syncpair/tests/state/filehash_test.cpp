/*
 * Checks the text by which the pair recognises content and what is built on it: state records,
 * temp paths, folder listings and the rename ids kept in .rid files. A file is hashed by its
 * leading content, a source folder by its rename id, which hashing creates if it is missing, and a
 * destination folder by a fingerprint of its time and entries. Folder hashes begin with "+". The
 * tests set folder times by hand, as these enter into the ids and fingerprints.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <ostplatform/utf.h>

#include "foundation/log.h"
#include "logcapture.h"
#include "foundation/md5.h"
#include "pairfixture.h"
#include "state/syncpair.h"

namespace {

namespace fs = std::filesystem;
using log4cplus::ERROR_LOG_LEVEL;
using ostest::readBytes;

std::u16string wide(const std::string& s) { return ostp::fromNative(s); }

bool isHex32(const std::u16string& s) {
  if (s.size() != 32) return false;
  for (const char16_t c : s)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  return true;
}

class FileHash : public ostest::PairFixture {};

TEST_F(FileHash, FilesByContentUpToTheCap) {
  dir.write("in/empty", "");
  dir.write("in/one", "a");
  // An empty file gives the fixed text "0" rather than the MD5 of no bytes; from one byte on it is
  // the plain MD5, here that of "a".
  EXPECT_EQ(pair->generateFileHash(inPath("empty")), u"0");
  EXPECT_EQ(pair->generateFileHash(inPath("one")), u"0cc175b9c0f1b6a831c399e269772661");

  // The three files are 6,000,000 bytes long. A change at offset 5,500,000 leaves the hash as it
  // was, one at 5,000,000 alters it, so the cap lies between the two, and files that differ only
  // beyond it hash alike.
  std::string big(6000000, 'x');
  dir.write("in/big1", big);
  big[5500000] = 'y';
  dir.write("in/big2", big);
  big[5000000] = 'y';
  dir.write("in/big3", big);
  EXPECT_EQ(pair->generateFileHash(inPath("big1")), pair->generateFileHash(inPath("big2")));
  EXPECT_NE(pair->generateFileHash(inPath("big1")), pair->generateFileHash(inPath("big3")));
}

TEST_F(FileHash, MissingPathsAndLinks) {
  dir.write("in/real.txt", "content");
  fs::create_symlink("real.txt", dir.path() / "in/link.txt");
  fs::create_symlink("gone.txt", dir.path() / "in/dangling.txt");
  EXPECT_EQ(pair->generateFileHash(inPath("missing")), u"");
  EXPECT_EQ(pair->generateFileHash(inPath("dangling.txt")), u"");
  // A link's own size is that of its target text, never 0 here.
  EXPECT_EQ(pair->generateFileHash(inPath("link.txt")), u"");
}

TEST_F(FileHash, SourceFoldersCarryTheirRenameId) {
  dir.write("in/d/.rid", "00112233445566778899aabbccddeeff");
  EXPECT_EQ(pair->generateFileHash(inPath("d")), u"+00112233445566778899aabbccddeeff");

  dir.mkdir("in/e");
  // No .rid exists yet, so hashing this folder writes one: the call has a side effect on disk. The
  // 33 units are the "+" and 32 digits.
  const std::u16string h = pair->generateFileHash(inPath("e"));
  ASSERT_EQ(h.size(), 33u);
  EXPECT_EQ(h, u"+" + wide(readBytes(dir.path() / "in/e/.rid")));

  // An id that cannot be written (a folder in the way) leaves "+" alone.
  dir.mkdir("in/f/.rid");
  ostest::LogCapture log(Ostrel::Log::syncPair());
  EXPECT_EQ(pair->generateFileHash(inPath("f")), u"+");
}

TEST_F(FileHash, DestinationFolderFingerprint) {
  dir.write("out/x/a.txt", "123456789012");  // 12 bytes
  dir.mkdir("out/x/d");
  const std::u16string folder = outPath("x");
  const std::u16string t = Ostrel::SyncPair::toDecimalText(pair->lastWriteTime(folder));
  // The text is the folder time, then per entry the rest of its path after the folder name, with
  // the size for a file: "/a.txt12" and "/d". With a trailing slash on the folder the rest starts
  // one character later, giving "a.txt12d", so hashes compare only if taken with the same
  // spelling.
  EXPECT_EQ(pair->generateFileHash(folder), u"+" + Ostrel::md5HexWide(t + u"/a.txt12/d"));
  EXPECT_EQ(pair->generateFileHash(folder + u"/"), u"+" + Ostrel::md5HexWide(t + u"a.txt12d"));

  const auto fp = [&] {
    setMtime(folder, 1400000000);  // hold the folder's own time still between steps
    return pair->generateFileHash(folder);
  };
  const std::u16string base = fp();
  dir.write("out/x/a.txt", "abcdefghijkl");  // same size, other content
  EXPECT_EQ(fp(), base);
  fs::create_symlink("a.txt", dir.path() / "out/x/link");
  EXPECT_EQ(fp(), base);  // links take no part

  // The order counts: rename needs the file that add made, and remove needs the renamed one. A
  // step is compared with the state just before it, so the last may bring back an earlier
  // fingerprint.
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"size", [&] { dir.write("out/x/a.txt", "1234567890123"); }},
      {"add", [&] { dir.write("out/x/new.txt", ""); }},
      {"rename", [&] { fs::rename(dir.path() / "out/x/new.txt", dir.path() / "out/x/renamed.txt"); }},
      {"remove", [&] { fs::remove(dir.path() / "out/x/renamed.txt"); }},
  };
  std::u16string previous = fp();
  for (const auto& step : steps) {
    step.change();
    const std::u16string now = fp();
    EXPECT_NE(now, previous) << step.what;
    previous = now;
  }
  setMtime(folder, 1400000001);
  EXPECT_NE(pair->generateFileHash(folder), previous) << "folder time";
}

TEST_F(FileHash, FingerprintSizesWrapAt32Bits) {
  dir.mkdir("out/s");
  const std::u16string folder = outPath("s");
  const fs::path f = dir.path() / "out/s/f";
  std::ofstream(f).close();
  const auto sizeText = [&](uintmax_t size) {
    fs::resize_file(f, size);  // sparse
    const std::u16string t = Ostrel::SyncPair::toDecimalText(pair->lastWriteTime(folder));
    return pair->generateFileHash(folder) == u"+" + Ostrel::md5HexWide(t + u"/f" + [&] {
             return Ostrel::SyncPair::toDecimalText(static_cast<int32_t>(static_cast<uint32_t>(size)));
           }());
  };
  EXPECT_TRUE(sizeText((4ULL << 30) + 10));  // "10"
  const std::u16string t = Ostrel::SyncPair::toDecimalText(pair->lastWriteTime(folder));
  // The size is cut to 32 bits and read as signed. 2 GiB sets just the sign bit, hence
  // -2147483648; 4 GiB + 10 keeps its low bits, hence 10. Sizes that differ by 4 GiB thus look
  // equal here.
  fs::resize_file(f, 2ULL << 30);
  EXPECT_EQ(pair->generateFileHash(folder), u"+" + Ostrel::md5HexWide(t + u"/f-2147483648"));
  fs::resize_file(f, (4ULL << 30) + 10);
  EXPECT_EQ(pair->generateFileHash(folder), u"+" + Ostrel::md5HexWide(t + u"/f10"));
}

TEST_F(FileHash, StateRecordAndStateHash) {
  dir.write("in/a.txt", "hello");
  setMtime(inPath("a.txt"), 1400000000);
  const auto fields = pair->buildStateRecord(inPath("a.txt"));
  EXPECT_EQ(fields, (std::vector<std::u16string>{u"1400000000", u"5d41402abc4b2a76b9719d911017c592"}));
  // Passing true files the path among the top-level records; the second put, with false, adds it
  // to the others, so the list holds it in both places and neither can be preferred.
  pair->srcStateList.put(inPath("a.txt"), fields, true);
  EXPECT_EQ(pair->getStateHash(pair->srcStateList, inPath("a.txt")), u"5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(pair->getStateHash(pair->srcStateList, inPath("b.txt")), u"");
  pair->srcStateList.put(inPath("a.txt"), fields, false);  // held twice: no answer
  EXPECT_EQ(pair->getStateHash(pair->srcStateList, inPath("a.txt")), u"");
}

TEST_F(FileHash, TempPaths) {
  const std::u16string a = pair->tempPathFor(inPath("a.txt"));
  // The name is the MD5 of the full path, so the same file gets the same temp path on a later
  // call, and paths differing in case alone get different ones.
  EXPECT_EQ(a, temp + u"/" + Ostrel::md5HexWide(inPath("a.txt")));
  EXPECT_EQ(pair->tempPathFor(inPath("a.txt")), a);
  EXPECT_NE(pair->tempPathFor(inPath("A.txt")), a);
  fs::remove_all(dir.path() / "temp");
  EXPECT_THROW(pair->tempPathFor(inPath("a.txt")), TempMissing);
  Ostrel::SyncPair unset;
  EXPECT_THROW(unset.tempPathFor(u"/x"), TempMissing);
}

TEST_F(FileHash, DirListWalksDepthFirstWithoutLinks) {
  dir.write("in/a.txt", "hello");
  dir.write("in/sub/b.txt", "");
  dir.write("in/sub/deeper/c.txt", "x");
  // Links are neither listed nor entered: linkdir leads back to in/sub, and following it would
  // list b.txt a second time under another path.
  fs::create_symlink(dir.path() / "in/sub", dir.path() / "in/linkdir");
  fs::create_symlink("a.txt", dir.path() / "in/linkfile");
  Ostrel::StateList list;
  pair->generateDirList(list, in);
  EXPECT_TRUE(list.hasEntry(inPath("a.txt")));
  EXPECT_TRUE(list.hasEntry(inPath("sub/")));
  EXPECT_TRUE(list.hasEntry(inPath("sub/b.txt")));
  EXPECT_TRUE(list.hasEntry(inPath("sub/deeper/c.txt")));
  EXPECT_FALSE(list.hasEntry(inPath("linkdir")));
  EXPECT_FALSE(list.hasEntry(inPath("linkdir/b.txt")));
  EXPECT_FALSE(list.hasEntry(inPath("linkfile")));
  EXPECT_EQ(list.topLevelMap.size(), 2u);  // a.txt, sub/ (the ".rid" files are entries too)
}

// Builds folders below root, relative to open descriptors, deeper than a path may name.
int makeChain(const fs::path& root, int levels, const std::string& name) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < levels; ++i) {
    ::mkdirat(fd, name.c_str(), 0755);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  return fd;
}

void touchAt(int fd, const std::string& name) { ::close(::openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0644)); }

TEST_F(FileHash, DirListPassesOverAPathTooLong) {
  // F lies so deep that the path of its long-named entry is longer than a path may be.
  const std::string level(199, 'L');
  const int f = makeChain(dir.path() / "in", 20, level);
  ASSERT_GE(f, 0);
  touchAt(f, "a.txt");
  touchAt(f, "b" + std::string(250, 'x'));
  touchAt(f, "c.txt");
  ::close(f);
  dir.write("in/z.txt", "after");

  std::u16string fPath = in;
  for (int i = 0; i < 20; ++i) fPath += u"/" + wide(level);
  ASSERT_LT(ostp::toNative(fPath + u"/a.txt").size(), 4096u);
  ASSERT_GT(ostp::toNative(fPath).size() + 252, 4096u);

  Ostrel::StateList list;
  {
    ostest::LogCapture log(Ostrel::Log::syncPair());
    pair->generateDirList(list, in);
    size_t errors = 0;
    for (const auto& line : log.lines())
      if (line.level == ERROR_LOG_LEVEL && line.text.find("too long") != std::string::npos) ++errors;
    EXPECT_EQ(errors, 1u);
  }
  EXPECT_TRUE(list.hasEntry(fPath + u"/a.txt"));
  EXPECT_TRUE(list.hasEntry(inPath("z.txt")));  // the walk goes on after F
  EXPECT_TRUE(list.hasEntry(fPath + u"/c.txt"));  // the folder goes on after the long entry
  EXPECT_FALSE(list.hasEntry(fPath + u"/b" + std::u16string(250, u'x')));
  std::system(("rm -rf " + dir.path().string() + "/in").c_str());  // deeper than remove_all reaches
}

// The rename id: MD5 of the UTF-16LE text "<folder mtime><folder path>".
TEST_F(FileHash, RenameIdMatchesIconvAndMd5sum) {
  // A two-byte and a four-byte UTF-8 character; the second becomes a surrogate pair in UTF-16, so
  // a conversion that handles just simple characters would give another id.
  dir.mkdir("in/d\xC3\xA9\xF0\x9F\x98\x80");
  const std::u16string folder = inPath("d\xC3\xA9\xF0\x9F\x98\x80");
  setMtime(folder, 1400000000);
  ASSERT_TRUE(pair->setFolderRenameId(folder));
  const std::string id = readBytes(ostp::toNative(folder) + "/.rid");

  // Uses the time set above as a literal, since writing .rid into the folder may have moved its
  // mtime.
  const std::string text = "1400000000" + ostp::toNative(folder);
  dir.write("ridval", text);
  const std::string cmd = "iconv -f UTF-8 -t UTF-16LE " + (dir.path() / "ridval").string() + " | md5sum";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  ASSERT_EQ(std::fread(buf, 1, 32, p), 32u);
  ::pclose(p);
  EXPECT_EQ(id, std::string(buf, 32));
  EXPECT_EQ(pair->getFolderRenameId(folder), wide(id));
}

TEST_F(FileHash, RenameIdsAreCheckedBeforeUse) {
  // Valid is exactly 32 lowercase hex digits. A trailing newline or a tab inside makes 33
  // characters, and neither is trimmed off. A malformed id reads the same as a missing one.
  struct Case {
    const char* content;
    bool valid;
  } cases[] = {
      {"00112233445566778899aabbccddeeff", true},
      {"00112233445566778899AABBCCDDEEFF", false},
      {"00112233445566778899aabbccddeeff\n", false},
      {"0011", false},
      {"", false},
      {"zz112233445566778899aabbccddeeff", false},
      {"0011223344556677\t8899aabbccddeeff", false},
  };
  dir.mkdir("in/d");
  for (const auto& c : cases) {
    dir.write("in/d/.rid", c.content);
    EXPECT_EQ(pair->getFolderRenameId(inPath("d")), c.valid ? wide(c.content) : u"") << c.content;
  }
  // Never through a link, and never outside the source side.
  fs::remove(dir.path() / "in/d/.rid");
  dir.write("in/elsewhere.txt", "00112233445566778899aabbccddeeff");
  fs::create_symlink("../elsewhere.txt", dir.path() / "in/d/.rid");
  EXPECT_EQ(pair->getFolderRenameId(inPath("d")), u"");
  dir.write("out/o/.rid", "00112233445566778899aabbccddeeff");
  EXPECT_EQ(pair->getFolderRenameId(outPath("o")), u"");
  EXPECT_FALSE(pair->setFolderRenameId(outPath("o")));
  EXPECT_FALSE(pair->setFolderRenameId(inPath("nothere")));
  EXPECT_EQ(pair->getFolderRenameId(inPath("nothere")), u"");
  // Writing replaces the link itself is refused rather than followed.
  EXPECT_FALSE(pair->setFolderRenameId(inPath("d")));
  EXPECT_EQ(readBytes(dir.path() / "in/elsewhere.txt"), "00112233445566778899aabbccddeeff");
}

TEST_F(FileHash, AFolderReachedThroughALinkKeepsItsRenameIdFileUntouched) {
  // A link inside the source folder to a folder elsewhere: the pair must not write there.
  dir.mkdir("elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "in/linked");
  // With a trailing slash the system resolves the link, so a link check on the path as given would
  // see a plain folder. Both spellings must be refused.
  for (const std::u16string& p : {inPath("linked"), inPath("linked") + u"/"}) {
    EXPECT_FALSE(pair->setFolderRenameId(p));
    EXPECT_EQ(pair->generateFileHash(p), u"+");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere/.rid"));
  // Nor is a ".rid" found behind the link taken for the link's id.
  dir.write("elsewhere/.rid", "00112233445566778899aabbccddeeff");
  EXPECT_EQ(pair->getFolderRenameId(inPath("linked")), u"");
  // The state write refreshes ids of source folders; a record for the link is no folder of ours.
  fs::remove(dir.path() / "elsewhere/.rid");
  pair->srcStateList.put(inPath("linked"), {u"1", u"+"}, true);
  ASSERT_TRUE(pair->writeStateList(pair->srcStateList, pair->srcStateFile));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere/.rid"));
}

TEST_F(FileHash, TheSameFolderAndTimeGiveTheSameId) {
  dir.mkdir("in/d");
  setMtime(inPath("d"), 1400000000);
  ASSERT_TRUE(pair->setFolderRenameId(inPath("d")));
  const std::string first = readBytes(dir.path() / "in/d/.rid");
  // Creating .rid changes the folder's mtime, which is part of the id, so the time is put back
  // before the second call.
  setMtime(inPath("d"), 1400000000);
  ASSERT_TRUE(pair->setFolderRenameId(inPath("d")));
  EXPECT_EQ(readBytes(dir.path() / "in/d/.rid"), first);
  EXPECT_TRUE(isHex32(wide(first)));
  setMtime(inPath("d"), 1400000001);
  ASSERT_TRUE(pair->setFolderRenameId(inPath("d")));
  const std::string second = readBytes(dir.path() / "in/d/.rid");
  EXPECT_NE(second, first);
  // A file changed since it was last looked at is looked at again: changed in place, or
  // another file put under its name, it holds the id again after the next refresh.
  const auto changed = [&](const std::function<void()>& change) {
    change();
    setMtime(inPath("d"), 1400000001);
    EXPECT_TRUE(pair->setFolderRenameId(inPath("d")));
    return readBytes(dir.path() / "in/d/.rid");
  };
  EXPECT_EQ(changed([&] {
              // Opening for reading and writing keeps the file instead of truncating it. The 33
              // zeros overwrite the id and make the file one byte longer.
              std::fstream f(dir.path() / "in/d/.rid", std::ios::in | std::ios::out | std::ios::binary);
              f << std::string(33, '0');
            }),
            second);
  EXPECT_EQ(changed([&] {
              // A well-formed id of the right length, but made for the earlier time: checking its
              // form alone would let it stand.
              dir.write("in/other", first);
              fs::rename(dir.path() / "in/other", dir.path() / "in/d/.rid");
            }),
            second);
}

}  // namespace
