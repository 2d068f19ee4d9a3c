// Nothing a user made is lost, whatever the two sides do between cycles: whole cycles on real
// folders with the plain copy handler, one case per way a version used to go missing or the
// two sides used to end up different while recorded as in step.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <ostplatform/filestatus.h>
#include <ostplatform/utf.h>

#include "foundation/fileidentity.h"
#include "foundation/md5.h"
#include "pairfixture.h"
#include "scratchdir.h"
#include "state/syncpair.h"
#include "treehelpers.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

class Safety : public ostest::PairFixture {
 protected:
  void SetUp() override { start(u""); }

  void start(const std::u16string& suffix) {
    makePair(suffix);
    pair->initState();
  }

  // Writes a file with a time of its own.
  void writeAt(const std::string& rel, const std::string& bytes, int64_t time) {
    dir.write(rel, bytes);
    setMtime(dir.wide(rel), time);
  }

  // Files of a side under their plain names.
  Files files(const char* side) const {
    Files out;
    for (const auto& [name, bytes] : ostest::filesUnder(dir.path() / side)) {
      std::string plain = name;
      const std::string suffix = ostp::toNative(handler->suffix());
      if (std::string(side) == "out" && !suffix.empty() && plain.ends_with(suffix))
        plain.resize(plain.size() - suffix.size());
      out[plain] = bytes;
    }
    return out;
  }

  // Every content of a side, whatever its name.
  std::multiset<std::string> contents(const char* side) const {
    std::multiset<std::string> out;
    for (const auto& [name, bytes] : files(side)) out.insert(bytes);
    return out;
  }

  // Cycles until one asks the handler for nothing; false when that never happens.
  bool settle() {
    for (int n = 0; n < 6; ++n) {
      handler->calls.clear();
      pair->syncCycle();
      bool acted = false;
      for (const std::string& call : handler->calls)
        if (!call.starts_with("mayRename ")) acted = true;
      if (!acted) return true;
    }
    return false;
  }

  bool notified(const std::u16string& type, const std::u16string& prefix) const {
    for (const auto& n : pair->notifications)
      if (n[0] == type && n[1].starts_with(prefix)) return true;
    return false;
  }
};

class SuffixSafety : public Safety {
 protected:
  void SetUp() override { start(u".ostrel"); }
};

constexpr int64_t T0 = 1700000000;

TEST_F(Safety, AFolderDeletedOnOneSideKeepsWhatTheOtherSideAddedOrChangedInIt) {
  writeAt("in/keep.txt", "k", T0);
  writeAt("in/F/a.txt", "a", T0 + 10);
  writeAt("in/F/sub/b.txt", "b", T0 + 20);
  writeAt("in/G/c.txt", "c", T0 + 30);
  ASSERT_TRUE(settle());

  fs::remove_all(dir.path() / "in/F");
  fs::remove_all(dir.path() / "in/G");
  writeAt("out/F/new.txt", "new outside", T0 + 100);
  writeAt("out/F/sub/b.txt", "b edited outside", T0 + 110);
  ASSERT_TRUE(settle());

  // What the other side did not touch is deleted there too; the rest comes back.
  const Files expected = {{"keep.txt", "k"}, {"F/new.txt", "new outside"}, {"F/sub/b.txt", "b edited outside"}};
  EXPECT_EQ(files("in"), expected);
  EXPECT_EQ(files("out"), expected);
  EXPECT_FALSE(fs::exists(dir.path() / "out/G"));
  EXPECT_TRUE(notified(u"SYNC", u"Not deleted F"));
}

