// A whole pair on the real handler: a small tree synchronised through containers both ways,
// with name encryption off and on; after every step nothing is lost and both sides hold the
// same files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "copy/cryptosynccopyhandler.h"
#include "foundation/durability.h"
#include "copy/placefile.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "logcapture.h"
#include "ostplatform/utf.h"
#include "ostsyncpair.h"
#include "pairfixture.h"
#include "recordingsleeper.h"
#include "scratchdir.h"
#include "state/syncpair.h"
#include "treehelpers.h"
#include "treehelpers.h"

namespace {

namespace fs = std::filesystem;
using Ostrel::CryptoSyncCopyHandler;

const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kKeyB = "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100";

void setTime(const fs::path& p, int64_t seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

// A handler on the in, out and temp folders of dir, with the test key.
void useFolders(CryptoSyncCopyHandler& h, const ostest::ScratchDir& dir) {
  h.setInsideFolder(dir.wide("in"));
  h.setOutsideFolder(dir.wide("out"));
  h.setTempFolder(dir.wide("temp"));
  h.setAssetKey("A", 1, kKey, u"");
  h.setSleeper(std::make_shared<ostest::RecordingSleeper>());
}

class EncryptedSync : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    for (const char* f : {"in", "out", "temp", "state", "check"}) dir.mkdir(f);
    startPair();
    configure(other);
  }
  // A pair on the folders of dir, started from the state files there.
  void startPair() {
    pair = std::make_unique<Ostrel::SyncPair>();
    pair->setSleeper(std::make_shared<ostest::RecordingSleeper>());
    pair->setSourceFolder(dir.wide("in"));
    pair->setDestFolder(dir.wide("out"));
    pair->setTempFolder(dir.wide("temp"));
    pair->setStatePath(dir.wide("state"));
    h = new CryptoSyncCopyHandler;
    configure(*h);
    pair->setSyncCopyHandler(h);
    pair->initState();
  }
  void configure(CryptoSyncCopyHandler& x) {
    x.setInsideFolder(dir.wide("in"));
    x.setOutsideFolder(dir.wide("out"));
    x.setTempFolder(dir.wide("temp"));
    x.setAssetKey("A", 1, kKey, u"");
    x.setFNE(GetParam());
    x.setSleeper(std::make_shared<ostest::RecordingSleeper>());
  }
  // The pair written out and started again from its state files, as a new run of the host.
  void restart() {
    pair->writeState();
    startPair();
  }
  // The ways the next look at the pair comes: a whole cycle, the subset scan a watch starts,
  // the pair started again from its state files.
  struct Look {
    const char* name;
    std::function<void()> look;
  };
  std::vector<Look> looks() {
    return {{"whole cycle", [this] { pair->syncCycle(); }},
            {"subset scan", [this] {
               pair->subScanForChanges({dir.wide("in"), dir.wide("out")});
               pair->subResolve();
             }},
            {"after a restart", [this] {
               restart();
               pair->syncCycle();
             }}};
  }
  fs::path outPathOf(const std::string& plainRel) {
    return fs::path(ostp::toNative(h->handleName(dir.wide("out/" + plainRel))));
  }
  // Every outside file is a container of the inside file of its plain name, and the other
  // way round; every version the test wrote is still somewhere.
  void expectBothSidesEqual(const std::set<std::string>& mustExist) {
    const auto inside = ostest::filesUnder(dir.path() / "in");
    std::map<std::string, std::string> decrypted;
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "out")) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), dir.path() / "out").generic_string();
      const std::string plainRel = ostp::toNative(h->untransformName(ostp::fromNative(rel)));
      const fs::path target = dir.path() / "check" / std::to_string(n++);
      ASSERT_TRUE(other.copyDecrypt(ostp::fromNative(e.path().string()), ostp::fromNative(target.string())).first)
          << rel;
      decrypted[plainRel] = ostest::readBytes(target);
    }
    EXPECT_EQ(decrypted, inside);
    EXPECT_EQ(static_cast<size_t>(n), inside.size()) << "two containers of one file";
    std::set<std::string> contents;
    for (const auto& [rel, bytes] : inside) contents.insert(bytes);
    for (const std::string& c : mustExist) EXPECT_EQ(contents.count(c), 1u) << c;
  }

  // Both state files, as the next run reads them, record each path as what is on the disk: a
  // folder as a folder, a file as a file, and nothing that is gone.
  void expectStateNamesOnlyWhatIsOnDisk() {
    for (const std::u16string& file : {pair->srcStateFile, pair->destStateFile}) {
      Ostrel::StateList written;
      pair->loadStateFromDisk(file, written);
      std::u16string key;
      Ostrel::StateRecord r;
      for (written.reset(); written.next(key, r);) {
        const fs::path onDisk(ostp::toNative(r.path));
        if (Ostrel::StateList::isFolderHash(r.fields[1])) EXPECT_TRUE(fs::is_directory(onDisk)) << onDisk;
        else EXPECT_TRUE(fs::is_regular_file(onDisk)) << onDisk << " is recorded as a file";
      }
    }
  }

  ostest::LogCapture quietHandler{Ostrel::Log::copyHandler()};
  ostest::LogCapture quietPair{Ostrel::Log::syncPair()};
  ostest::ScratchDir dir;
  std::unique_ptr<Ostrel::SyncPair> pair;
  CryptoSyncCopyHandler* h = nullptr;  // owned by pair
  CryptoSyncCopyHandler other;         // a second device with the same key
};

