// Changing the asset key of a tree of containers, and bringing the outside names and the
// destination state list in line with the name-encryption switch; real folders, real
// containers.
#include <gtest/gtest.h>

#include <json/json.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "copy/cryptosynccopyhandler.h"
#include "copy/filenames.h"
#include "handlerfixture.h"
#include "ostplatform/utf.h"
#include "state/statelist.h"

namespace {

namespace fs = std::filesystem;
using Ostrel::CryptoSyncCopyHandler;
using namespace ostest;

const std::string kKeyC = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf";

class KeyChangeTest : public HandlerFixture {
 protected:
  // Encrypts the plain bytes through the handler x; the container's path outside.
  fs::path encrypt(CryptoSyncCopyHandler& x, const std::string& rel, const std::string& bytes) {
    spit(dir.path() / "in" / rel, bytes);
    const std::u16string target = x.transformName(out(rel));
    EXPECT_TRUE(x.copyFile(in(rel), out(rel)).first) << rel;
    EXPECT_TRUE(fs::is_regular_file(at(target))) << rel;
    return at(target);
  }
  // A container of asset C:1 alone, made by a handler of its own.
  fs::path foreignContainer(const std::string& rel, const std::string& bytes) {
    CryptoSyncCopyHandler c;
    prepare(c);
    c.setAssetKey("C", 1, kKeyC, u"");
    return encrypt(c, rel, bytes);
  }
  // The asset ids the container's metadata lists.
  std::vector<std::string> assetsOf(const fs::path& container) {
    Json::Value tree;
    h.getZipMetaJSON(ostp::fromNative(container.string()), tree);
    std::vector<std::string> ids;
    for (const Json::Value& e : tree["assets"]) ids.push_back(e.getMemberNames().front());
    return ids;
  }
  // The plain bytes of a container, decrypted by a handler holding only the given key.
  std::string decryptWith(const fs::path& container, const std::string& asset, int32_t seq, const std::string& key) {
    CryptoSyncCopyHandler x;
    prepare(x);
    x.setAssetKey(asset, seq, key, u"");
    const std::u16string back = dir.wide("in/back/" + container.filename().string());
    if (!x.copyFile(ostp::fromNative(container.string()), back).first) return "<failed>";
    const fs::path plain = at(x.untransformName(back));
    const std::string bytes = slurp(plain);
    fs::remove(plain);
    return bytes;
  }
  size_t workCopiesLeft() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(at(h.privateTempFolder()))) {
      n += e.path().filename().string().ends_with("_chas") ? 1 : 0;
    }
    return n;
  }
};