// A file saved on one side after the pass's scan, before the other side's newer version is
// copied over it, is not overwritten: the next pass keeps both versions. Both directions.
TEST_F(Safety, AFileSavedAfterTheScanIsNotCopiedOver) {
  for (const bool savedInside : {true, false}) {
    SCOPED_TRACE(savedInside ? "saved inside" : "saved outside");
    const std::string here = savedInside ? "in/" : "out/";
    const std::string there = savedInside ? "out/" : "in/";
    const std::string a = savedInside ? "i-a.txt" : "o-a.txt";
    const std::string b = savedInside ? "i-b.txt" : "o-b.txt";
    const int64_t t = savedInside ? T0 : T0 + 1000;
    writeAt("in/" + a, "a", t);
    writeAt("in/" + b, "b", t);
    ASSERT_TRUE(settle());
    writeAt(there + a, "a edited there", t + 10);
    writeAt(there + b, "b edited there", t + 10);
    // The pair copies a first; the user saves b meanwhile.
    bool saved = false;
    handler->beforeCopy = [&](const std::u16string& source, const std::u16string&) {
      if (!saved && ostp::toNative(source).ends_with(a)) {
        writeAt(here + b, "b saved during the pass", t + 20);
        saved = true;
      }
      return true;
    };
    pair->syncCycle();
    handler->beforeCopy = nullptr;
    ASSERT_TRUE(saved);
    EXPECT_EQ(ostest::readBytes(dir.path() / here / b), "b saved during the pass");
    ASSERT_TRUE(settle());
    EXPECT_EQ(files("in"), files("out"));
    std::multiset<std::string> kept;
    for (const auto& [name, bytes] : files("in"))
      if (name.starts_with(a.substr(0, 2))) kept.insert(bytes);
    EXPECT_EQ(kept, (std::multiset<std::string>{"a edited there", "b edited there", "b saved during the pass"}));
  }
}

// A file changed on one side and deleted there (by its user, or another machine sharing the
// side) just before or just after its copy: the deletion is carried to the other side by the
// next pass. Before, the copy left the other side's file unrecorded, and it went back to the
// side that had deleted it (files a branch switch removed came back into the work tree). A
// version saved on the other side meanwhile is not the one the deletion saw: it stays and
// comes back to the side that deleted the file. So does the copy when the handler does not
// say which version of a source deleted right after the copy it read.
TEST_F(Safety, AFileDeletedBetweenTheScanAndItsCopyStaysDeleted) {
  // A file that stays: a side left empty while its record lists files is taken for unmounted.
  writeAt("in/keep.txt", "k", T0);
  enum class When { BeforeTheCopy, AfterTheCopy, AfterTheCopyUntold };
  enum class Other { Untouched, SavedDuringTheCopy, SavedAfter };
  struct Case {
    const char* what;
    When when;
    Other other;
    const char* left;  // what both sides hold at the end; none: deleted on both
  };
  const Case cases[] = {
      {"before its copy", When::BeforeTheCopy, Other::Untouched, nullptr},
      {"before its copy, the other side saved during it", When::BeforeTheCopy, Other::SavedDuringTheCopy, "saved there"},
      {"before its copy, the other side saved after it", When::BeforeTheCopy, Other::SavedAfter, "saved there"},
      {"after its copy", When::AfterTheCopy, Other::Untouched, nullptr},
      {"after its copy, the other side saved after it", When::AfterTheCopy, Other::SavedAfter, "saved there"},
      {"after its copy, the read version untold", When::AfterTheCopyUntold, Other::Untouched, "edited"},
  };
  int n = 0;
  for (const bool inside : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(inside ? "deleted inside " : "deleted outside ") + c.what);
      const std::string here = inside ? "in/" : "out/";
      const std::string there = inside ? "out/" : "in/";
      const std::string name = "f" + std::to_string(n++) + ".txt";
      writeAt("in/" + name, "first", T0);
      ASSERT_TRUE(settle());
      writeAt(here + name, "edited", T0 + 10);
      const auto ours = [&](const std::u16string& source) { return ostp::toNative(source).ends_with(name); };
      handler->beforeCopy = [&](const std::u16string& source, const std::u16string&) {
        if (c.when == When::BeforeTheCopy && ours(source)) {
          fs::remove(dir.path() / here / name);
          if (c.other == Other::SavedDuringTheCopy) writeAt(there + name, "saved there", T0 + 20);
        }
        return true;
      };
      handler->afterCopy = [&](const std::u16string& source, const std::u16string&) {
        if (c.when == When::BeforeTheCopy || !ours(source)) return;
        // As the engine's handler does, the copy says which version it read.
        if (c.when == When::AfterTheCopy)
          handler->knownHashes.push_back(
              {source, *Ostrel::SourceIdentity::ofEntry(source), false, Ostrel::computeFileHash(source)});
        fs::remove(dir.path() / here / name);
      };
      pair->syncCycle();
      handler->beforeCopy = nullptr;
      handler->afterCopy = nullptr;
      if (c.other == Other::SavedAfter) writeAt(there + name, "saved there", T0 + 20);
      ASSERT_TRUE(settle());
      const Files in = files("in");
      if (c.left == nullptr) {
        EXPECT_EQ(in.count(name), 0u);
      } else {
        ASSERT_EQ(in.count(name), 1u);
        EXPECT_EQ(in.at(name), c.left);
      }
      EXPECT_EQ(in, files("out"));
    }
  }
}

