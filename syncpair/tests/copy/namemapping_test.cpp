// Name mapping between the sides with name encryption off and on, the copy that waits for a
// key rather than write a container under a plain name, conflict copies, and a whole pair
// that resolves a conflict through the handler's conflict copies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <ostplatform/utf.h>

#include "copy/cryptosynccopyhandler.h"
#include "copy/filenames.h"
#include "foundation/cryptohelper.h"
#include "foundation/log.h"
#include "logcapture.h"
#include "pairfixture.h"
#include "recordingsleeper.h"
#include "scratchdir.h"
#include "state/syncpair.h"
#include "treehelpers.h"

namespace {

namespace fs = std::filesystem;
using Ostrel::CryptoSyncCopyHandler;

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::u16string w(const std::string& s) { return ostp::fromNative(s); }
std::string n(const std::u16string& s) { return ostp::toNative(s); }
void setTime(const std::u16string& path, int64_t seconds) {
  fs::last_write_time(fs::path(ostp::toNative(path)),
                      fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(seconds)));
}
std::u16string enc(const std::u16string& name) { return w(Ostrel::fnEncrypt(name, kKey, "5")); }

// The real handler with copies that move the bytes as they are (the containers are not what
// is tested here): a copy lands under handleName of its destination and keeps its time.
class ByteCopyHandler : public CryptoSyncCopyHandler {
 public:
  std::pair<bool, std::u16string> copyEncrypt(const std::u16string& s, const std::u16string& d) override {
    return copy("encrypt", s, d);
  }
  std::pair<bool, std::u16string> copyDecrypt(const std::u16string& s, const std::u16string& d) override {
    return copy("decrypt", s, d);
  }
  std::vector<std::string> copies;
  int failAt = 0;  // the copy with this number (from 1) fails
  // Put under the failing copy's name first (another machine's file that took it).
  std::string takenBy;

 private:
  std::pair<bool, std::u16string> copy(const char* how, const std::u16string& s, const std::u16string& d) {
    copies.push_back(std::string(how) + " " + n(s) + " -> " + n(d));
    const fs::path to(n(handleName(d)));
    if (static_cast<int>(copies.size()) == failAt) {
      if (!takenBy.empty()) std::ofstream(to, std::ios::binary) << takenBy;
      return {false, u""};
    }
    fs::create_directories(to.parent_path());
    fs::copy_file(fs::path(n(s)), to, fs::copy_options::overwrite_existing);
    fs::last_write_time(to, fs::last_write_time(fs::path(n(s))));
    return {true, u""};
  }
};

class NameMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"in/sub", "in/Team", "out/sub", "out/Team", "tmp"}) dir.mkdir(f);
    dir.write("out/Team/.ostrel.akf", "key");
    h.setInsideFolder(dir.wide("in"));
    h.setOutsideFolder(dir.wide("out"));
    h.setTempFolder(dir.wide("tmp"));
    h.registerShareRoot(u"Team");
    h.setAssetKey("A", 5, kKey, u"");
    h.setNotifier([this](const std::u16string& type, const std::u16string& message, const std::u16string&) {
      notes.push_back(n(type + u"|" + message));
    });
  }
  std::u16string p(const std::string& rel) const { return dir.wide(rel); }
  ostest::ScratchDir dir;
  ByteCopyHandler h;
  std::vector<std::string> notes;
};

