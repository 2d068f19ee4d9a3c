// The two copies through copyFile on real folders: a plain file to its container outside and
// back, the containers read by the tools, the result texts, the key callback, the wait for a
// missing key, broken containers and plain files that turn up in the outside folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "copy/containers.h"
#include "copy/cryptosynccopyhandler.h"
#include "copy/placefile.h"
#include "foundation/log.h"
#include "handlerfixture.h"
#include "ostplatform/utf.h"

namespace {

namespace fs = std::filesystem;
using Ostrel::CryptoSyncCopyHandler;
using Result = std::pair<bool, std::u16string>;
using namespace ostest;

// The host's key callback, as a host writes it: texts from malloc, ownership by the result.
struct HostKeys {
  int calls = 0;
  std::string assetSeen;
  const char* key = nullptr;
  const char* share = nullptr;
  int owner = 0;
  char* keyGiven = nullptr;
  char* shareGiven = nullptr;
} host;

int hostCallback(char** assetId, int length, char** key, char** share) {
  ++host.calls;
  host.assetSeen.assign(*assetId, static_cast<size_t>(length));
  host.keyGiven = host.key ? ::strdup(host.key) : nullptr;
  host.shareGiven = host.share ? ::strdup(host.share) : nullptr;
  *key = host.keyGiven;
  *share = host.shareGiven;
  return host.owner;
}

class EncryptedCopyTest : public HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    dir.mkdir("quar");
    h.setQuarFolder(dir.wide("quar"));
    h.setNotifier([this](const std::u16string& type, const std::u16string& message, const std::u16string& more) {
      notes.push_back(ostp::toNative(type + u"|" + message + u"|" + more));
    });
    h.utcSeconds = [this] { return now; };
    host = HostKeys{};
  }
  // A container of the plain bytes made by a handler that holds only asset B.
  std::u16string containerForB(const std::string& rel, const std::string& bytes) {
    CryptoSyncCopyHandler b;
    prepare(b);
    b.setAssetKey("B", 1, kKeyB, u"");
    spit(dir.path() / "in" / rel, bytes);
    EXPECT_TRUE(b.copyFile(in(rel), out(rel)).first);
    fs::remove(dir.path() / "in" / rel);
    return out(rel + ".ostrel");
  }
  std::string archivePassword(const std::u16string& container) {
    std::lock_guard<std::mutex> lock(h.mutex);
    std::vector<std::string> list = h.getPasswordsForFile(container);
    return list.size() == 2 ? list[1] : std::string();
  }
  std::vector<std::string> privateTempEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(at(h.privateTempFolder()))) names.push_back(e.path().filename());
    return names;
  }
  std::string record(const std::u16string& path) { return slurp(at(h.genQuarantineRecordPath(path))); }

  std::vector<std::string> notes;
  int64_t now = 1'800'000'000;
};

TEST_F(EncryptedCopyTest, PlainFilesComeBackByteIdentical) {
  const struct {
    const char* name;
    size_t size;
    int compress;
  } cases[] = {
      {"empty.txt", 0, 0},
      {"one.bin", 1, 1},
      {"past the bound.bin", 5'120'001, 0},
      {"deep/er/ünï.txt", 3000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.setCompressionFlag(c.compress);
    const std::string bytes = noise(c.size, static_cast<unsigned>(c.size));
    spit(dir.path() / "in" / c.name, bytes);
    const std::string name = fs::path(c.name).filename();
    EXPECT_EQ(h.copyFile(in(c.name), out(c.name)), Result(true, ostp::fromNative("Encrypted " + name + " successfully")));
    const fs::path container = dir.path() / "out" / (std::string(c.name) + ".ostrel");
    ASSERT_TRUE(fs::is_regular_file(container));
    EXPECT_FALSE(fs::exists(dir.path() / "out" / c.name));
    if (c.size > 100) {
      EXPECT_EQ(slurp(container).find(bytes.substr(0, 64)), std::string::npos);
    }

    const std::string back = std::string("back/") + c.name;
    EXPECT_EQ(h.copyFile(ostp::fromNative(container.string()), in(back)),
              Result(true, ostp::fromNative("Decrypted " + name + " successfully")));
    EXPECT_EQ(slurp(dir.path() / "in" / back), bytes);
    // Nothing of either copy is left in the temp folder.
    EXPECT_TRUE(privateTempEntries().empty());
  }
  // Nothing but the contents came inside.
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path() / "in/back")) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, std::size(cases));
}