// Changed on both sides, and the newer side saved again while the pass makes the conflict
// copies (after its version was copied to the other side): the save is not recorded as in
// step, so the next pass brings it over.
TEST_F(Safety, AFileSavedWhileItsConflictCopiesAreMadeStillComesOver) {
  writeAt("in/c.txt", "c", T0);
  ASSERT_TRUE(settle());
  writeAt("in/c.txt", "c inside", T0 + 10);
  writeAt("out/c.txt", "c outside", T0 + 20);
  // The outside version is copied in first, then the inside one out.
  bool saved = false;
  handler->beforeCopy = [&](const std::u16string& source, const std::u16string&) {
    if (!saved && source == inPath("c.txt")) {
      writeAt("out/c.txt", "c outside saved during the pass", T0 + 30);
      saved = true;
    }
    return true;
  };
  pair->syncCycle();
  handler->beforeCopy = nullptr;
  ASSERT_TRUE(saved);
  ASSERT_EQ(ostest::callsOf(handler->calls, "conflictCopy"), 1u);
  ASSERT_TRUE(settle());
  EXPECT_EQ(files("in"), files("out"));
  EXPECT_EQ(files("in")["c.txt"], "c outside saved during the pass");
  EXPECT_EQ(contents("in"), (std::multiset<std::string>{"c inside", "c outside saved during the pass"}));
}

// A recorded time written with a leading zero is the same time to the scan, and so to the
// check before a copy over the file: the other side's edit still comes over.
TEST_F(Safety, ARecordedTimeWithALeadingZeroStillCountsAsUnchanged) {
  writeAt("in/a.txt", "a", T0);
  ASSERT_TRUE(settle());
  pair.reset();
  int rewritten = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "state")) {
    if (!e.is_regular_file()) continue;
    std::string text = ostest::readBytes(e.path());
    for (size_t at; (at = text.find("\t" + std::to_string(T0) + "\t")) != std::string::npos; ++rewritten)
      text.replace(at, 1, "\t0");
    std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << text;
  }
  ASSERT_EQ(rewritten, 2);  // the record of each side
  start(u"");
  writeAt("out/a.txt", "a edited outside", T0 + 10);
  ASSERT_TRUE(settle());
  EXPECT_EQ(files("in"), (Files{{"a.txt", "a edited outside"}}));
  EXPECT_EQ(files("out"), files("in"));
}

// A file changed on one side is no rename's source for the other: the edit stays under the
// old name and the renamed version under the new one, on both sides.
TEST_F(Safety, ARenameOnOneSideAndAnEditOnTheOtherKeepBothNames) {
  writeAt("in/x.txt", "v1", T0);
  ASSERT_TRUE(settle());
  fs::rename(dir.path() / "in/x.txt", dir.path() / "in/y.txt");
  writeAt("out/x.txt", "v2 outside", T0 + 100);
  ASSERT_TRUE(settle());
  EXPECT_EQ(files("in"), (Files{{"x.txt", "v2 outside"}, {"y.txt", "v1"}}));
  EXPECT_EQ(files("out"), files("in"));

  // The same the other way round: renamed outside, edited inside.
  fs::rename(dir.path() / "out/y.txt", dir.path() / "out/z.txt");
  writeAt("in/y.txt", "v3 inside", T0 + 200);
  ASSERT_TRUE(settle());
  EXPECT_EQ(files("in"), (Files{{"x.txt", "v2 outside"}, {"y.txt", "v3 inside"}, {"z.txt", "v1"}}));
  EXPECT_EQ(files("out"), files("in"));
}

// Folder moves and files of equal content (a copy with its time kept): the files a move
// carried are no renames of other files, and a deletion in the same pass stays a deletion.
TEST_F(Safety, ATwinDeletedBesideAFolderMoveStaysDeleted) {
  for (const bool suffix : {false, true}) {
    SCOPED_TRACE(suffix ? "suffix" : "plain");
    fs::remove_all(dir.path() / "in");
    fs::remove_all(dir.path() / "out");
    fs::remove_all(dir.path() / "state");
    start(suffix ? u".ostrel" : u"");
    writeAt("in/keep.txt", "k", T0);
    writeAt("in/f2.txt", "same", T0 + 10);
    writeAt("in/e/f6", "same", T0 + 10);
    ASSERT_TRUE(settle());

    // Inside: f2.txt deleted and folder e renamed to a in one pass.
    fs::remove(dir.path() / "in/f2.txt");
    fs::rename(dir.path() / "in/e", dir.path() / "in/a");
    ASSERT_TRUE(settle());
    EXPECT_EQ(files("in"), (Files{{"a/f6", "same"}, {"keep.txt", "k"}}));
    EXPECT_EQ(files("out"), files("in"));
  }
}