TEST_F(KeyChangeTest, RekeysEveryContainerOfTheTreeKeepingItsTime) {
  const std::map<std::string, std::string> plain = {
      {"a.txt", "alpha"}, {"sub/b.bin", noise(70'000, 7)}, {"sub/deep/c.txt", ""}};
  std::map<std::string, fs::path> containers;
  int64_t t = 1'600'000'000;
  for (const auto& [rel, bytes] : plain) {
    containers[rel] = encrypt(h, rel, bytes);
    setMtime(containers[rel], t += 1000);
  }
  const fs::path foreign = foreignContainer("sub/foreign.txt", "not ours");
  const std::string foreignBytes = slurp(foreign);
  spit(dir.path() / "out/notes.txt", "a plain file");
  fs::create_directories(dir.path() / "out/empty.ostrel");

  std::u16string error = u"left over";
  EXPECT_EQ(h.changeAssetKey(dir.wide("out"), "B", 2, kKeyB, error, false), 3);
  EXPECT_EQ(error, u"");

  t = 1'600'000'000;
  for (const auto& [rel, container] : containers) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(mtimeOf(container), t += 1000);
    EXPECT_EQ(assetsOf(container), std::vector<std::string>{"B:2"});
    EXPECT_EQ(decryptWith(container, "B", 2, kKeyB), plain.at(rel));
  }
  // Not ours to open: left as it was, not counted, its work copy kept in the temp folder.
  EXPECT_EQ(slurp(foreign), foreignBytes);
  EXPECT_EQ(workCopiesLeft(), 1u);
  EXPECT_EQ(slurp(dir.path() / "out/notes.txt"), "a plain file");
  EXPECT_TRUE(fs::is_directory(dir.path() / "out/empty.ostrel"));
  // Every entry is listed, containers or not.
  EXPECT_TRUE(log.contains(log4cplus::INFO_LOG_LEVEL, "curr=" + (dir.path() / "out/notes.txt").string()));

  if (haveTool("python3")) {
    // The rewritten member as another reader sees it: one asset, the content still encrypted.
    const std::string py = run("python3 -c 'import sys,zipfile,json\n"
                               "z=zipfile.ZipFile(sys.argv[1])\n"
                               "m=json.loads(z.read(\"__OSTASSET_.json\"))\n"
                               "print([list(e) for e in m[\"assets\"]], z.getinfo(\"Content\").flag_bits & 1)' " +
                               containers["sub/b.bin"].string());
    EXPECT_EQ(py, "[['B:2']] 1\n");
  }
}

TEST_F(KeyChangeTest, RefusesWhatIsNoEncryptedTree) {
  std::u16string error;
  EXPECT_EQ(h.changeAssetKey(dir.wide("out"), "B", 2, kKeyB, error, true), 0);  // empty tree
  EXPECT_EQ(error, u"");
  spit(dir.path() / "in/x.txt", "x");
  encrypt(h, "y.txt", "y");
  EXPECT_EQ(h.changeAssetKey(dir.wide("missing"), "B", 2, kKeyB, error, false), -1);
  EXPECT_EQ(h.changeAssetKey(dir.wide("in"), "B", 2, kKeyB, error, false), -1);
  EXPECT_EQ(h.changeAssetKey(dir.wide("in/"), "B", 2, kKeyB, error, false), -1);
  EXPECT_EQ(h.changeAssetKey(dir.wide("out/y.txt.ostrel"), "B", 2, kKeyB, error, false), -1);
  // A blank asset id or key would leave the containers listing an asset nobody can open.
  EXPECT_EQ(h.changeAssetKey(dir.wide("out"), "", 2, kKeyB, error, false), -1);
  EXPECT_EQ(h.changeAssetKey(dir.wide("out"), "B", 2, "", error, false), -1);
  EXPECT_EQ(error, u"");
  EXPECT_EQ(assetsOf(dir.path() / "out/y.txt.ostrel"), std::vector<std::string>{"A:1"});
}

TEST_F(KeyChangeTest, EncryptedNamesTakeTheirPlainNames) {
  h.setFNE(true);
  const fs::path a = encrypt(h, "a.txt", "alpha");
  const fs::path b = encrypt(h, "sub/b.txt", "beta");
  ASSERT_TRUE(Ostrel::isEncryptedFileName(ostp::fromNative(a.filename().string())));
  setMtime(a, 1'500'000'000);
  // Its content belongs to an asset we hold no key for, but its name is ours: renamed anyway.
  const fs::path x = foreignContainer("x.txt", "x");
  const fs::path xEncrypted =
      dir.path() / "out" / Ostrel::fnEncrypt(u"x.txt", kKeyA, "1");
  fs::rename(x, xEncrypted);

  std::u16string error;
  // The name decryption runs under the lock the walk holds: this used to never return.
  EXPECT_EQ(h.changeAssetKey(dir.wide("out"), "B", 2, kKeyB, error, true), 2);
  EXPECT_EQ(error, u"");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_FALSE(fs::exists(xEncrypted));
  EXPECT_EQ(mtimeOf(dir.path() / "out/a.txt.ostrel"), 1'500'000'000);
  EXPECT_EQ(decryptWith(dir.path() / "out/a.txt.ostrel", "B", 2, kKeyB), "alpha");
  EXPECT_EQ(decryptWith(dir.path() / "out/sub/b.txt.ostrel", "B", 2, kKeyB), "beta");
  EXPECT_EQ(assetsOf(dir.path() / "out/x.txt.ostrel"), std::vector<std::string>{"C:1"});
}

TEST_F(KeyChangeTest, APlainNameThatIsTakenStopsTheWalk) {
  h.setFNE(true);
  const fs::path a = encrypt(h, "a.txt", "alpha");
  spit(dir.path() / "out/a.txt.ostrel", "the user's own file");
  std::u16string error;
  EXPECT_EQ(h.changeAssetKey(dir.wide("out"), "B", 2, kKeyB, error, true), -2);
  const std::u16string prefix = u"Error changing asset key for " + ostp::fromNative(a.string()) + u": ";
  EXPECT_EQ(error.substr(0, prefix.size()), prefix) << ostp::toNative(error);
  // Nothing is replaced: both files are there, the container re-keyed under its old name.
  EXPECT_EQ(slurp(dir.path() / "out/a.txt.ostrel"), "the user's own file");
  EXPECT_EQ(assetsOf(a), std::vector<std::string>{"B:2"});
}

// Another machine's save that reaches a container while it is re-keyed (after the walk took
// its copy, before the re-keyed copy takes the name) keeps the name: the re-keyed older
// version is not put over it, so the save is not lost. The other containers are re-keyed.
TEST_F(KeyChangeTest, ASaveDuringTheRewriteKeepsTheName) {
  const fs::path a = encrypt(h, "a.txt", "alpha");
  const fs::path b = encrypt(h, "b.txt", "bravo");
  // The other machine, still on the old key, saves a.txt: its container arrives by a rename,
  // as a cloud client puts it in place.
  CryptoSyncCopyHandler other;
  prepare(other);
  other.setAssetKey("A", 1, kKeyA, u"");
  const fs::path fromOther = encrypt(other, "c.txt", "alpha saved on the other machine");
  const fs::path arriving = dir.path() / "arriving";
  fs::rename(fromOther, arriving);
  const std::string saved = slurp(arriving);
  const std::u16string workOfA = h.genTempPath(ostp::fromNative(a.string())) + u"_chas";
  const Ostrel::ContainerAccess real = h.containers;
  h.containers.updateMeta = [&](const std::u16string& archive, const std::u16string& metaFile) {
    const int r = real.updateMeta(archive, metaFile);
    if (archive == workOfA) fs::rename(arriving, a);
    return r;
  };
  std::u16string error;
  EXPECT_EQ(h.changeAssetKey(dir.wide("out"), "B", 2, kKeyB, error, false), 1);
  EXPECT_EQ(error, u"");
  EXPECT_FALSE(fs::exists(arriving));
  EXPECT_EQ(slurp(a), saved);
  EXPECT_EQ(decryptWith(a, "A", 1, kKeyA), "alpha saved on the other machine");
  EXPECT_EQ(assetsOf(b), std::vector<std::string>{"B:2"});
  EXPECT_EQ(decryptWith(b, "B", 2, kKeyB), "bravo");
  EXPECT_EQ(workCopiesLeft(), 0u);
}

// ---- name-encryption switch-over

using Ostrel::StateList;
using Ostrel::StateRecord;

const std::vector<std::u16string> kFields = {u"1700000000", u"0123456789abcdef0123456789abcdef"};

class FneSwitchTest : public KeyChangeTest {
 protected:
  // Records an outside path as the pair does: top level when its parent is the outside root.
  void record(const fs::path& p, std::vector<std::u16string> fields = kFields) {
    const std::u16string w = ostp::fromNative(p.string());
    list.put(w, std::move(fields), p.parent_path() == dir.path() / "out");
  }
  std::map<std::string, std::u16string> entries() {
    std::map<std::string, std::u16string> m;
    list.reset();
    std::u16string key;
    StateRecord r;
    while (list.next(key, r)) m[ostp::toNative(r.path)] = r.fields[1];
    return m;
  }
  std::string encName(const std::string& plain) { return Ostrel::fnEncrypt(ostp::fromNative(plain), kKeyA, "1"); }
  std::string o(const std::string& rel) const { return (dir.path() / "out" / rel).string(); }

  StateList list;
};

TEST_F(FneSwitchTest, NamesFollowTheSwitchBothWays) {
  encrypt(h, "a.txt", "alpha");
  encrypt(h, "sub/b.txt", "beta");
  record(o("a.txt.ostrel"));
  record(o("sub") + "/", {u"1700000000", u"+folder"});
  record(o("sub/b.txt.ostrel"));

  h.setFNE(true);
  EXPECT_EQ(h.resetStateFNE(list, true), u"{\"status\":\"ok\"}");
  const std::map<std::string, std::u16string> on = {
      {o(encName("a.txt")), kFields[1]}, {o("sub") + "/", u"+folder"}, {o("sub/" + encName("b.txt")), kFields[1]}};
  EXPECT_EQ(entries(), on);
  EXPECT_FALSE(fs::exists(o("a.txt.ostrel")));
  EXPECT_TRUE(fs::is_regular_file(o(encName("a.txt"))));
  EXPECT_TRUE(fs::is_regular_file(o("sub/" + encName("b.txt"))));
  // Top-level records stay top level under their new names.
  EXPECT_EQ(list.topLevelMap.size(), 2u);

  h.setFNE(false);
  EXPECT_EQ(h.resetStateFNE(list, true), u"{\"status\":\"ok\"}");
  const std::map<std::string, std::u16string> off = {
      {o("a.txt.ostrel"), kFields[1]}, {o("sub") + "/", u"+folder"}, {o("sub/b.txt.ostrel"), kFields[1]}};
  EXPECT_EQ(entries(), off);
  EXPECT_EQ(decryptWith(o("sub/b.txt.ostrel"), "A", 1, kKeyA), "beta");

  StateList none;
  EXPECT_EQ(h.resetStateFNE(none, true), u"{\"status\":\"ok\"}");
  EXPECT_TRUE(none.empty());
}

TEST_F(FneSwitchTest, WithoutRenamingOnlyNamesAlreadyThereAreTaken) {
  encrypt(h, "a.txt", "alpha");
  encrypt(h, "b.txt", "beta");
  fs::rename(o("b.txt.ostrel"), o(encName("b.txt")));
  record(o("a.txt.ostrel"));
  record(o("b.txt.ostrel"));
  record(o("c.txt.ostrel"));  // neither file nor inside twin: dropped
  h.setFNE(true);
  EXPECT_EQ(h.resetStateFNE(list, false), u"{\"status\":\"ok\"}");
  const std::map<std::string, std::u16string> want = {{o("a.txt.ostrel"), kFields[1]},
                                                      {o(encName("b.txt")), kFields[1]}};
  EXPECT_EQ(entries(), want);
  EXPECT_TRUE(fs::exists(o("a.txt.ostrel")));
}

TEST_F(FneSwitchTest, FailedRenamesAreReportedAndReplaceNothing) {
  encrypt(h, "a.txt", "alpha");
  encrypt(h, "gone.txt", "gone");
  fs::remove(o("gone.txt.ostrel"));
  // The encrypted name of a.txt is taken by a file of the user's.
  spit(o(encName("a.txt")), "the user's own");
  h.setFNE(true);
  record(o("a.txt.ostrel"));
  record(o("gone.txt.ostrel"));
  EXPECT_EQ(h.resetStateFNE(list, true), u"{\"status\":\"not_ok\",\"message\":\"Some rename failures. Check log.\"}");
  // The clash keeps its record under the old name; the deleted file's record is dropped.
  const std::map<std::string, std::u16string> want = {{o("a.txt.ostrel"), kFields[1]}};
  EXPECT_EQ(entries(), want);
  EXPECT_EQ(slurp(o(encName("a.txt"))), "the user's own");
  EXPECT_TRUE(fs::exists(o("a.txt.ostrel")));

  // A new path past the system's path limit is named in the message, as a JSON string: the
  // plain name's path fits, the encrypted name's (some 50 characters longer) does not.
  std::string deep = "q\"uote/";
  while (o(deep).size() + 201 + 80 < Ostrel::kPlatformPathLimit) deep.append(200, 'd').append("/");
  deep += std::string(Ostrel::kPlatformPathLimit - 77 - o(deep).size(), 'e') + "/" + std::string(60, 'n') + ".txt";
  ASSERT_LE(o(deep + ".ostrel").size(), Ostrel::kPlatformPathLimit);
  StateList longList;
  longList.put(ostp::fromNative(o(deep + ".ostrel")), kFields, false);
  const std::u16string newPath = h.transformName(ostp::fromNative(o(deep + ".ostrel")));
  ASSERT_GT(newPath.size(), Ostrel::kPlatformPathLimit);
  const std::u16string status = h.resetStateFNE(longList, true);
  std::string escaped = ostp::toNative(newPath);
  escaped.replace(escaped.find('"'), 1, "\\\"");
  EXPECT_EQ(ostp::toNative(status), "{\"status\":\"not_ok\",\"message\":\"Path too long: " + escaped + "\"}");
  EXPECT_TRUE(longList.empty());

  // A path outside the outside folder stops at once and leaves the list as it was.
  StateList stray;
  stray.put(in("a.txt"), kFields, true);
  EXPECT_EQ(h.resetStateFNE(stray, true),
            u"{\"status\":\"not_ok\",\"message\":\"Path is not in actual 'outside'\"}");
  EXPECT_TRUE(stray.contains(in("a.txt")));
}

}  // namespace