// The finished container takes the destination's name straight from the temp folder: a new
// one gets the rights of any new file, a replaced one keeps the rights its file had, and
// nothing stays in the temp folder. With the temp folder on another file system (copied
// then) the result is the same.
TEST_F(EncryptedCopyTest, ContainerTakesItsPlaceWithTheRightsOfTheFileItReplaces) {
  const mode_t mask = ::umask(027);
  struct RestoreMask {
    mode_t mask;
    ~RestoreMask() { ::umask(mask); }
  } restoreMask{mask};
  std::string elsewhere = "/dev/shm/ostrel-test-XXXXXX";
  struct stat here {}, there {};
  const bool haveOther = ::mkdtemp(elsewhere.data()) != nullptr && ::stat(dir.path().c_str(), &here) == 0 &&
                         ::stat(elsewhere.c_str(), &there) == 0 && here.st_dev != there.st_dev;
  struct RemoveElsewhere {
    std::string path;
    ~RemoveElsewhere() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removeElsewhere{haveOther ? elsewhere : std::string()};
  for (const bool otherFs : {false, true}) {
    SCOPED_TRACE(otherFs ? "temp folder on another file system" : "one file system");
    if (otherFs && !haveOther) {
      std::printf("no second file system for the temp folder: that case is not run\n");
      continue;
    }
    CryptoSyncCopyHandler x;
    prepare(x);
    x.setAssetKey("A", 1, kKeyA, u"");
    if (otherFs) x.setTempFolder(ostp::fromNative(elsewhere));
    const std::string name = otherFs ? "b.txt" : "a.txt";
    const fs::path container = dir.path() / "out" / (name + ".ostrel");
    spit(dir.path() / "in" / name, "first");
    ASSERT_TRUE(x.copyFile(in(name), out(name)).first);
    struct stat st {};
    ASSERT_EQ(::stat(container.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    ASSERT_EQ(::chmod(container.c_str(), 0604), 0);
    spit(dir.path() / "in" / name, "second");
    fs::last_write_time(dir.path() / "in" / name, fs::last_write_time(container) + std::chrono::hours(1));
    ASSERT_TRUE(x.copyFile(in(name), out(name)).first);
    ASSERT_EQ(::stat(container.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    ASSERT_TRUE(x.copyFile(ostp::fromNative(container.string()), in("back/" + name)).first);
    EXPECT_EQ(slurp(dir.path() / "in/back" / name), "second");
    for (const auto& e : fs::directory_iterator(at(x.privateTempFolder()))) ADD_FAILURE() << e.path();
  }
}

TEST_F(EncryptedCopyTest, LargeFileRoundTrip) {
  // 64 MiB, mostly a hole: cheap to write, and the whole length goes through both copies.
  const fs::path big = dir.path() / "in" / "big.img";
  {
    std::ofstream f(big, std::ios::binary);
    f << "head";
    f.seekp(64 * 1024 * 1024 - 4);
    f << "tail";
  }
  h.setCompressionFlag(1);
  ASSERT_TRUE(h.copyFile(in("big.img"), out("big.img")).first);
  ASSERT_TRUE(h.copyFile(out("big.img.ostrel"), in("copy/big.img")).first);
  EXPECT_EQ(fs::file_size(dir.path() / "in/copy/big.img"), 64u * 1024 * 1024);
  EXPECT_TRUE(Ostrel::sameContent(in("big.img"), in("copy/big.img")));
}

TEST_F(EncryptedCopyTest, ContainerOpensWithTheTools) {
  for (const char* tool : {"7zz", "python3", "openssl", "xxd"})
    if (!haveTool(tool)) GTEST_SKIP() << "no " << tool;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of the plain file\n";
  for (const int compress : {0, 1}) {
    SCOPED_TRACE(compress);
    h.setCompressionFlag(compress);
    spit(dir.path() / "in/doc.txt", text);
    ASSERT_TRUE(h.copyFile(in("doc.txt"), out("doc.txt")).first);
    const std::string container = ostp::toNative(out("doc.txt.ostrel"));

    // python3 reads the member list and the metadata member in the clear.
    const std::string py = run("python3 -c 'import sys,zipfile,json\n"
                               "z=zipfile.ZipFile(sys.argv[1])\n"
                               "print(\",\".join(sorted(\"%s:%d:%d\" % (i.filename, i.compress_type if i.flag_bits & 1 else 0, i.flag_bits & 1) for i in z.infolist())))\n"
                               "a=json.loads(z.read(\"__OSTASSET_.json\"))[\"assets\"]\n"
                               "print(len(a), list(a[0].keys())[0], a[0][\"A:1\"])' " +
                               container);
    // Content encrypted (deflated when compression is on), the metadata member in the clear
    // (stored or deflated, whichever is smaller: its method is not compared).
    const std::string methods = compress ? "Content:8:1,__OSTASSET_.json:0:0" : "Content:0:1,__OSTASSET_.json:0:0";
    ASSERT_EQ(py.substr(0, py.find('\n')), methods) << py;
    const std::string second = py.substr(py.find('\n') + 1);
    ASSERT_EQ(second.substr(0, 6), "1 A:1 ") << py;
    const std::string wrapped = second.substr(6, second.find('\n') - 6);
    ASSERT_EQ(wrapped.size(), 128u);

    // openssl unwraps the archive password with the asset key; 7zz opens Content with it.
    const std::string pass = run("echo " + wrapped.substr(32) + " | xxd -r -p | openssl enc -d -aes-256-cbc -K " +
                                 kKeyA + " -iv " + wrapped.substr(0, 32));
    ASSERT_EQ(pass.size(), 44u);
    EXPECT_EQ(pass, archivePassword(out("doc.txt.ostrel")));
    const fs::path x = dir.path() / ("x" + std::to_string(compress));
    int status = 0;
    run("7zz x -y -p'" + pass + "' -o" + x.string() + " " + container + " >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(slurp(x / "Content"), text);
    int wrong = 0;
    run("7zz x -y -pwrong -o" + (x / "w").string() + " " + container + " Content >/dev/null 2>&1", &wrong);
    EXPECT_NE(wrong, 0);
    fs::remove(dir.path() / "out/doc.txt.ostrel");
  }
}

TEST_F(EncryptedCopyTest, EncryptingResults) {
  spit(dir.path() / "in/plain.txt", "plain");
  spit(dir.path() / "in/already.ostrel", "a container name inside");
  const std::string longName(248, 'n');
  spit(dir.path() / "in" / longName, "long");
  const size_t before = log.lines().size();

  EXPECT_EQ(h.copyFile(in("missing.txt"), out("missing.txt")), Result(false, u""));
  EXPECT_EQ(h.copyFile(in("already.ostrel"), out("already.ostrel")), Result(false, u""));
  EXPECT_TRUE(log.contains(log4cplus::INFO_LOG_LEVEL, "won't sync Ostrel file from Inside"));
  EXPECT_FALSE(fs::exists(dir.path() / "out/already.ostrel"));

  // A destination past the other platform's 260 characters is written as any other; one
  // past the system's own limit gets a record, a true answer and no container.
  ASSERT_GT(out(longName + ".ostrel").size(), 260u);
  EXPECT_EQ(h.copyFile(in(longName), out(longName)),
            Result(true, ostp::fromNative("Encrypted " + longName + " successfully")));
  EXPECT_TRUE(fs::exists(dir.path() / "out" / (longName + ".ostrel")));
  std::string deep;
  while (out(deep).size() <= Ostrel::kPlatformPathLimit) deep += std::string(200, 'd') + "/";
  deep += "x.txt";
  EXPECT_EQ(h.copyFile(in("plain.txt"), out(deep)),
            Result(true, ostp::fromNative("Quarantine, path too long: x.txt")));
  EXPECT_NE(record(in("plain.txt")).find("\tpath-issue\tPath too long\t"), std::string::npos);

  // An asset without a key, no callback: false, and tried again later.
  CryptoSyncCopyHandler nokey;
  prepare(nokey);
  nokey.setAssetKey("A", 3, kKeyA, u"");
  nokey.removeAssetKey("A", 3, u"");
  EXPECT_EQ(nokey.copyFile(in("plain.txt"), out("plain.txt")), Result(false, u"no key for its asset yet"));
  EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "Password still empty after callback"));
  // No asset at all.
  CryptoSyncCopyHandler none;
  prepare(none);
  EXPECT_EQ(none.copyFile(in("plain.txt"), out("plain.txt")), Result(false, u""));
  EXPECT_FALSE(fs::exists(dir.path() / "out/plain.txt.ostrel"));
  EXPECT_GT(log.lines().size(), before);
}

struct NoRandom : Ostrel::RandomProvider {
  bool acquire() override { return false; }
  bool fillStrong(unsigned char*, size_t) override { return false; }
  bool poolSeeded() override { return false; }
  bool seedValue(uint32_t&) override { return false; }
  bool fillPool(unsigned char*, size_t) override { return false; }
};

TEST_F(EncryptedCopyTest, NoRandomBytesFailTheCopy) {
  NoRandom none;
  h.crypto = Ostrel::CryptoHelper(none);
  spit(dir.path() / "in/a.txt", "a");
  EXPECT_EQ(h.copyFile(in("a.txt"), out("a.txt")), Result(false, u""));
  EXPECT_FALSE(fs::exists(dir.path() / "out/a.txt.ostrel"));
  EXPECT_TRUE(privateTempEntries().empty());
}

TEST_F(EncryptedCopyTest, DecryptingResults) {
  spit(dir.path() / "in/a.txt", "content a");
  ASSERT_TRUE(h.copyFile(in("a.txt"), out("a.txt")).first);
  fs::remove(dir.path() / "in/a.txt");
  const std::u16string container = out("a.txt.ostrel");

  EXPECT_EQ(h.copyFile(out("gone.txt.ostrel"), in("gone.txt")), Result(false, u""));
  EXPECT_EQ(h.copyFile(container, in("a.txt")), Result(true, u"Decrypted a.txt successfully"));
  // Same time and same content: nothing written.
  setMtime(dir.path() / "in/a.txt", mtimeOf(at(container)));
  EXPECT_EQ(h.copyFile(container, in("a.txt")), Result(true, u"!IGNORE!"));
  EXPECT_TRUE(privateTempEntries().empty());

  // The destination held open for writing: false with the reason, retried later.
  {
    spit(dir.path() / "in/a.txt", "being edited");
    const int fd = ::open((dir.path() / "in/a.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(h.copyFile(container, in("a.txt")),
              Result(false, u"the file there is open for writing in another program"));
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "Destination file locked."));
    ::close(fd);
    EXPECT_EQ(slurp(dir.path() / "in/a.txt"), "being edited");
  }

  // A destination past the system's path limit.
  std::string longName;
  while (in(longName).size() <= Ostrel::kPlatformPathLimit) longName += std::string(200, 'd') + "/";
  longName += "long.txt";
  EXPECT_EQ(h.copyFile(container, in(longName)), Result(true, u"Quarantine, path too long: long.txt"));
  EXPECT_NE(record(container).find("\tpath-issue\t"), std::string::npos);

  // A container whose metadata member lists no asset names none.
  if (haveTool("python3")) {
    run("cd " + (dir.path() / "out").string() +
        " && python3 -c 'import zipfile\n"
        "z=zipfile.ZipFile(\"bare.txt.ostrel\",\"w\"); z.writestr(\"Content\",\"x\");"
        " z.writestr(\"__OSTASSET_.json\",\"{\\\"assets\\\":[]}\"); z.close()'");
    EXPECT_EQ(h.copyFile(out("bare.txt.ostrel"), in("bare.txt")), Result(false, u"No password found, and asset is blank."));
    EXPECT_FALSE(fs::exists(dir.path() / "in/bare.txt"));
  }
}

TEST_F(EncryptedCopyTest, ContainerWithoutContentIsQuarantined) {
  if (!haveTool("python3")) GTEST_SKIP() << "no python3";
  spit(dir.path() / "in/a.txt", "content a");
  ASSERT_TRUE(h.copyFile(in("a.txt"), out("a.txt")).first);
  // The same metadata member, no Content; a stray member is not taken for it.
  run("cd " + (dir.path() / "out").string() +
      " && python3 -c 'import zipfile\n"
      "m=zipfile.ZipFile(\"a.txt.ostrel\").read(\"__OSTASSET_.json\")\n"
      "z=zipfile.ZipFile(\"hollow.txt.ostrel\",\"w\"); z.writestr(\"Other\",\"not the content\");"
      " z.writestr(\"__OSTASSET_.json\",m); z.close()'");
  const std::u16string hollow = out("hollow.txt.ostrel");
  const Result r = h.copyFile(hollow, in("hollow.txt"));
  EXPECT_EQ(r, Result(true, Ostrel::kQuarArchiveIssueMessage));
  EXPECT_NE(record(hollow).find("\tarchive-issue\t"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "in/hollow.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "in/Other"));
  EXPECT_TRUE(privateTempEntries().empty());
}

// A container that cannot be opened, however it is broken, goes inside under its quarantine
// name with a "damaged" record, and the copy's answer says why; one still being written is
// left for a later pass.
TEST_F(EncryptedCopyTest, BrokenContainerGoesInsideUnderItsQuarantineName) {
  spit(dir.path() / "in/a.txt", noise(20000, 7));
  ASSERT_TRUE(h.copyFile(in("a.txt"), out("a.txt")).first);
  fs::remove(dir.path() / "in/a.txt");
  const fs::path c = dir.path() / "out/a.txt.ostrel";
  const std::string good = slurp(c);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      // The encrypted content garbled; the metadata member stays readable.
      {"garbled", [&] {
         std::string b = good;
         for (size_t i = 2000; i < 2100; ++i) b[i] = static_cast<char>(b[i] ^ 0x5A);
         return b;
       }()},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"cut short of its directory", good.substr(0, good.size() - 30)},
      {"no ZIP at all", std::string(300, 'z')},
  };
  sleeper->setNow(boost::posix_time::ptime(boost::gregorian::date(2026, 3, 4), boost::posix_time::time_duration(5, 6, 7)));
  const fs::path kept = dir.path() / "in/(Quarantine 20260304T050607) a.txt.ostrel";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    spit(c, k.bytes);
    // Still being written: left alone, tried again later.
    if (std::string(k.name) != "garbled") {
      const int fd = ::open(c.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(h.copyFile(out("a.txt.ostrel"), in("a.txt")), Result(false, u"No password found, and asset is blank."));
      ::close(fd);
      EXPECT_EQ(slurp(c), k.bytes);
    }
    const Result r = h.copyFile(out("a.txt.ostrel"), in("a.txt"));
    EXPECT_FALSE(r.first);
    EXPECT_NE(ostp::toNative(r.second).find("cannot be read"), std::string::npos) << ostp::toNative(r.second);
    EXPECT_NE(ostp::toNative(r.second).find("kept inside as (Quarantine 20260304T050607) a.txt.ostrel"), std::string::npos);
    EXPECT_FALSE(fs::exists(c));
    EXPECT_EQ(slurp(kept), k.bytes);
    const std::string rec = record(out("a.txt.ostrel"));
    EXPECT_NE(rec.find("\tdamaged\t"), std::string::npos) << rec;
    EXPECT_NE(rec.find("\"kept_as\":\"(Quarantine 20260304T050607) a.txt.ostrel\""), std::string::npos) << rec;
    EXPECT_FALSE(fs::exists(dir.path() / "in/a.txt"));
    EXPECT_TRUE(privateTempEntries().empty());
    fs::remove(kept);
  }
  // The record lists as JSON.
  Json::Value listed;
  std::string errors;
  const std::string json = ostp::toNative(h.getQuarantineAsJSON());
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  ASSERT_TRUE(reader->parse(json.data(), json.data() + json.size(), &listed, &errors)) << json;
  ASSERT_EQ(listed["quarantined"].size(), 1u);
  EXPECT_EQ(listed["quarantined"][0]["errorid"].asString(), "damaged");
  EXPECT_EQ(listed["quarantined"][0]["more"]["kept_as"].asString(), "(Quarantine 20260304T050607) a.txt.ostrel");
}

// Two versions of a.txt's container, the first in place; the copy run by
// secondPutInPlaceWhileRead finds the second put in its place (as another machine renames a
// new one in) just after its first read of a member, between the reading of the metadata and
// of the content.
class ContainerRaceTest : public EncryptedCopyTest {
 protected:
  void SetUp() override {
    EncryptedCopyTest::SetUp();
    spit(dir.path() / "in/a.txt", "the version read first");
    ASSERT_TRUE(h.copyFile(in("a.txt"), out("a.txt")).first);
    const std::string first = slurp(container);
    spit(dir.path() / "in/a.txt", "the version another machine saved next");
    ASSERT_TRUE(h.copyFile(in("a.txt"), out("a.txt")).first);
    second = slurp(container);
    spit(container, first);
  }
  template <class Copy>
  Result secondPutInPlaceWhileRead(Copy copy) {
    const auto read = h.containers.readMember;
    int reads = 0;
    h.containers.readMember = [&](const std::u16string& archive, const std::u16string& member,
                                  const std::u16string& folder, std::string& bytes) {
      const int r = read(archive, member, folder, bytes);
      if (reads++ == 0) {
        spit(container.string() + ".new", second);
        fs::rename(container.string() + ".new", container);
      }
      return r;
    };
    const Result r = copy();
    h.containers.readMember = read;
    return r;
  }
  const fs::path container = dir.path() / "out/a.txt.ostrel";
  std::string second;
};

// Another machine puts a new container in place between the reading of the metadata and of the
// content: the first one's password does not open the second. That is no damaged container: it
// stays where it is, nothing goes inside under a quarantine name, and the next copy brings the
// new version in.
TEST_F(ContainerRaceTest, ContainerReplacedWhileReadStaysAndIsReadAgain) {
  fs::remove(dir.path() / "in/a.txt");
  const Result r = secondPutInPlaceWhileRead([&] { return h.copyFile(out("a.txt.ostrel"), in("a.txt")); });
  EXPECT_EQ(r, Result(false, u"it was replaced while it was read"));
  EXPECT_TRUE(slurp(container) == second) << "the other machine's container is not there";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "in"), fs::directory_iterator()), 0);
  EXPECT_EQ(h.getQuarantineAsJSON(), u"{\"quarantined\":[]}");
  ASSERT_TRUE(h.copyFile(out("a.txt.ostrel"), in("a.txt")).first);
  EXPECT_EQ(slurp(dir.path() / "in/a.txt"), "the version another machine saved next");
}