TEST_F(Safety, AnEditBesideAFolderMoveOnTheOtherSideLosesNoVersion) {
  for (const bool suffix : {false, true}) {
    SCOPED_TRACE(suffix ? "suffix" : "plain");
    fs::remove_all(dir.path() / "in");
    fs::remove_all(dir.path() / "out");
    fs::remove_all(dir.path() / "state");
    start(suffix ? u".ostrel" : u"");
    const std::string ext = suffix ? ".ostrel" : "";
    writeAt("in/keep.txt", "k", T0);
    writeAt("in/f1.txt", "six", T0 + 10);  // a copy of d/e/f6, its time kept
    writeAt("in/d/e/f6", "six", T0 + 10);
    ASSERT_TRUE(settle());

    // Inside f1.txt is edited; outside f1.txt is deleted and folder d/e renamed to d/d.
    writeAt("in/f1.txt", "edited", T0 + 100);
    fs::remove(dir.path() / ("out/f1.txt" + ext));
    fs::rename(dir.path() / "out/d/e", dir.path() / "out/d/d");
    ASSERT_TRUE(settle());
    EXPECT_EQ(files("in"), (Files{{"d/d/f6", "six"}, {"f1.txt", "edited"}, {"keep.txt", "k"}}));
    EXPECT_EQ(files("out"), files("in"));

    // Without the edit the deletion pairs with the moved copy and nothing is lost either.
    writeAt("in/f3.txt", "six", T0 + 10);
    ASSERT_TRUE(settle());
    fs::remove(dir.path() / ("out/f3.txt" + ext));
    fs::rename(dir.path() / "out/d/d", dir.path() / "out/d/g");
    ASSERT_TRUE(settle());
    EXPECT_EQ(files("out"), files("in"));
    EXPECT_EQ(files("in").count("f3.txt"), 0u);
    EXPECT_EQ(contents("in"), (std::multiset<std::string>{"six", "edited", "k"}));
  }
}

// A file on one side and a folder of its name on the other: both stay, on both sides, the
// file under a conflict name; also when one side replaced the folder by the file.
TEST_F(Safety, AFileAndAFolderOfOneNameAreBothKept) {
  for (const bool suffix : {false, true}) {
    for (const bool fileInside : {true, false}) {
      SCOPED_TRACE(std::string(suffix ? "suffix" : "plain") + (fileInside ? ", file inside" : ", file outside"));
      fs::remove_all(dir.path() / "in");
      fs::remove_all(dir.path() / "out");
      fs::remove_all(dir.path() / "state");
      start(suffix ? u".ostrel" : u"");
      const std::string ext = suffix ? ".ostrel" : "";
      writeAt("in/keep.txt", "k", T0);
      writeAt(fileInside ? "in/x" : "out/x" + ext, "the file", T0 + 10);
      writeAt(fileInside ? "out/x/inner.txt" + ext : "in/x/inner.txt", "in the folder", T0 + 20);
      pair->clearNotifications();
      ASSERT_TRUE(settle());
      const Files in = files("in");
      EXPECT_EQ(files("out"), in);
      ASSERT_EQ(in.size(), 3u);
      EXPECT_EQ(in.at("x/inner.txt"), "in the folder");
      const auto conflict = std::find_if(in.begin(), in.end(), [](const auto& e) {
        return e.first.starts_with("x.") && e.first.ends_with(".ostrel_conflict");
      });
      ASSERT_NE(conflict, in.end());
      EXPECT_EQ(conflict->second, "the file");
      EXPECT_TRUE(notified(u"SYNC", u"Kept x as " + ostp::fromNative(conflict->first)));
      EXPECT_FALSE(notified(u"ERROR", u""));

      // One side turns the folder into a file of its name: the file takes the name.
      fs::remove_all(dir.path() / (fileInside ? "out/x" : "in/x"));
      writeAt(fileInside ? "out/x" + ext : "in/x", "now a file", T0 + 30);
      ASSERT_TRUE(settle());
      EXPECT_EQ(files("out"), files("in"));
      EXPECT_EQ(files("in").at("x"), "now a file");
      EXPECT_EQ(files("in").size(), 3u);
    }
  }
}

