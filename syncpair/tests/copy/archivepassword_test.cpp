// Archive passwords, their wrapping under asset keys, the metadata member (written, read,
// re-keyed) and the masked form of held keys.
#include <json/json.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "copy/cryptosynccopyhandler.h"
#include "foundation/log.h"
#include "logcapture.h"
#include "ostplatform/utf.h"
#include "scratchdir.h"

namespace {

using Ostrel::CryptoSyncCopyHandler;
using Ostrel::ZeroingText;

// One key for each form of key text: 64 hex digits, and free text.
const std::string kKeyA = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kKeyB = "a passphrase that is hashed into a key";

// A file that cannot be opened yields an empty string and no error, so a comparison with expected
// text is what catches it.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every source refuses, so whatever needs random bytes has to take its failure path.
struct NoRandom : Ostrel::RandomProvider {
  bool acquire() override { return false; }
  bool fillStrong(unsigned char*, size_t) override { return false; }
  bool poolSeeded() override { return false; }
  bool seedValue(uint32_t&) override { return false; }
  bool fillPool(unsigned char*, size_t) override { return false; }
};

// A handler whose containers are metadata texts held in memory, by container path.
class MetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("tmp");
    h.setTempFolder(dir.wide("tmp"));
    // Stands in for reading a member from an archive: the container path is looked up in meta, and
    // an absent one gives the nonzero code -2.
    h.containers.readMember = [this](const std::u16string& archive, const std::u16string& member,
                                     const std::u16string&, std::string& bytes) {
      EXPECT_EQ(member, u"__OSTASSET_.json");
      auto it = meta.find(archive);
      if (it == meta.end()) return -2;
      bytes = it->second;
      return 0;
    };
    h.containers.updateMeta = [this](const std::u16string& archive, const std::u16string& file) {
      EXPECT_EQ(std::filesystem::path(ostp::toNative(file)).filename(), "__OSTASSET_.json");
      // The text is copied during the call, because the work folder that holds the file is emptied
      // before insertAssetsIntoOstrel returns.
      meta[archive] = slurp(ostp::toNative(file));
      // Lets a test prove that a failed re-key never reached the container.
      ++updates;
      return 0;
    };
  }
  std::string wrap(const std::string& pass, const std::string& key) { return h.encryptArchivePassword(pass, key); }
  // Stores the text as container /c and reads it back through the handler. It locks h.mutex
  // itself, so a test that already holds that mutex must not call it.
  std::vector<std::string> passwords(const std::string& text) {
    meta[u"/c"] = text;
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.getPasswordsForFile(u"/c");
  }
  std::string newPassword() {
    ZeroingText p;
    h.generateArchivePassword(p);
    return p.str();
  }
  ostest::ScratchDir dir;
  CryptoSyncCopyHandler h;
  std::map<std::u16string, std::string> meta;
  int updates = 0;
};