// The same race in the other direction: a file whose time is the container's has the
// container's content compared with it, and another machine's container that takes the name
// between the reading of the metadata and of the content is neither set aside as damaged nor
// replaced.
TEST_F(ContainerRaceTest, ContainerReplacedWhileComparedIsKept) {
  spit(dir.path() / "in/a.txt", "this machine's own edit");
  fs::last_write_time(dir.path() / "in/a.txt", fs::last_write_time(container));
  const Result r = secondPutInPlaceWhileRead([&] { return h.copyFile(in("a.txt"), out("a.txt")); });
  EXPECT_FALSE(r.first);
  EXPECT_TRUE(slurp(container) == second) << "the other machine's container is not there";
  EXPECT_EQ(slurp(dir.path() / "in/a.txt"), "this machine's own edit");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "in"), fs::directory_iterator()), 1);
  EXPECT_EQ(h.getQuarantineAsJSON(), u"{\"quarantined\":[]}");
}

// The encrypting copy reads back the container it wrote before the container takes its name:
// one that does not give back the file's bytes (size and CRC-32) is a failed copy with a
// reason, the destination keeps what it held, and nothing stays in the temp folder. The same
// for containers made ahead: those the copy does not take, it makes its own.
TEST_F(EncryptedCopyTest, ContainerThatDoesNotGiveBackTheFileIsNeverPlaced) {
  const std::string bytes = noise(70000, 3) + std::string(70000, 'a');
  spit(dir.path() / "in/a.txt", "the version outside");
  ASSERT_TRUE(h.copyFile(in("a.txt"), out("a.txt")).first);
  const std::string before = slurp(dir.path() / "out/a.txt.ostrel");
  spit(dir.path() / "in/a.txt", bytes);
  spit(dir.path() / "in/other.txt", "another file, its container takes the place");
  ASSERT_TRUE(h.copyFile(in("other.txt"), out("other.txt")).first);
  const std::string otherContainer = slurp(dir.path() / "out/other.txt.ostrel");
  const struct {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    const char* reason;
  } cases[] = {
      {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }, "could not be read back"},
      {"a byte changed", [](const fs::path& p) {
         std::string b = slurp(p);
         b[b.size() / 3] = static_cast<char>(b[b.size() / 3] ^ 1);
         spit(p, b);
       }, "could not be read back"},
      {"another file's container", [&](const fs::path& p) { spit(p, otherContainer); }, "could not be read back"},
  };
  for (const int compress : {0, 1}) {
    h.setCompressionFlag(compress);
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (compress ? " compressed" : " stored"));
      int calls = 0;
      h.containerWritten = [&](const std::u16string& source, const std::u16string& container) {
        EXPECT_EQ(source, in("a.txt"));
        ++calls;
        k.spoil(at(container));
      };
      const Result r = h.copyFile(in("a.txt"), out("a.txt"));
      EXPECT_EQ(calls, 1);
      EXPECT_FALSE(r.first);
      EXPECT_NE(ostp::toNative(r.second).find(k.reason), std::string::npos) << ostp::toNative(r.second);
      EXPECT_EQ(slurp(dir.path() / "out/a.txt.ostrel"), before);
      EXPECT_TRUE(privateTempEntries().empty());
    }
  }
  // Unspoilt, the same copy goes through.
  h.containerWritten = nullptr;
  EXPECT_TRUE(h.copyFile(in("a.txt"), out("a.txt")).first);
  ASSERT_TRUE(h.copyFile(out("a.txt.ostrel"), in("back/a.txt")).first);
  EXPECT_EQ(slurp(dir.path() / "in/back/a.txt"), bytes);

  // Made ahead: a worker's container (made without a name where it will live, reached
  // through its descriptor) that does not give the file back is dropped; the copy makes (and
  // checks) its own.
  h.setPrepareThreads(2);
  std::vector<std::pair<std::u16string, std::u16string>> list;
  for (const char* name : {"p", "q"}) {
    spit(dir.path() / "in" / name, std::string(name) + " made ahead " + noise(5000, 9));
    list.emplace_back(in(name), out(name));
  }
  std::mutex seen;
  std::vector<std::string> spoilt;
  h.containerWritten = [&](const std::u16string&, const std::u16string& container) {
    if (ostp::toNative(container).rfind("/proc/self/fd/", 0) != 0) return;
    std::lock_guard<std::mutex> lock(seen);
    spoilt.push_back(at(container).filename().string());
    fs::resize_file(at(container), 100);
  };
  h.copiesAhead(list);
  h.settlePreparedCopies();
  {
    std::lock_guard<std::mutex> lock(seen);
    EXPECT_EQ(spoilt.size(), 2u);
  }
  for (const char* name : {"p", "q"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(h.copyFile(in(name), out(name)), Result(true, ostp::fromNative("Encrypted " + std::string(name) + " successfully")));
    ASSERT_TRUE(h.copyFile(out(std::string(name) + ".ostrel"), in(std::string("back/") + name)).first);
    EXPECT_EQ(slurp(dir.path() / "in/back" / name), slurp(dir.path() / "in" / name));
  }
  h.copiesDone();
  EXPECT_TRUE(privateTempEntries().empty());
}