TEST_F(Safety, ARenameOntoANameTheOtherSideTookKeepsBothFiles) {
  writeAt("in/x.txt", "v1", T0);
  ASSERT_TRUE(settle());
  fs::rename(dir.path() / "in/x.txt", dir.path() / "in/y.txt");
  writeAt("out/y.txt", "made outside", T0 + 100);
  ASSERT_TRUE(settle());
  EXPECT_EQ(files("in"), files("out"));
  EXPECT_EQ(contents("in"), (std::multiset<std::string>{"v1", "made outside"}));
  EXPECT_EQ(files("in").at("y.txt"), "made outside");  // the newer takes the name
}

TEST_F(Safety, ARenameIsWrittenToTheStateFiles) {
  writeAt("in/x.txt", "v1", T0);
  ASSERT_TRUE(settle());
  fs::rename(dir.path() / "in/x.txt", dir.path() / "in/y.txt");
  pair->syncCycle();
  ASSERT_TRUE(notified(u"SYNC", u"Renamed x.txt"));
  // A pair started afresh from the files knows the new name, not the old one.
  const std::string src = ostest::readBytes(dir.path() / "state/Ostrel_sync_state_0.txt");
  const std::string dest = ostest::readBytes(dir.path() / "state/Ostrel_sync_state_1.txt");
  EXPECT_NE(src.find("/in/y.txt\t"), std::string::npos);
  EXPECT_EQ(src.find("/in/x.txt\t"), std::string::npos);
  EXPECT_NE(dest.find("/out/y.txt\t"), std::string::npos);
}

TEST_F(SuffixSafety, EditsOnBothSidesKeepBothVersionsUnderTheSameNamesOnBothSides) {
  writeAt("in/x.txt", "v1", T0);
  writeAt("in/z.txt", "z1", T0 + 1);
  ASSERT_TRUE(settle());

  // Different times: the newer takes the name, the older stays as a conflict copy.
  writeAt("in/x.txt", "x inside", T0 + 100);
  writeAt("out/x.txt.ostrel", "x outside", T0 + 200);
  // Equal times: the inside version takes the name.
  writeAt("in/e.txt", "e inside", T0 + 300);
  writeAt("out/e.txt.ostrel", "e outside", T0 + 300);
  // Deleted inside, edited outside afterwards or before: the edit survives either way.
  fs::remove(dir.path() / "in/z.txt");
  writeAt("out/z.txt.ostrel", "z edited", T0 + 50);
  ASSERT_TRUE(settle());

  const Files in = files("in");
  EXPECT_EQ(in, files("out"));
  EXPECT_EQ(in.at("x.txt"), "x outside");
  EXPECT_EQ(in.at("e.txt"), "e inside");
  EXPECT_EQ(in.at("z.txt"), "z edited");
  EXPECT_EQ(contents("in"),
            (std::multiset<std::string>{"x inside", "x outside", "e inside", "e outside", "z edited"}));
  size_t conflictCopies = 0;
  for (const auto& [name, bytes] : in) conflictCopies += name.ends_with(".ostrel_conflict") ? 1 : 0;
  EXPECT_EQ(conflictCopies, 2u);
  EXPECT_TRUE(fs::is_empty(dir.path() / "temp"));

  // Equal contents with different times are only recorded.
  writeAt("in/s.txt", "same", T0 + 400);
  writeAt("out/s.txt.ostrel", "same", T0 + 500);
  ASSERT_TRUE(settle());
  EXPECT_EQ(files("in").at("s.txt"), "same");
  EXPECT_EQ(files("in").size(), in.size() + 1);
}

TEST_F(Safety, ACopyThatFailsHalfWayLeavesNoPartialFileToWin) {
  writeAt("in/x.txt", "v1", T0);
  ASSERT_TRUE(settle());
  writeAt("in/x.txt", "v2 complete", T0 + 100);
  handler->beforeCopy = [&](const std::u16string& source, const std::u16string& destination) -> bool {
    if (!pair->isSrcFolder(source)) return true;
    // Part of the target is written, then the disk is full.
    std::ofstream(ostp::toNative(destination), std::ios::binary | std::ios::trunc) << "v2 comp";
    throw fs::filesystem_error("copy", std::make_error_code(std::errc::no_space_on_device));
  };
  pair->syncCycle();
  EXPECT_TRUE(notified(u"ERROR", u"Could not copy x.txt"));
  handler->beforeCopy = nullptr;
  ASSERT_TRUE(settle());
  EXPECT_EQ(files("in"), (Files{{"x.txt", "v2 complete"}}));
  EXPECT_EQ(files("out"), (Files{{"x.txt", "v2 complete"}}));
}