TEST_F(MetaTest, ArchivePasswordsAre44Base64CharactersAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const std::string p = newPassword();
    // 32 bytes make ten groups of three and a rest of two, so base64 gives 11 * 4 = 44 characters,
    // the last of them a single "=".
    ASSERT_EQ(p.size(), 44u);
    EXPECT_EQ(p.back(), '=');
    EXPECT_EQ(h.crypto.decodeBase64(p).size(), 32u);
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(MetaTest, NoRandomBytesMeansNoPassword) {
  NoRandom none;
  h.crypto = Ostrel::CryptoHelper(none);
  ZeroingText p;
  // The text is filled beforehand so that the last check proves a failed generation clears it, and
  // not merely that it started empty.
  p.assign("left over");
  EXPECT_THROW(h.generateArchivePassword(p), std::runtime_error);
  EXPECT_TRUE(p.empty());
}

// The kernel's generator, with each draw's size counted.
struct CountedRandom : Ostrel::RandomProvider {
  std::vector<size_t> draws;
  bool fillStrong(unsigned char* buf, size_t n) override {
    draws.push_back(n);
    return Ostrel::RandomProvider::fillStrong(buf, n);
  }
};

// A container's password and the IV that wraps it come from one draw: the wrap starts with
// that IV, unwraps to the password, and the IVs of two passwords differ.
TEST_F(MetaTest, OneDrawServesThePasswordAndItsWrap) {
  CountedRandom counted;
  h.crypto = Ostrel::CryptoHelper(counted);
  h.setAssetKey("known", 2, kKeyA, u"");
  std::set<std::string> ivs;
  for (int i = 0; i < 2; ++i) {
    ZeroingText pass;
    unsigned char iv[CryptoSyncCopyHandler::kWrapIvLength];
    // This overload fills the IV along with the password; the IV then has to be passed to the wrap
    // below, or the wrap would draw another.
    h.generateArchivePassword(pass, iv);
    const std::string wrapped = h.encryptArchivePassword(pass.str(), kKeyA, iv);
    // The 44 password characters are padded to 48 bytes for AES-CBC. With the 16 IV bytes in front
    // that is 64 bytes, or 128 hex digits.
    ASSERT_EQ(wrapped.size(), 128u);
    std::string ivHex;
    h.crypto.hexEncode(iv, static_cast<int>(sizeof iv), ivHex);
    EXPECT_EQ(wrapped.substr(0, 32), ivHex);
    ivs.insert(ivHex);
    EXPECT_EQ(passwords(CryptoSyncCopyHandler::metaText("known:2", wrapped)),
              (std::vector<std::string>{"known:2", pass.str()}));
  }
  EXPECT_EQ(ivs.size(), 2u);
  // Each draw of 48 covers 32 password bytes and 16 IV bytes. Two separate draws per container
  // would show up here as 32 and 16.
  EXPECT_EQ(counted.draws, (std::vector<size_t>{48, 48}));
  // Without an IV of its own the wrap draws one.
  h.encryptArchivePassword(newPassword(), kKeyA);
  // newPassword draws 32 bytes and the wrap without an IV draws 16, in that order, since the
  // argument is evaluated before the call.
  EXPECT_EQ(counted.draws, (std::vector<size_t>{48, 48, 32, 16}));
}

TEST_F(MetaTest, WrapsAre128HexCharactersThatOpensslUnwraps) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  const std::string pass = newPassword();
  // The key text of 64 hex digits is the key itself; any other text is hashed with SHA-256.
  for (const auto& [keyText, keyHex] : std::vector<std::pair<std::string, std::string>>{
           {kKeyA, kKeyA}, {kKeyB, "SHA256"}}) {
    // The text SHA256 is only a marker: for that case the openssl command computes the key, so the
    // expected value does not come from the code under test.
    std::string k = keyHex;
    if (k == "SHA256") {
      const auto kf = dir.write("k.txt", keyText);
      const auto out = dir.path() / "k.hex";
      ASSERT_EQ(std::system(("openssl dgst -sha256 -r " + kf.string() + " | cut -c1-64 > " + out.string()).c_str()), 0);
      // The cut drops the line end that the shell pipeline leaves after the 64 digits.
      k = slurp(out).substr(0, 64);
    }
    const std::string w1 = wrap(pass, keyText);
    const std::string w2 = wrap(pass, keyText);
    ASSERT_EQ(w1.size(), 128u);
    EXPECT_EQ(w1.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The same password under the same key must still give different text, because each wrap draws
    // its own IV.
    EXPECT_NE(w1, w2);
    // The first 32 hex digits are the IV, which openssl takes as an argument, so only the rest is
    // written as ciphertext.
    const auto ct = dir.write("ct.bin", h.crypto.hexToBytes(w1.substr(32)));
    const auto pt = dir.path() / "pt.txt";
    const std::string cmd = "openssl enc -d -aes-256-cbc -K " + k + " -iv " + w1.substr(0, 32) + " -in " +
                            ct.string() + " -out " + pt.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << keyText;
    EXPECT_EQ(slurp(pt), pass) << keyText;
  }
}

TEST_F(MetaTest, EncryptionTimeMetadataText) {
  EXPECT_EQ(CryptoSyncCopyHandler::metaText("a1:3", "W"), R"({"assets":[{"a1:3":"W"}]})");
  // The exact length shows that nothing follows the closing brace: 11 characters up to the
  // bracket, 12 for the asset and 2 to close.
  EXPECT_EQ(CryptoSyncCopyHandler::metaText("a1:3", "W").size(), 25u);
  // Special characters are escaped; a "." stays part of the flat name.
  EXPECT_EQ(CryptoSyncCopyHandler::metaText("q\"\\.\n\x01:1", "W"),
            R"({"assets":[{"q\"\\.\n\u0001:1":"W"}]})");
  const auto file = dir.path() / "m.json";
  h.writeMetaFile(ostp::fromNative(file.string()), "a1:3", "W");
  EXPECT_EQ(slurp(file), R"({"assets":[{"a1:3":"W"}]})");
  // What the writer escaped, a reader gets back as the same id.
  Json::Value tree;
  meta[u"/e"] = CryptoSyncCopyHandler::metaText("q\"\\.\n:1", "W");
  h.getZipMetaJSON(u"/e", tree);
  EXPECT_EQ(tree["assets"][0].getMemberNames(), std::vector<std::string>{"q\"\\.\n:1"});
}

