/*
 * Runs the pair's subset scans, which look at a list of named folders instead of the whole pair,
 * on real files in a scratch directory. A test lays out files under in (source) or out
 * (destination), plants state records for what an earlier sync is to have seen, runs a scan, then
 * reads the sync lists, the pair log and the recorded sleeps. Differences come out as keys
 * relative to the pair root, with a trailing slash for folders. The subScanFor... calls add
 * further passes and error handling to the plain scans.
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/thread/exceptions.hpp>

#include <filesystem>

#include <ostplatform/utf.h>

#include "foundation/log.h"
#include "logcapture.h"
#include "pairfixture.h"
#include "state/syncpair.h"

namespace {

namespace fs = std::filesystem;
using log4cplus::ERROR_LOG_LEVEL;
using ostest::keysOf;

size_t countLines(const ostest::LogCapture& log, const std::string& text) {
  size_t n = 0;
  for (const auto& l : log.lines())
    if (l.text.find(text) != std::string::npos) ++n;
  return n;
}

class SubsetScan : public ostest::PairFixture {
 protected:
  // The side is picked from the path. The last argument of put tells whether the path lies
  // directly under the pair root, which matters because a root scan tests just those records. The
  // default time "1" does for the delete tests, which turn on whether the path still exists.
  void record(const std::u16string& p, const std::u16string& hash, const std::u16string& time = u"1") {
    auto& list = pair->isSrcFolder(p) ? pair->srcStateList : pair->destStateList;
    list.put(p, {time, hash}, pair->isParentPairRoot(p));
  }
  // Keeps the sleeps of exactly 250 ms, the ones that come with further passes; a sleep of another
  // length is left out so that it can't upset the counts.
  std::vector<int64_t> pauses() const {
    std::vector<int64_t> w;
    for (const int64_t ms : sleeper->sleeps())
      if (ms == 250) w.push_back(ms);
    return w;
  }
};

TEST_F(SubsetScan, TheListIsShortenedToTwoScansPerFolder) {
  dir.mkdir("in/A");
  dir.mkdir("in/B");
  ostest::LogCapture log(Ostrel::Log::syncPair());
  // A is listed three times and B once. One A is dropped, leaving two of A and one of B: 4 entries
  // become 3.
  const auto r = pair->scanForUpdates({inPath("A"), inPath("B"), inPath("A"), inPath("A")});
  EXPECT_EQ(r.total(), 0);
  EXPECT_EQ(countLines(log, "folderList size = 4 -- reduced to 3"), 1u);
  EXPECT_EQ(countLines(log, "folderList entry "), 3u);
  EXPECT_EQ(countLines(log, "any subfolders to scan? 0"), 1u);
}

TEST_F(SubsetScan, OneLevelDeepPlusTheSubtreeOfNewFolders) {
  dir.write("in/w/changed.txt", "new content");
  dir.write("in/w/deep/old.txt", "old");  // below a known folder: not this scan's business
  dir.write("in/w/fresh/a.txt", "a");
  dir.write("in/w/fresh/sub/b.txt", "b");
  setMtime(inPath("w/changed.txt"), 1400000100);
  record(inPath("w/changed.txt"), u"h", u"1400000000");
  // The recorded id equals the one in the folder's .rid, so deep is a known folder and isn't
  // listed. old.txt has no record and would show up as new if the scan went down there.
  record(inPath("w/deep"), u"+00112233445566778899aabbccddeeff");
  dir.write("in/w/deep/.rid", "00112233445566778899aabbccddeeff");
  ostest::LogCapture log(Ostrel::Log::syncPair());
  const auto r = pair->scanForUpdates({inPath("w")});
  EXPECT_EQ(keysOf(pair->srcSyncList), (std::vector<std::u16string>{u"w/changed.txt", u"w/fresh/", u"w/fresh/a.txt",
                                                                     u"w/fresh/sub/", u"w/fresh/sub/b.txt"}));
  // The outer call counts only its own folder's entries.
  EXPECT_EQ(r.filesUpdated, 1);
  EXPECT_EQ(r.foldersAdded, 1);
  // Each nested level lists what the one before found new, until nothing new turns up.
  EXPECT_GE(countLines(log, "any subfolders to scan? 1"), 1u);
  EXPECT_EQ(countLines(log, "any subfolders to scan? 0"), 1u);
  EXPECT_EQ(countLines(log, "[subset scan] UPDATE: "), 1u);
  EXPECT_EQ(pair->phase, 9);  // the subset scans leave the phase alone
}

TEST_F(SubsetScan, ExcludedFoldersAreNeitherScannedNorGivenIds) {
  handler->ignoredNames.insert(u"skip");
  dir.write("in/a/skip/deep/f.txt", "f");
  dir.write("in/a/ok/g.txt", "g");
  dir.write("in/x/skip/listed/h.txt", "h");
  pair->subScanForChanges({in});
  // The new folder's subtree is scanned, but not what the ignore filter excludes in it.
  for (const auto& key : keysOf(pair->srcSyncList)) EXPECT_EQ(key.find(u"skip"), std::u16string::npos) << ostp::toNative(key);
  EXPECT_EQ(pair->srcSyncList.count(u"a/ok/g.txt"), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / "in/a/skip/deep/.rid"));

  // A listed folder inside an excluded folder is not scanned either.
  pair->srcSyncList.clear();
  // The listed name passes the filter by itself; it is the folder above it that is excluded, so
  // the scan has to check the parents too.
  pair->subScanForChanges({inPath("x/skip/listed")});
  EXPECT_TRUE(pair->srcSyncList.empty());
}

TEST_F(SubsetScan, LockedFilesWaitUnlessTheyAreOfficeDocuments) {
  dir.write("in/w/notes.txt", "n");
  dir.write("in/w/report.docx", "r");
  // flock belongs to the open file description, so a lock taken here also conflicts with a second
  // open of the same file within this process, and the scan can run into it.
  const int a = ::open((dir.path() / "in/w/notes.txt").c_str(), O_RDWR);
  const int b = ::open((dir.path() / "in/w/report.docx").c_str(), O_RDWR);
  ASSERT_EQ(::flock(a, LOCK_EX), 0);
  ASSERT_EQ(::flock(b, LOCK_EX), 0);
  pair->scanForUpdates({inPath("w")});
  EXPECT_EQ(keysOf(pair->srcSyncList), (std::vector<std::u16string>{u"w/report.docx"}));
  ::close(a);
  // Closing the one descriptor released its lock. The waiting file still has no record, so this
  // scan finds it as new; the .docx was listed although locked.
  pair->scanForUpdates({inPath("w")});
  EXPECT_EQ(keysOf(pair->srcSyncList), (std::vector<std::u16string>{u"w/notes.txt", u"w/report.docx"}));
  ::close(b);
}

TEST_F(SubsetScan, LinksAreNeverDescendedInto) {
  dir.write("elsewhere/private.txt", "p");
  dir.mkdir("in/w/fresh");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "in/w/fresh/link");
  std::vector<std::u16string> found;
  pair->findSubFolders(inPath("w"), found);
  EXPECT_EQ(found, (std::vector<std::u16string>{inPath("w/fresh")}));
  pair->scanForUpdates({inPath("w")});
  for (const auto& [k, v] : pair->srcSyncList) EXPECT_EQ(k.find(u"private"), std::u16string::npos);
}

TEST_F(SubsetScan, AListedFolderReachedThroughALinkIsNotScanned) {
  // The host may name a folder behind a link (a watcher reports the changed path as it is).
  dir.write("elsewhere/private.txt", "p");
  dir.write("elsewhere/deeper/secret.txt", "s");
  dir.mkdir("in/w");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "in/w/link");
  ostest::LogCapture log(Ostrel::Log::syncPair());
  // Three ways to the same link: by its name, with a trailing slash, which makes the system
  // resolve the link, and as a real folder whose parent is the link. A check of the last path
  // component alone would miss the third.
  const auto r = pair->scanForUpdates({inPath("w/link"), inPath("w/link/"), inPath("w/link/deeper")});
  EXPECT_EQ(r.total(), 0);
  EXPECT_TRUE(pair->srcSyncList.empty());
  EXPECT_EQ(countLines(log, "[subset scan] Not scanned, reached through a link: "), 3u);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere/deeper/.rid"));
}

TEST_F(SubsetScan, AListedFolderThatStepsOutOfThePairIsNotScanned) {
  dir.write("elsewhere/private.txt", "p");
  dir.mkdir("elsewhere/sub");
  dir.mkdir("in/w");
  ostest::LogCapture log(Ostrel::Log::syncPair());
  // As text this path begins with the source root, but its two steps up lead to elsewhere beside
  // it. Comparing the start of the path is therefore not enough to tell that a folder belongs to
  // the pair.
  pair->subScanForChanges({inPath("w/../../elsewhere")});
  EXPECT_TRUE(pair->srcSyncList.empty());
  EXPECT_TRUE(pair->destSyncList.empty());
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Not a pair folder, skipped: "));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere/sub/.rid"));
  // Nor does the host's single-record insert take such a path.
  EXPECT_FALSE(pair->stateInsertRecord(inPath("../elsewhere/private.txt")));
  EXPECT_TRUE(pair->srcStateList.empty());
}

// A handler that leaves links to the scans, to show the scans' own rule.
class LinkBlindHandler : public ostest::PlainCopyHandler {
 public:
  using PlainCopyHandler::PlainCopyHandler;
  bool ignore(std::u16string) override { return false; }
};

TEST_F(SubsetScan, ANewLinkToAFolderIsListedButNotDescendedInto) {
  pair->setSyncCopyHandler(new LinkBlindHandler(pair->srcRoot, pair->destRoot, pair->tempFolder));
  handler = nullptr;
  dir.write("elsewhere/private.txt", "p");
  dir.mkdir("out/w");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "out/w/link");
  pair->scanForUpdates({outPath("w")});
  EXPECT_EQ(keysOf(pair->destSyncList), (std::vector<std::u16string>{u"w/link/"}));
}

TEST_F(SubsetScan, BadListedFoldersAreReportedAndPassedOver) {
  dir.write("in/afile.txt", "x");
  dir.write("in/good/n.txt", "n");
  dir.mkdir("other");
  ostest::LogCapture log(Ostrel::Log::syncPair());
  // A file, a missing path, a folder outside the pair and a proper folder. The proper one comes
  // last, so its file is found only if the loop goes on after the bad ones.
  pair->scanForUpdates({inPath("afile.txt"), inPath("missing"), dir.wide("other"), inPath("good")});
  EXPECT_EQ(countLines(log, "[subset scan] boofs::filesystem_error: "), 2u);
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Not a pair folder, skipped: "));
  EXPECT_TRUE(pair->destSyncList.empty());
  EXPECT_TRUE(pair->srcSyncList.count(u"good/n.txt"));
}

TEST_F(SubsetScan, SeventyFiveChangesBringFurtherPasses) {
  for (const int n : {74, 75}) {
    fs::remove_all(dir.path() / "in");
    makePair();
    for (int i = 0; i < n; ++i) dir.write("in/w/f" + std::to_string(i), "x");
    ostest::LogCapture log(Ostrel::Log::syncPair());
    pair->subScanForUpdates({inPath("w")});
    // The second pass finds nothing new, so it is the last.
    EXPECT_EQ(countLines(log, "subset scan #"), n == 74 ? 1u : 2u) << n;
    // 75 changes reach the limit and bring one pause and one further pass; 74 stay below it and
    // end after the first pass.
    EXPECT_EQ(pauses().size(), n == 74 ? 0u : 1u) << n;
  }
}

TEST_F(SubsetScan, DeleteScanThresholdsAndRootScans) {
  for (const int n : {74, 75}) {
    makePair();
    dir.write("in/keep", "");  // an empty pair folder with records would be taken for an unmounted one
    for (int i = 0; i < n; ++i) record(inPath("gone" + std::to_string(i)), u"h");
    ostest::LogCapture log(Ostrel::Log::syncPair());
    // The pair root, written without its trailing "/": a root scan.
    pair->subScanForDeletes({in});
    EXPECT_EQ(pair->srcSyncList.size(), static_cast<size_t>(n));
    // With 75 records the delete scan runs three times with two pauses, where the update scan
    // stops after two passes. The list still holds 75 entries: finding a path again adds none.
    EXPECT_EQ(pauses().size(), n == 74 ? 0u : 2u) << n;
    EXPECT_EQ(countLines(log, "Doing root scan? true"), n == 74 ? 1u : 3u) << n;
  }
}

TEST_F(SubsetScan, ARootScanTestsOnlyTheTopLevel) {
  dir.mkdir("in/kept");
  record(inPath("kept"), u"+");
  record(inPath("kept/gone.txt"), u"h");
  record(inPath("top.txt"), u"h");
  // kept/gone.txt is missing on disk too, but it lies one level down, so a root scan passes it
  // over.
  pair->subScanForDeletes({in + u"/"});
  EXPECT_EQ(keysOf(pair->srcSyncList), (std::vector<std::u16string>{u"top.txt"}));
}

TEST_F(SubsetScan, ADeletedFolderWithIdBringsItsContents) {
  record(inPath("d"), u"+00112233445566778899aabbccddeeff");
  record(inPath("d/a.txt"), u"h1");
  record(inPath("d/s"), u"+ffeeddccbbaa99887766554433221100");
  record(inPath("d/s/b.txt"), u"h2");
  record(inPath("dd/c.txt"), u"h3");  // a sibling sharing the letters
  dir.write("in/dd/c.txt", "c");
  // The folder set names the root alone, and d is the one record directly under it. Its contents
  // follow by their path: d/a.txt and d/s/b.txt begin with "d/", dd/c.txt doesn't.
  const auto r = pair->scanForDeletes(pair->srcRoot, pair->srcStateList, pair->srcSyncList, 5000,
                                      Ostrel::SyncPair::FolderSet{{in, true}});
  EXPECT_EQ(keysOf(pair->srcSyncList), (std::vector<std::u16string>{u"d/", u"d/a.txt", u"d/s/", u"d/s/b.txt"}));
  EXPECT_EQ(r.foldersDeleted, 2);
  EXPECT_EQ(r.deleted, 2);
  EXPECT_EQ(pair->folderRenameHashDelSrc.size(), 2u);
}

TEST_F(SubsetScan, AListedFolderTestsTheRecordsBelowIt) {
  dir.mkdir("in/w");
  dir.write("in/w/kept.txt", "k");
  record(inPath("w"), u"+");
  record(inPath("w/kept.txt"), u"h");
  record(inPath("w/gone.txt"), u"h");
  record(inPath("w2/gone.txt"), u"h");  // not below w
  pair->subScanForDeletes({inPath("w")});
  EXPECT_EQ(keysOf(pair->srcSyncList), (std::vector<std::u16string>{u"w/gone.txt"}));

  dir.write("in/afile", "x");
  ostest::LogCapture log(Ostrel::Log::syncPair());
  // other was not even created, yet it is reported as outside the pair: that check doesn't need
  // the folder to exist.
  pair->subScanForDeletes({inPath("afile"), dir.wide("other")});
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "You passed a non-folder, skipping: "));
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Not a pair folder, skipped: "));
}

// The records below a listed folder are looked for relative to it: at any depth, in the
// folder form, and below a name that is a file now.
TEST_F(SubsetScan, RecordsBelowAListedFolderAreLookedForAsTheirPathsWouldBe) {
  dir.write("in/w/sub/deep/kept.txt", "k");
  for (const char* kept : {"w/sub", "w/sub/deep", "w/sub/deep/kept.txt"}) record(inPath(kept), u"h");
  record(inPath("w/sub/deep") + u"/", u"+");
  // Gone in three ways: missing from an existing folder, below kept.txt, which is a file, and in a
  // folder w/x that doesn't exist. The system reports the second as "not a directory" rather than
  // "no such file", and it must still count as gone.
  for (const char* gone : {"w/sub/deep/gone.txt", "w/sub/deep/kept.txt/under", "w/x/y.txt"}) record(inPath(gone), u"h");
  pair->subScanForDeletes({inPath("w")});
  EXPECT_EQ(keysOf(pair->srcSyncList),
            (std::vector<std::u16string>{u"w/sub/deep/gone.txt", u"w/sub/deep/kept.txt/under", u"w/x/y.txt"}));
}

TEST_F(SubsetScan, BothSidesInOneCall) {
  dir.write("in/w/new.txt", "n");
  dir.mkdir("out/v");
  record(outPath("v/gone.txt"), u"h");
  pair->subScanForChanges({inPath("w"), outPath("v")});
  EXPECT_EQ(keysOf(pair->srcSyncList), (std::vector<std::u16string>{u"w/new.txt"}));
  EXPECT_EQ(keysOf(pair->destSyncList), (std::vector<std::u16string>{u"v/gone.txt"}));
  EXPECT_TRUE(pauses().empty());
}

TEST_F(SubsetScan, AMissingPairFolderEndsTheCallQuietly) {
  dir.mkdir("in/w");
  fs::remove_all(dir.path() / "out");
  ostest::LogCapture log(Ostrel::Log::syncPair());
  // Only a source folder is listed, but the missing destination root still stops the call. The
  // error ends as a log line, a cleared ok and one notification, while the plain scan below throws
  // it to its caller.
  EXPECT_NO_THROW(pair->subScanForChanges({inPath("w")}));
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "Exception, cannot continue: Missing pair folder"));
  EXPECT_FALSE(pair->ok);
  EXPECT_EQ(pair->notifications.size(), 1u);
  EXPECT_THROW(pair->scanForUpdates({inPath("w")}), RootMissing);
}

TEST_F(SubsetScan, AnInterruptIsPassedOn) {
  dir.write("in/w/a.txt", "a");
  sleeper->interruptAt(1);
  ostest::LogCapture log(Ostrel::Log::syncPair());
  // Unlike a missing pair folder, an interrupt must leave the call, or the thread asked to stop
  // would go on. One new file is far below 75, so it strikes without a pause between passes.
  EXPECT_THROW(pair->subScanForUpdates({inPath("w")}), boost::thread_interrupted);
  EXPECT_EQ(countLines(log, "Interruption detected"), 1u);
  sleeper->interruptAt(1);
  record(inPath("w/gone.txt"), u"h");
  EXPECT_THROW(pair->subScanForDeletes({inPath("w")}), boost::thread_interrupted);
}

}  // namespace