TEST_P(EncryptedSync, SmallTreeBothWays) {
  std::set<std::string> versions = {"alpha", "", "bravo bytes", "charlie"};
  dir.write("in/a.txt", "alpha");
  dir.write("in/empty.txt", "");
  dir.write("in/sub/b.bin", "bravo bytes");
  dir.write("in/sub/deep/c.txt", "charlie");
  pair->syncCycle();
  expectBothSidesEqual(versions);
  ASSERT_TRUE(fs::exists(outPathOf("sub/deep/c.txt")));
  EXPECT_FALSE(fs::exists(dir.path() / "out/a.txt"));

  // A newer container from the other device comes in.
  dir.write("check/a2", "alpha from the other device");
  setTime(dir.path() / "check/a2", 1'900'000'000);
  ASSERT_TRUE(other.copyEncrypt(dir.wide("check/a2"), ostp::fromNative(outPathOf("a.txt").string())).first);
  setTime(outPathOf("a.txt"), 1'900'000'000);
  versions.erase("alpha");
  versions.insert("alpha from the other device");
  pair->syncCycle();
  EXPECT_EQ(ostest::readBytes(dir.path() / "in/a.txt"), "alpha from the other device");
  expectBothSidesEqual(versions);

  // An inside edit goes out.
  dir.write("in/sub/b.bin", "bravo edited");
  setTime(dir.path() / "in/sub/b.bin", 1'900'000'100);
  versions.erase("bravo bytes");
  versions.insert("bravo edited");
  pair->syncCycle();
  expectBothSidesEqual(versions);

  // Plain files dropped into the outside folder: one new, one under the name of an inside
  // file. Both come inside (the second beside the user's file) and go out again encrypted.
  dir.write("out/sub/dropped.txt", "dropped outside");
  dir.write("out/a.txt", "stray under a taken name");
  versions.insert("dropped outside");
  versions.insert("stray under a taken name");
  for (int i = 0; i < 3; ++i) pair->syncCycle();
  EXPECT_EQ(ostest::readBytes(dir.path() / "in/a.txt"), "alpha from the other device");
  EXPECT_FALSE(fs::exists(dir.path() / "out/sub/dropped.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "out/a.txt") && !h->hasExtension(u"a.txt"));
  expectBothSidesEqual(versions);
}

// A file on one side and a folder of its plain name on the other (outside the folder and the
// container do not share a name on disk): both are kept on both sides, the file under a
// conflict name, and the messages name the file by its plain name, never by its container's.
// A container takes its source's time, so the other device's container of a second save within
// one second can replace the one this pair brought in at that same time, at any moment later.
// It is seen by the next look however that look comes: a whole cycle, the subset scan a watch
// starts, a pair started again from its state files.
TEST_P(EncryptedSync, AContainerReplacedAtTheRecordedTimeIsBroughtIn) {
  const int64_t second = 1'700'000'000;
  int n = 0;
  for (const Look& look : looks()) {
    SCOPED_TRACE(look.name);
    const std::string name = "f" + std::to_string(n++) + ".txt";
    dir.write("check/v1", "the first save of that second");
    setTime(dir.path() / "check/v1", second);
    ASSERT_TRUE(other.copyEncrypt(dir.wide("check/v1"), ostp::fromNative(outPathOf(name).string())).first);
    setTime(outPathOf(name), second);
    pair->syncCycle();
    pair->syncCycle();
    ASSERT_EQ(ostest::readBytes(dir.path() / "in" / name), "the first save of that second");

    // The other device's next container, made aside and moved over the name, as a cloud
    // client puts a download in place.
    dir.write("check/v2", "the last save of that same second");
    setTime(dir.path() / "check/v2", second);
    ASSERT_TRUE(other.copyEncrypt(dir.wide("check/v2"), dir.wide("check/c2")).first);
    fs::path made;
    for (const auto& e : fs::directory_iterator(dir.path() / "check"))
      if (e.path().filename().string().starts_with("c2")) made = e.path();
    ASSERT_FALSE(made.empty());
    setTime(made, second);
    fs::rename(made, outPathOf(name));
    look.look();
    EXPECT_EQ(ostest::readBytes(dir.path() / "in" / name), "the last save of that same second");
    pair->syncCycle();
    EXPECT_EQ(ostest::readBytes(dir.path() / "in" / name), "the last save of that same second");
    for (const char* f : {"check/v1", "check/v2"}) fs::remove(dir.path() / f);
  }
  expectBothSidesEqual({});
}

// A rename keeps a file's time, so two inside files of one second swapped, or folders of such
// files swapped or moved onto one another's name, keep the times their names were recorded
// with. Each name's new content still goes out, however the next look comes, and both state
// files record what is on the disk.
TEST_P(EncryptedSync, InsideFilesOfOneSecondSwappedGoOut) {
  const int64_t second = 1'700'000'000;
  const fs::path in = dir.path() / "in";
  const auto put = [&](const std::string& rel) {
    dir.write("in/" + rel, "the file first made as " + rel);
    setTime(in / rel, second);
  };
  const auto swap = [&](const std::string& a, const std::string& b) {
    fs::rename(in / a, in / "swap.tmp");
    fs::rename(in / b, in / a);
    fs::rename(in / "swap.tmp", in / b);
  };
  int n = 0;
  for (const Look& look : looks()) {
    SCOPED_TRACE(look.name);
    const std::string a = "a" + std::to_string(n) + ".txt";
    const std::string b = "b" + std::to_string(n++) + ".txt";
    put(a);
    put(b);
    pair->syncCycle();
    pair->syncCycle();
    swap(a, b);
    look.look();
    pair->syncCycle();
    expectBothSidesEqual({});
  }

  for (const char* f : {"x/1.txt", "x/2.txt", "x/sub/3.txt", "y/1.txt", "y/2.txt", "y/sub/3.txt", "v/1.txt", "w/1.txt"})
    put(f);
  pair->syncCycle();
  pair->syncCycle();
  swap("x", "y");
  fs::remove_all(in / "w");
  fs::rename(in / "v", in / "w");
  pair->syncCycle();
  pair->syncCycle();
  expectBothSidesEqual({});
  EXPECT_EQ(ostest::readBytes(in / "x" / "sub" / "3.txt"), "the file first made as y/sub/3.txt");
  EXPECT_EQ(ostest::readBytes(in / "w" / "1.txt"), "the file first made as v/1.txt");
  EXPECT_FALSE(fs::exists(in / "v"));
  expectStateNamesOnlyWhatIsOnDisk();
}

// The hash of a file covers only its first 5,120,000 bytes. A large inside file changed past
// that part and put back at its recorded time (cp -p, rsync -t, tar, an editor that keeps the
// time), or a folder of such files put in the place of another, still goes out, however the
// next look comes: it is compared with its container. A large file this pair brought in, and
// the other device then replaced, comes in again with no conflict copy, after a restart too.
TEST_P(EncryptedSync, ALargeFileChangedPastItsHashedPartGoesOut) {
  const int64_t second = 1'700'000'000;
  const fs::path in = dir.path() / "in";
  std::string large(6'000'000, 'x');
  for (size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
  std::string edited = large;
  edited[5'500'000] = '!';
  const auto put = [&](const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    setTime(p, second);
  };
  const auto outside = [&](const std::string& rel) {
    const fs::path check = dir.path() / "check" / "decrypted";
    EXPECT_TRUE(other.copyDecrypt(ostp::fromNative(outPathOf(rel).string()), ostp::fromNative(check.string())).first);
    std::string bytes = ostest::readBytes(check);
    fs::remove(check);
    return bytes;
  };
  int n = 0;
  for (const Look& look : looks()) {
    SCOPED_TRACE(look.name);
    const std::string name = "large" + std::to_string(n++) + ".bin";
    put(in / name, large);
    pair->syncCycle();
    pair->syncCycle();
    put(in / name, edited);
    look.look();
    EXPECT_TRUE(outside(name) == edited);
    pair->syncCycle();
    EXPECT_TRUE(outside(name) == edited);
  }

  // Two folders swapped, their large files alike in the hashed part.
  put(in / "x/big.bin", large);
  put(in / "y/big.bin", edited);
  pair->syncCycle();
  pair->syncCycle();
  fs::rename(in / "x", in / "swap.tmp");
  fs::rename(in / "y", in / "x");
  fs::rename(in / "swap.tmp", in / "y");
  pair->syncCycle();
  EXPECT_TRUE(outside("x/big.bin") == edited);
  EXPECT_TRUE(outside("y/big.bin") == large);

  // Brought in here, then replaced by the other device.
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "in one run");
    const std::string name = restarted ? "theirs1.bin" : "theirs0.bin";
    put(dir.path() / "check/v1", large);
    ASSERT_TRUE(other.copyEncrypt(dir.wide("check/v1"), ostp::fromNative(outPathOf(name).string())).first);
    setTime(outPathOf(name), second);
    pair->syncCycle();
    pair->syncCycle();
    if (restarted) restart();
    put(dir.path() / "check/v2", edited);
    setTime(dir.path() / "check/v2", second + 10);
    ASSERT_TRUE(other.copyEncrypt(dir.wide("check/v2"), ostp::fromNative(outPathOf(name).string())).first);
    setTime(outPathOf(name), second + 10);
    pair->syncCycle();
    EXPECT_TRUE(ostest::readBytes(in / name) == edited);
    for (const char* f : {"check/v1", "check/v2"}) fs::remove(dir.path() / f);
  }
  pair->syncCycle();
  expectBothSidesEqual({});
  EXPECT_EQ(ostest::filesUnder(in).size(), 7u) << "no conflict copy";
}

// A cloud client that downloads a container again gives it the time of the download: its bytes
// are what the record holds, only its time moved. Nothing is copied (the inside file keeps its
// own entry), and an inside edit made at that very time goes out with no conflict copy,
// however the next look comes. A container of other bytes at a new time still comes in.
TEST_P(EncryptedSync, AContainerWhoseTimeAloneMovedIsNoChange) {
  const int64_t second = 1'700'000'000;
  const fs::path in = dir.path() / "in";
  // The same bytes under the name, made aside and moved over it, at the given time.
  const auto download = [&](const std::string& name, int64_t time) {
    const fs::path c = outPathOf(name);
    const fs::path aside = dir.path() / "check" / "download";
    fs::copy_file(c, aside, fs::copy_options::overwrite_existing);
    setTime(aside, time);
    fs::rename(aside, c);
  };
  const auto statOf = [](const fs::path& p) {
    struct ::stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
  };
  int n = 0;
  for (const Look& look : looks()) {
    SCOPED_TRACE(look.name);
    const std::string kept = "kept" + std::to_string(n) + ".txt";
    const std::string edited = "edited" + std::to_string(n++) + ".txt";
    for (const std::string& name : {kept, edited}) {
      dir.write("in/" + name, "first version of " + name);
      setTime(in / name, second);
    }
    pair->syncCycle();
    pair->syncCycle();
    const auto inode = statOf(in / kept).st_ino;
    const int64_t downloaded = second + 1000 * n;
    download(kept, downloaded);
    download(edited, downloaded);
    dir.write("in/" + edited, "edited at the download's time");
    setTime(in / edited, downloaded);
    look.look();
    pair->syncCycle();
    EXPECT_EQ(statOf(in / kept).st_ino, inode) << "copied again";
    EXPECT_EQ(statOf(in / kept).st_mtim.tv_sec, second);
    EXPECT_EQ(ostest::readBytes(in / edited), "edited at the download's time");
    expectBothSidesEqual({"edited at the download's time"});
  }

  // Other bytes at a new time are the other device's version.
  dir.write("check/theirs", "the other device's version");
  setTime(dir.path() / "check/theirs", second + 5000);
  ASSERT_TRUE(other.copyEncrypt(dir.wide("check/theirs"), ostp::fromNative(outPathOf("kept0.txt").string())).first);
  setTime(outPathOf("kept0.txt"), second + 5000);
  pair->syncCycle();
  EXPECT_EQ(ostest::readBytes(in / "kept0.txt"), "the other device's version");
  fs::remove(dir.path() / "check/theirs");
  expectBothSidesEqual({});
  EXPECT_EQ(ostest::filesUnder(in).size(), 6u) << "no conflict copy";
}

// A file changed on both sides keeps both versions: the newer takes the name, and each side
// is recorded as the conflict copies read it. A save into the winning file while the copies
// are made, within the second the scan saw, goes out with the next pass. Before, the winner
// was recorded afresh after the copies, as if its new content had been copied too: the
// outside kept the version without the save, and the next container from the other side
// came in over it.
TEST_P(EncryptedSync, AWinnerSavedWhileTheConflictIsKeptGoesOut) {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const int64_t second = now.time_since_epoch().count();
  setTime(dir.write("in/f.txt", "base"), second - 200);
  pair->syncCycle();
  dir.write("check/theirs", "theirs");
  setTime(dir.path() / "check/theirs", second - 100);
  ASSERT_TRUE(other.copyEncrypt(dir.wide("check/theirs"), ostp::fromNative(outPathOf("f.txt").string())).first);
  setTime(outPathOf("f.txt"), second - 100);
  const fs::path ours = dir.path() / "in/f.txt";
  dir.write("in/f.txt", "ours");
  // The save comes while the other side's version is decrypted under the conflict name, and
  // keeps the file's time (a save within the same second).
  bool saved = false;
  h->decryptedReady = [&](const std::u16string& dest) {
    if (saved || ostp::toNative(dest).find("ostrel_conflict") == std::string::npos) return;
    saved = true;
    const auto time = fs::last_write_time(ours);
    std::ofstream(ours, std::ios::app) << " and more";
    fs::last_write_time(ours, time);
  };
  pair->syncCycle();
  ASSERT_TRUE(saved);
  h->decryptedReady = nullptr;
  pair->syncCycle();
  expectBothSidesEqual({"ours and more", "theirs"});
}

TEST_P(EncryptedSync, AFileAndAFolderOfOneNameAreBothKept) {
  // A long name's conflict name is cut short to fit on both sides.
  for (const bool fileInside : {true, false})
  for (const bool longName : {false, true}) {
    SCOPED_TRACE(fileInside ? "file inside" : "file outside");
    SCOPED_TRACE(longName ? "long name" : "short name");
    const std::string name = std::string(longName ? (GetParam() ? 165 : 240) : 1, 'x') + (fileInside ? "1" : "2");
    dir.write("check/file", "the file " + name);
    dir.write("check/inner", "in the folder " + name);
    if (fileInside) {
      fs::rename(dir.path() / "check/file", dir.path() / "in" / name);
      fs::create_directories(dir.path() / "out" / name);
      ASSERT_TRUE(other.copyEncrypt(dir.wide("check/inner"), ostp::fromNative(outPathOf(name + "/inner.txt").string())).first);
    } else {
      ASSERT_TRUE(other.copyEncrypt(dir.wide("check/file"), ostp::fromNative(outPathOf(name).string())).first);
      fs::create_directories(dir.path() / "in" / name);
      fs::rename(dir.path() / "check/inner", dir.path() / "in" / name / "inner.txt");
    }
    pair->clearNotifications();
    pair->syncCycle();
    pair->syncCycle();
    const auto inside = ostest::filesUnder(dir.path() / "in");
    EXPECT_EQ(inside.at(name + "/inner.txt"), "in the folder " + name);
    std::string conflict;
    for (const auto& [rel, bytes] : inside)
      if (rel.ends_with(".ostrel_conflict") && bytes == "the file " + name) conflict = rel;
    ASSERT_FALSE(conflict.empty());
    expectBothSidesEqual({"the file " + name, "in the folder " + name});
    bool kept = false;
    for (const auto& n : pair->notifications) {
      EXPECT_NE(n[0], u"ERROR") << ostp::toNative(n[1]);
      EXPECT_EQ(n[1].find(u"v)0,"), std::u16string::npos) << ostp::toNative(n[1]);
      EXPECT_EQ(n[1].find(u".ostrel_conflict.ostrel"), std::u16string::npos) << ostp::toNative(n[1]);
      if (n[1] == u"Kept " + ostp::fromNative(name) + u" as " + ostp::fromNative(conflict) +
                      u" (a folder of that name is on the other side)")
        kept = true;
    }
    EXPECT_TRUE(kept);
  }
}

// A file replaced by a folder of its name, on either side or both: the file's deletion goes
// to the other side, with no conflict copy of the deleted file; one edited there since stays.
TEST_P(EncryptedSync, AFileReplacedByAFolderOfItsNameLeavesNoCopyOfTheDeletedFile) {
  int round = 0;
  for (const bool inside : {true, false})
  for (const bool outside : {true, false})
  for (const bool editedThere : {false, true}) {
    if (!inside && !outside) continue;
    if (inside && outside && editedThere) continue;  // no file left to edit
    SCOPED_TRACE(inside ? (outside ? "replaced on both sides" : "replaced inside") : "replaced outside");
    SCOPED_TRACE(editedThere ? "edited on the other side" : "unchanged on the other side");
    const std::string name = "f" + std::to_string(round++);
    dir.write("in/" + name, "the old file " + name);
    pair->syncCycle();
    ASSERT_TRUE(fs::exists(outPathOf(name)));
    dir.write("check/inner", "in the folder " + name);
    dir.write("check/edited", "edited there " + name);
    if (inside) {
      fs::remove(dir.path() / "in" / name);
      fs::create_directories(dir.path() / "in" / name);
      fs::copy_file(dir.path() / "check/inner", dir.path() / "in" / name / "inner.txt");
      if (editedThere) {
        ASSERT_TRUE(other.copyEncrypt(dir.wide("check/edited"), ostp::fromNative(outPathOf(name).string())).first);
        setTime(outPathOf(name), 1'900'000'000);
      }
    }
    if (outside) {
      fs::remove(outPathOf(name));
      fs::create_directories(outPathOf(name + "/inner.txt").parent_path());
      ASSERT_TRUE(other.copyEncrypt(dir.wide("check/inner"), ostp::fromNative(outPathOf(name + "/inner.txt").string())).first);
      if (editedThere) {
        dir.write("in/" + name, "edited there " + name);
        setTime(dir.path() / "in" / name, 1'900'000'000);
      }
    }
    pair->syncCycle();
    pair->syncCycle();
    const auto files = ostest::filesUnder(dir.path() / "in");
    EXPECT_EQ(files.at(name + "/inner.txt"), "in the folder " + name);
    int copies = 0;
    for (const auto& [rel, bytes] : files) {
      EXPECT_NE(bytes, "the old file " + name) << rel;
      if (bytes == "edited there " + name) ++copies;
    }
    EXPECT_EQ(copies, editedThere ? 1 : 0);
    expectBothSidesEqual({"in the folder " + name});
    // Both state files, as the next run reads them, name only what is on the disk: the
    // folder's record, and none of the file it replaced.
    expectStateNamesOnlyWhatIsOnDisk();
  }
}

TEST_P(EncryptedSync, AFolderReplacedByAFileOfItsNameLeavesNoRecordOfTheFolder) {
  int round = 0;
  for (const bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "replaced inside" : "replaced outside");
    const std::string name = "d" + std::to_string(round++);
    dir.write("in/" + name + "/inner.txt", "in the old folder " + name);
    dir.write("in/" + name + "/sub/deeper.txt", "deeper in the old folder " + name);
    pair->syncCycle();
    ASSERT_TRUE(fs::exists(outPathOf(name + "/sub/deeper.txt")));
    dir.write("check/file", "the new file " + name);
    if (inside) {
      fs::remove_all(dir.path() / "in" / name);
      fs::copy_file(dir.path() / "check/file", dir.path() / "in" / name);
    } else {
      fs::remove_all(outPathOf(name + "/inner.txt").parent_path());
      ASSERT_TRUE(other.copyEncrypt(dir.wide("check/file"), ostp::fromNative(outPathOf(name).string())).first);
    }
    pair->syncCycle();
    pair->syncCycle();
    const auto files = ostest::filesUnder(dir.path() / "in");
    EXPECT_EQ(files.at(name), "the new file " + name);
    for (const auto& [rel, bytes] : files) EXPECT_NE(rel.rfind(name + "/", 0), 0u) << rel;
    expectBothSidesEqual({"the new file " + name});
    expectStateNamesOnlyWhatIsOnDisk();
  }
}

// A damaged container replaces a good one outside (a broken upload: garbled, or cut short):
// it is kept inside under its quarantine name with a "damaged" record, the failure the host
// hears of says why, and the inside file it could not replace goes out again instead of
// following the container away. Nothing is retried for ever: the pair settles.
TEST_P(EncryptedSync, DamagedContainerKeepsTheInsideFile) {
  dir.mkdir("state/quar");
  h->setQuarFolder(dir.wide("state/quar"));
  dir.write("in/a.txt", "alpha");
  pair->syncCycle();
  const std::string good = ostest::readBytes(outPathOf("a.txt"));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbled", [&] {
         std::string b = good;
         b[b.size() / 3] ^= 0x55;
         return b;
       }()},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"cut short", good.substr(0, good.size() - 10)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    dir.write("check/damaged", k.bytes);
    fs::copy_file(dir.path() / "check/damaged", outPathOf("a.txt"), fs::copy_options::overwrite_existing);
    setTime(outPathOf("a.txt"), 1'900'000'000);
    pair->clearNotifications();
    pair->syncCycle();
    // The failure says why, beside the path.
    bool told = false;
    for (const Ostrel::Notification& n : pair->notifications) {
      if (n[0] != u"ERROR") continue;
      const std::string more = ostp::toNative(n[2]);
      EXPECT_EQ(ostp::toNative(n[1]).rfind("Could not copy ", 0), 0u) << ostp::toNative(n[1]);
      EXPECT_NE(more.find("\"reason\":\"the container cannot be read"), std::string::npos) << more;
      told = true;
    }
    EXPECT_TRUE(told);
    EXPECT_NE(ostp::toNative(h->getQuarantineAsJSON()).find("\"errorid\":\"damaged\""), std::string::npos);
    for (int i = 0; i < 3; ++i) pair->syncCycle();
    pair->clearNotifications();
    pair->syncCycle();
    EXPECT_EQ(pair->notifications.size(), 0u) << "still at work on it";
    EXPECT_EQ(ostest::readBytes(dir.path() / "in/a.txt"), "alpha");
    // The damaged container itself is kept inside under its quarantine name (which the sync
    // passes over); set aside, both sides hold the same files.
    bool kept = false;
    for (const auto& [rel, bytes] : ostest::filesUnder(dir.path() / "in")) {
      if (rel.rfind("(Quarantine ", 0) != 0) continue;
      EXPECT_EQ(bytes, k.bytes);
      fs::rename(dir.path() / "in" / rel, dir.path() / "check/kept");
      kept = true;
    }
    EXPECT_TRUE(kept);
    expectBothSidesEqual({"alpha"});
  }
}

// A container that does not give back the file it was made from never takes its name: the
// pass reports the copy as failed with the reason, the outside keeps the version it had, and
// the next pass copies the file. Likewise a file that grows while it is copied.
TEST_P(EncryptedSync, ContainersThatFailTheirCheckOrWentStaleAreCopiedAgain) {
  h->setPrepareThreads(0);  // each copy makes its container itself (the workers' own are tested apart)
  dir.write("in/a.txt", "alpha");
  dir.write("in/b.txt", "bravo");
  pair->syncCycle();
  expectBothSidesEqual({"alpha", "bravo"});
  const std::string oldA = ostest::readBytes(outPathOf("a.txt"));
  dir.write("in/a.txt", "alpha, a second version");
  setTime(dir.path() / "in/a.txt", 1'900'000'000);
  dir.write("in/b.txt", "bravo, a second version");
  setTime(dir.path() / "in/b.txt", 1'900'000'000);
  h->containerWritten = [&](const std::u16string& source, const std::u16string& container) {
    if (source.ends_with(u"a.txt")) fs::resize_file(ostp::toNative(container), 40);
    if (source.ends_with(u"b.txt")) std::ofstream(ostp::toNative(source), std::ios::app) << " (grown)";
  };
  pair->clearNotifications();
  pair->syncCycle();
  std::map<std::string, std::string> failures;
  for (const Ostrel::Notification& n : pair->notifications)
    if (n[0] == u"ERROR") failures[ostp::toNative(n[1])] = ostp::toNative(n[2]);
  ASSERT_EQ(failures.size(), 2u) << ::testing::PrintToString(failures);
  EXPECT_NE(failures["Could not copy a.txt"].find("\"reason\":\"the container written could not be read back"),
            std::string::npos);
  EXPECT_NE(failures["Could not copy b.txt"].find("\"reason\":\"it changed while it was copied\""), std::string::npos);
  EXPECT_EQ(ostest::readBytes(outPathOf("a.txt")), oldA);
  h->containerWritten = nullptr;
  pair->syncCycle();
  expectBothSidesEqual({"alpha, a second version", "bravo, a second version (grown)"});
}

// The folder entry of a placed file reaches the disk before a state file records it, but the
// copy does not wait for it: each folder that received files is synced once, after the
// copies, before the state is written (a crash in between leaves the names unrecorded and
// the next pass places them again). Both directions.
TEST_P(EncryptedSync, PlacedNamesReachTheDiskBeforeTheStateNamesThem) {
  // The state files under their names (a file being written beside one, its spare or a new
  // file, names nothing until it is renamed over it; it may be written while folders sync).
  const auto stateText = [&] {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "state")) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.find(".spare") == std::string::npos && name.find(".txt.") == std::string::npos)
        all += ostest::readBytes(e.path());
    }
    return all;
  };
  Ostrel::syncDeferredFolders();  // what earlier tests placed
  std::vector<std::pair<std::string, std::string>> syncs;  // the folder, the state files then
  Ostrel::setFolderSyncForTest([&](const std::string& folder) {
    syncs.emplace_back(fs::relative(folder, dir.path()).generic_string(), stateText());
    return 0;
  });
  struct Restore {
    ~Restore() { Ostrel::setFolderSyncForTest(nullptr); }
  } restore;
  const auto syncedFolders = [&](const std::string& placed) {
    std::set<std::string> folders;
    for (const auto& [folder, state] : syncs) {
      EXPECT_EQ(state.find(placed), std::string::npos) << folder << " synced after the state named its file";
      folders.insert(folder);
    }
    EXPECT_EQ(folders.size(), syncs.size()) << "a folder synced twice";
    return folders;
  };

  dir.write("in/a.txt", "alpha");
  dir.write("in/sub/b.txt", "bravo");
  dir.write("in/sub/b2.txt", "bravo 2");
  dir.write("in/sub/b3.txt", "bravo 3");
  pair->syncCycle();
  EXPECT_NE(stateText().find("b.txt"), std::string::npos);
  const std::string outSub = fs::relative(outPathOf("sub/b.txt").parent_path(), dir.path()).generic_string();
  EXPECT_EQ(syncedFolders("b.txt"), (std::set<std::string>{"out", outSub}));

  syncs.clear();
  dir.write("check/c", "charlie from the other device");
  ASSERT_TRUE(other.copyEncrypt(dir.wide("check/c"), ostp::fromNative(outPathOf("sub/c.txt").string())).first);
  pair->syncCycle();
  EXPECT_EQ(ostest::readBytes(dir.path() / "in/sub/c.txt"), "charlie from the other device");
  EXPECT_EQ(syncedFolders("c.txt").count("in/sub"), 1u);
  expectBothSidesEqual({"alpha", "bravo", "bravo 2", "bravo 3", "charlie from the other device"});
}

// A folder that could not be synced keeps every state file from naming what was placed in
// it, not only the first one written after the failure; once it syncs, the names are recorded.
TEST_P(EncryptedSync, UnsyncedFolderKeepsBothStateFilesFromNamingItsFiles) {
  // The state files that name the file, by its plain or its outside name.
  const auto stateNames = [&](const std::string& name) {
    const std::string outside = outPathOf(name).filename().string();
    std::vector<std::string> naming;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "state")) {
      if (!e.is_regular_file()) continue;
      const std::string text = ostest::readBytes(e.path());
      if (text.find(name) != std::string::npos || text.find(outside) != std::string::npos)
        naming.push_back(e.path().filename().string());
    }
    return naming;
  };
  Ostrel::syncDeferredFolders();  // what earlier tests placed
  const std::string out = (dir.path() / "out").string();
  Ostrel::setFolderSyncForTest([&](const std::string& folder) { return folder == out ? EIO : 0; });
  struct Restore {
    ~Restore() { Ostrel::setFolderSyncForTest(nullptr); }
  } restore;

  dir.write("in/a.txt", "alpha");
  pair->syncCycle();
  ASSERT_TRUE(fs::exists(outPathOf("a.txt")));
  EXPECT_TRUE(stateNames("a.txt").empty()) << stateNames("a.txt").front();
  pair->syncCycle();
  EXPECT_TRUE(stateNames("a.txt").empty()) << stateNames("a.txt").front();

  Ostrel::setFolderSyncForTest(nullptr);
  pair->syncCycle();
  EXPECT_EQ(stateNames("a.txt").size(), 2u);
  expectBothSidesEqual({"alpha"});

  // A file system that cannot sync folders at all does not stop the state from being written.
  Ostrel::setFolderSyncForTest([&](const std::string& folder) { return folder == out ? EINVAL : 0; });
  dir.write("in/b.txt", "bravo");
  pair->syncCycle();
  EXPECT_EQ(stateNames("b.txt").size(), 2u);
  expectBothSidesEqual({"alpha", "bravo"});
}