TEST_F(Safety, AMoveThatFallsBackToACopyRemovesAPartialCopy) {
  // A rename across file systems fails, so the move copies; the copy runs out of room.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system at /dev/shm";
  const auto srcStatus = ostp::status(in);
  const auto shmStatus = ostp::status(u"/dev/shm");
  if (!srcStatus || !shmStatus || srcStatus->device == shmStatus->device) GTEST_SKIP() << "/dev/shm on this volume";
  ostest::ScratchDir elsewhere;
  (void)elsewhere;
  const fs::path shm = fs::path("/dev/shm") / ("ostsync-move-" + std::to_string(::getpid()));
  fs::create_directories(shm);
  dir.write("in/big.bin", std::string(1 << 20, 'b'));
  const std::u16string target = ostp::fromNative((shm / "big.bin").string());

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool moved = pair->moveFile(inPath("big.bin"), target);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);

  EXPECT_FALSE(moved);
  EXPECT_EQ(ostest::readBytes(dir.path() / "in/big.bin").size(), size_t{1} << 20);
  size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(shm)) ++left;
  EXPECT_EQ(left, 0u);
  fs::remove_all(shm);
}

TEST_F(Safety, AnEmptyPairFolderIsTakenForAnUnmountedOneAndNothingIsDeleted) {
  writeAt("in/a.txt", "a", T0);
  writeAt("in/d/b.txt", "b", T0 + 10);
  ASSERT_TRUE(settle());
  for (const auto& e : fs::directory_iterator(dir.path() / "out")) fs::remove_all(e.path());
  pair->syncCycle();
  EXPECT_FALSE(pair->ok);
  EXPECT_TRUE(notified(u"ERROR", u"One or more pair folder missing"));
  EXPECT_EQ(files("in"), (Files{{"a.txt", "a"}, {"d/b.txt", "b"}}));
}

TEST_F(Safety, APairFolderOnAnotherDeviceIsTakenForAMissingOne) {
  writeAt("in/a.txt", "a", T0);
  writeAt("in/b.txt", "b", T0 + 10);
  ASSERT_TRUE(settle());
  ASSERT_NE(pair->destRootDevice, 0u);
  pair->destRootDevice += 1;  // as if another volume were mounted there now
  fs::remove(dir.path() / "out/b.txt");
  pair->syncCycle();
  EXPECT_FALSE(pair->ok);
  EXPECT_EQ(files("in"), (Files{{"a.txt", "a"}, {"b.txt", "b"}}));
}

TEST_F(Safety, RootsThatDifferOnlyInCaseUseTheirOwnRenameCandidates) {
  dir.mkdir("Data");
  dir.mkdir("data");
  pair = std::make_unique<Ostrel::SyncPair>();
  pair->setSleeper(sleeper);
  pair->setSourceFolder(dir.wide("Data"));
  pair->setDestFolder(dir.wide("data"));
  ASSERT_TRUE(pair->srcStateList.caseSensitive) << "needs a case-sensitive volume";
  pair->setTempFolder(temp);
  pair->setStatePath(state);
  handler = new ostest::PlainCopyHandler(pair->srcRoot, pair->destRoot, pair->tempFolder);
  pair->setSyncCopyHandler(handler);
  pair->initState();
  writeAt("Data/x.txt", "v1", T0);
  writeAt("data/y.txt", "w1", T0 + 10);
  ASSERT_TRUE(settle());

  fs::rename(dir.path() / "data/x.txt", dir.path() / "data/x2.txt");
  fs::rename(dir.path() / "Data/y.txt", dir.path() / "Data/y2.txt");
  handler->calls.clear();
  pair->syncCycle();
  EXPECT_EQ(ostest::callsOf(handler->calls, "copyFile"), 0u);
  EXPECT_TRUE(notified(u"SYNC", u"Renamed x.txt"));
  EXPECT_TRUE(notified(u"SYNC", u"Renamed y.txt"));
  EXPECT_EQ(ostest::filesUnder(dir.path() / "Data"), (Files{{"x2.txt", "v1"}, {"y2.txt", "w1"}}));
}

