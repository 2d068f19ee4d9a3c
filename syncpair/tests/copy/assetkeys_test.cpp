// The asset key table: default asset by sequence, share keys and the asset of a path, removal,
// the id text split and the host's key callback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "copy/cryptosynccopyhandler.h"
#include "foundation/log.h"
#include "logcapture.h"
#include "scratchdir.h"

namespace {

using Ostrel::CryptoSyncCopyHandler;
using Ostrel::ZeroingText;

std::string keyOf(CryptoSyncCopyHandler& h, const std::string& id) {
  ZeroingText k;
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.getPassword(id, k) ? k.str() : "<none>";
}

std::string assetFor(CryptoSyncCopyHandler& h, const std::u16string& path) {
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.getAssetForPath(path);
}

TEST(AssetKeys, EmptyKeyIsRefused) {
  CryptoSyncCopyHandler h;
  ostest::LogCapture log(Ostrel::Log::copyHandler());
  h.setAssetKey("A", 1, "", u"");
  EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "You gave me an empty password."));
  EXPECT_TRUE(h.assetIdToKey.empty());
  EXPECT_EQ(h.defaultAsset, "");
}

TEST(AssetKeys, DefaultAssetFollowsTheFirstNonShareAsset) {
  CryptoSyncCopyHandler h;
  h.setAssetKey("A", 1, "k1", u"");
  EXPECT_EQ(h.defaultAsset, "A:1");
  h.setAssetKey("A", 2, "k2", u"");  // stored, usable, but not the default
  EXPECT_EQ(h.defaultAsset, "A:1");
  EXPECT_EQ(keyOf(h, "A:2"), "k2");
  h.setAssetKey("A", 1, "k1b", u"");  // sequence 2 never entered the sequence table
  EXPECT_EQ(h.defaultAsset, "A:1");
  EXPECT_EQ(keyOf(h, "A:1"), "k1b");
  EXPECT_EQ(keyOf(h, "B:1"), "<none>");
  // Keys are held masked, never as given.
  for (const auto& [id, stored] : h.assetIdToKey) EXPECT_EQ(stored.find("k1"), std::string::npos) << id;
}

TEST(AssetKeys, RemovingTheDefaultMovesItToAHigherSequenceOnly) {
  CryptoSyncCopyHandler h;
  h.setAssetKey("A", 3, "k", u"");
  h.removeAssetKey("A", 3, u"");
  EXPECT_EQ(h.defaultAsset, "A:3");
  EXPECT_EQ(keyOf(h, "A:3"), "<none>");

  CryptoSyncCopyHandler g;
  g.setAssetKey("A", 3, "k", u"");
  g.seqToAssetId[5] = "A";
  g.removeAssetKey("A", 3, u"");
  EXPECT_EQ(g.defaultAsset, "A:5");
  EXPECT_EQ(g.seqToAssetId.count(3), 0u);
}

TEST(AssetKeys, IdTextSplitsAtTheLastColon) {
  struct Case {
    const char* text;
    const char* id;
    const char* seq;
    int number;
  };
  for (const Case& c : {Case{"a:b:7", "a:b", "7", 7}, Case{"abc", "abc", "abc", 0}, Case{"12x", "12x", "12x", 12},
                        Case{"a:-3", "a", "-3", -3}, Case{"a:", "a", "", 0}}) {
    EXPECT_EQ(CryptoSyncCopyHandler::getIdString(c.text), c.id) << c.text;
    EXPECT_EQ(CryptoSyncCopyHandler::getSeqString(c.text), c.seq) << c.text;
    EXPECT_EQ(CryptoSyncCopyHandler::getSeqNumber(c.text), c.number) << c.text;
  }
}

class ShareKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"in/Team/Inner/sub", "in/Solo", "in/Free", "out/Free", "tmp"}) dir.mkdir(f);
    for (const char* f : {"out/Team/.ostrel.akf", "out/Team/Inner/.ostrel.akf", "out/Solo/.ostrel.akf"}) {
      dir.write(f, "key");
    }
    dir.write("in/Team/Inner/sub/f.txt", "x");
    dir.write("in/Team/g.txt", "x");
    dir.write("in/Free/h.txt", "x");
    h.setInsideFolder(dir.wide("in"));
    h.setOutsideFolder(dir.wide("out"));
    h.setTempFolder(dir.wide("tmp"));
  }
  ostest::ScratchDir dir;
  CryptoSyncCopyHandler h;
};