TEST_F(NameMapping, BothDirectionsWithTheSwitchOffAndOn) {
  const std::u16string hostile = w(Ostrel::fnEncrypt(u"x", kKey, "5")).replace(6, 2, u"AB");
  dir.mkdir("in/box.ostrel");
  const struct {
    bool fne;
    std::u16string path;
    std::u16string handled;
  } cases[] = {
      // Off: the suffix alone, in either direction.
      {false, p("out/x.txt"), p("out/x.txt.ostrel")},
      {false, p("out/x.txt.OSTREL"), p("out/x.txt.OSTREL")},
      {false, p("in/x.txt.ostrel"), p("in/x.txt")},
      {false, p("tmp/x.txt.ostrel"), p("tmp/x.txt")},
      {false, p("in/x.txt"), p("in/x.txt")},
      {false, u"sub/x.txt.ostrel", u"sub/x.txt"},
      {false, u"sub/x.txt", u"sub/x.txt"},
      {false, p("out/sub"), p("out/sub")},      // an existing folder
      {false, p("out/new/"), p("out/new/")},    // a folder not made yet
      {false, p("in/box.ostrel"), p("in/box.ostrel")},  // a folder with the suffix
      // An encrypted name is read even with the switch off.
      {false, u"sub/" + enc(u"x.txt"), u"sub/x.txt"},
      {false, p("in/sub/") + enc(u"x.txt"), p("in/sub/x.txt")},
      // On: encrypted names outside, except in shares.
      {true, p("out/x.txt"), p("out/") + enc(u"x.txt")},
      {true, p("out/sub/x.txt"), p("out/sub/") + enc(u"x.txt")},
      {true, p("out/sub/x.txt.ostrel"), p("out/sub/x.txt.ostrel")},
      {true, p("out/Team/y.txt"), p("out/Team/y.txt.ostrel")},
      {true, p("out/") + enc(u"x.txt"), p("out/") + enc(u"x.txt")},
      {true, u"sub/" + enc(u"x.txt"), u"sub/x.txt"},
      {true, u"Team/y.txt.ostrel", u"Team/y.txt"},
      {true, u"sub/x.txt.ostrel", u"sub/x.txt"},
      {true, p("in/x.txt"), p("in/x.txt")},
      // A name that does not decrypt keeps its whole outside form.
      {true, u"sub/" + hostile, u"sub/" + hostile},
      {false, u"sub/" + hostile, u"sub/" + hostile},
      // Nor does one that is only dots without its suffix: it would name the folder or its parent.
      {true, u"sub/" + enc(u".ostrel"), u"sub/" + enc(u".ostrel")},
      {false, u"sub/" + enc(u"..OSTREL"), u"sub/" + enc(u"..OSTREL")},
      {false, u"sub/" + enc(u"...ostrel"), u"sub/" + enc(u"...ostrel")},
      {false, u"sub/...ostrel", u"sub/...ostrel"},
      {true, u"..ostrel", u"..ostrel"},
      {false, p("in/...ostrel"), p("in/...ostrel")},
      {false, p("tmp/..ostrel"), p("tmp/..ostrel")},
  };
  ostest::LogCapture quiet(Ostrel::Log::cryptoHelper());
  for (const auto& c : cases) {
    h.setFNE(c.fne);
    const std::u16string got = h.handleName(c.path);
    EXPECT_EQ(n(got), n(c.handled)) << c.fne << " " << n(c.path);
    // The answer is a fixed point: asking again changes nothing.
    EXPECT_EQ(n(h.handleName(got)), n(got)) << c.fne << " " << n(c.path);
    // Told that the path names no folder, the handler answers alike without asking.
    if (!fs::is_directory(fs::path(n(c.path)))) {
      EXPECT_EQ(n(h.handleFileName(c.path)), n(c.handled)) << n(c.path);
    }
  }
  h.setFNE(false);
  // ... and takes the caller's word for it.
  EXPECT_EQ(n(h.handleFileName(p("out/sub"))), n(p("out/sub.ostrel")));
  EXPECT_EQ(n(h.handleFileName(p("in/box.ostrel"))), n(p("in/box")));
  EXPECT_EQ(n(h.transformName(p("out/x.txt.OSTREL"))), n(p("out/x.txt.ostrel")));
  EXPECT_EQ(n(h.untransformName(p("out/x.txt.ostrel"))), n(p("out/x.txt")));
  EXPECT_EQ(n(h.untransformName(p("out/") + enc(u".ostrel"))), n(p("out/") + enc(u".ostrel")));
  EXPECT_EQ(n(h.untransformName(p("out/...ostrel"))), n(p("out/...ostrel")));
  EXPECT_TRUE(h.hasExtension(u"a.OsTrEl"));
  EXPECT_FALSE(h.hasExtension(u"a.ostrel_conflict"));
}