TEST_F(SuffixSafety, AFolderHoldingTheContainerNameIsInTheWayOfTheFile) {
  dir.mkdir("out/x.txt.ostrel");
  writeAt("in/x.txt", "x", T0);
  EXPECT_FALSE(pair->doCopy(inPath("x.txt"), outPath("x.txt"), 5));
  EXPECT_TRUE(notified(u"ERROR", u"Could not copy x.txt (a folder of that name is in the way)"));
  EXPECT_EQ(ostest::callsOf(handler->calls, "copyFile"), 0u);
  EXPECT_TRUE(sleeper->sleeps().empty());  // refused at once, not retried
}

TEST_F(Safety, LargeFilesThatDifferOnlyAfterTheHashedPartConflict) {
  std::string mine(5120000 + 10, 'p');
  std::string theirs = mine;
  theirs.back() = 'q';
  writeAt("in/big.bin", mine, T0);
  writeAt("out/big.bin", theirs, T0);
  ASSERT_TRUE(settle());
  EXPECT_EQ(files("in"), files("out"));
  EXPECT_EQ(contents("in"), (std::multiset<std::string>{mine, theirs}));
}

TEST_F(Safety, AFolderRenameKeepsWhatWasRenamedOrAddedInsideItInTheSamePass) {
  writeAt("in/keep.txt", "k", T0);
  writeAt("in/d/f.txt", "f", T0 + 10);
  ASSERT_TRUE(settle());

  // Inside: the folder renamed, a file added to it. Outside: a file of that name added to the
  // old folder, which the folder move carries to the same place.
  fs::rename(dir.path() / "in/d", dir.path() / "in/e");
  writeAt("in/e/new.txt", "added inside", T0 + 100);
  writeAt("out/d/new.txt", "added outside", T0 + 200);
  ASSERT_TRUE(settle());
  EXPECT_EQ(files("in"), files("out"));
  EXPECT_EQ(contents("in"), (std::multiset<std::string>{"k", "f", "added inside", "added outside"}));
  EXPECT_EQ(files("in").at("e/f.txt"), "f");

  // A file renamed inside a folder renamed in the same pass travels as a move.
  fs::rename(dir.path() / "in/e", dir.path() / "in/g");
  fs::rename(dir.path() / "in/g/f.txt", dir.path() / "in/g/f2.txt");
  handler->calls.clear();
  pair->syncCycle();
  EXPECT_EQ(ostest::callsOf(handler->calls, "copyFile"), 0u);
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/g/f2.txt"), "f");
  EXPECT_FALSE(fs::exists(dir.path() / "out/g/f.txt"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(files("in"), files("out"));
}

TEST_F(Safety, NamesAndItemsThatCannotBeSyncedAreReportedOnce) {
  writeAt("in/ok.txt", "ok", T0);
  writeAt("in/del\x7f.txt", "del", T0 + 1);  // an ordinary name character on both systems
  std::ofstream(dir.path() / "in/bad\xff.txt") << "not UTF-8";
  std::ofstream(dir.path() / "in/tab\tname.txt") << "tab";
  std::ofstream(dir.path() / "in/back\\slash.txt") << "backslash";
  ASSERT_EQ(::mkfifo((dir.path() / "in/pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (dir.path() / "in/sock").string();
  ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const struct sockaddr*>(&addr), sizeof(addr)), 0);

  for (int i = 0; i < 3; ++i) pair->syncCycle();
  ::close(sock);
  EXPECT_EQ(files("out"), (Files{{"ok.txt", "ok"}, {"del\x7f.txt", "del"}}));
  std::vector<std::u16string> reported;
  for (const auto& n : pair->notifications) {
    EXPECT_FALSE(n[1].starts_with(u"Refused unsafe name")) << ostp::toNative(n[1]);
    if (n[0] == u"ERROR" && n[1].starts_with(u"Cannot sync ")) reported.push_back(n[1]);
  }
  ASSERT_EQ(reported.size(), 5u);  // each once, over three passes
  // Each under its own name: a backslash in a name is no separator here.
  for (const char* name : {"bad\\xff.txt", "tab", "pipe", "sock", "in/back\\slash.txt"}) {
    EXPECT_EQ(std::count_if(reported.begin(), reported.end(),
                            [&](const std::u16string& m) { return ostp::toNative(m).find(name) != std::string::npos; }),
              1)
        << name;
  }
}

TEST_F(SuffixSafety, AFileReplacedByAnOlderOneIsAChangeEvenWhenTheOtherSideRenamedIt) {
  writeAt("in/a.txt", "A", T0 + 10);
  writeAt("in/b.txt", "B", T0);
  ASSERT_TRUE(settle());
  // An older file moved onto a name keeps its older time; it is still a change. The newer
  // version it replaces stays beside it as a conflict copy.
  fs::rename(dir.path() / "out/b.txt.ostrel", dir.path() / "out/a.txt.ostrel");
  ASSERT_TRUE(settle());
  EXPECT_EQ(files("in").at("a.txt"), "B");
  EXPECT_EQ(contents("in"), (std::multiset<std::string>{"A", "B"}));
  EXPECT_EQ(files("out"), files("in"));
  for (const auto& [name, bytes] : files("in"))
    if (name != "a.txt") fs::remove(dir.path() / "in" / name);
  ASSERT_TRUE(settle());
  ASSERT_EQ(files("out"), (Files{{"a.txt", "B"}}));

  // Inside a.txt becomes c.txt; outside a.txt is deleted and an older d/e.txt moved onto
  // its name. The replacement is a change of a.txt there, so a.txt is no rename's source:
  // both names stay, each with its version.
  writeAt("in/a.txt", "A2", T0 + 20);
  writeAt("in/d/e.txt", "E", T0 + 15);
  ASSERT_TRUE(settle());
  fs::rename(dir.path() / "in/a.txt", dir.path() / "in/c.txt");
  fs::remove(dir.path() / "out/a.txt.ostrel");
  fs::rename(dir.path() / "out/d/e.txt.ostrel", dir.path() / "out/a.txt.ostrel");
  ASSERT_TRUE(settle());
  EXPECT_EQ(files("in"), (Files{{"a.txt", "E"}, {"c.txt", "A2"}}));
  EXPECT_EQ(files("out"), files("in"));
}

TEST_F(SuffixSafety, AnOutsideFolderPutBackFromAnOlderCopyKeepsTheNewerInsideVersions) {
  writeAt("in/d/x.txt", "x1", T0);
  writeAt("in/d/y.txt", "y1", T0);
  ASSERT_TRUE(settle());
  writeAt("in/d/x.txt", "x2", T0 + 100);
  writeAt("in/d/y.txt", "y1", T0 + 100);  // saved again, content unchanged
  ASSERT_TRUE(settle());
  ASSERT_EQ(files("out").at("d/x.txt"), "x2");
  // The outside as it was before the saves, times and all.
  writeAt("out/d/x.txt.ostrel", "x1", T0);
  writeAt("out/d/y.txt.ostrel", "y1", T0);
  ASSERT_TRUE(settle());
  EXPECT_EQ(files("in"), files("out"));
  EXPECT_EQ(files("in").at("d/x.txt"), "x1");
  EXPECT_EQ(contents("in"), (std::multiset<std::string>{"x1", "x2", "y1"}));
}

TEST_F(Safety, AFolderDeletedOnOneSideKeepsWhatTheOtherSideNeverSyncs) {
  writeAt("in/keep.txt", "k", T0);
  writeAt("in/F/a.txt", "a", T0);
  writeAt("in/F/sub/b.txt", "b", T0 + 10);
  writeAt("in/F/sub2/c.txt", "c", T0 + 20);
  ASSERT_TRUE(settle());
  // Outside only: an excluded file deep down, a name that is not UTF-8, a link.
  handler->ignoredNames.insert(u"notes.local");
  dir.write("out/F/sub/notes.local", "mine");
  std::ofstream(dir.path() / "out/F/bad\xff.txt") << "not UTF-8";
  fs::create_symlink("/nonexistent", dir.path() / "out/F/sub2/link");
  ASSERT_TRUE(settle());

  fs::remove_all(dir.path() / "in/F");
  ASSERT_TRUE(settle());
  EXPECT_EQ(files("in"), (Files{{"keep.txt", "k"}}));
  // The synced files are deleted; what was never synced stays with the folders holding it.
  EXPECT_EQ(files("out"), (Files{{"keep.txt", "k"}, {"F/bad\xff.txt", "not UTF-8"}, {"F/sub/notes.local", "mine"}}));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "out/F/sub2/link"));
  EXPECT_TRUE(notified(u"SYNC", u"Not deleted F (holds files that are not synced)"));
  ASSERT_TRUE(settle());
  EXPECT_FALSE(fs::exists(dir.path() / "in/F"));
}

}  // namespace