// A process id that no process has any more.
long deadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Hidden staging files left by a killed write are removed by the next cycle when no write can
// still own them (its process gone, or no change here for a day), and never synced; files of
// the user's that only look alike stay.
TEST_P(EncryptedSync, LeftStagingFilesGoLookalikesStay) {
  dir.write("in/a.txt", "alpha");
  pair->syncCycle();
  const std::string container = outPathOf("a.txt").filename().string();
  const std::string head = ostest::readBytes(outPathOf("a.txt")).substr(0, 100);
  const long dead = deadPid();
  const auto outName = [&](const std::string& name) { return dir.path() / "out" / name; };
  // Outside: a killed write of this boot, one of an older form, one still being written.
  const fs::path killed = outName(Ostrel::stagingName(container, dead, 0));
  const fs::path olderForm = outName("." + container + ".part-" + std::to_string(dead) + "-1");
  const fs::path running = outName(Ostrel::stagingName(container, ::getpid(), 7));
  // Inside: a killed decrypting write.
  const fs::path killedInside = dir.path() / "in" / Ostrel::stagingName("a.txt", dead, 2);
  for (const fs::path& p : {killed, olderForm, running}) dir.write(fs::relative(p, dir.path()).string(), head);
  dir.write(fs::relative(killedInside, dir.path()).string(), "al");
  const int lock = ::open(running.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // The user's: not a container's staging name, an older form inside, no ZIP content.
  dir.write("out/.notes.txt.part-" + std::to_string(dead) + "-3", "notes");
  dir.write("in/.c.txt.part-12-3", "charlie");
  const fs::path notZip = outName("." + container + ".part-" + std::to_string(dead) + "-4");
  dir.write(fs::relative(notZip, dir.path()).string(), "not a container");

  pair->syncCycle();
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(killedInside));
  EXPECT_TRUE(fs::exists(olderForm));  // whose writer cannot be asked: a day first
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(notZip));

  h->utcSeconds = [] { return static_cast<int64_t>(std::time(nullptr)) + 25 * 3600; };
  pair->syncCycle();
  EXPECT_FALSE(fs::exists(olderForm));
  EXPECT_TRUE(fs::exists(running));  // locked by its writer, however old
  EXPECT_EQ(ostest::readBytes(notZip), "not a container");
  ::close(lock);
  pair->syncCycle();
  EXPECT_FALSE(fs::exists(running));
  fs::remove(notZip);  // outside, and no container: the user's to deal with
  expectBothSidesEqual({"alpha", "notes", "charlie"});
}

