// Entry resolution one entry at a time, on real folders with change lists made by hand:
// which side wins, deletion flags, conflicts, folders, invalid entries, the pause every 25
// entries, names from the other side that would leave the pair, and the touch operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include <ostplatform/utf.h>

#include "foundation/log.h"
#include "logcapture.h"
#include "pairfixture.h"
#include "scriptedhandler.h"
#include "state/syncpair.h"
#include "treehelpers.h"

namespace {

namespace fs = std::filesystem;
using log4cplus::ERROR_LOG_LEVEL;
using Ostrel::SyncList;
using Ostrel::SyncObject;

class Resolve : public ostest::PairFixture {
 protected:
  ostest::ScriptedHandler* scripted = nullptr;

  void SetUp() override {
    makePair();
    scripted = ostest::installScripted(*pair);
    handler = scripted;
  }

  static SyncObject change(const std::u16string& path, int64_t time, bool deletion = false) {
    SyncObject so;
    so.fullPath = path;
    so.timestamp = time;
    so.deletion = deletion;
    return so;
  }

  // Source side to destination side, as the first half of a pass.
  void resolveInToOut() {
    pair->resolveSync(pair->srcRoot, pair->srcSyncList, pair->srcStateList, pair->destRoot, pair->destSyncList,
                      pair->destStateList);
  }
  void resolveOutToIn() {
    pair->resolveSync(pair->destRoot, pair->destSyncList, pair->destStateList, pair->srcRoot, pair->srcSyncList,
                      pair->srcStateList);
  }

  size_t callsOf(const std::string& op) const { return ostest::callsOf(handler->calls, op); }
};

TEST_F(Resolve, AdditionWithoutCounterpart) {
  dir.write("in/a.txt", "a");
  setMtime(inPath("a.txt"), 1700000000);
  pair->srcSyncList[u"a.txt"] = change(inPath("a.txt"), 1700000000);
  resolveInToOut();
  EXPECT_EQ(pair->phase, 4);
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/a.txt"), "a");
  EXPECT_EQ(pair->lastWriteTime(outPath("a.txt")), 1700000000);
  EXPECT_TRUE(pair->srcStateList.contains(inPath("a.txt")));
  EXPECT_TRUE(pair->destStateList.contains(outPath("a.txt")));

  // A failed copy drops the from side's record only, so the next scan lists it again.
  dir.write("in/b.txt", "b");
  pair->srcStateList.put(inPath("b.txt"), {u"1", u"x"}, true);
  pair->destStateList.put(outPath("b.txt"), {u"1", u"x"}, true);
  pair->srcSyncList = {{u"b.txt", change(inPath("b.txt"), 1700000100)}};
  handler->beforeCopy = [](const std::u16string&, const std::u16string&) { return false; };
  resolveInToOut();
  EXPECT_FALSE(pair->srcStateList.contains(inPath("b.txt")));
  EXPECT_TRUE(pair->destStateList.contains(outPath("b.txt")));
}

TEST_F(Resolve, BothSidesChangedTheNewerTakesTheNameAndTheOlderIsKept) {
  dir.write("in/a.txt", "inside");
  dir.write("out/a.txt", "outside");
  dir.write("in/b.txt", "inside b");
  dir.write("out/b.txt", "outside b");
  pair->srcSyncList = {{u"a.txt", change(inPath("a.txt"), 200)}, {u"b.txt", change(inPath("b.txt"), 100)}};
  pair->destSyncList = {{u"a.txt", change(outPath("a.txt"), 100)}, {u"b.txt", change(outPath("b.txt"), 200)}};
  resolveInToOut();
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/a.txt"), "inside");
  EXPECT_EQ(ostest::readBytes(dir.path() / "in/b.txt"), "outside b");
  EXPECT_TRUE(pair->destSyncList.empty());
  EXPECT_EQ(pair->srcSyncList.size(), 2u);  // the from list is left to the end of the pass
  // The older versions stay on both sides, under the same conflict names.
  const auto in = ostest::filesUnder(dir.path() / "in");
  EXPECT_EQ(in, ostest::filesUnder(dir.path() / "out"));
  std::multiset<std::string> versions;
  for (const auto& [name, bytes] : in) versions.insert(bytes);
  EXPECT_EQ(versions, (std::multiset<std::string>{"inside", "outside", "outside b", "inside b"}));

  // A failed copy: the source's record goes, so the next scan lists it again; the target's
  // record stays, as the copy did not touch the target.
  pair->srcStateList.put(inPath("c.txt"), {u"1", u"x"}, true);
  pair->destStateList.put(outPath("c.txt"), {u"1", u"x"}, true);
  dir.write("out/c.txt", "c");
  handler->beforeCopy = [](const std::u16string&, const std::u16string&) { return false; };
  pair->srcSyncList = {{u"c.txt", change(inPath("c.txt"), 300, true)}};
  pair->destSyncList = {{u"c.txt", change(outPath("c.txt"), 100)}};
  resolveInToOut();
  EXPECT_TRUE(pair->srcStateList.contains(inPath("c.txt")));
  EXPECT_FALSE(pair->destStateList.contains(outPath("c.txt")));
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/c.txt"), "c");
}

TEST_F(Resolve, DeletionsCountByTheHandlersFlags) {
  struct Case {
    std::pair<bool, bool> flags;
    int events;
    bool notified;
  };
  const Case cases[] = {{{true, true}, 1, true}, {{true, false}, 0, false}, {{false, false}, 0, false}};
  for (const Case& c : cases) {
    dir.write("out/a.txt", "a");
    pair->setState(pair->destStateList, outPath("a.txt"));
    pair->successfulEvents = 0;
    pair->clearNotifications();
    scripted->deleteFlags = c.flags;
    pair->srcSyncList = {{u"a.txt", change(inPath("a.txt"), 200, true)}};
    resolveInToOut();
    EXPECT_EQ(pair->successfulEvents, c.events);
    EXPECT_EQ(pair->notifications.size(), c.notified ? 1u : 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "out/a.txt"));
  }