// A file that changes while its container is made (it grows, or it is replaced) is not
// copied: the copy fails with its reason and writes nothing; the next copy takes the new
// version.
TEST_F(EncryptedCopyTest, FileChangedDuringItsCopyIsNotCopied) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"grows", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << " and more"; }},
      {"grows within its second", [](const fs::path& p) {
         const int64_t t = mtimeOf(p);
         std::ofstream(p, std::ios::binary | std::ios::app) << "!";
         setMtime(p, t);
       }},
      {"is replaced", [](const fs::path& p) {
         spit(p.string() + ".new", "a new file of the same size.....");
         fs::rename(p.string() + ".new", p);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove(dir.path() / "out/f.txt.ostrel");
    spit(dir.path() / "in/f.txt", "the first version of the file...");
    setMtime(dir.path() / "in/f.txt", 1'800'000'000);
    h.containerWritten = [&](const std::u16string& source, const std::u16string&) { k.change(at(source)); };
    EXPECT_EQ(h.copyFile(in("f.txt"), out("f.txt")), Result(false, u"it changed while it was copied"));
    EXPECT_FALSE(fs::exists(dir.path() / "out/f.txt.ostrel"));
    EXPECT_TRUE(privateTempEntries().empty());
    h.containerWritten = nullptr;
    EXPECT_TRUE(h.copyFile(in("f.txt"), out("f.txt")).first);
    ASSERT_TRUE(h.copyFile(out("f.txt.ostrel"), in("back/f.txt")).first);
    EXPECT_EQ(slurp(dir.path() / "in/back/f.txt"), slurp(dir.path() / "in/f.txt"));
  }

  // Made ahead: a container whose source changed while a worker read it is not taken; the
  // copy makes its own of the file as it is now.
  h.setPrepareThreads(2);
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " while made ahead");
    fs::remove(dir.path() / "out/f.txt.ostrel");
    spit(dir.path() / "in/f.txt", "the first version of the file...");
    spit(dir.path() / "in/g.txt", "a neighbour made ahead with it");
    setMtime(dir.path() / "in/f.txt", 1'800'000'000);
    std::atomic<int> changed{0};
    h.containerWritten = [&](const std::u16string& source, const std::u16string& container) {
      if (ostp::toNative(container).rfind("/proc/self/fd/", 0) != 0 || source != in("f.txt")) return;
      k.change(at(source));
      ++changed;
    };
    h.copiesAhead({{in("f.txt"), out("f.txt")}, {in("g.txt"), out("g.txt")}});
    h.settlePreparedCopies();
    h.containerWritten = nullptr;
    EXPECT_EQ(changed.load(), 1);
    EXPECT_TRUE(h.copyFile(in("f.txt"), out("f.txt")).first);
    EXPECT_TRUE(h.copyFile(in("g.txt"), out("g.txt")).first);
    h.copiesDone();
    ASSERT_TRUE(h.copyFile(out("f.txt.ostrel"), in("back/f.txt")).first);
    EXPECT_EQ(slurp(dir.path() / "in/back/f.txt"), slurp(dir.path() / "in/f.txt"));
    EXPECT_TRUE(privateTempEntries().empty());
  }
}