// The host changes the asset key of the whole outside tree through the export and hands the
// new key over, once on its own and once followed by the name switch-over of its own. A
// second device syncs the same outside folder. The cycles after the change copy nothing;
// later edits on either device reach the other; every file keeps one container.
TEST_P(EncryptedSync, KeyChangeKeepsOneContainerPerFileOnBothDevices) {
  // A device: a pair over its own inside, temp and state folders and the shared outside one.
  const auto device = [&](const std::string& in, const std::string& temp, const std::string& state,
                          CryptoSyncCopyHandler*& handler) {
    auto p = std::make_unique<Ostrel::SyncPair>();
    p->setSleeper(std::make_shared<ostest::RecordingSleeper>());
    p->setSourceFolder(dir.wide(in));
    p->setDestFolder(dir.wide("out"));
    p->setTempFolder(dir.wide(temp));
    p->setStatePath(dir.wide(state));
    handler = new CryptoSyncCopyHandler;
    configure(*handler);
    handler->setInsideFolder(dir.wide(in));
    handler->setTempFolder(dir.wide(temp));
    p->setSyncCopyHandler(handler);
    p->initState();
    return p;
  };
  for (const bool hostSwitchesNames : {false, true}) {
    SCOPED_TRACE(hostSwitchesNames ? "the host runs the switch-over" : "the key change alone");
    for (const char* f : {"in", "out", "state", "in2", "temp2", "state2"}) {
      fs::remove_all(dir.path() / f);
      dir.mkdir(f);
    }
    pair = device("in", "temp", "state", h);
    CryptoSyncCopyHandler* h2 = nullptr;
    std::unique_ptr<Ostrel::SyncPair> second = device("in2", "temp2", "state2", h2);
    const auto cycles = [&] {
      for (int i = 0; i < 2; ++i) {
        pair->syncCycle();
        second->syncCycle();
      }
    };

    dir.write("in/a.txt", "alpha");
    dir.write("in/sub/b.txt", "bravo");
    setTime(dir.path() / "in/a.txt", 1'800'000'000);
    setTime(dir.path() / "in/sub/b.txt", 1'800'000'100);
    cycles();
    ASSERT_EQ(ostest::filesUnder(dir.path() / "in2"), ostest::filesUnder(dir.path() / "in"));

    ASSERT_EQ(ostsync_change_assetkey(pair.get(), "B", 2, kKeyB.c_str(), (dir.path() / "out").c_str()), 2);
    for (CryptoSyncCopyHandler* x : {h, h2, &other}) x->setAssetKey("B", 2, kKeyB, u"");
    if (hostSwitchesNames) {
      char16_t* status = nullptr;
      const int n = ostsync_FNE_reset(pair.get(), 1, &status);
      EXPECT_EQ(std::u16string(status, static_cast<size_t>(n)), u"{\"status\":\"ok\"}");
      freeme(status);
    } else {
      // The host restarts: the first device goes on from the state file the export wrote,
      // and brings the names outside in line with its setting before it syncs, as the host
      // does at every start (with name encryption on, the key change left them plain).
      pair = device("in", "temp", "state", h);
      h->setAssetKey("B", 2, kKeyB, u"");
      EXPECT_EQ(h->resetStateFNE(pair->destStateList, true), u"{\"status\":\"ok\"}");
      pair->writeStateList(pair->destStateList, pair->destStateFile);
    }
    // With name encryption on, each container carries the name the device writes it under.
    EXPECT_EQ(fs::exists(dir.path() / "out/sub/b.txt.ostrel"), !GetParam());
    EXPECT_TRUE(fs::exists(outPathOf("sub/b.txt")));

    const std::map<std::string, std::string> outsideBefore = ostest::filesUnder(dir.path() / "out");
    cycles();
    EXPECT_EQ(ostest::filesUnder(dir.path() / "out"), outsideBefore) << "a container was written again";
    const std::map<std::string, std::string> same = {{"a.txt", "alpha"}, {"sub/b.txt", "bravo"}};
    EXPECT_EQ(ostest::filesUnder(dir.path() / "in"), same);
    EXPECT_EQ(ostest::filesUnder(dir.path() / "in2"), same);
    expectBothSidesEqual({"alpha", "bravo"});

    // An edit on each device, and a new file from a third one.
    dir.write("in/a.txt", "alpha edited");
    setTime(dir.path() / "in/a.txt", 1'800'000'200);
    dir.write("in2/sub/b.txt", "bravo edited on the second device");
    setTime(dir.path() / "in2/sub/b.txt", 1'800'000'300);
    dir.write("check/c", "charlie from a third device");
    ASSERT_TRUE(other.copyEncrypt(dir.wide("check/c"), ostp::fromNative(outPathOf("c.txt").string())).first);
    cycles();
    const std::map<std::string, std::string> edited = {{"a.txt", "alpha edited"},
                                                       {"c.txt", "charlie from a third device"},
                                                       {"sub/b.txt", "bravo edited on the second device"}};
    EXPECT_EQ(ostest::filesUnder(dir.path() / "in"), edited);
    EXPECT_EQ(ostest::filesUnder(dir.path() / "in2"), edited);
    expectBothSidesEqual({"alpha edited", "bravo edited on the second device", "charlie from a third device"});
  }
}

// A key change with encrypted names never leaves a name encrypted under the key being
// retired: while the pair still encrypts names under the old sequence, the names are plain
// right after the change; a pair whose own key is the new one (after a restart with it, or
// from the start) has them under the new sequence. Every container then opens with the new
// key alone, and the cycles after the change copy nothing.
TEST_P(EncryptedSync, KeyChangeNeverLeavesNamesUnderTheRetiredKey) {
  if (!GetParam()) GTEST_SKIP() << "names are encrypted only with the switch on";
  // A device whose keys are given in this order: the first is the pair's own (its default).
  const auto device = [&](std::vector<std::pair<int, std::string>> keys, CryptoSyncCopyHandler*& handler) {
    auto p = std::make_unique<Ostrel::SyncPair>();
    p->setSleeper(std::make_shared<ostest::RecordingSleeper>());
    p->setSourceFolder(dir.wide("in"));
    p->setDestFolder(dir.wide("out"));
    p->setTempFolder(dir.wide("temp"));
    p->setStatePath(dir.wide("state"));
    handler = new CryptoSyncCopyHandler;
    handler->setInsideFolder(dir.wide("in"));
    handler->setOutsideFolder(dir.wide("out"));
    handler->setTempFolder(dir.wide("temp"));
    for (const auto& [seq, key] : keys) handler->setAssetKey("A", seq, key, u"");
    handler->setFNE(true);
    handler->setSleeper(std::make_shared<ostest::RecordingSleeper>());
    p->setSyncCopyHandler(handler);
    p->initState();
    return p;
  };
  const auto names = [&] {
    std::vector<std::string> n;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "out"))
      if (e.is_regular_file()) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  };
  const auto allUnder = [&](const std::string& prefix) {
    const std::vector<std::string> n = names();
    return n.size() == 2 && std::all_of(n.begin(), n.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  };
  // Every container opens with the given key alone and holds the inside file's bytes.
  const auto opensWith = [&](int seq, const std::string& key) {
    CryptoSyncCopyHandler only;
    only.setInsideFolder(dir.wide("in"));
    only.setOutsideFolder(dir.wide("out"));
    only.setTempFolder(dir.wide("temp"));
    only.setAssetKey("A", seq, key, u"");
    only.setSleeper(std::make_shared<ostest::RecordingSleeper>());
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "out")) {
      if (!e.is_regular_file()) continue;
      const fs::path target = dir.path() / "check" / ("k" + std::to_string(n++));
      if (!only.copyDecrypt(ostp::fromNative(e.path().string()), ostp::fromNative(target.string())).first) return false;
    }
    return n == 2;
  };
  const std::string kKeyC = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
  const std::map<std::string, std::string> files = {{"a.txt", "alpha"}, {"sub/b.txt", "bravo"}};
  const std::string outText = (dir.path() / "out").string();

  pair = device({{1, kKey}}, h);
  dir.write("in/a.txt", "alpha");
  dir.write("in/sub/b.txt", "bravo");
  pair->syncCycle();
  ASSERT_TRUE(allUnder("v)0,1,")) << ::testing::PrintToString(names());

  // The new sequence 2 is held, but the pair's own key stays sequence 1: plain names.
  h->setAssetKey("A", 2, kKeyB, u"");
  pair->clearNotifications();
  ASSERT_EQ(ostsync_change_assetkey(pair.get(), "A", 2, kKeyB.c_str(), outText.c_str()), 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt.ostrel", "b.txt.ostrel"}));
  EXPECT_NE(pair->getNotificationsJSON().find(u"keep their plain names"), std::u16string::npos);
  EXPECT_TRUE(opensWith(2, kKeyB));

  // Restarted with sequence 2 as its own key (sequence 1 still held to read old names): the
  // switch-over at start names the containers under sequence 2, and nothing is copied again.
  pair = device({{2, kKeyB}, {1, kKey}}, h);
  EXPECT_EQ(h->resetStateFNE(pair->destStateList, true), u"{\"status\":\"ok\"}");
  pair->writeStateList(pair->destStateList, pair->destStateFile);
  EXPECT_TRUE(allUnder("v)0,2,")) << ::testing::PrintToString(names());
  const std::map<std::string, std::string> outsideBefore = ostest::filesUnder(dir.path() / "out");
  pair->syncCycle();
  pair->syncCycle();
  EXPECT_EQ(ostest::filesUnder(dir.path() / "out"), outsideBefore);
  EXPECT_EQ(ostest::filesUnder(dir.path() / "in"), files);

  // A pair whose own key already is the new sequence 3: the names are under it at once.
  pair = device({{3, kKeyC}, {2, kKeyB}}, h);
  ASSERT_EQ(ostsync_change_assetkey(pair.get(), "A", 3, kKeyC.c_str(), outText.c_str()), 2);
  EXPECT_TRUE(allUnder("v)0,3,")) << ::testing::PrintToString(names());
  EXPECT_TRUE(opensWith(3, kKeyC));
  pair->syncCycle();
  EXPECT_EQ(ostest::filesUnder(dir.path() / "in"), files);
  dir.write("in/a.txt", "alpha edited");
  setTime(dir.path() / "in/a.txt", 1'900'000'000);
  pair->syncCycle();
  EXPECT_TRUE(allUnder("v)0,3,")) << ::testing::PrintToString(names());
  CryptoSyncCopyHandler* second = nullptr;
  fs::remove_all(dir.path() / "in");
  fs::remove_all(dir.path() / "state");
  dir.mkdir("in");
  dir.mkdir("state");
  pair = device({{3, kKeyC}}, second);
  pair->syncCycle();
  EXPECT_EQ(ostest::filesUnder(dir.path() / "in"),
            (std::map<std::string, std::string>{{"a.txt", "alpha edited"}, {"sub/b.txt", "bravo"}}));
}

// A handler that puts a link to a file outside the pair in the place of a source at a chosen
// moment after the scan: once the copies are planned (before the workers read them), or
// when the copy itself is asked for.
class LinkSwappingHandler : public CryptoSyncCopyHandler {
 public:
  void copiesAhead(std::vector<std::pair<std::u16string, std::u16string>> copies) override {
    if (!atCopy) swap();
    CryptoSyncCopyHandler::copiesAhead(std::move(copies));
  }
  std::pair<bool, std::u16string> copyFile(const std::u16string& source, const std::u16string& destination) override {
    if (atCopy && source == ostp::fromNative(swapped.string())) swap();
    return CryptoSyncCopyHandler::copyFile(source, destination);
  }
  fs::path swapped, target;
  bool atCopy = true;

 private:
  void swap() {
    if (swapped.empty() || fs::is_symlink(swapped)) return;
    fs::remove(swapped);
    fs::create_symlink(target, swapped);
  }
};

// A source that became a link between the scan and its copy is never read as what the link
// points to (a file outside the pair), on either road: nothing of it reaches the other side,
// nothing is lost, and the next pass skips the link as a link.
TEST_P(EncryptedSync, ASourceSwappedForALinkIsNotReadThroughIt) {
  const std::string secret = "private bytes from elsewhere";
  dir.write("elsewhere/private.txt", secret);
  // A container of it there too, one the pair's key opens.
  dir.mkdir("elsewhere/box");
  ASSERT_TRUE(other.copyEncrypt(dir.wide("elsewhere/private.txt"), dir.wide("elsewhere/box/private.txt")).first);
  ASSERT_EQ(std::distance(fs::directory_iterator(dir.path() / "elsewhere/box"), fs::directory_iterator()), 1);
  const fs::path privateContainer = fs::directory_iterator(dir.path() / "elsewhere/box")->path();
  // Every outside file decrypted and every inside file: none holds the secret.
  const auto expectSecretNowhere = [&] {
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "in")) {
      if (!e.is_symlink() && e.is_regular_file()) {
        EXPECT_NE(ostest::readBytes(e.path()), secret) << e.path();
      }
    }
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "out")) {
      if (e.is_symlink() || !e.is_regular_file()) continue;
      const fs::path plain = dir.path() / "check" / ("d" + std::to_string(n++));
      if (other.copyDecrypt(ostp::fromNative(e.path().string()), ostp::fromNative(plain.string())).first) {
        EXPECT_NE(ostest::readBytes(plain), secret) << e.path();
      }
    }
    EXPECT_EQ(ostest::readBytes(dir.path() / "elsewhere/private.txt"), secret);
    EXPECT_TRUE(fs::exists(privateContainer));
  };
  struct Case {
    const char* name;
    bool decrypting;
    bool atCopy;
    int threads;
  };
  for (const Case& c : {Case{"encrypting, swapped before the workers read it", false, false, 4},
                        Case{"encrypting, swapped before its copy, no workers", false, true, 0},
                        Case{"decrypting, swapped before its copy", true, true, 0}}) {
    SCOPED_TRACE(c.name);
    pair = std::make_unique<Ostrel::SyncPair>();
    for (const char* f : {"in", "out", "check"}) {
      fs::remove_all(dir.path() / f);
      dir.mkdir(f);
    }
    pair->setSleeper(std::make_shared<ostest::RecordingSleeper>());
    pair->setSourceFolder(dir.wide("in"));
    pair->setDestFolder(dir.wide("out"));
    pair->setTempFolder(dir.wide("temp"));
    fs::remove_all(dir.path() / "state");
    dir.mkdir("state");
    pair->setStatePath(dir.wide("state"));
    auto* swapping = new LinkSwappingHandler;
    configure(*swapping);
    swapping->setPrepareThreads(c.threads);
    swapping->atCopy = c.atCopy;
    h = swapping;
    pair->setSyncCopyHandler(swapping);
    pair->initState();
    for (int i = 0; i < 6; ++i) dir.write("in/sub/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    if (c.decrypting) {
      pair->syncCycle();
      dir.write("check/new", "a new file from the other device");
      ASSERT_TRUE(other.copyEncrypt(dir.wide("check/new"), ostp::fromNative(outPathOf("sub/new.txt").string())).first);
      swapping->swapped = outPathOf("sub/new.txt");
      swapping->target = privateContainer;
    } else {
      swapping->swapped = dir.path() / "in/sub/f3.txt";
      swapping->target = dir.path() / "elsewhere/private.txt";
    }
    pair->syncCycle();
    ASSERT_TRUE(fs::is_symlink(swapping->swapped));
    expectSecretNowhere();
    EXPECT_FALSE(fs::exists(dir.path() / "in/sub/new.txt"));
    if (!c.decrypting) {
      EXPECT_FALSE(fs::exists(outPathOf("sub/f3.txt")));
    }
    // The next pass finds the link and leaves it alone; the other files are on both sides.
    pair->syncCycle();
    EXPECT_TRUE(fs::is_symlink(swapping->swapped));
    expectSecretNowhere();
    for (int i = 0; i < 6; ++i) {
      if (!c.decrypting && i == 3) continue;
      EXPECT_TRUE(fs::exists(outPathOf("sub/f" + std::to_string(i) + ".txt"))) << i;
    }
  }
}

