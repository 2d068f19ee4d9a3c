// The pair exports seen from C++: what a host cannot observe through the C host program
// (the handler's reports reaching the pair's list, pauses through the pair's sleeper, a
// failure inside an export ending in the log).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "copy/cryptosynccopyhandler.h"
#include "foundation/log.h"
#include "logcapture.h"
#include "ostsyncpair.h"
#include "recordingsleeper.h"
#include "scratchdir.h"
#include "state/syncpair.h"

namespace {

using Ostrel::CryptoSyncCopyHandler;
using Ostrel::SyncPair;

// A pair made through the exports over dir/in and dir/out, deleted through them.
class PairExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"in", "out", "tmp", "state"}) dir.mkdir(f);
    ASSERT_EQ(ostsync_init(&handle), &handle);
    ostsync_set_source_folder(handle, dir.wide("in").c_str());
    ostsync_set_dest_folder(handle, dir.wide("out").c_str());
    ostsync_set_temp_folder(handle, dir.wide("tmp").c_str());
    ostsync_set_state_path(handle, dir.wide("state").c_str());
    ostsync_init_state(handle);
    pair()->setSleeper(sleeper);
  }
  void TearDown() override { ostsync_delete(handle); }

  SyncPair* pair() { return static_cast<SyncPair*>(handle); }
  CryptoSyncCopyHandler& handler() { return *dynamic_cast<CryptoSyncCopyHandler*>(pair()->syncCopyHandler); }
  std::u16string notifications() {
    char16_t* json = nullptr;
    const int n = ostsync_get_notifications_JSON(handle, &json);
    std::u16string text(json, static_cast<size_t>(n));
    freeme(json);
    return text;
  }

  ostest::ScratchDir dir;
  std::shared_ptr<ostest::RecordingSleeper> sleeper = std::make_shared<ostest::RecordingSleeper>();
  void* handle = nullptr;
};

TEST_F(PairExportsTest, FoldersReachPairAndHandler) {
  EXPECT_EQ(handler().insideFolder, dir.wide("in/"));
  EXPECT_EQ(handler().outsideFolder, dir.wide("out/"));
  EXPECT_EQ(handler().quarFolder, dir.wide("state/quar/"));
  ostsync_set_soft_del(handle, 0);
  ostsync_set_compression_flag(handle, 7);
  EXPECT_FALSE(handler().softDelete);
  ostsync_set_FNE(handle, 2);
  EXPECT_TRUE(handler().isFNE());
  ostsync_set_FNE(handle, 0);
  EXPECT_FALSE(handler().isFNE());
  EXPECT_EQ(handler().getCompressionFlag(), 7);
}

TEST_F(PairExportsTest, HandlerReportsLandInThePairsNotifications) {
  // A share key file the host never named is reported through the handler's notifier.
  dir.write("out/Rogue/.ostrel.akf", "key");
  EXPECT_FALSE(handler().isOstrelShare(dir.wide("in/Rogue")));
  const std::u16string json = notifications();
  EXPECT_NE(json.find(u"\"type\":\"ERROR\""), std::u16string::npos) << std::string(json.begin(), json.end());
  EXPECT_NE(json.find(u"Ignored a share key file"), std::u16string::npos);
  ostsync_clear_notifications(handle);
  EXPECT_EQ(notifications(), u"{\"notifications\":[]}");
}

TEST_F(PairExportsTest, DefaultSleepPausesInSecondSteps) {
  ostsync_sync_cycle(handle);
  ASSERT_EQ(ostsync_default_sleep_tell(handle), 10);
  sleeper->interruptAt(0);
  const size_t before = sleeper->sleeps().size();
  ostsync_default_sleep(handle);
  const auto sleeps = sleeper->sleeps();
  ASSERT_EQ(sleeps.size() - before, 10u);
  for (size_t i = before; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], 1000);
}

TEST_F(PairExportsTest, FailuresInsideExportsAreLoggedAndStopThere) {
  ostest::LogCapture log(Ostrel::Log::syncPair());
  // A scan step that finds its pair folder gone throws inside the engine.
  std::filesystem::remove(dir.path() / "out");
  ostsync_scan_dest_changes(handle);
  EXPECT_EQ(ostsync_ok(handle), 0);
  EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "ostsync_scan_dest_changes: Missing pair folder"));

  // An interruption during the pause of the combined subset scan ends it; the list is freed
  // all the same (the sanitizer build sees a leak otherwise).
  dir.mkdir("out");
  void* list = nullptr;
  ostsync_vw_new(&list);
  ostsync_vw_add(list, dir.wide("in").c_str());
  sleeper->interruptAt(1);
  ostsync_sub_scan_resolve(handle, list);
  EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "ostsync_sub_scan_resolve: unknown exception"));
}

TEST_F(PairExportsTest, AssetKeysThroughTheExports) {
  ostsync_set_assetkey(handle, "asset", 3, "secret key", nullptr);
  ostsync_set_assetkey(handle, "team", 1, "team key", dir.wide("out/Team").c_str());
  {
    std::lock_guard<std::mutex> lock(handler().mutex);
    Ostrel::ZeroingText key;
    ASSERT_TRUE(handler().getPassword("asset:3", key));
    EXPECT_EQ(key.str(), "secret key");
    ASSERT_TRUE(handler().getPassword("team:1", key));
  }
  // The share path of a removal is UTF-8 text, relative to the pair roots.
  ostsync_remove_assetkey(handle, "team", 1, "Team");
  Ostrel::ZeroingText key;
  {
    std::lock_guard<std::mutex> lock(handler().mutex);
    EXPECT_FALSE(handler().getPassword("team:1", key));
    EXPECT_TRUE(handler().getPassword("asset:3", key));
  }
  ostsync_clear_assets(handle);
  std::lock_guard<std::mutex> lock(handler().mutex);
  EXPECT_FALSE(handler().getPassword("asset:3", key));
}

}  // namespace