TEST_F(NameMapping, WithoutAKeyNoContainerIsWrittenUnderThePlainName) {
  ByteCopyHandler bare;
  bare.setInsideFolder(dir.wide("in"));
  bare.setOutsideFolder(dir.wide("out"));
  bare.setFNE(true);
  dir.write("in/x.txt", "secret");
  // No key: the mapping leaves the plain name without a suffix ...
  EXPECT_EQ(n(bare.handleName(p("out/x.txt"))), n(p("out/x.txt")));
  // ... and the copy waits for the key instead of writing there.
  EXPECT_FALSE(bare.copyFile(p("in/x.txt"), p("out/x.txt")).first);
  EXPECT_FALSE(fs::exists(dir.path() / "out/x.txt"));
  EXPECT_TRUE(bare.copies.empty());
  // An encrypted name nobody can read is not decrypted into the plain side either.
  dir.write("out/" + n(enc(u"x.txt")), "container");
  EXPECT_FALSE(bare.copyFile(p("out/") + enc(u"x.txt"), p("in/") + enc(u"x.txt")).first);
  EXPECT_TRUE(bare.copies.empty());
  // With the key both go through.
  bare.setAssetKey("A", 5, kKey, u"");
  EXPECT_TRUE(bare.copyFile(p("in/x.txt"), p("out/x.txt")).first);
  EXPECT_EQ(ostest::readBytes(dir.path() / "out" / n(enc(u"x.txt"))), "secret");
}

TEST_F(NameMapping, ConflictCopiesShareOneNameAndOneClockReading) {
  int64_t now = 1700000000;
  h.utcSeconds = [&now] { return now++; };  // every reading moves on
  for (const bool fne : {false, true}) {
    SCOPED_TRACE(fne);
    h.setFNE(fne);
    dir.write("in/sub/c.txt", "inside");
    const std::u16string outName = h.handleName(p("out/sub/c.txt"));
    fs::path outFile(n(outName));
    dir.write("out/sub/" + outFile.filename().string(), "outside");
    // The name of this reading is taken on the inside: the handler moves on to the next
    // second without reading the clock again.
    const int64_t t = now;
    dir.write("in/sub/c.txt." + std::to_string(t) + ".ostrel_conflict", "older conflict");
    const std::u16string plain = u"c.txt." + w(std::to_string(t + 1)) + u".ostrel_conflict";
    std::u16string from = p("in/sub/c.txt");
    std::u16string to = outName;
    const std::vector<std::u16string> names = h.conflictCopy(from, to);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(now, t + 1);
    EXPECT_EQ(n(names[0]), n(p("in/sub/") + plain));
    EXPECT_EQ(n(names[1]), n(h.handleName(p("out/sub/") + plain)));
    EXPECT_EQ(fne, Ostrel::isEncryptedFileName(fs::path(n(names[1])).filename().u16string()));
    // Each side receives the other side's version.
    EXPECT_EQ(ostest::readBytes(fs::path(n(names[0]))), "outside");
    EXPECT_EQ(ostest::readBytes(fs::path(n(names[1]))), "inside");
    fs::remove_all(dir.path() / "in/sub");
    fs::remove_all(dir.path() / "out/sub");
    dir.mkdir("in/sub");
    dir.mkdir("out/sub");
  }
}

TEST_F(NameMapping, AFailedConflictCopyLeavesNothingAndIsReported) {
  dir.write("in/c.txt", "inside");
  dir.write("out/c.txt.ostrel", "outside");
  std::u16string from = p("in/c.txt");
  std::u16string to = p("out/c.txt.ostrel");
  h.failAt = 2;
  EXPECT_TRUE(h.conflictCopy(from, to).empty());
  EXPECT_EQ(ostest::filesUnder(dir.path() / "in").size(), 1u);
  EXPECT_EQ(ostest::filesUnder(dir.path() / "out").size(), 2u);  // c.txt.ostrel and the share key
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "ERROR|Could not keep both versions of c.txt");
}