  // What changed since the last sync is not deleted; both records go, so it comes back.
  scripted->deleteFlags.reset();
  handler->calls.clear();
  dir.write("out/a.txt", "a");
  pair->setState(pair->destStateList, outPath("a.txt"));
  setMtime(outPath("a.txt"), pair->lastWriteTime(outPath("a.txt")) + 100);
  pair->srcStateList.put(inPath("a.txt"), {u"1", u"x"}, true);
  pair->srcSyncList = {{u"a.txt", change(inPath("a.txt"), 200, true)}};
  resolveInToOut();
  EXPECT_EQ(callsOf("doDelete"), 0u);
  EXPECT_TRUE(fs::exists(dir.path() / "out/a.txt"));
  EXPECT_FALSE(pair->srcStateList.contains(inPath("a.txt")));
  EXPECT_FALSE(pair->destStateList.contains(outPath("a.txt")));
}

TEST_F(Resolve, EqualTimes) {
  // Two deletions: both sides deleted, no conflict copies.
  pair->srcSyncList = {{u"gone.txt", change(inPath("gone.txt"), 100, true)}};
  pair->destSyncList = {{u"gone.txt", change(outPath("gone.txt"), 100, true)}};
  resolveInToOut();
  EXPECT_EQ(callsOf("doDelete"), 2u);
  EXPECT_EQ(callsOf("conflictCopy"), 0u);

  // A deletion against a change: the surviving version returns, nothing else.
  handler->calls.clear();
  dir.write("out/kept.txt", "kept");
  pair->srcSyncList = {{u"kept.txt", change(inPath("kept.txt"), 100, true)}};
  pair->destSyncList = {{u"kept.txt", change(outPath("kept.txt"), 100)}};
  resolveInToOut();
  EXPECT_EQ(ostest::readBytes(dir.path() / "in/kept.txt"), "kept");
  EXPECT_EQ(callsOf("copyFile"), 1u);

  // A folder changed on both sides: only both records are written.
  handler->calls.clear();
  dir.mkdir("in/d");
  dir.mkdir("out/d");
  pair->srcSyncList = {{u"d/", change(inPath("d"), 100)}};
  pair->destSyncList = {{u"d/", change(outPath("d"), 100)}};
  resolveInToOut();
  EXPECT_TRUE(handler->calls.empty());
  EXPECT_TRUE(pair->srcStateList.contains(inPath("d")));
  EXPECT_TRUE(pair->destStateList.contains(outPath("d")));

  // Two different files: the from side's takes the name, the other is a conflict copy on
  // both sides, all four recorded.
  dir.write("in/x.txt", "mine");
  dir.write("out/x.txt", "theirs");
  pair->srcSyncList = {{u"x.txt", change(inPath("x.txt"), 100)}};
  pair->destSyncList = {{u"x.txt", change(outPath("x.txt"), 100)}};
  resolveInToOut();
  EXPECT_EQ(ostest::readBytes(dir.path() / "in/x.txt"), "mine");
  EXPECT_EQ(ostest::readBytes(dir.path() / "out/x.txt"), "mine");
  size_t conflictRecords = 0;
  for (auto* list : {&pair->srcStateList, &pair->destStateList}) {
    std::u16string key;
    Ostrel::StateRecord record;
    list->reset();
    while (list->next(key, record)) conflictRecords += record.path.find(u"/x.txt.") != std::u16string::npos ? 1 : 0;
  }
  EXPECT_EQ(conflictRecords, 2u);
}

