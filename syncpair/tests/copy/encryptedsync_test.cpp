// A whole pair on the real handler: a small tree synchronised through containers both ways,
// with name encryption off and on; after every step nothing is lost and both sides hold the
// same files.
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
#include "logcapture.h"
#include "ostplatform/utf.h"
#include "pairfixture.h"
#include "recordingsleeper.h"
#include "scratchdir.h"
#include "state/syncpair.h"
#include "treehelpers.h"

namespace {

namespace fs = std::filesystem;
using Ostrel::CryptoSyncCopyHandler;

const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

void setTime(const fs::path& p, int64_t seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

class EncryptedSync : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    for (const char* f : {"in", "out", "temp", "state", "check"}) dir.mkdir(f);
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
    configure(other);
  }
  void configure(CryptoSyncCopyHandler& x) {
    x.setInsideFolder(dir.wide("in"));
    x.setOutsideFolder(dir.wide("out"));
    x.setTempFolder(dir.wide("temp"));
    x.setAssetKey("A", 1, kKey, u"");
    x.setFNE(GetParam());
    x.setSleeper(std::make_shared<ostest::RecordingSleeper>());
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

// A damaged container replaces a good one outside (a broken upload): it is kept inside under
// its quarantine name, and the inside file it could not replace goes out again instead of
// following the container away.
TEST_P(EncryptedSync, DamagedContainerKeepsTheInsideFile) {
  dir.write("in/a.txt", "alpha");
  pair->syncCycle();
  std::string bytes = ostest::readBytes(outPathOf("a.txt"));
  bytes[bytes.size() / 3] ^= 0x55;
  dir.write("check/damaged", bytes);
  fs::copy_file(dir.path() / "check/damaged", outPathOf("a.txt"), fs::copy_options::overwrite_existing);
  setTime(outPathOf("a.txt"), 1'900'000'000);
  for (int i = 0; i < 5; ++i) pair->syncCycle();
  EXPECT_EQ(ostest::readBytes(dir.path() / "in/a.txt"), "alpha");
  // The damaged container itself is kept inside under its quarantine name (which the sync
  // passes over); set aside, both sides hold the same files.
  bool kept = false;
  for (const auto& [rel, bytes] : ostest::filesUnder(dir.path() / "in")) {
    if (rel.rfind("(Quarantine ", 0) != 0) continue;
    EXPECT_EQ(bytes, ostest::readBytes(dir.path() / "check/damaged"));
    fs::rename(dir.path() / "in" / rel, dir.path() / "check/kept");
    kept = true;
  }
  EXPECT_TRUE(kept);
  expectBothSidesEqual({"alpha"});
}

// The folder entry of a placed file reaches the disk before a state file records it, but the
// copy does not wait for it: each folder that received files is synced once, after the
// copies, before the state is written (a crash in between leaves the names unrecorded and
// the next pass places them again). Both directions.
TEST_P(EncryptedSync, PlacedNamesReachTheDiskBeforeTheStateNamesThem) {
  const auto stateText = [&] {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "state"))
      if (e.is_regular_file()) all += ostest::readBytes(e.path());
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

INSTANTIATE_TEST_SUITE_P(NameEncryption, EncryptedSync, ::testing::Bool());

}  // namespace