TEST_F(ShareKeys, SharesAreKeyedByTheirPlainSideRoot) {
  // Given on the encrypted side, on the plain side or relative: one map key.
  h.setAssetKey("T", 1, "t1", dir.wide("out/Team"));
  h.setAssetKey("T", 1, "t1b", dir.wide("in/Team"));
  h.setAssetKey("U", 2, "u2", u"Team/");
  ASSERT_EQ(h.assetPathToId.size(), 1u);
  EXPECT_EQ(h.assetPathToId.begin()->first, dir.wide("in/Team/"));
  EXPECT_EQ(h.assetPathToId.begin()->second, (std::vector<std::string>{"T:1", "U:2"}));
  EXPECT_EQ(keyOf(h, "T:1"), "t1b");
  EXPECT_EQ(h.defaultAsset, "");  // share keys never become the default
  // Delivering the key made the folder a share.
  EXPECT_TRUE(h.isOstrelShare(dir.wide("in/Team")));
}

TEST_F(ShareKeys, AssetOfAPath) {
  // Before any key: no share is known, no default.
  EXPECT_EQ(assetFor(h, dir.wide("in/Free/h.txt")), "");
  h.setAssetKey("Me", 4, "m", u"");
  h.setAssetKey("T", 1, "t", u"Team");
  h.setAssetKey("T", 2, "t2", u"Team");
  h.setAssetKey("I", 9, "i", u"Team/Inner");
  h.setAssetKey("S", 1, "s", u"Solo");
  h.removeAssetKey("S", 1, u"Solo");  // a share without assets stays a share
  struct Case {
    const char* path;
    const char* asset;
  };
  for (const Case& c : {Case{"in/Team/g.txt", "T:2"},  // the asset added last
                        Case{"in/Team/Inner/sub/f.txt", "I:9"}, Case{"in/Team/Inner", "I:9"},
                        Case{"in/Free/h.txt", "Me:4"}, Case{"in/Solo/new.txt", ""}}) {
    EXPECT_EQ(assetFor(h, dir.wide(c.path)), c.asset) << c.path;
  }
}

TEST_F(ShareKeys, RemovalAndClearing) {
  h.setAssetKey("Me", 1, "m", u"");
  h.setAssetKey("T", 1, "t", u"Team/");
  h.setAssetKey("U", 1, "u", u"Team/");
  h.removeAssetKey("T", 1, u"Team/");
  EXPECT_TRUE(h.assetPathToId.empty());  // every asset of the share root
  EXPECT_EQ(keyOf(h, "T:1"), "<none>");
  EXPECT_EQ(keyOf(h, "U:1"), "u");
  h.clearAssets();
  EXPECT_TRUE(h.assetIdToKey.empty());
  EXPECT_EQ(h.defaultAsset, "Me:1");
  EXPECT_EQ(h.seqToAssetId.at(1), "Me");
}

// The host side of the key callback.
struct Host {
  static inline int result = 0;
  static inline std::string seenId;
  static inline char hostKey[16] = "host-key";
  static inline bool giveKey = true;
  static inline const char* share = nullptr;

  static int callback(char** assetId, int idLength, char** key, char** sharePath) {
    seenId.assign(*assetId, static_cast<size_t>(idLength));
    if (!giveKey) return result;
    if (result == 0) {
      *key = strdup("engine-owned");
      if (share) *sharePath = strdup(share);
    } else {
      *key = hostKey;
    }
    return result;
  }
};

TEST_F(ShareKeys, KeyFromTheHost) {
  Host::giveKey = true;  // as before an earlier run of this test in the same process
  Host::seenId.clear();
  EXPECT_FALSE(h.requestKeyFromHost("T:1"));  // no callback
  h.cbRegisterKeyNotFound(nullptr);
  EXPECT_FALSE(h.keyNotFoundCallbackSet);
  h.cbRegisterKeyNotFound(&Host::callback);

  // Handed over with a share path: stored under the share.
  Host::result = 0;
  Host::share = "Team";
  EXPECT_TRUE(h.requestKeyFromHost("x:y:3"));
  EXPECT_EQ(Host::seenId, "x:y:3");
  EXPECT_EQ(keyOf(h, "x:y:3"), "engine-owned");
  EXPECT_EQ(h.assetPathToId.at(dir.wide("in/Team")), std::vector<std::string>{"x:y:3"});

  // Kept by the host: used, but the host's text is neither wiped nor released.
  Host::result = 1;
  EXPECT_TRUE(h.requestKeyFromHost("M:2"));
  EXPECT_EQ(keyOf(h, "M:2"), "host-key");
  EXPECT_STREQ(Host::hostKey, "host-key");
  EXPECT_EQ(h.defaultAsset, "M:2");

  Host::giveKey = false;
  EXPECT_FALSE(h.requestKeyFromHost("N:1"));
  EXPECT_EQ(keyOf(h, "N:1"), "<none>");
}

}  // namespace