TEST_F(MetaTest, PasswordListFromTheMember) {
  const std::string pass = newPassword();
  h.setAssetKey("known", 2, kKeyA, u"");
  const std::string wa = wrap(pass, kKeyA);
  // Wrapped under kKeyB while the table holds kKeyA for known:2, so the id is found but its key
  // does not fit.
  const std::string wrongKey = wrap(pass, kKeyB);
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string text;
    V expected;
  };
  // The expected list holds the first asset's id, then the password if some held key unwraps it.
  // In the first case the id is other:1 although known:2 supplied the password. A blank first name
  // empties the list even with a usable asset behind it.
  const std::vector<Case> cases = {
      {"unknown then known", R"({"assets":[{"other:1":"00"},{"known:2":")" + wa + R"("}]})", V{"other:1", pass}},
      {"single known", CryptoSyncCopyHandler::metaText("known:2", wa), V{"known:2", pass}},
      {"all unknown", R"({"assets":[{"x:1":"00"},{"y:1":"00"}]})", V{"x:1"}},
      {"blank first name", R"({"assets":[{"":"00"},{"known:2":")" + wa + R"("}]})", V{}},
      {"plain value element", R"({"assets":["known:2"]})", V{}},
      {"no assets", R"({"other":"x"})", V{}},
      {"assets not an array", R"({"assets":""})", V{}},
      {"not JSON", "{\"assets\":[", V{}},
      {"not an object", "[1,2]", V{}},
      // A key that does not unwrap the password: no password, not a damaged container.
      {"wrong key", CryptoSyncCopyHandler::metaText("known:2", wrongKey), V{"known:2"}},
      {"not hex", CryptoSyncCopyHandler::metaText("known:2", "abc"), V{"known:2"}},
      {"wrapped non-password", CryptoSyncCopyHandler::metaText("known:2", wrap("short", kKeyA)), V{"known:2"}},
      {"text after a zero byte", CryptoSyncCopyHandler::metaText("known:2", wa) + std::string(1, '\0') + "junk",
       V{"known:2", pass}},
  };
  for (const Case& c : cases) EXPECT_EQ(passwords(c.text), c.expected) << c.what;
  // Taken only after the loop, because passwords() locks the same non-recursive mutex on each
  // call.
  std::lock_guard<std::mutex> lock(h.mutex);
  EXPECT_EQ(h.getPasswordsForFile(u"/missing"), V{});
}