// Names near the longest a folder takes (whose containers still fit outside) come in from the
// other device, new and changed, and go out again when edited inside: the staging name a write
// uses beside its target must fit as well.
TEST_P(EncryptedSync, NamesNearTheLimitComeInAndGoOut) {
  if (GetParam()) GTEST_SKIP() << "an encrypted name of such a name is longer than a folder takes";
  std::string accented;
  for (int i = 0; i < 118; ++i) accented += "\xc3\xa9";  // 236 bytes of two-byte characters
  const std::vector<std::string> names = {std::string(230, 'n') + ".txt", std::string(243, 'm') + ".txt",
                                          accented + ".txt", "sub/" + std::string(240, 'k') + ".txt"};
  std::set<std::string> versions;
  for (size_t i = 0; i < names.size(); ++i) {
    for (const char* round : {"new", "changed"}) {
      const std::string bytes = std::string(round) + " from the other device " + std::to_string(i);
      dir.write("check/c", bytes);
      setTime(dir.path() / "check/c", 1'900'000'000 + (round[0] == 'n' ? 0 : 100));
      ASSERT_LE(outPathOf(names[i]).filename().string().size(), 255u);
      fs::create_directories(outPathOf(names[i]).parent_path());
      ASSERT_TRUE(other.copyEncrypt(dir.wide("check/c"), ostp::fromNative(outPathOf(names[i]).string())).first);
      setTime(outPathOf(names[i]), 1'900'000'000 + (round[0] == 'n' ? 0 : 100));
      pair->syncCycle();
      EXPECT_EQ(ostest::readBytes(dir.path() / "in" / names[i]), bytes) << names[i];
    }
    versions.insert("changed from the other device " + std::to_string(i));
  }
  expectBothSidesEqual(versions);
  dir.write("in/" + names[1], "edited inside");
  setTime(dir.path() / "in" / names[1], 1'900'000'500);
  versions.erase("changed from the other device 1");
  versions.insert("edited inside");
  pair->syncCycle();
  expectBothSidesEqual(versions);
  // No staging file is left beside the targets.
  for (const char* side : {"in", "out"})
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / side))
      EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
}

// A file changed on both sides whose name fits on both sides, but whose conflict name
// ("<name>.<time>.ostrel_conflict") would not on one of them (the inside name, the container
// name, or the encrypted name, which is longer than the plain one), still keeps both versions
// on both sides: the conflict name is cut short to fit. Before, the conflict copy failed on
// every pass and each side kept only its own version.
TEST_P(EncryptedSync, ConflictsOfNamesNearTheLimitKeepBothVersions) {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const int64_t second = now.time_since_epoch().count();
  std::string accented;  // two-byte characters: a cut must not split one
  for (int i = 0; i < (GetParam() ? 87 : 118); ++i) accented += "\xc3\xa9";
  const std::vector<std::string> names =
      GetParam() ? std::vector<std::string>{std::string(150, 'n'), std::string(175, 'm'), accented,
                                            "sub/" + std::string(160, 'k')}
                 : std::vector<std::string>{std::string(230, 'n') + ".txt", std::string(248, 'm'),
                                            accented + ".txt", "sub/" + std::string(225, 'k')};
  std::set<std::string> versions;
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_LE(outPathOf(names[i]).filename().string().size(), 255u) << names[i];
    fs::create_directories((dir.path() / "in" / names[i]).parent_path());
    setTime(dir.write("in/" + names[i], "base " + std::to_string(i)), second - 300);
  }
  pair->syncCycle();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string theirs = "theirs " + std::to_string(i);
    const std::string ours = "ours " + std::to_string(i);
    dir.write("check/theirs", theirs);
    setTime(dir.path() / "check/theirs", second - 100);
    ASSERT_TRUE(other.copyEncrypt(dir.wide("check/theirs"), ostp::fromNative(outPathOf(names[i]).string())).first);
    setTime(outPathOf(names[i]), second - 100);
    setTime(dir.write("in/" + names[i], ours), second - 200);
    versions.insert(theirs);
    versions.insert(ours);
  }
  pair->clearNotifications();
  pair->syncCycle();
  pair->syncCycle();
  for (const auto& n : pair->notifications) EXPECT_NE(n[0], u"ERROR") << ostp::toNative(n[1]);
  expectBothSidesEqual(versions);
  const auto inside = ostest::filesUnder(dir.path() / "in");
  EXPECT_EQ(inside.size(), 2 * names.size());
  for (const auto& [rel, bytes] : inside) {
    if (!rel.ends_with(".ostrel_conflict")) continue;
    EXPECT_NO_THROW(ostp::fromNative(rel)) << "not UTF-8: " << rel;
    EXPECT_LE(outPathOf(rel).filename().string().size(), 255u) << rel;
  }
}

INSTANTIATE_TEST_SUITE_P(NameEncryption, EncryptedSync, ::testing::Bool());