TEST_F(Resolve, InvalidEntriesAndThePauseEvery25) {
  ostest::LogCapture log(Ostrel::Log::syncPair());
  pair->srcSyncList = {{u"", change(inPath("x"), 1)}, {u"nopath", change(u"", 1)}};
  resolveInToOut();
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "SyncObject not valid!"));
  EXPECT_EQ(log.count(ERROR_LOG_LEVEL), 1u);
  EXPECT_TRUE(handler->calls.empty());

  for (const int n : {24, 25, 50}) {
    pair->srcSyncList.clear();
    for (int i = 0; i < n; ++i) {
      const std::string name = "f" + std::to_string(100 + i);
      dir.write("in/" + name, "x");
      pair->srcSyncList[ostp::fromNative(name)] = change(inPath(name), 1);
    }
    const size_t before = sleeper->sleeps().size();
    resolveInToOut();
    const std::vector<int64_t> sleeps = sleeper->sleeps();
    EXPECT_EQ(std::vector<int64_t>(sleeps.begin() + before, sleeps.end()), std::vector<int64_t>(n / 25, 1)) << n;
  }
}

TEST_F(Resolve, NamesFromTheOtherSideMustStayInThePair) {
  dir.write("out/x", "payload");
  const std::vector<std::u16string> keys = {u"../escaped.txt", u"a/../../escaped.txt", u"./x", u"a//x",
                                            u"back\\slash", std::u16string(u"ctl\u0001"), u"/abs"};
  for (const std::u16string& key : keys) {
    pair->clearNotifications();
    pair->destSyncList = {{key, change(outPath("x"), 100)}};
    resolveOutToIn();
    ASSERT_EQ(pair->notifications.size(), 1u) << ostp::toNative(key);
    EXPECT_EQ(pair->notifications[0][0], u"ERROR");
    EXPECT_EQ(pair->successfulEvents, 0);
  }
  EXPECT_TRUE(handler->calls.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "in"));

  // A deletion under such a name deletes nothing.
  dir.write("victim.txt", "v");
  pair->destSyncList = {{u"../victim.txt", change(outPath("victim.txt"), 100, true)}};
  resolveOutToIn();
  EXPECT_TRUE(fs::exists(dir.path() / "victim.txt"));
  EXPECT_EQ(callsOf("doDelete"), 0u);

  // Plain nested names pass.
  pair->destSyncList = {{u"sub/ok.txt", change(outPath("x"), 100)}};
  resolveOutToIn();
  EXPECT_EQ(ostest::readBytes(dir.path() / "in/sub/ok.txt"), "payload");
}

TEST_F(Resolve, TouchOperations) {
  dir.write("in/t.txt", "t");
  ostest::LogCapture log(Ostrel::Log::syncPair());
  const int64_t before = pair->lastWriteTime(inPath("t.txt"));
  pair->touch(inPath("t.txt"), -1);
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "bad timestamp"));
  pair->touch(u"", 5);
  EXPECT_TRUE(log.contains(ERROR_LOG_LEVEL, "path is empty"));
  EXPECT_EQ(pair->lastWriteTime(inPath("t.txt")), before);
  pair->touch(inPath("t.txt"), 4102444800LL);  // past 2038
  EXPECT_EQ(pair->lastWriteTime(inPath("t.txt")), 4102444800LL);

  log.clear();
  std::u16string missing = inPath("missing");
  int64_t when = 5;
  EXPECT_FALSE(pair->touch_generic(missing, when));
  EXPECT_TRUE(log.lines().empty());
  std::u16string present = inPath("t.txt");
  EXPECT_TRUE(pair->touch_generic(present, when));
  EXPECT_EQ(pair->lastWriteTime(present), 5);
  pair->touchNow(present);
  EXPECT_GT(pair->lastWriteTime(present), 1700000000);
}

}  // namespace