TEST_F(MetaTest, ReadsLeaveTheTreeAloneOnFailure) {
  Json::Value tree(Json::objectValue);
  // A marker value: the three failing reads below must neither remove it nor add anything beside
  // it.
  tree["kept"] = "yes";
  meta[u"/bad"] = "not json";
  h.getZipMetaJSON(u"/bad", tree);
  h.getZipMetaJSON(u"/missing", tree);
  // The third kind of failure, after bad text and a missing container: an exception from the
  // reader must not leave getZipMetaJSON.
  h.containers.readMember = [](auto&, auto&, auto&, std::string&) -> int { throw std::runtime_error("boom"); };
  h.getZipMetaJSON(u"/bad", tree);
  EXPECT_EQ(tree["kept"].asString(), "yes");
  EXPECT_EQ(tree.size(), 1u);
}

// Starts each test with container /c holding one password wrapped for old:1, and with that key in
// the handler's table. Re-keying needs that key, since it must unwrap the password before wrapping
// it for other assets. The extra "note" entry shows what happens to content that is not an asset.
class RekeyTest : public MetaTest {
 protected:
  void SetUp() override {
    MetaTest::SetUp();
    pass = newPassword();
    h.setAssetKey("old", 1, kKeyA, u"");
    meta[u"/c"] = R"({"note":"kept","assets":[{"old:1":")" + wrap(pass, kKeyA) + R"("}]})";
  }
  Json::Value tree() {
    Json::Value t;
    h.getZipMetaJSON(u"/c", t);
    return t;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    const Json::Value t = tree();
    for (const auto& e : t["assets"]) out.push_back(e.getMemberNames().front());
    return out;
  }
  // The password as the key of the id unwraps it from the rewritten member.
  std::string unwrapWith(const std::string& id, const std::string& key) {
    // A second handler holds only the key under test, so a match proves that this key alone opens
    // the container. It also has its own mutex, so callers may hold h.mutex meanwhile.
    CryptoSyncCopyHandler other;
    other.setTempFolder(dir.wide("tmp"));
    // The copied functions still refer to this fixture, so the other handler reads the same meta
    // texts.
    other.containers = h.containers;
    other.setAssetKey(CryptoSyncCopyHandler::getIdString(id), CryptoSyncCopyHandler::getSeqNumber(id), key, u"");
    std::lock_guard<std::mutex> lock(other.mutex);
    const auto list = other.getPasswordsForFile(u"/c");
    // Two entries are the id and the password. A shorter list means that the key opened nothing,
    // which is reported as an empty string.
    return list.size() == 2 ? list[1] : "";
  }
  std::string pass;
};

TEST_F(RekeyTest, AddsAfterTheExistingAssets) {
  const std::string before = tree()["assets"][0]["old:1"].asString();
  ASSERT_EQ(before.size(), 128u) << meta[u"/c"];
  std::lock_guard<std::mutex> lock(h.mutex);
  // With false as the last argument the assets are added to those present; with true they take
  // their place. old:1 is given here with another key to show that an existing id is not wrapped
  // again.
  ASSERT_TRUE(h.insertAssetsIntoOstrel(u"/c", {{"old:1", kKeyB}, {"team.x:4", kKeyB}, {"b:2", kKeyA}}, false));
  // The member's own asset stays first and the new ones follow sorted by id, so b:2 precedes
  // team.x:4 although it was given after it.
  EXPECT_EQ(ids(), (std::vector<std::string>{"old:1", "b:2", "team.x:4"}));
  EXPECT_EQ(tree()["assets"][0]["old:1"].asString(), before);  // duplicate left unchanged
  EXPECT_EQ(tree()["note"].asString(), "kept");
  EXPECT_EQ(unwrapWith("team.x:4", kKeyB), pass);  // a "." in an id stays a literal name
  EXPECT_EQ(unwrapWith("b:2", kKeyA), pass);
  const std::string& text = meta[u"/c"];
  // The rewritten member opens with the assets although the original opened with the note, and it
  // is compact text closed by one line end, unlike the text from metaText.
  EXPECT_EQ(text.substr(0, 11), R"({"assets":[)");
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_EQ(text.find(' '), std::string::npos);
  // The work folder goes with the call.
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(ostp::toNative(h.privateTempFolder()))));
}