// Containers made ahead on worker threads change nothing anyone can see: a first sync of a
// tree gives the same files, state records and notifications (in order) with the workers on
// as with every container made by its own copy, and leaves nothing in the temp folder. Every
// file record holds the hash of the file on disk (the copies hand over what they hashed), and
// every container carries its source's time.
struct SyncOutcome {
  std::map<std::string, std::string> inside;
  std::map<std::string, std::string> decrypted;  // outside files by their plain names
  std::map<std::string, std::string> times;      // the containers' times on disk (seconds.nanoseconds)
  std::vector<std::string> srcState;             // path below the root, fields (no container hashes)
  std::vector<std::string> destState;
  std::vector<std::string> notifications;
  std::vector<std::string> tempLeft;
  std::vector<std::string> wrongHashes;  // file records whose hash is not their file's
};

std::string narrow(const std::u16string& s) { return ostp::toNative(s); }

std::string belowRoot(std::string text, const std::string& root) {
  for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<root>");
  return text;
}

SyncOutcome firstSync(const ostest::ScratchDir& dir, const std::string& name, int threads, bool fne,
                      const std::function<void(const fs::path& in)>& makeTree) {
  const fs::path root = dir.path() / name;
  for (const char* f : {"in", "out", "temp", "state", "check"}) fs::create_directories(root / f);
  makeTree(root / "in");
  const auto w = [&](const char* f) { return ostp::fromNative((root / f).string()); };
  const auto configure = [&](CryptoSyncCopyHandler& x) {
    x.setInsideFolder(w("in"));
    x.setOutsideFolder(w("out"));
    x.setTempFolder(w("temp"));
    x.setAssetKey("A", 1, kKey, u"");
    x.setFNE(fne);
    x.setSleeper(std::make_shared<ostest::RecordingSleeper>());
  };
  Ostrel::SyncPair pair;
  pair.setSleeper(std::make_shared<ostest::RecordingSleeper>());
  pair.setSourceFolder(w("in"));
  pair.setDestFolder(w("out"));
  pair.setTempFolder(w("temp"));
  pair.setStatePath(w("state"));
  auto* h = new CryptoSyncCopyHandler;
  configure(*h);
  h->setPrepareThreads(threads);
  EXPECT_EQ(h->prepareThreads(), threads < 2 ? 0 : threads);
  pair.setSyncCopyHandler(h);
  pair.initState();
  pair.syncCycle();

  SyncOutcome o;
  const std::string rootText = root.string();
  o.inside = ostest::filesUnder(root / "in");
  CryptoSyncCopyHandler reader;
  configure(reader);
  reader.setPrepareThreads(0);
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root / "out")) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), root / "out").generic_string();
    const fs::path target = root / "check" / std::to_string(n++);
    EXPECT_TRUE(reader.copyDecrypt(ostp::fromNative(e.path().string()), ostp::fromNative(target.string())).first);
    o.decrypted[narrow(h->untransformName(ostp::fromNative(rel)))] = ostest::readBytes(target);
    struct stat st {};
    EXPECT_EQ(::stat(e.path().c_str(), &st), 0);
    o.times[narrow(h->untransformName(ostp::fromNative(rel)))] =
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  const auto records = [&](Ostrel::StateList& list, bool withHash) {
    std::vector<std::string> out;
    list.reset();
    std::u16string key;
    Ostrel::StateRecord r;
    while (list.next(key, r)) {
      std::string line = belowRoot(narrow(r.path), rootText);
      // A folder's record carries the time the sync made it.
      if (!Ostrel::StateList::isFolderHash(r.fields[1])) line += " " + narrow(r.fields[0]);
      if (withHash && !Ostrel::StateList::isFolderHash(r.fields[1])) line += " " + narrow(r.fields[1]);
      out.push_back(line);
      if (Ostrel::StateList::isFolderHash(r.fields[1])) continue;
      const uint64_t size = fs::file_size(ostp::toNative(r.path));
      const std::string onDisk = size == 0 ? "0" : Ostrel::computeFileHash(r.path, size);
      if (narrow(r.fields[1]) != onDisk) o.wrongHashes.push_back(line + " (file: " + onDisk + ")");
    }
    return out;
  };
  o.srcState = records(pair.srcStateList, true);
  o.destState = records(pair.destStateList, false);
  for (const Ostrel::Notification& note : pair.notifications) {
    std::string line;
    for (const std::u16string& part : note) line += belowRoot(narrow(part), rootText) + "|";
    o.notifications.push_back(line);
  }
  for (const auto& e : fs::recursive_directory_iterator(root / "temp"))
    if (!e.is_directory()) o.tempLeft.push_back(e.path().string());
  return o;
}

// Equal lists, or the first line where they part.
void expectSameLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  EXPECT_EQ(got.size(), want.size());
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (got[i] == want[i]) continue;
    ADD_FAILURE() << "line " << i << ":\n  " << got[i] << "\n  " << want[i];
    return;
  }
}

class PreparedAhead : public ::testing::Test {
 protected:
  ostest::LogCapture quietHandler{Ostrel::Log::copyHandler()};
  ostest::LogCapture quietPair{Ostrel::Log::syncPair()};
  ostest::ScratchDir dir;
};