// Another machine resolving the same file reads the same clock and may take the outside
// conflict name between this copy's look at it and its placing there: this copy fails, and
// the other machine's copy (its user's version) stays. Before, the failed copy took away
// whatever lay under both names.
TEST_F(NameMapping, AConflictNameTakenByAnotherMachineKeepsItsFile) {
  dir.write("in/c.txt", "inside");
  dir.write("out/c.txt.ostrel", "outside");
  std::u16string from = p("in/c.txt");
  std::u16string to = p("out/c.txt.ostrel");
  h.failAt = 1;
  h.takenBy = "another machine's version";
  EXPECT_TRUE(h.conflictCopy(from, to).empty());
  std::map<std::string, std::string> kept;
  for (const auto& [name, bytes] : ostest::filesUnder(dir.path() / "out"))
    if (name.find(".ostrel_conflict") != std::string::npos) kept[name] = bytes;
  ASSERT_EQ(kept.size(), 1u) << "the other machine's conflict copy was taken away";
  EXPECT_EQ(kept.begin()->second, "another machine's version");
  EXPECT_EQ(ostest::filesUnder(dir.path() / "in").size(), 1u);
}

// A whole pair on the real handler with name encryption on: a file changed differently on
// both sides ends as one name and one conflict copy on each side, the same files on both.
TEST(NameMappingPair, ConflictResolvedThroughTheHandlerWithEncryptedNames) {
  ostest::LogCapture quietHandler(Ostrel::Log::copyHandler());
  ostest::LogCapture quietPair(Ostrel::Log::syncPair());
  ostest::ScratchDir dir;
  for (const char* f : {"in", "out", "temp", "state"}) dir.mkdir(f);
  auto pair = std::make_unique<Ostrel::SyncPair>();
  pair->setSleeper(std::make_shared<ostest::RecordingSleeper>());
  pair->setSourceFolder(dir.wide("in"));
  pair->setDestFolder(dir.wide("out"));
  pair->setTempFolder(dir.wide("temp"));
  pair->setStatePath(dir.wide("state"));
  auto* h = new ByteCopyHandler;
  h->setInsideFolder(pair->srcRoot);
  h->setOutsideFolder(pair->destRoot);
  h->setTempFolder(pair->tempFolder);
  h->setAssetKey("A", 5, kKey, u"");
  h->setFNE(true);
  h->setSleeper(std::make_shared<ostest::RecordingSleeper>());
  pair->setSyncCopyHandler(h);
  pair->initState();

  dir.write("in/doc.txt", "v1");
  setTime(dir.wide("in/doc.txt"), 1700000000);
  pair->syncCycle();
  const std::string outName = n(enc(u"doc.txt"));
  ASSERT_EQ(ostest::readBytes(dir.path() / "out" / outName), "v1");

  dir.write("in/doc.txt", "inside edit");
  setTime(dir.wide("in/doc.txt"), 1700000100);
  dir.write("out/" + outName, "outside edit");
  setTime(dir.wide("out/" + outName), 1700000200);
  pair->syncCycle();
  pair->syncCycle();

  const auto in = ostest::filesUnder(dir.path() / "in");
  const auto out = ostest::filesUnder(dir.path() / "out");
  ASSERT_EQ(in.size(), 2u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(in.at("doc.txt"), "outside edit");
  EXPECT_EQ(out.at(outName), "outside edit");
  for (const auto& [name, bytes] : out) {
    const std::u16string plain = h->untransformName(w(name));
    ASSERT_TRUE(in.count(n(plain))) << name;
    EXPECT_EQ(in.at(n(plain)), bytes) << name;
    if (name != outName) {
      EXPECT_TRUE(Ostrel::isEncryptedFileName(w(name))) << name;
      EXPECT_TRUE(plain.ends_with(u".ostrel_conflict"));
      EXPECT_EQ(bytes, "inside edit");
    }
  }
}

}  // namespace