TEST_F(RekeyTest, ReplaceNamesOnlyTheGivenAssets) {
  std::lock_guard<std::mutex> lock(h.mutex);
  ASSERT_TRUE(h.insertAssetsIntoOstrel(u"/c", {{"new:7", kKeyB}}, true));
  EXPECT_EQ(ids(), std::vector<std::string>{"new:7"});
  // The container's password itself stays the same; only the wrapping around it is exchanged.
  EXPECT_EQ(unwrapWith("new:7", kKeyB), pass);
  EXPECT_EQ(unwrapWith("old:1", kKeyA), "");
}

TEST_F(RekeyTest, FailuresRewriteNothing) {
  const std::string original = meta[u"/c"];
  // insertAssetsIntoOstrel is called with the mutex held, while setAssetKey and removeAssetKey are
  // called with it released, hence the unlocking and locking between the steps.
  std::unique_lock<std::mutex> lock(h.mutex);
  // Nothing left to open the container with.
  EXPECT_FALSE(h.insertAssetsIntoOstrel(u"/c", {}, true));
  // A key that cannot wrap (no IV can be drawn).
  NoRandom none;
  // The working generator is put back afterwards, so the later steps fail for their own reason and
  // not for want of an IV.
  const Ostrel::CryptoHelper saved = h.crypto;
  h.crypto = Ostrel::CryptoHelper(none);
  EXPECT_FALSE(h.insertAssetsIntoOstrel(u"/c", {{"a:1", kKeyA}, {"b:1", kKeyB}}, true));
  h.crypto = saved;
  // No key for any asset of the member.
  lock.unlock();
  h.removeAssetKey("old", 1, u"");
  lock.lock();
  EXPECT_FALSE(h.insertAssetsIntoOstrel(u"/c", {{"a:1", kKeyA}}, false));
  // Checked before updateMeta is replaced below, as the replacement no longer counts its calls.
  EXPECT_EQ(updates, 0);
  EXPECT_EQ(meta[u"/c"], original);
  // The update itself failing is reported.
  lock.unlock();
  // With the old key back in place the password can be unwrapped again, which leaves the nonzero
  // result of updateMeta as the reason for failure.
  h.setAssetKey("old", 1, kKeyA, u"");
  lock.lock();
  h.containers.updateMeta = [](auto&, auto&) { return 5; };
  EXPECT_FALSE(h.insertAssetsIntoOstrel(u"/c", {{"a:1", kKeyA}}, false));
}

TEST(KeyMask, MaskedTextsRoundTripAtAnyLength) {
  // The lengths include one byte, both neighbours of 32, and a key several times as long.
  for (size_t n : {1u, 31u, 32u, 33u, 100u}) {
    std::string key(n, '\0');
    for (size_t i = 0; i < n; ++i) key[i] = static_cast<char>('A' + i % 50);
    std::string masked, back;
    Ostrel::xorEncodeKey(key, masked);
    ASSERT_EQ(masked.size(), 2 * n);
    std::string plainHex;
    Ostrel::CryptoHelper().hexEncode(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(n), plainHex);
    // A round trip alone would also pass if nothing were masked, so the masked text is compared
    // with the plain hex form too.
    EXPECT_NE(masked, plainHex);
    Ostrel::xorDecodeKey(masked, back);
    EXPECT_EQ(back, key) << n;
  }
  const unsigned char in[3] = {1, 2, 3}, mask[2] = {0xff, 0x0f};
  unsigned char* out = Ostrel::xorMask(in, 3, mask, 2);
  // The mask repeats when it is shorter than the input: 1^ff is fe, 2^0f is 0d, and 3^ff is fc.
  // The fourth byte checks the zero that follows the result.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), std::string("\xfe\x0d\xfc\0", 4));
  // The buffer from xorMask belongs to the caller and is released with free, not delete.
  std::free(out);
}

}  // namespace