// With name encryption on: the names are mapped on both paths too.
TEST_F(PreparedAhead, FirstSyncIsTheSameWithWorkersAsWithout) {
  const auto tree = [](const fs::path& in) {
    for (int i = 0; i < 64; ++i) {
      const fs::path f = in / ("d" + std::to_string(i % 6)) / ("f" + std::to_string(i) + ".txt");
      fs::create_directories(f.parent_path());
      std::ofstream(f, std::ios::binary) << std::string(static_cast<size_t>(i * 37 % 3000), static_cast<char>('a' + i % 26));
      setTime(f, 1'800'000'000 + i);
    }
    // Copies that do not go as planned: a name whose encrypted form is too long for the
    // system (quarantined) and an empty file.
    std::ofstream(in / "d3" / std::string(240, 'q'), std::ios::binary) << "too long";
    std::ofstream(in / "empty.txt", std::ios::binary);
    setTime(in / "d3" / std::string(240, 'q'), 1'800'000'000);
    setTime(in / "empty.txt", 1'800'000'000);
  };
  const SyncOutcome inline_ = firstSync(dir, "inline", 0, true, tree);
  const SyncOutcome ahead = firstSync(dir, "ahead", 4, true, tree);
  EXPECT_EQ(inline_.inside.size(), 66u);
  EXPECT_EQ(ahead.inside, inline_.inside);
  EXPECT_EQ(ahead.decrypted, inline_.decrypted);
  EXPECT_EQ(inline_.decrypted.size(), 65u);  // the long name is quarantined
  EXPECT_EQ(ahead.times, inline_.times);
  EXPECT_EQ(inline_.times.at("d1/f7.txt"), "1800000007.0");
  expectSameLines(ahead.srcState, inline_.srcState);
  expectSameLines(ahead.destState, inline_.destState);
  expectSameLines(ahead.notifications, inline_.notifications);
  EXPECT_EQ(ahead.tempLeft, std::vector<std::string>{});
  EXPECT_EQ(inline_.wrongHashes, std::vector<std::string>{});
  EXPECT_EQ(ahead.wrongHashes, std::vector<std::string>{});
  EXPECT_GE(ahead.destState.size(), 65u);  // every container (and the folders)
}


// A container made ahead serves only while it holds what the copy would write now: a source
// edited since (even to the same size and time), a key replaced since, or a worker that
// could not make it, and the copy makes its own. Nothing made ahead outlives the list.
TEST(PreparedCopies, StaleOrFailedContainersAreRemadeByTheCopy) {
  ostest::LogCapture quietHandler{Ostrel::Log::copyHandler()};
  ostest::ScratchDir dir;
  for (const char* f : {"in", "out", "temp", "check"}) dir.mkdir(f);
  const std::string otherKey(64, '7');
  const auto configure = [&](CryptoSyncCopyHandler& x, const std::string& key) {
    x.setInsideFolder(dir.wide("in"));
    x.setOutsideFolder(dir.wide("out"));
    x.setTempFolder(dir.wide("temp"));
    x.setAssetKey("A", 1, key, u"");
    x.setSleeper(std::make_shared<ostest::RecordingSleeper>());
  };
  CryptoSyncCopyHandler h;
  configure(h, kKey);
  h.setPrepareThreads(2);
  const auto copy = [&](const std::string& name) { return h.copyFile(dir.wide("in/" + name), dir.wide("out/" + name)); };
  const auto decrypted = [&](const std::string& name, const std::string& key) {
    CryptoSyncCopyHandler reader;
    configure(reader, key);
    const std::u16string target = dir.wide("check/" + name);
    if (!reader.copyDecrypt(dir.wide("out/" + name + ".ostrel"), target).first) return std::string("<none>");
    return ostest::readBytes(ostp::toNative(target));
  };
  const fs::path temp = ostp::toNative(h.privateTempFolder());
  const auto tempEntries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(temp)) names.push_back(e.path().filename().string());
    return names;
  };

  std::vector<std::pair<std::u16string, std::u16string>> list;
  for (const char* name : {"a", "b", "c", "d"}) {
    dir.write(std::string("in/") + name, std::string(name) + " as first written");
    setTime(dir.path() / "in" / name, 1'800'000'000);
    list.emplace_back(dir.wide(std::string("in/") + name), dir.wide(std::string("out/") + name));
  }
  // The containers made ahead: without a name in their destination's folder, or, where that
  // folder is not there, in the folder of the worker that made it.
  const auto unnamed = [&] { return ostest::unnamedFilesIn(dir.path() / "out"); };
  const auto madeAhead = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(temp))
      if (e.is_regular_file() && e.path().filename().string().rfind("prep-", 0) == 0)
        names.push_back(fs::relative(e.path(), temp).string());
    std::sort(names.begin(), names.end());
    return names;
  };
  h.copiesAhead(list);
  h.settlePreparedCopies();
  EXPECT_EQ(tempEntries().size(), 2u);  // the two workers' folders
  EXPECT_EQ(madeAhead(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(dir.path() / "out"));
  const std::vector<ino_t> made = unnamed();
  ASSERT_EQ(made.size(), 4u);
  // a: untouched, its container made ahead takes the name as it is.
  EXPECT_EQ(copy("a"), std::make_pair(true, std::u16string(u"Encrypted a successfully")));
  struct stat placed {};
  ASSERT_EQ(::stat((dir.path() / "out/a.ostrel").c_str(), &placed), 0);
  EXPECT_NE(std::find(made.begin(), made.end(), placed.st_ino), made.end());
  EXPECT_EQ(placed.st_nlink, 1u);
  EXPECT_EQ(unnamed().size(), 3u);
  EXPECT_EQ(decrypted("a", kKey), "a as first written");
  // b: edited since, to the same size and the same time.
  dir.write("in/b", "B AS FIRST WRITTEN");
  setTime(dir.path() / "in/b", 1'800'000'000);
  EXPECT_TRUE(copy("b").first);
  EXPECT_EQ(decrypted("b", kKey), "B AS FIRST WRITTEN");
  // c: the key was replaced since (after the pair's lock test took its container, as the
  // pair takes it, or before).
  const auto testedCopy = [&](const std::string& name) {
    h.sourceTestedAhead(dir.wide("in/" + name), dir.wide("out/" + name));
    return copy(name);
  };
  h.setAssetKey("A", 1, otherKey, u"");
  EXPECT_TRUE(testedCopy("c").first);
  EXPECT_EQ(decrypted("c", otherKey), "c as first written");
  // d: no key any more: the copy fails as it fails without workers, and writes nothing.
  h.sourceTestedAhead(dir.wide("in/d"), dir.wide("out/d"));
  h.removeAssetKey("A", 1, u"");
  EXPECT_EQ(copy("d"), std::make_pair(false, std::u16string(u"no key for its asset yet")));
  EXPECT_FALSE(fs::exists(dir.path() / "out/d.ostrel"));
  h.copiesDone();
  EXPECT_EQ(tempEntries(), std::vector<std::string>{});
  EXPECT_EQ(unnamed(), std::vector<ino_t>{});

  // Workers whose own folders' names are taken need them only where the destination's
  // folder is not there: the containers are made.
  // A copy planned and never asked for: gone with the list.
  h.setAssetKey("A", 1, kKey, u"");
  dir.write("in/e", "echo");
  dir.write("in/f", "foxtrot");
  for (const char* name : {"prep-w0", "prep-w1"}) std::ofstream(temp / name) << "in the way";
  h.copiesAhead({{dir.wide("in/e"), dir.wide("out/e")}, {dir.wide("in/f"), dir.wide("out/f")}});
  h.settlePreparedCopies();
  EXPECT_EQ(madeAhead(), (std::vector<std::string>{"prep-w0", "prep-w1"}));
  EXPECT_EQ(unnamed().size(), 2u);
  EXPECT_TRUE(copy("e").first);
  EXPECT_EQ(decrypted("e", kKey), "echo");
  h.copiesDone();
  EXPECT_EQ(tempEntries(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir.path() / "out/f.ostrel"));

  // A destination folder not there yet: the containers are made without a name in the outside
  // folder and linked into their folder by their copies, once the folder is there; so are
  // the containers of a later list for it, which may still be made in the outside folder.
  dir.write("in/n", "november");
  dir.write("in/o", "oscar");
  h.copiesAhead({{dir.wide("in/n"), dir.wide("out/new/n")},
                 {dir.wide("in/e"), dir.wide("out/e")},
                 {dir.wide("in/o"), dir.wide("out/new/o")}});
  h.settlePreparedCopies();
  EXPECT_EQ(madeAhead(), std::vector<std::string>{});
  const std::vector<ino_t> withNew = unnamed();
  ASSERT_EQ(withNew.size(), 3u);
  dir.mkdir("out/new");
  dir.mkdir("check/new");
  // Each copy places one of the containers made ahead in the new folder.
  const auto placeInNew = [&](std::initializer_list<const char*> names, const std::vector<ino_t>& made) {
    for (const std::string name : names) {
      ASSERT_TRUE(h.copyFile(dir.wide("in/" + name), dir.wide("out/new/" + name)).first) << name;
      ASSERT_EQ(::stat((dir.path() / "out/new" / (name + ".ostrel")).c_str(), &placed), 0);
      EXPECT_NE(std::find(made.begin(), made.end(), placed.st_ino), made.end()) << name;
    }
  };
  placeInNew({"n", "o"}, withNew);
  EXPECT_EQ(decrypted("new/n", kKey), "november");
  EXPECT_EQ(decrypted("new/o", kKey), "oscar");
  h.copiesDone();
  dir.write("in/p", "papa");
  dir.write("in/q", "quebec");
  h.copiesAhead({{dir.wide("in/p"), dir.wide("out/new/p")}, {dir.wide("in/q"), dir.wide("out/new/q")}});
  h.settlePreparedCopies();
  std::vector<ino_t> later = unnamed();
  for (const ino_t i : ostest::unnamedFilesIn(dir.path() / "out/new")) later.push_back(i);
  ASSERT_EQ(later.size(), 2u);
  placeInNew({"p", "q"}, later);
  EXPECT_EQ(decrypted("new/p", kKey), "papa");
  EXPECT_EQ(decrypted("new/q", kKey), "quebec");
  h.copiesDone();
  EXPECT_EQ(tempEntries(), std::vector<std::string>{});
  EXPECT_EQ(unnamed(), std::vector<ino_t>{});

  // A source over the size limit is not made ahead (the window's containers stay small): its
  // copy makes it.
  h.setPrepareThreads(2, 8);
  dir.write("in/g", "golf, longer than the limit");
  dir.write("in/h", "hotel");
  h.copiesAhead({{dir.wide("in/g"), dir.wide("out/g")}, {dir.wide("in/h"), dir.wide("out/h")}});
  h.settlePreparedCopies();
  const std::vector<ino_t> onlyH = unnamed();
  ASSERT_EQ(onlyH.size(), 1u);
  EXPECT_TRUE(copy("g").first);
  EXPECT_TRUE(copy("h").first);
  ASSERT_EQ(::stat((dir.path() / "out/h.ostrel").c_str(), &placed), 0);
  EXPECT_EQ(placed.st_ino, onlyH[0]);
  EXPECT_EQ(decrypted("g", kKey), "golf, longer than the limit");
  EXPECT_EQ(decrypted("h", kKey), "hotel");
  h.copiesDone();
  EXPECT_EQ(tempEntries(), std::vector<std::string>{});
}

// A container made ahead takes a free name at once; a name taken by the time of its copy is
// looked at first, as before: a container of the same content and time stays, any other is
// replaced with the rights it had.
TEST(PreparedCopies, ATakenNameIsLookedAtBeforeTheContainerTakesIt) {
  ostest::LogCapture quietHandler{Ostrel::Log::copyHandler()};
  ostest::ScratchDir dir;
  for (const char* f : {"in", "out", "temp"}) dir.mkdir(f);
  CryptoSyncCopyHandler h;
  useFolders(h, dir);
  h.setPrepareThreads(2);
  const auto copy = [&](const std::string& name) { return h.copyFile(dir.wide("in/" + name), dir.wide("out/" + name)); };
  const auto inode = [&](const std::string& rel) {
    struct stat st {};
    return ::stat((dir.path() / rel).c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  for (const char* name : {"same", "other"}) {
    dir.write(std::string("in/") + name, std::string(name) + " content");
    setTime(dir.path() / "in" / name, 1'800'000'000);
    ASSERT_TRUE(copy(name).first);
    setTime(dir.path() / "out" / (std::string(name) + ".ostrel"), 1'800'000'000);  // as the pair stamps it
  }
  // "same" is unchanged since; "other" changed, and its container got other rights meanwhile.
  dir.write("in/other", "other content, edited");
  setTime(dir.path() / "in/other", 1'800'000'100);
  ASSERT_EQ(::chmod((dir.path() / "out/other.ostrel").c_str(), 0604), 0);
  const ino_t sameBefore = inode("out/same.ostrel");
  h.copiesAhead({{dir.wide("in/same"), dir.wide("out/same")}, {dir.wide("in/other"), dir.wide("out/other")}});
  h.settlePreparedCopies();

  EXPECT_EQ(copy("same"), std::make_pair(true, std::u16string(u"!IGNORE!")));
  EXPECT_EQ(inode("out/same.ostrel"), sameBefore);
  EXPECT_TRUE(copy("other").first);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "out/other.ostrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // Nothing beside the two containers (no staging name left over).
  std::vector<std::string> outNames;
  for (const auto& e : fs::directory_iterator(dir.path() / "out")) outNames.push_back(e.path().filename().string());
  std::sort(outNames.begin(), outNames.end());
  EXPECT_EQ(outNames, (std::vector<std::string>{"other.ostrel", "same.ostrel"}));
  CryptoSyncCopyHandler reader;
  useFolders(reader, dir);
  ASSERT_TRUE(reader.copyDecrypt(dir.wide("out/other.ostrel"), dir.wide("in/back")).first);
  EXPECT_EQ(ostest::readBytes(dir.path() / "in/back"), "other content, edited");
  h.copiesDone();
}

// A handler over scratch folders with one source "in/f" to encrypt, its containers made ahead
// or by the copy itself.
struct PlacingPair {
  explicit PlacingPair(bool ahead) {
    for (const char* f : {"in", "out", "temp"}) dir.mkdir(f);
    useFolders(h, dir);
    h.setPrepareThreads(ahead ? 2 : 0);
  }
  ostest::ScratchDir dir;
  CryptoSyncCopyHandler h;
  const std::u16string source = dir.wide("in/f");
  const std::u16string destination = dir.wide("out/f");
  const std::u16string landing = dir.wide("out/f.ostrel");
  const fs::path container = dir.path() / "out/f.ostrel";
};

// A file another machine put under the container's name after the pair decided on the copy
// (while this machine encrypted its own new version) stays: the copy answers that the file
// there changed, for a container made ahead or by the copy itself, over a name that was free
// or held the container the pair saw. With nothing put there, the same copy takes the name.
TEST(PreparedCopies, AFilePutUnderTheNameSinceTheDecisionStays) {
  ostest::LogCapture quietHandler{Ostrel::Log::copyHandler()};
  for (const bool ahead : {true, false}) {
    for (const bool wasFree : {true, false}) {
      SCOPED_TRACE(std::string(ahead ? "made ahead" : "made by the copy") + (wasFree ? ", name free" : ", name taken"));
      PlacingPair pair(ahead);
      auto& [dir, h, source, destination, landing, container] = pair;
      dir.write("in/f", "first");
      setTime(dir.path() / "in/f", 1'800'000'000);
      if (!wasFree) {
        ASSERT_TRUE(h.copyFile(source, destination).first);
      }
      dir.write("in/f", "edited here");
      setTime(dir.path() / "in/f", 1'800'000'100);
      const std::optional<ostp::FileStatus> seen = ostp::symlinkStatus(landing);
      ASSERT_EQ(seen.has_value(), !wasFree);
      const std::string theirs = "another machine's container";
      const auto putTheirs = [&] {
        dir.write("theirs", theirs);
        fs::rename(dir.path() / "theirs", container);
      };
      if (ahead) {
        h.copiesAhead({{source, destination}});
        h.settlePreparedCopies();
        putTheirs();
      } else {
        h.containerWritten = [&](const std::u16string&, const std::u16string&) { putTheirs(); };
      }
      EXPECT_EQ(h.copyFileKnown(source, destination, landing, &seen),
                std::make_pair(false, std::u16string(Ostrel::kTargetChangedText)));
      EXPECT_EQ(ostest::readBytes(container), theirs);
      h.containerWritten = nullptr;
      if (ahead) {
        h.copiesDone();
        h.copiesAhead({{source, destination}});
        h.settlePreparedCopies();
      }
      const std::optional<ostp::FileStatus> now = ostp::symlinkStatus(landing);
      EXPECT_TRUE(h.copyFileKnown(source, destination, landing, &now).first);
      if (ahead) h.copiesDone();
      CryptoSyncCopyHandler reader;
      useFolders(reader, dir);
      ASSERT_TRUE(reader.copyDecrypt(landing, dir.wide("in/back")).first);
      EXPECT_EQ(ostest::readBytes(dir.path() / "in/back"), "edited here");
    }
  }
}

// The same for another machine's container put in place at the last moment, when this
// machine's container is on the disk and about to take the name: it stays, and no file of
// the placing is left beside it.
TEST(PreparedCopies, AContainerPutThereJustBeforeThePlacingStays) {
  ostest::LogCapture quietHandler{Ostrel::Log::copyHandler()};
  for (const bool ahead : {true, false}) {
    SCOPED_TRACE(ahead ? "made ahead" : "made by the copy");
    PlacingPair pair(ahead);
    auto& [dir, h, source, destination, landing, container] = pair;
    setTime(dir.write("in/f", "first"), 1'800'000'000);
    ASSERT_TRUE(h.copyFile(source, destination).first);
    setTime(dir.write("in/f", "edited here"), 1'800'000'100);
    const std::optional<ostp::FileStatus> seen = ostp::symlinkStatus(landing);
    const std::string theirs = "another machine's container";
    h.containerPlacing = [&](const std::u16string&) {
      dir.write("theirs", theirs);
      fs::rename(dir.path() / "theirs", container);
    };
    if (ahead) {
      h.copiesAhead({{source, destination}});
      h.settlePreparedCopies();
    }
    EXPECT_EQ(h.copyFileKnown(source, destination, landing, &seen),
              std::make_pair(false, std::u16string(Ostrel::kTargetChangedText)));
    if (ahead) h.copiesDone();
    EXPECT_TRUE(ostest::readBytes(container) == theirs) << "their container was placed over";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "out"), {}), 1) << "no file of the placing left";
  }
}

// The same for a decryption: a file saved inside after the pair decided to bring the other
// side's version over it stays, even when the save came before the copy started.
TEST(PreparedCopies, AFileSavedInsideSinceTheDecisionStays) {
  ostest::LogCapture quietHandler{Ostrel::Log::copyHandler()};
  ostest::ScratchDir dir;
  for (const char* f : {"in", "out", "temp"}) dir.mkdir(f);
  CryptoSyncCopyHandler h;
  useFolders(h, dir);
  dir.write("in/f", "the other side's version");
  ASSERT_TRUE(h.copyFile(dir.wide("in/f"), dir.wide("out/f")).first);
  const std::u16string container = dir.wide("out/f.ostrel");
  const std::u16string target = dir.wide("in/f");
  setTime(dir.write("in/f", "as the pair saw it"), 1'800'000'000);
  const std::optional<ostp::FileStatus> seen = ostp::symlinkStatus(target);
  setTime(dir.write("in/f", "saved since"), 1'800'000'100);
  EXPECT_EQ(h.copyFileKnown(container, target, target, &seen),
            std::make_pair(false, std::u16string(Ostrel::kTargetChangedText)));
  EXPECT_EQ(ostest::readBytes(dir.path() / "in/f"), "saved since");
  const std::optional<ostp::FileStatus> now = ostp::symlinkStatus(target);
  EXPECT_TRUE(h.copyFileKnown(container, target, target, &now).first);
  EXPECT_EQ(ostest::readBytes(dir.path() / "in/f"), "the other side's version");
}

// The same for a save that comes while the decrypted version goes to the disk, the last
// moment before it takes the name: into the file the pair decided over (an append through
// the old name), or as a new file under a name that was free. The save stays, whole.
TEST(PreparedCopies, AFileSavedWhileTheDecryptedVersionIsWrittenStays) {
  ostest::LogCapture quietHandler{Ostrel::Log::copyHandler()};
  for (const bool wasFree : {false, true}) {
    SCOPED_TRACE(wasFree ? "name free" : "name taken");
    ostest::ScratchDir dir;
    for (const char* f : {"in", "out", "temp"}) dir.mkdir(f);
    CryptoSyncCopyHandler h;
    useFolders(h, dir);
    dir.write("in/f", "the other side's version");
    ASSERT_TRUE(h.copyFile(dir.wide("in/f"), dir.wide("out/f")).first);
    const std::u16string container = dir.wide("out/f.ostrel");
    const std::u16string target = dir.wide("in/f");
    const fs::path file = dir.path() / "in/f";
    if (wasFree) fs::remove(file);
    else setTime(dir.write("in/f", "as the pair saw it\n"), 1'800'000'000);
    const std::optional<ostp::FileStatus> seen = ostp::symlinkStatus(target);
    h.decryptedReady = [&](const std::u16string&) {
      std::ofstream(file, std::ios::app) << "saved meanwhile\n";
    };
    EXPECT_EQ(h.copyFileKnown(container, target, target, &seen),
              std::make_pair(false, std::u16string(Ostrel::kTargetChangedText)));
    EXPECT_EQ(ostest::readBytes(file), wasFree ? "saved meanwhile\n" : "as the pair saw it\nsaved meanwhile\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "in"), {}), 1) << "no staging file left beside it";
    h.decryptedReady = nullptr;
    const std::optional<ostp::FileStatus> now = ostp::symlinkStatus(target);
    EXPECT_TRUE(h.copyFileKnown(container, target, target, &now).first);
    EXPECT_EQ(ostest::readBytes(file), "the other side's version");
  }
}

// A container made ahead takes the hash the scan took of its source while the source is still
// the file the scan read, without hashing the bytes again; a source changed since the scan (to
// the same size), or a scan hash of an earlier list, and the copy's record holds the hash of the
// bytes it read.
TEST(PreparedCopies, TheScansHashServesOnlyAnUnchangedSource) {
  ostest::LogCapture quietHandler{Ostrel::Log::copyHandler()};
  ostest::ScratchDir dir;
  for (const char* f : {"in", "out", "temp"}) dir.mkdir(f);
  CryptoSyncCopyHandler h;
  useFolders(h, dir);
  h.setPrepareThreads(2);
  // Told apart from any hash of the bytes: whoever records it took the scan's word.
  const std::u16string scanHash = u"0123456789abcdef0123456789abcdef";
  const auto scanned = [&](const std::string& name) {
    const std::optional<Ostrel::SourceIdentity> id = Ostrel::SourceIdentity::ofEntry(dir.wide("in/" + name));
    ASSERT_TRUE(id);
    h.sourceHashed(*id, scanHash);
  };
  const auto recorded = [&](const std::string& name) {
    EXPECT_TRUE(h.copyFile(dir.wide("in/" + name), dir.wide("out/" + name)).first) << name;
    const std::optional<Ostrel::KnownHash> known = h.takeKnownHash(dir.wide("in/" + name));
    return known ? known->hash : std::string("<none>");
  };
  setTime(dir.write("in/same", "as the scan read it"), 1'800'000'000);
  setTime(dir.write("in/edited", "as the scan read it"), 1'800'000'000);
  setTime(dir.write("in/later", "scanned for another list"), 1'800'000'000);
  scanned("later");
  h.copiesDone();
  scanned("same");
  scanned("edited");
  setTime(dir.write("in/edited", "edited since the scan"), 1'800'000'000);
  h.copiesAhead({{dir.wide("in/same"), dir.wide("out/same")},
                 {dir.wide("in/edited"), dir.wide("out/edited")},
                 {dir.wide("in/later"), dir.wide("out/later")}});
  h.settlePreparedCopies();
  EXPECT_EQ(recorded("same"), std::string(scanHash.begin(), scanHash.end()));
  EXPECT_EQ(recorded("edited"), Ostrel::computeFileHash(dir.wide("in/edited")));
  EXPECT_EQ(recorded("later"), Ostrel::computeFileHash(dir.wide("in/later")));
  h.copiesDone();
}

// The pair records a decrypted container as the decryption read it. Another machine that
// puts a different container of the same time under the name before that (the conflict copy
// it makes is encrypted under the conflict name, then exchanged for the other version) leaves
// a record the next pass does not match, and the new container is brought in. Before, the
// container found at recording time was recorded, and the inside file kept the other content.
TEST(PreparedCopies, ADecryptedContainerIsRecordedAsItWasRead) {
  ostest::LogCapture quietHandler{Ostrel::Log::copyHandler()};
  ostest::ScratchDir dir;
  for (const char* f : {"in", "out", "temp"}) dir.mkdir(f);
  CryptoSyncCopyHandler h;
  useFolders(h, dir);
  setTime(dir.write("in/f", "this version"), 1'800'000'000);
  setTime(dir.write("in/g", "that version"), 1'800'000'000);
  ASSERT_TRUE(h.copyFile(dir.wide("in/f"), dir.wide("out/f")).first);
  ASSERT_TRUE(h.copyFile(dir.wide("in/g"), dir.wide("out/g")).first);
  const std::u16string container = dir.wide("out/f.ostrel");
  const std::optional<Ostrel::SourceIdentity> read = Ostrel::SourceIdentity::ofEntry(container);
  ASSERT_TRUE(read);
  const std::string readHash = Ostrel::computeFileHash(container);

  // This side's file, saved before, is replaced by the version read.
  setTime(dir.write("in/f", "saved here before"), 1'799'999'000);
  ASSERT_TRUE(h.copyFile(container, dir.wide("in/f")).first);
  EXPECT_EQ(ostest::readBytes(dir.path() / "in/f"), "this version");
  // Then the other container takes the name, before the pair records this one.
  std::filesystem::copy_file(dir.path() / "out/g.ostrel", dir.path() / "out/other.ostrel");
  std::filesystem::rename(dir.path() / "out/other.ostrel", dir.path() / "out/f.ostrel");
  const std::optional<Ostrel::KnownHash> known = h.takeKnownHash(container);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->hash, readHash);
  EXPECT_EQ(known->identity, *read);
  const std::optional<Ostrel::SourceIdentity> now = Ostrel::SourceIdentity::ofEntry(container);
  ASSERT_TRUE(now);
  EXPECT_FALSE(known->holdsFor(*now));
}

}  // namespace

// The pair's lock test of a source is made by the worker that reads it ahead: a source held
// open when its worker came is left to its copy, which tests it again and reports it; a
// source tested and read ahead, and unchanged since, is copied without a second test, from
// the container made ahead.
TEST(PreparedCopies, TheLockTestIsMadeWhenTheSourceIsRead) {
  ostest::ScratchDir dir;
  for (const char* f : {"in", "out", "temp", "state", "check"}) dir.mkdir(f);
  Ostrel::SyncPair pair;
  pair.setSleeper(std::make_shared<ostest::RecordingSleeper>());
  pair.setSourceFolder(dir.wide("in"));
  pair.setDestFolder(dir.wide("out"));
  pair.setTempFolder(dir.wide("temp"));
  pair.setStatePath(dir.wide("state"));
  auto* h = new CryptoSyncCopyHandler;
  h->setInsideFolder(dir.wide("in"));
  h->setOutsideFolder(dir.wide("out"));
  h->setTempFolder(dir.wide("temp"));
  h->setAssetKey("A", 1, kKey, u"");
  h->setSleeper(std::make_shared<ostest::RecordingSleeper>());
  h->setPrepareThreads(2);
  pair.setSyncCopyHandler(h);
  dir.write("in/a.txt", "alpha");
  dir.write("in/held.txt", "held");
  const int held = ::open((dir.path() / "in/held.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  struct Close {
    int fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } closeHeld{held};

  const auto w = [&](const std::string& rel) { return dir.wide(rel); };
  h->copiesAhead({{w("in/a.txt"), w("out/a.txt")}, {w("in/held.txt"), w("out/held.txt")}});
  h->settlePreparedCopies();
  struct stat st {};
  const std::vector<ino_t> inodes = ostest::unnamedFilesIn(dir.path() / "out");
  ASSERT_EQ(inodes.size(), 1u);  // only the free file was made ahead

  ostest::LogCapture log(Ostrel::Log::syncPair());
  ostest::LogCapture quiet(Ostrel::Log::copyHandler());
  EXPECT_TRUE(pair.doCopy(w("in/a.txt"), w("out/a.txt"), 1));
  ASSERT_EQ(::stat((dir.path() / "out/a.txt.ostrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inodes[0]);
  EXPECT_FALSE(pair.doCopy(w("in/held.txt"), w("out/held.txt"), 1));
  EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "File locked: " + (dir.path() / "in/held.txt").string()));
  EXPECT_FALSE(fs::exists(dir.path() / "out/held.txt.ostrel"));
  h->copiesDone();

  ::close(held);
  closeHeld.fd = -1;
  EXPECT_TRUE(pair.doCopy(w("in/held.txt"), w("out/held.txt"), 1));
  CryptoSyncCopyHandler reader;
  useFolders(reader, dir);
  for (const char* name : {"a.txt", "held.txt"}) {
    const std::u16string target = w(std::string("check/") + name);
    ASSERT_TRUE(reader.copyDecrypt(w(std::string("out/") + name + ".ostrel"), target).first) << name;
    EXPECT_EQ(ostest::readBytes(ostp::toNative(target)), ostest::readBytes(dir.path() / "in" / name));
  }
  // Nothing made ahead is left.
  for (const auto& e : fs::recursive_directory_iterator(ostp::toNative(h->privateTempFolder())))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
}