TEST_F(EncryptedCopyTest, DoubleSuffixKeepsOneSuffixInside) {
  CryptoSyncCopyHandler b;
  prepare(b);
  b.setAssetKey("A", 1, kKeyA, u"");
  // A container of a file whose own name ends in the suffix (made by hand: inside such
  // names are never encrypted).
  spit(dir.path() / "tmp/src", "inner");
  std::string pass;
  {
    Ostrel::ZeroingText p;
    h.generateArchivePassword(p);
    pass = p.str();
  }
  fs::create_directories(dir.path() / "tmp/meta");
  h.writeMetaFile(dir.wide("tmp/meta/__OSTASSET_.json"), "A:1", h.encryptArchivePassword(pass, kKeyA));
  ASSERT_EQ(Ostrel::zipenc_meta_w(dir.wide("tmp/src").c_str(), out("x.ostrel.ostrel").c_str(), pass.c_str(),
                                  dir.wide("tmp/meta/__OSTASSET_.json").c_str(), 0),
            0);
  EXPECT_EQ(h.copyFile(out("x.ostrel.ostrel"), in("x")), Result(true, u"Decrypted x.ostrel successfully"));
  EXPECT_EQ(slurp(dir.path() / "in/x.ostrel"), "inner");
}

TEST_F(EncryptedCopyTest, ChangesPastTheHashBoundAreCopiedAtEqualTimes) {
  std::string bytes = noise(5'120'000 + 64, 3);
  spit(dir.path() / "in/big.bin", bytes);
  ASSERT_TRUE(h.copyFile(in("big.bin"), out("big.bin")).first);
  const fs::path container = dir.path() / "out/big.bin.ostrel";
  const fs::path plain = dir.path() / "in/big.bin";
  setMtime(container, 1'700'000'000);
  setMtime(plain, 1'700'000'000);
  // Equal time, equal content: the container stays.
  EXPECT_EQ(h.copyFile(in("big.bin"), out("big.bin")), Result(true, u"!IGNORE!"));

  // One byte after the first 5,120,000 changes, the time does not: encrypted anew.
  bytes[5'120'010] = static_cast<char>(bytes[5'120'010] ^ 1);
  spit(plain, bytes);
  setMtime(plain, 1'700'000'000);
  EXPECT_EQ(h.copyFile(in("big.bin"), out("big.bin")), Result(true, u"Encrypted big.bin successfully"));
  ASSERT_TRUE(h.copyFile(out("big.bin.ostrel"), in("check/big.bin")).first);
  EXPECT_EQ(slurp(dir.path() / "in/check/big.bin"), bytes);

  // The same in the other direction: an inside file differing past the bound is replaced.
  setMtime(container, 1'700'000'500);
  std::string stale = bytes;
  stale[5'120'020] = static_cast<char>(stale[5'120'020] ^ 1);
  spit(plain, stale);
  setMtime(plain, 1'700'000'500);
  EXPECT_EQ(h.copyFile(out("big.bin.ostrel"), in("big.bin")), Result(true, u"Decrypted big.bin successfully"));
  EXPECT_EQ(slurp(plain), bytes);
  // A size difference alone is a change too.
  spit(plain, bytes + "x");
  setMtime(plain, 1'700'000'500);
  EXPECT_EQ(h.copyFile(out("big.bin.ostrel"), in("big.bin")), Result(true, u"Decrypted big.bin successfully"));
  EXPECT_EQ(slurp(plain), bytes);
  EXPECT_TRUE(privateTempEntries().empty());
}

TEST_F(EncryptedCopyTest, MissingKeyWaitsItsGraceTimeThenQuarantines) {
  const std::u16string c = containerForB("k.txt", "for B only");
  EXPECT_EQ(h.copyFile(c, in("k.txt")), Result(false, u""));
  ASSERT_EQ(h.decryptFailureTimes.count(c), 1u);
  EXPECT_EQ(h.decryptFailureTimes[c], static_cast<int32_t>(now));
  now += 90;  // not yet more than 90 seconds
  EXPECT_EQ(h.copyFile(c, in("k.txt")), Result(false, u""));
  EXPECT_EQ(h.decryptFailureTimes[c], static_cast<int32_t>(now - 90));
  now += 1;
  EXPECT_EQ(h.copyFile(c, in("k.txt")), Result(true, u"Quarantine for k.txt.ostrel"));
  EXPECT_EQ(h.decryptFailureTimes.count(c), 0u);
  const std::string rec = record(c);
  EXPECT_NE(rec.find("\tno-key\tNo key to decrypt, over retry threshold\t"), std::string::npos) << rec;
  EXPECT_NE(rec.find("{\"assetinfo\":\"B:1\"}"), std::string::npos) << rec;
  EXPECT_TRUE(fs::exists(at(c)));
  EXPECT_FALSE(fs::exists(dir.path() / "in/k.txt"));

  // A miss, then the key: the copy succeeds, the record and the waiting time go.
  now += 10;
  EXPECT_EQ(h.copyFile(c, in("k.txt")), Result(false, u""));
  h.setAssetKey("B", 1, kKeyB, u"");
  EXPECT_EQ(h.copyFile(c, in("k.txt")), Result(true, u"Decrypted k.txt successfully"));
  EXPECT_EQ(slurp(dir.path() / "in/k.txt"), "for B only");
  EXPECT_EQ(h.decryptFailureTimes.count(c), 0u);
  EXPECT_FALSE(fs::exists(at(h.genQuarantineRecordPath(c))));
  // A later miss waits its whole grace time again.
  h.removeAssetKey("B", 1, u"");
  now += 500;
  EXPECT_EQ(h.copyFile(c, in("k.txt")), Result(false, u""));
  EXPECT_EQ(h.decryptFailureTimes[c], static_cast<int32_t>(now));
}

TEST_F(EncryptedCopyTest, KeyCallbackInBothDirections) {
  h.cbRegisterKeyNotFound(hostCallback);
  // Decrypting: the host supplies B's key; the host keeps its texts (result 1).
  for (const int owner : {0, 1}) {
    SCOPED_TRACE(owner);
    CryptoSyncCopyHandler d;
    prepare(d);
    d.cbRegisterKeyNotFound(hostCallback);
    const std::u16string c = containerForB("d" + std::to_string(owner) + ".txt", "via callback");
    host = HostKeys{};
    host.key = kKeyB.c_str();
    host.owner = owner;
    EXPECT_TRUE(d.copyFile(c, in("d.txt")).first);
    EXPECT_EQ(slurp(dir.path() / "in/d.txt"), "via callback");
    EXPECT_EQ(host.calls, 1);
    EXPECT_EQ(host.assetSeen, "B:1");
    if (owner != 0) std::free(host.keyGiven);
  }
  // A key that does not unwrap the password: no password, the wait starts.
  {
    CryptoSyncCopyHandler d;
    prepare(d);
    d.cbRegisterKeyNotFound(hostCallback);
    const std::u16string c = containerForB("wrong.txt", "x");
    host = HostKeys{};
    host.key = kKeyA.c_str();
    EXPECT_EQ(d.copyFile(c, in("wrong.txt")), Result(false, u""));
    EXPECT_EQ(d.decryptFailureTimes.count(c), 1u);
  }
  // Encrypting: the default asset has no key; the host gives it with a share path.
  for (const int owner : {0, 1}) {
    SCOPED_TRACE(owner);
    CryptoSyncCopyHandler e;
    prepare(e);
    e.setAssetKey("A", 3, kKeyA, u"");
    e.removeAssetKey("A", 3, u"");
    e.cbRegisterKeyNotFound(hostCallback);
    const std::string name = "e" + std::to_string(owner) + ".txt";
    spit(dir.path() / "in" / name, "encrypt me");
    host = HostKeys{};
    host.key = kKeyA.c_str();
    host.share = "team";
    host.owner = owner;
    EXPECT_EQ(e.copyFile(in(name), out(name)), Result(true, ostp::fromNative("Encrypted " + name + " successfully")));
    EXPECT_EQ(host.assetSeen, "A:3");
    EXPECT_EQ(e.assetPathToId.count(dir.wide("in/team")), 1u);
    if (owner != 0) {
      // The texts stay the host's, untouched.
      EXPECT_EQ(std::string(host.keyGiven), kKeyA);
      std::free(host.keyGiven);
      std::free(host.shareGiven);
    }
    // The container opens with A:3's key.
    CryptoSyncCopyHandler r;
    prepare(r);
    r.setAssetKey("A", 3, kKeyA, u"");
    EXPECT_TRUE(r.copyFile(out(name + ".ostrel"), in("back/" + name)).first);
    EXPECT_EQ(slurp(dir.path() / "in/back" / name), "encrypt me");
  }
  // No key from the host: false in both directions.
  host = HostKeys{};
  CryptoSyncCopyHandler e;
  prepare(e);
  e.setAssetKey("A", 3, kKeyA, u"");
  e.removeAssetKey("A", 3, u"");
  e.cbRegisterKeyNotFound(hostCallback);
  spit(dir.path() / "in/n.txt", "n");
  EXPECT_EQ(e.copyFile(in("n.txt"), out("n.txt")), Result(false, u"no key for its asset yet"));
  EXPECT_EQ(host.calls, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "out/n.txt.ostrel"));
}

TEST_F(EncryptedCopyTest, StrayPlainFileOutsideGoesInsideWithoutReplacingAnything) {
  dir.mkdir("in/sub");
  spit(dir.path() / "out/sub/note.txt", "dropped outside");
  setMtime(dir.path() / "out/sub/note.txt", 1'600'000'000);
  EXPECT_EQ(h.copyFile(out("sub/note.txt"), in("sub/note.txt")), Result(false, u""));
  EXPECT_FALSE(fs::exists(dir.path() / "out/sub/note.txt"));
  EXPECT_EQ(slurp(dir.path() / "in/sub/note.txt"), "dropped outside");
  EXPECT_EQ(mtimeOf(dir.path() / "in/sub/note.txt"), 1'600'000'000);
  EXPECT_TRUE(notes.empty());

  // The same name inside already: the inside file stays, the stray one gets a conflict name.
  spit(dir.path() / "in/mine.txt", "the user's own");
  spit(dir.path() / "out/mine.txt", "someone else's");
  spit(dir.path() / ("in/mine.txt." + std::to_string(now) + ".ostrel_conflict"), "an older conflict copy");
  EXPECT_EQ(h.copyFile(out("mine.txt"), in("mine.txt")), Result(false, u""));
  EXPECT_EQ(slurp(dir.path() / "in/mine.txt"), "the user's own");
  const std::string kept = "mine.txt." + std::to_string(now + 1) + ".ostrel_conflict";
  EXPECT_EQ(slurp(dir.path() / "in" / kept), "someone else's");
  EXPECT_FALSE(fs::exists(dir.path() / "out/mine.txt"));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find(kept), std::string::npos) << notes[0];

  // A file that is not under the outside folder is never moved.
  spit(dir.path() / "elsewhere/x.txt", "stays");
  h.moveInside(dir.wide("elsewhere/x.txt"), u"");
  EXPECT_EQ(slurp(dir.path() / "elsewhere/x.txt"), "stays");
  // No matching folder inside: the copy fails as a file-system error, the file stays.
  spit(dir.path() / "out/nofolder/y.txt", "y");
  EXPECT_THROW(h.moveInside(out("nofolder/y.txt"), u""), std::filesystem::filesystem_error);
  EXPECT_TRUE(fs::exists(dir.path() / "out/nofolder/y.txt"));
}

TEST_F(EncryptedCopyTest, LockedOfficeDocumentIsReadThroughACopy) {
  for (const char* name : {"report.docx", "notes.txt"}) {
    SCOPED_TRACE(name);
    spit(dir.path() / "in" / name, std::string("held open: ") + name);
    const int fd = ::open((dir.path() / "in" / name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    log.clear();
    EXPECT_EQ(h.copyFile(in(name), out(name)), Result(true, ostp::fromNative("Encrypted " + std::string(name) + " successfully")));
    ::close(fd);
    EXPECT_EQ(log.contains(log4cplus::DEBUG_LOG_LEVEL, "Source is now a 'temp' copy"), std::string(name) == "report.docx");
    ASSERT_TRUE(h.copyFile(out(std::string(name) + ".ostrel"), in(std::string("back/") + name)).first);
    EXPECT_EQ(slurp(dir.path() / "in/back" / name), std::string("held open: ") + name);
    EXPECT_TRUE(privateTempEntries().empty());
  }
}

}  // namespace
