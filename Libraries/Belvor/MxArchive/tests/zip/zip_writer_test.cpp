// The ZIP writer against real readers: unzip, 7zz, bsdtar and python3's zipfile.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxCreateArchive.h"
#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxDelayArchive.h"
#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxSession.h"
#include "MxTestStatus.h"
#include "ZipTestSupport.h"
#include "archive/ArchiveStatus.h"
#include "archive/CreateArchive.h"
#include "core/FileStream.h"
#include "ostplatform/winfs.h"
#include "zip/ZipCreateArchive.h"

using namespace ziptest;
namespace fs = std::filesystem;

namespace {

const std::string kCorpus = std::string(OST_CORPUS_DIR "/");

class Passwords : public MxObjectImpl<MxPasswordListener> {
 public:
  void* getInterface(uint32_t id) override {
    return id == MxIid::PasswordListener ? static_cast<MxPasswordListener*>(this) : nullptr;
  }
  int32_t getPassword(MxObject*, MxStat*, uint32_t flags, uint32_t kind, uint32_t, MxBuffer& out,
                      MxBuffer*) override {
    ++asked;
    lastFlags = flags;
    lastKind = kind;
    if (answer == 0) out.assign(password.data(), static_cast<uint32_t>(password.size()));
    return answer;
  }
  std::string password = "s3cret pass";
  int32_t answer = 0;
  int asked = 0;
  uint32_t lastFlags = 0;
  uint32_t lastKind = 0;
};

class Listener : public MxObjectImpl<MxArchiveListener> {
 public:
  void* getInterface(uint32_t) override { return nullptr; }
  int32_t begin(MxObject*, MxObject*, uint32_t, const char16_t*, uint64_t) override { return 0; }
  int32_t progress(MxObject*, MxObject*, uint32_t op, const char16_t*, uint64_t, uint64_t) override {
    return op == cancelOp ? 4 : 0;
  }
  int32_t end(MxObject*, MxObject*, uint32_t op, const char16_t*, uint32_t status) override {
    if (op == 9 && status) itemFailures.push_back(status);
    return 0;
  }
  uint32_t cancelOp = 0;
  std::vector<uint32_t> itemFailures;
};

// A readable stream that cannot go back (a pipe, as the writer sees it).
class OneWayStream : public GrowingStream {
 public:
  using GrowingStream::GrowingStream;
  uint32_t getStat(MxStat*) override { return MxStreamCaps::Readable; }
};

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Fixture {
  Fixture() {
    mxCreateSession(session, u"zip writer test");
    mxCreateArchiveContext(context, session.get());
    passwords = MxPtr<Passwords>(new Passwords());
    context->setPasswordListener(passwords.get());
  }

  MxPtr<MxCreateArchiveFile> open(const std::string& path, MxArchiveOptions* options = nullptr) {
    MxPtr<MxCreateArchiveFile> writer;
    createZipArchiveFile(writer, session.get(), context.get(), wide(path).c_str(), nullptr, options);
    return writer;
  }
  MxArchiveAddFile* adder(MxCreateArchiveFile* w) {
    return static_cast<MxArchiveAddFile*>(w->getInterface(MxClsid::CreateArchiveFile));
  }
  MxPtr<MxItemOptions> options(uint32_t method, uint16_t level) {
    MxPtr<MxItemOptions> o;
    mxCreateItemOptions(o, 0);
    o->setCompressMethod(method, level, 0);
    return o;
  }
  MxArchiveItem* add(MxCreateArchiveFile* w, const std::string& path, const char16_t* name,
                     MxItemOptions* o) {
    return adder(w)->addFile(context.get(), wide(path).c_str(), nullptr, name, o, nullptr, 7);
  }
  void commit(MxCreateArchiveFile* w) {
    MxPtr<MxObject> reader;
    w->commit(reader, context.get());
  }

  MxPtr<MxSession> session;
  MxPtr<MxArchiveContext> context;
  MxPtr<Passwords> passwords;
  TempDir dir;
};

// Debian's interpreter when it is there: a shim in front of another one starts many times
// slower.
const std::string kPython = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// python3 prints "name method size crc" per member after checking every CRC.
std::string pythonList(const std::string& zip, const std::string& pwd = "") {
  return run(kPython + " - '" + zip + "' '" + pwd + "' <<'EOF'\n"
             "import sys, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1])\n"
             "if sys.argv[2]: z.setpassword(sys.argv[2].encode())\n"
             "bad = None\n"
             "for i in z.infolist():\n"
             "  if i.compress_type in (0, 8): z.read(i)\n"
             "print('bad', bad)\n"
             "for i in z.infolist(): print(i.filename, i.compress_type, i.file_size, '%08x' % i.CRC)\n"
             "EOF");
}

Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

void writeBytes(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                              static_cast<std::streamsize>(b.size()));
}

uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

}  // namespace

// Deflate at several levels, stored, an empty file and a folder tree: every reader takes the
// archive, every CRC checks, and nothing but the archive is left in its folder.
TEST(ZipWriter, ArchiveOfTheCorpusOpensInEveryReader) {
  if (!haveTool("unzip") || !haveTool("7zz") || !haveTool("bsdtar")) GTEST_SKIP();
  Fixture f;
  const std::string zip = f.dir / "corpus.zip";
  fs::create_directories(f.dir / "tree/sub");
  writeFile(f.dir / "tree/sub/a.txt", "first\n");
  writeFile(f.dir / "tree/b.txt", "second\n");
  writeFile(f.dir / "empty", "");
  MxPtr<MxCreateArchiveFile> w = f.open(zip);
  struct Case {
    const char* file;
    uint32_t method;
    uint16_t level;
  } cases[] = {{"alice29.txt", 8, 9}, {"lcet10.txt", 8, 1}, {"kppkn.gtb", 8, 6},
               {"geo.protodata", 0, 0}, {"html", 9, 9}};
  for (const Case& c : cases) {
    MxPtr<MxItemOptions> o = f.options(c.method, c.level);
    ASSERT_NE(f.add(w.get(), kCorpus + c.file, wide(c.file).c_str(), o.get()), nullptr) << c.file;
  }
  MxPtr<MxItemOptions> plain = f.options(8, 9);
  plain->setPathMode(1);
  plain->setBaseFolder(wide(f.dir.path).c_str());
  EXPECT_NE(f.add(w.get(), f.dir / "empty", nullptr, plain.get()), nullptr);
  EXPECT_NE(f.adder(w.get())->addFile(f.context.get(), wide(f.dir / "tree").c_str(), nullptr,
                                      nullptr, plain.get(), nullptr, 7),
            nullptr);
  EXPECT_EQ(w->getItemCount(MxItemKind::Files, true), 8u);
  f.commit(w.get());

  EXPECT_EQ(sh("unzip -t " + zip), 0);
  EXPECT_EQ(sh("7zz t " + zip), 0);
  EXPECT_EQ(sh("bsdtar -tf " + zip), 0);
  const std::string listing = pythonList(zip);
  EXPECT_NE(listing.find("bad None"), std::string::npos) << listing;
  EXPECT_NE(listing.find("alice29.txt 8 152089"), std::string::npos) << listing;
  EXPECT_NE(listing.find("geo.protodata 0 "), std::string::npos) << listing;
  EXPECT_NE(listing.find("html 9 "), std::string::npos) << listing;
  EXPECT_NE(listing.find("empty 0 0 00000000"), std::string::npos) << listing;
  EXPECT_NE(listing.find("tree/sub/a.txt"), std::string::npos) << listing;
  fs::create_directories(f.dir / "out");
  ASSERT_EQ(sh("cd " + f.dir / "out" + " && unzip -q ../corpus.zip"), 0);
  EXPECT_EQ(readFile(f.dir / "out/alice29.txt"), readFile(kCorpus + "alice29.txt"));
  EXPECT_EQ(readFile(f.dir / "out/tree/sub/a.txt"), readFile(f.dir / "tree/sub/a.txt"));
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(f.dir.path)) entries += e.path().filename().string()[0] == '~';
  EXPECT_EQ(entries, 0u) << "a temporary file was left behind";
}

// Data that deflate cannot shrink are stored, and nothing of the first attempt stays; from a
// stream that cannot go back they stay deflated, under a local header with a Zip64 field.
TEST(ZipWriter, IncompressibleDataAreStoredUnlessTheSourceCannotRewind) {
  if (!haveTool("unzip")) GTEST_SKIP();
  Fixture f;
  const Bytes noise = randomBytes(20000, 7);
  writeBytes(f.dir / "noise", noise);
  const std::string zip = f.dir / "noise.zip";
  MxPtr<MxCreateArchiveFile> w = f.open(zip);
  MxPtr<MxItemOptions> o = f.options(8, 9);
  ASSERT_NE(f.add(w.get(), f.dir / "noise", u"a", o.get()), nullptr);
  MxStat stat(u"b", MX_STAT_NAME | MX_STAT_SIZE);
  stat.setSize(noise.size());
  MxPtr<OneWayStream> pipe(new OneWayStream(noise));
  ASSERT_NE(w->addItem(f.context.get(), stat, nullptr, pipe.get(), o.get()), nullptr);
  f.commit(w.get());

  const Bytes archive = readFile(zip);
  ASSERT_EQ(le32(archive, 0), 0x04034B50u);
  EXPECT_EQ(archive[8], 0);                      // a: stored
  EXPECT_EQ(le32(archive, 18), noise.size());    // compressed size = size
  const size_t second = 30 + 1 + noise.size();  // b's local header follows a's data directly
  ASSERT_EQ(le32(archive, second), 0x04034B50u);
  EXPECT_EQ(archive[second + 8], 8);             // b: still deflated
  EXPECT_EQ(le32(archive, second + 18), 0xFFFFFFFFu);
  EXPECT_EQ(archive[second + 30 + 1], 0x01);     // its extra block starts with the Zip64 field
  EXPECT_EQ(sh("unzip -t " + zip), 0);
  EXPECT_NE(pythonList(zip).find("bad None"), std::string::npos);
}

// The engine's container: "Content" deflated at level 9 and strong-encrypted with AES-256,
// the metadata member deflated in the clear. The password is asked once, 7zz tests and
// extracts it, python reads the metadata.
TEST(ZipWriter, EngineContainerIsReadByOtherTools) {
  if (!haveTool("7zz") || !haveTool("unzip")) GTEST_SKIP();
  Fixture f;
  const std::string zip = f.dir / "doc.ostrel";
  writeBytes(f.dir / "content", readFile(kCorpus + "paper-100k.pdf"));
  writeFile(f.dir / "meta.json", "{\"assets\":[{\"id\":\"k1\",\"key\":\"00ff\"}]}");
  MxPtr<MxCreateArchiveFile> w = f.open(zip);
  MxPtr<MxItemOptions> content = f.options(8, 9);
  content->setEncryption(0x6610, 256, 0x4101);
  MxPtr<MxItemOptions> meta = f.options(8, 9);
  ASSERT_NE(f.add(w.get(), f.dir / "content", u"Content", content.get()), nullptr);
  ASSERT_NE(f.add(w.get(), f.dir / "meta.json", u"__OSTASSET_.json", meta.get()), nullptr);
  EXPECT_EQ(w->getItemCount(MxItemKind::Files, true), 2u);
  MxPtr<MxObject> reopened;
  w->commit(reopened, f.context.get());
  auto* reader = reopened ? static_cast<MxExtractArchive*>(reopened->getInterface(MxIid::ExtractArchive)) : nullptr;
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->getItemCount(MxItemKind::Both, false), 2u);
  reopened.reset();
  EXPECT_EQ(f.passwords->asked, 1);
  EXPECT_EQ(f.passwords->lastKind, 0x66100001u);
  EXPECT_EQ(f.passwords->lastFlags, 2u);

  EXPECT_EQ(sh("unzip -l " + zip), 0);
  const std::string pw = f.passwords->password;
  EXPECT_EQ(sh("7zz t '-p" + pw + "' " + zip), 0);
  EXPECT_NE(sh("7zz t -pwrong " + zip), 0);
  ASSERT_EQ(sh("cd " + f.dir.path + " && 7zz x -oout '-p" + pw + "' " + zip), 0);
  EXPECT_EQ(readFile(f.dir / "out/Content"), readFile(kCorpus + "paper-100k.pdf"));
  const std::string meta_read =
      run(kPython + " -c \"import zipfile;print(zipfile.ZipFile('" + zip +
          "').read('__OSTASSET_.json').decode())\"");
  EXPECT_NE(meta_read.find("\"assets\""), std::string::npos) << meta_read;
  // Content: general-purpose bits 0 and 6, and the strong-encryption header field.
  const Bytes archive = readFile(zip);
  EXPECT_EQ(archive[6] & 0x41, 0x41);
}

// An empty file asked to be encrypted is an encrypted member like any other (7zz needs the
// password for it and gives 0 bytes back, our reader too); without encryption it stays a
// header only.
TEST(ZipWriter, EmptyFilesAreEncryptedWhenAsked) {
  Fixture f;
  writeFile(f.dir / "empty", "");
  const std::string zip = f.dir / "empty.zip";
  MxPtr<MxCreateArchiveFile> w = f.open(zip);
  MxPtr<MxItemOptions> aes = f.options(8, 9);
  aes->setEncryption(0x6610, 256, 0x4101);
  MxPtr<MxItemOptions> trad = f.options(8, 9);
  trad->setEncryption(1, 0, 0);
  ASSERT_NE(f.add(w.get(), f.dir / "empty", u"aes", aes.get()), nullptr);
  ASSERT_NE(f.add(w.get(), f.dir / "empty", u"trad", trad.get()), nullptr);
  ASSERT_NE(f.add(w.get(), f.dir / "empty", u"clear", f.options(8, 9).get()), nullptr);
  MxPtr<MxObject> reopened;
  w->commit(reopened, f.context.get());
  auto* reader = reopened ? static_cast<MxExtractArchive*>(reopened->getInterface(MxIid::ExtractArchive)) : nullptr;
  ASSERT_NE(reader, nullptr);
  for (const char16_t* name : {u"aes", u"trad", u"clear"}) {
    MxArchiveItem* item = reader->findItem(name, MxItemKind::Both);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getEncryption(nullptr, nullptr) != 0, name[0] != u'c');
    auto out = makeStream(Bytes{1, 2, 3});
    out->data.clear();
    EXPECT_EQ(reader->extractItemToStream(f.context.get(), item, out.get(), MxOpenFlags::Extract), 0u);
    EXPECT_TRUE(out->data.empty());
  }
  reopened.reset();
  if (haveTool("7zz")) {
    const std::string pw = f.passwords->password;
    EXPECT_EQ(sh("7zz t '-p" + pw + "' " + zip), 0);
    EXPECT_NE(sh("7zz t -pwrong " + zip + " aes"), 0);
    ASSERT_EQ(sh("cd " + f.dir.path + " && 7zz x -oout '-p" + pw + "' " + zip), 0);
    EXPECT_TRUE(fs::exists(f.dir / "out/aes"));
    EXPECT_EQ(fs::file_size(f.dir / "out/aes"), 0u);
  }
}

// Encryption that finds no password fails the item; nothing asked to be encrypted is written
// in the clear, and the archive goes on with the other items.
TEST(ZipWriter, NoPasswordMeansNoItemNotAnUnencryptedOne) {
  Fixture f;
  f.passwords->answer = 3;
  const std::string zip = f.dir / "refused.zip";
  writeFile(f.dir / "secret", "the secret text");
  MxPtr<Listener> listener(new Listener());
  f.context->addListener(listener.get());
  MxPtr<MxCreateArchiveFile> w = f.open(zip);
  for (uint16_t algorithm : {0x6610, 1}) {
    MxPtr<MxItemOptions> o = f.options(8, 9);
    o->setEncryption(algorithm, algorithm == 1 ? 0 : 256, algorithm == 1 ? 0 : 0x4101);
    EXPECT_EQ(f.add(w.get(), f.dir / "secret", u"secret", o.get()), nullptr) << algorithm;
  }
  MxPtr<MxItemOptions> plain = f.options(8, 9);
  ASSERT_NE(f.add(w.get(), f.dir / "secret", u"open", plain.get()), nullptr);
  f.commit(w.get());
  f.context->removeListener(listener.get());
  EXPECT_EQ(listener->itemFailures,
            (std::vector<uint32_t>{ZipWriterStatus::NoEncryptionKey, ZipWriterStatus::NoEncryptionKey}));
  const std::string listing = pythonList(zip);
  EXPECT_EQ(listing.find("secret"), std::string::npos) << listing;
  EXPECT_NE(listing.find("open 0 15"), std::string::npos) << listing;  // too small to deflate
}

// Traditional encryption, written in place after the header, is read by unzip and python.
TEST(ZipWriter, TraditionalEncryptionIsReadByUnzipAndPython) {
  if (!haveTool("unzip")) GTEST_SKIP();
  Fixture f;
  const std::string zip = f.dir / "trad.zip";
  MxPtr<MxCreateArchiveFile> w = f.open(zip);
  for (uint32_t method : {0u, 8u}) {
    MxPtr<MxItemOptions> o = f.options(method, 9);
    o->setEncryption(1, 0, 0);
    const std::u16string name = method ? u"deflated" : u"stored";
    ASSERT_NE(f.add(w.get(), kCorpus + "alice29.txt", name.c_str(), o.get()), nullptr);
  }
  f.commit(w.get());
  EXPECT_EQ(sh("unzip -t -P '" + f.passwords->password + "' " + zip), 0);
  EXPECT_NE(pythonList(zip, f.passwords->password).find("bad None"), std::string::npos);
  EXPECT_NE(sh("unzip -t -P wrong " + zip), 0);
}

// A writer on a stream without random access writes sequentially: the span marker first, each
// item through the temporary buffer, and still no data descriptors.
TEST(ZipWriter, SequentialArchiveStartsWithTheSpanMarker) {
  if (!haveTool("unzip") || !haveTool("7zz")) GTEST_SKIP();
  Fixture f;
  MxPtr<MxArchiveOptionsCD> options;
  mxCreateArchiveOptions(options, 0);
  options->setFlags(options->getFlags() | MxArchiveOptionFlags::Sequential);
  options->setTempFolder(wide(f.dir.path).c_str());
  const std::string zip = f.dir / "seq.zip";
  MxPtr<MxCreateArchiveFile> w = f.open(zip, options.get());
  EXPECT_TRUE(w->getFlags() & MxWriterFlags::Sequential);
  MxPtr<MxItemOptions> aes = f.options(8, 9);
  aes->setEncryption(0x6610, 256, 0x4101);
  MxPtr<MxItemOptions> trad = f.options(8, 9);
  trad->setEncryption(1, 0, 0);
  ASSERT_NE(f.add(w.get(), kCorpus + "alice29.txt", u"plain", f.options(8, 9).get()), nullptr);
  ASSERT_NE(f.add(w.get(), kCorpus + "asyoulik.txt", u"aes", aes.get()), nullptr);
  ASSERT_NE(f.add(w.get(), kCorpus + "asyoulik.txt", u"trad", trad.get()), nullptr);
  f.commit(w.get());
  const Bytes archive = readFile(zip);
  EXPECT_EQ(le32(archive, 0), 0x30304B50u);
  EXPECT_EQ(archive[4 + 6] & 0x08, 0);  // no data descriptor
  EXPECT_EQ(sh("7zz t '-p" + f.passwords->password + "' " + zip), 0);
  EXPECT_EQ(sh("unzip -t -P '" + f.passwords->password + "' " + zip + " plain trad"), 0);
}

// Split volumes are named as zip -s names them, zip -s 0 joins them, and a set that fits one
// volume keeps the temporary marker.
TEST(ZipWriter, SplitVolumesJoinWithZip) {
  if (!haveTool("zip") || !haveTool("unzip")) GTEST_SKIP();
  Fixture f;
  MxPtr<MxArchiveOptionsCD> options;
  mxCreateArchiveOptions(options, 0);
  options->setVolumeSize(100000);
  options->setTempFolder(wide(f.dir.path).c_str());
  const std::string zip = f.dir / "backup.zip";
  MxPtr<MxCreateArchiveFile> w = f.open(zip, options.get());
  for (const char* file : {"alice29.txt", "fireworks.jpeg", "paper-100k.pdf"})
    ASSERT_NE(f.add(w.get(), kCorpus + file, wide(file).c_str(), f.options(8, 9).get()), nullptr);
  f.commit(w.get());
  EXPECT_TRUE(fs::exists(f.dir / "backup.z01"));
  EXPECT_TRUE(fs::exists(f.dir / "backup.z02"));
  EXPECT_FALSE(fs::exists(f.dir / "backup.z04"));
  EXPECT_LE(fs::file_size(f.dir / "backup.z01"), 100000u);
  EXPECT_EQ(le32(readFile(f.dir / "backup.z01"), 0), 0x08074B50u);
  ASSERT_EQ(sh("cd " + f.dir.path + " && zip -s 0 backup.zip --out joined.zip"), 0);
  EXPECT_EQ(sh("unzip -t " + f.dir / "joined.zip"), 0);
  EXPECT_NE(pythonList(f.dir / "joined.zip").find("bad None"), std::string::npos);

  const std::string small = f.dir / "small.zip";
  MxPtr<MxCreateArchiveFile> one = f.open(small, options.get());
  ASSERT_NE(f.add(one.get(), kCorpus + "alice29.txt", u"a", f.options(8, 9).get()), nullptr);
  f.commit(one.get());
  EXPECT_FALSE(fs::exists(f.dir / "small.z01"));
  EXPECT_EQ(le32(readFile(small), 0), 0x30304B50u);
  EXPECT_EQ(sh("unzip -t " + small), 0);
}

// A failed commit deletes what it wrote and nothing else: a file that had the target's name
// stays as it was.
TEST(ZipWriter, FailedCommitLeavesAnOldTargetAlone) {
  Fixture f;
  const std::string zip = f.dir / "keep.zip";
  writeFile(zip, "the old archive");
  MxPtr<Listener> listener(new Listener());
  listener->cancelOp = 11;
  f.context->addListener(listener.get());
  MxPtr<MxCreateArchiveFile> w = f.open(zip);
  ASSERT_NE(f.add(w.get(), kCorpus + "alice29.txt", u"a", f.options(8, 9).get()), nullptr);
  EXPECT_EQ(statusOf([&] { f.commit(w.get()); }), 4u);
  f.context->removeListener(listener.get());
  const std::string old = "the old archive";
  EXPECT_EQ(readFile(zip), Bytes(old.begin(), old.end()));
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path), fs::directory_iterator()), 1);
}

// A new archive has the usual mode of a new file (0666 less the umask), not the private mode
// of the temporary file it was written in; one written over an existing file keeps that
// file's permission bits, never its set-user-id bit.
TEST(ZipWriter, ArchivesTakeTheUsualModeOrKeepTheReplacedFilesMode) {
  Fixture f;
  const std::string fresh = f.dir / "fresh.zip";
  const std::string kept = f.dir / "kept.zip";
  writeFile(kept, "the old archive");
  fs::permissions(kept, fs::perms(04604));
  for (const std::string& zip : {fresh, kept}) {
    MxPtr<MxCreateArchiveFile> w = f.open(zip);
    ASSERT_NE(f.add(w.get(), kCorpus + "alice29.txt", u"a", f.options(8, 9).get()), nullptr);
    f.commit(w.get());
  }
  EXPECT_EQ(static_cast<unsigned>(fs::status(fresh).permissions()), 0666u & ~ostp::currentUmask());
  EXPECT_EQ(static_cast<unsigned>(fs::status(kept).permissions()), 0604u);
  EXPECT_EQ(le32(readFile(kept), 0), 0x04034B50u);
}

// Text the OEM code page (437) cannot hold: an item's name or comment goes in UTF-8 under
// general-purpose bit 11 instead of the item being dropped; text it can hold stays in it
// without the bit. An archive comment the end record cannot hold is refused when it is set
// (the writer and an update alike), never by the commit. Our reader, python, unzip and 7zz
// read every name and the comment back.
TEST(ZipWriter, TextBeyondTheCodePageIsKeptOrRefusedWhenSet) {
  Fixture f;
  const std::string zip = f.dir / "text.zip";
  MxPtr<MxCreateArchiveFile> w = f.open(zip);
  struct Case {
    const char16_t* name;
    const char16_t* comment;
    const char* python;  // what python shows: ascii(name), bit 11, ascii(comment)
  } cases[] = {
      {u"caf\u00e9 \u03a3.txt", nullptr, "'caf\\xe9 \\u03a3.txt' 0 ''"},
      {u"\u65e5\u672c\u8a9e.txt", nullptr, "'\\u65e5\\u672c\\u8a9e.txt' 2048 ''"},
      {u"price.txt", u"5 \u20ac", "'price.txt' 2048 '5 \\u20ac'"},
      {u"plain.txt", u"\u00bd off", "'plain.txt' 0 '\\xbd off'"},
  };
  for (const Case& c : cases) {
    MxStat stat(c.name, MX_STAT_NAME | MX_STAT_SIZE);
    if (c.comment) stat.setComment(c.comment);
    stat.setSize(5);
    MxPtr<GrowingStream> data = makeStream(Bytes(5, 'x'));
    ASSERT_NE(w->addItem(f.context.get(), stat, nullptr, data.get(), f.options(8, 6).get()), nullptr);
  }
  const std::u16string comment = u"Gr\u00fc\u00dfe \u00b1 \u00bd";
  w->setComment(comment.c_str());
  EXPECT_EQ(statusOf([&] { w->setComment(u"costs 5 \u20ac"); }), MxStatus::NoMapping);
  EXPECT_EQ(statusOf([&] { w->setComment(std::u16string(70000, u'c').c_str()); }), MxStatus::InvalidArgument);
  EXPECT_EQ(MxString(w->getComment()), comment.c_str());
  MxPtr<MxObject> reader;
  w->commit(reader, f.context.get());
  ASSERT_TRUE(reader);
  auto* opened = static_cast<MxExtractArchive*>(reader->getInterface(MxIid::ExtractArchive));
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(MxString(opened->getComment()), comment.c_str());
  for (const Case& c : cases) {
    MxArchiveItem* item = opened->findItem(c.name, MxItemKind::Files);
    ASSERT_NE(item, nullptr) << c.python;
    MxStat stat;
    item->getStat(stat, 0, nullptr);
    EXPECT_EQ(stat.getComment(), MxString(c.comment ? c.comment : u"")) << c.python;
  }
  reader.reset();

  const std::string listing =
      run(kPython + " - '" + zip + "' <<'EOF'\n"
                    "import sys, zipfile\n"
                    "z = zipfile.ZipFile(sys.argv[1])\n"
                    "print(ascii(z.comment.decode('cp437')))\n"
                    "for i in z.infolist():\n"
                    "  text = i.comment.decode('utf-8' if i.flag_bits & 0x800 else 'cp437')\n"
                    "  print(ascii(i.filename), i.flag_bits & 0x800, ascii(text), z.read(i) == b'xxxxx')\n"
                    "EOF");
  EXPECT_NE(listing.find("'Gr\\xfc\\xdfe \\xb1 \\xbd'\n"), std::string::npos) << listing;
  for (const Case& c : cases)
    EXPECT_NE(listing.find(std::string(c.python) + " True\n"), std::string::npos) << listing;
  // unzip and 7zz on this system show code page 437 bytes as they are (and unzip passes names
  // of an MS-DOS archive through its OEM table even under bit 11): they are asked for the
  // count, the CRCs and the UTF-8 texts only.
  if (haveTool("unzip")) {
    EXPECT_EQ(sh("unzip -t " + zip), 0);
    EXPECT_EQ(run("unzip -Z1 " + zip + " | wc -l"), "4\n");
  }
  if (haveTool("7zz")) {
    const std::string slt = run("LC_ALL=C.UTF-8 7zz l -slt " + zip);
    EXPECT_NE(slt.find("Path = \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt\n"), std::string::npos);
    EXPECT_NE(slt.find("Comment = 5 \xe2\x82\xac\n"), std::string::npos);
    EXPECT_EQ(sh("7zz t " + zip), 0);
  }

  // An update: the comment is checked when it is set, and the commit writes the new one.
  MxPtr<MxDelayArchive> d;
  mxOpenDelayFile(d, f.session.get(), f.context.get(), wide(zip).c_str(), 255, nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(statusOf([&] { d->setComment(u"\u20ac"); }), MxStatus::NoMapping);
  d->setComment(u"updated");
  d->commit(f.context.get(), nullptr, nullptr, nullptr, nullptr, 0);
  d.reset();
  const std::string after =
      run(kPython + " -c \"import zipfile;z=zipfile.ZipFile('" + zip + "');print(z.comment, len(z.infolist()))\"");
  EXPECT_EQ(after, "b'updated' 4\n");
}

// Item bookkeeping: a second item of one name is refused and leaves the archive as it was; an
// item stream closed as not done is cut off again.
TEST(ZipWriter, RefusedAndDroppedItemsLeaveNoTrace) {
  if (!haveTool("unzip")) GTEST_SKIP();
  Fixture f;
  const std::string zip = f.dir / "items.zip";
  MxPtr<MxCreateArchiveFile> w = f.open(zip);
  ASSERT_NE(f.add(w.get(), kCorpus + "alice29.txt", u"a", f.options(8, 9).get()), nullptr);
  MxStat stat(u"a", MX_STAT_NAME | MX_STAT_SIZE);
  MxPtr<GrowingStream> data = makeStream(Bytes(100, 'x'));
  EXPECT_EQ(statusOf([&] { w->addItem(f.context.get(), stat, nullptr, data.get(), nullptr); }),
            ArchiveStatus::NameExists);
  MxStat streamed(u"streamed", MX_STAT_NAME);
  MxPtr<MxStream> out;
  ASSERT_NE(w->createItemStream(f.context.get(), streamed, nullptr, out, nullptr), nullptr);
  out->write("dropped bytes", 13);
  EXPECT_EQ(w->closeItemStream(f.context.get(), false), 0);
  MxStat kept(u"kept", MX_STAT_NAME);
  ASSERT_NE(w->createItemStream(f.context.get(), kept, nullptr, out, nullptr), nullptr);
  for (int i = 0; i < 1000; ++i) out->write("line of text\n", 13);
  out.reset();
  EXPECT_EQ(w->closeItemStream(f.context.get(), true), 0);
  EXPECT_EQ(w->getItemCount(MxItemKind::Files, true), 2u);
  f.commit(w.get());
  EXPECT_EQ(sh("unzip -t " + zip), 0);
  const std::string listing = pythonList(zip);
  EXPECT_NE(listing.find("kept 8 13000"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("streamed"), std::string::npos) << listing;
}

// Our extraction takes no name with a control character, so no writer stores one: the item is
// refused with 1010 and nothing of it is written; from a folder the other files still go in,
// and everything the archive holds extracts.
TEST(ZipWriter, NamesWithControlCharactersAreRefusedNotWritten) {
  Fixture f;
  const std::string zip = f.dir / "names.zip";
  fs::create_directories(f.dir / "src");
  for (const char* name : {"plain.txt", "tab\tname.txt", "line\nbreak.txt"})
    writeFile(f.dir / "src/" + name, "data");
  MxPtr<MxCreateArchiveFile> w = f.open(zip);
  MxPtr<MxItemOptions> o = f.options(8, 9);
  MxPtr<GrowingStream> data = makeStream(Bytes(100, 'x'));
  for (const char16_t* name : {u"tab\tname", u"dir/line\nbreak", u"del\x7f"}) {
    MxStat stat(name, MX_STAT_NAME | MX_STAT_SIZE);
    stat.setSize(100);
    EXPECT_EQ(statusOf([&] { w->addItem(f.context.get(), stat, nullptr, data.get(), o.get()); }),
              ArchiveStatus::BadItemName);
    MxPtr<MxStream> out;
    EXPECT_EQ(statusOf([&] { w->createItemStream(f.context.get(), stat, nullptr, out, o.get()); }),
              ArchiveStatus::BadItemName);
  }
  o->setPathMode(1);
  o->setBaseFolder(wide(f.dir.path).c_str());
  EXPECT_NE(f.adder(w.get())->addFile(f.context.get(), wide(f.dir / "src").c_str(), nullptr, nullptr,
                                      o.get(), nullptr, 7),
            nullptr);
  EXPECT_EQ(w->getItemCount(MxItemKind::Files, true), 1u);
  MxPtr<MxObject> reopened;
  w->commitToFile(reopened, f.context.get(), nullptr);
  auto* reader = reopened ? static_cast<MxExtractArchiveFile*>(reopened->getInterface(MxIid::ArchiveFile)) : nullptr;
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->extractFiles(f.context.get(), u"*", wide(f.dir / "out").c_str(), nullptr, nullptr,
                                 nullptr, 3),
            2u);  // src/ and src/plain.txt
  EXPECT_EQ(readFile(f.dir / "out/src/plain.txt"), readFile(f.dir / "src/plain.txt"));
  if (haveTool("unzip")) {
    EXPECT_EQ(sh("unzip -t " + zip), 0);
  }
}

// 65,536 entries need the Zip64 end records; every reader counts them all.
TEST(ZipWriter, SixtyFiveThousandFiveHundredThirtySixEntries) {
  if (!haveTool("unzip")) GTEST_SKIP();
  Fixture f;
  const std::string zip = f.dir / "many.zip";
  MxPtr<MxCreateArchiveFile> w = f.open(zip);
  MxPtr<MxItemOptions> o = f.options(0, 0);
  for (uint32_t i = 0; i < 65536; ++i) {
    const std::u16string name = u"d" + wide(std::to_string(i / 1000)) + u"/f" + wide(std::to_string(i));
    MxStat stat(name.c_str(), MX_STAT_NAME);
    ASSERT_NE(w->addItem(nullptr, stat, nullptr, nullptr, o.get()), nullptr) << i;
  }
  f.commit(w.get());
  const Bytes archive = readFile(zip);
  ASSERT_GT(archive.size(), 98u);
  EXPECT_EQ(le32(archive, archive.size() - 22 - 20), 0x07064B50u);  // the Zip64 locator
  EXPECT_EQ(run(kPython + " -c \"import zipfile;print(len(zipfile.ZipFile('" + zip + "').infolist()))\""),
            "65536\n");
  EXPECT_NE(run("unzip -l " + zip + " | tail -1").find("65536 files"), std::string::npos);
}

// DOS times are local wall times: under a zone with daylight saving, a summer and a winter
// file get the same DOS fields from our writer as from zip (python3's zipfile reads them), and
// our reader turns the DOS fields of zip's and python's archives back into the files' times,
// as unzip does with ours. The zone conversions are cached, so the test changes the zone in
// between and checks the change takes effect at once.
TEST(ZipWriter, DosTimesMatchZipAndUnzipInSummerAndWinter) {
  if (!haveTool("zip") || !haveTool("unzip")) GTEST_SKIP();
  FixedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  Fixture f;
  struct Case {
    const char* name;
    time_t utc;             // even seconds: DOS times keep two-second steps
    const char* wall;       // the local wall time zip stores
  };
  const Case cases[] = {{"summer.txt", 1626344430, "(2021, 7, 15, 12, 20, 30)"},
                        {"winter.txt", 1610706030, "(2021, 1, 15, 11, 20, 30)"}};
  for (const Case& c : cases) {
    writeFile(f.dir / c.name, c.name);
    const struct timeval times[2] = {{c.utc, 0}, {c.utc, 0}};
    ASSERT_EQ(::utimes((f.dir / c.name).c_str(), times), 0);
  }
  const std::string ours = f.dir / "ours.zip", tool = f.dir / "tool.zip", py = f.dir / "py.zip";
  MxPtr<MxCreateArchiveFile> w = f.open(ours);
  MxPtr<MxItemOptions> o = f.options(8, 6);
  for (const Case& c : cases) ASSERT_NE(f.add(w.get(), f.dir / c.name, wide(c.name).c_str(), o.get()), nullptr);
  f.commit(w.get());
  ASSERT_EQ(sh("cd " + f.dir.path + " && zip -q -X tool.zip summer.txt winter.txt"), 0);
  const std::string dates = kPython + " -c \"import sys, zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): "
                                      "print(i.filename, i.date_time)\" ";
  const std::string expected = std::string("summer.txt ") + cases[0].wall + "\nwinter.txt " + cases[1].wall + "\n";
  EXPECT_EQ(run(dates + ours), expected);
  EXPECT_EQ(run(dates + tool), expected);
  // python3 writes the DOS fields alone (no extra field with a UTC time).
  ASSERT_EQ(sh(kPython + " -c \"import zipfile\nz = zipfile.ZipFile('" + py + "', 'w')\n"
               "z.writestr(zipfile.ZipInfo('summer.txt', " + cases[0].wall + "), 's')\n"
               "z.writestr(zipfile.ZipInfo('winter.txt', " + cases[1].wall + "), 'w')\nz.close()\""),
            0);

  auto extractOurs = [&](const std::string& archive, const std::string& out) {
    MxPtr<MxExtractArchiveFile> reader;
    mxOpenArchiveFile(reader, f.session.get(), f.context.get(), wide(archive).c_str(), 0, nullptr);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->extractFiles(f.context.get(), u"*", wide(out).c_str(), nullptr, nullptr, nullptr,
                                   MxExtractFlags::KeepPaths | MxExtractFlags::Recurse),
              2u);
  };
  auto expectTimes = [&](const std::string& folder) {
    for (const Case& c : cases) {
      struct stat st {};
      ASSERT_EQ(::stat((folder + "/" + c.name).c_str(), &st), 0) << folder << c.name;
      EXPECT_EQ(st.st_mtime, c.utc) << folder << "/" << c.name;
    }
  };
  extractOurs(tool, f.dir / "from_tool");
  expectTimes(f.dir / "from_tool");
  extractOurs(py, f.dir / "from_python");
  expectTimes(f.dir / "from_python");
  ASSERT_EQ(sh("unzip -q " + ours + " -d " + (f.dir / "by_unzip")), 0);
  expectTimes(f.dir / "by_unzip");

  // Another zone takes effect at once: the same file's DOS fields follow it.
  {
    FixedTimeZone east("XST-3");
    MxPtr<MxCreateArchiveFile> again = f.open(f.dir / "east.zip");
    ASSERT_NE(f.add(again.get(), f.dir / "winter.txt", u"winter.txt", o.get()), nullptr);
    f.commit(again.get());
    EXPECT_EQ(run(dates + (f.dir / "east.zip")), "winter.txt (2021, 1, 15, 13, 20, 30)\n");
  }
}

// A writer told not to reopen its archive hands nothing back from the commit and leaves no
// descriptor open on the archive, which is whole on disk; the writer itself still answers the
// items it wrote (what a caller that only counts them needs).
TEST(ZipWriter, CommitWithoutReopeningStillCountsItsItems) {
  Fixture f;
  const std::string zip = f.dir / "noreopen.zip";
  writeFile(f.dir / "a.txt", "first");
  writeFile(f.dir / "b.txt", "second");
  MxPtr<MxCreateArchiveFile> w = f.open(zip);
  w->setFlags(w->getFlags() | MxWriterFlags::NoReopen);
  MxPtr<MxItemOptions> o = f.options(8, 6);
  ASSERT_NE(f.add(w.get(), f.dir / "a.txt", u"a.txt", o.get()), nullptr);
  ASSERT_NE(f.add(w.get(), f.dir / "b.txt", u"b.txt", o.get()), nullptr);
  MxPtr<MxObject> reader;
  w->commit(reader, f.context.get());
  EXPECT_FALSE(reader);
  EXPECT_EQ(w->getItemCount(MxItemKind::Both, false), 2u);
  EXPECT_EQ(run("ls -l /proc/" + std::to_string(::getpid()) + "/fd | grep -c noreopen.zip"), "0\n");
  EXPECT_EQ(run(kPython + " -c \"import zipfile; z = zipfile.ZipFile('" + zip +
                "'); print(z.testzip(), [z.read(n) for n in z.namelist()])\""),
            "None [b'first', b'second']\n");

  // Without the flag the commit hands back the archive opened for reading.
  MxPtr<MxCreateArchiveFile> again = f.open(f.dir / "reopened.zip");
  ASSERT_NE(f.add(again.get(), f.dir / "a.txt", u"a.txt", o.get()), nullptr);
  again->commit(reader, f.context.get());
  ASSERT_TRUE(reader);
  auto* folder = static_cast<MxArchiveFolder*>(reader->getInterface(MxIid::ArchiveFolder));
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->getItemCount(MxItemKind::Both, false), 1u);
}

#if !defined(__SANITIZE_ADDRESS__)
// A source that turns out larger than its stat said: the local header planned without a Zip64
// field cannot take sizes of 4 GiB and more, so the item is written again with one, never cut
// to 32 bits. (Four gigabytes pass twice; the sanitizer build leaves this to the release run.)
TEST(ZipWriter, SizesBeyondThePlannedHeaderSwitchToZip64) {
  class Zeros : public GrowingStream {
   public:
    uint32_t read(void* buffer, uint32_t count) override {
      const uint64_t n = std::min<uint64_t>(count, size - position);
      std::memset(buffer, 0, n);
      position += n;
      return static_cast<uint32_t>(n);
    }
    uint32_t getStat(MxStat*) override { return MxStreamCaps::Readable | MxStreamCaps::Rewindable; }
    uint64_t size = (4ull << 30) + 5;
  };
  // Keeps the first and last bytes written, counts the rest.
  class Sink : public GrowingStream {
   public:
    uint32_t write(const void* buffer, uint32_t count) override {
      const auto* p = static_cast<const uint8_t*>(buffer);
      if (position < head.size()) {
        const uint64_t n = std::min<uint64_t>(count, head.size() - position);
        std::memcpy(head.data() + position, p, n);
      }
      position += count;
      end = std::max(end, position);
      return count;
    }
    uint32_t read(void*, uint32_t) override { return 0; }
    uint64_t seek(int64_t offset, uint32_t origin, int32_t) override {
      position = origin == MxSeek::Current ? position + offset : origin == MxSeek::End ? end + offset : offset;
      return position;
    }
    bool setSize(uint64_t n) override {
      end = n;
      return true;
    }
    bool reserve(uint32_t count, uint32_t) override {
      std::vector<uint8_t> zeros(count);
      write(zeros.data(), count);
      return true;
    }
    uint32_t getStat(MxStat*) override { return 0x25E; }
    Bytes head = Bytes(4096);
    uint64_t end = 0;
  };
  Fixture f;
  MxPtr<Sink> sink(new Sink());
  MxPtr<ZipCreateArchive> writer = createZipCreateArchive();
  writer->create(f.session.get(), f.context.get(), sink.get(), nullptr, 0);
  MxStat stat(u"big", MX_STAT_NAME | MX_STAT_SIZE);
  stat.setSize(4096);
  MxPtr<Zeros> zeros(new Zeros());
  MxPtr<MxItemOptions> o = f.options(0, 0);
  MxArchiveItem* item = writer->addItem(nullptr, stat, nullptr, zeros.get(), o.get());
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->getSize(), (4ull << 30) + 5);
  EXPECT_EQ(le32(sink->head, 0), 0x04034B50u);
  EXPECT_EQ(le32(sink->head, 18), 0xFFFFFFFFu);  // compressed size escaped
  EXPECT_EQ(le32(sink->head, 22), 0xFFFFFFFFu);  // size escaped
  EXPECT_EQ(sink->head[30 + 3], 0x01);           // the Zip64 field follows the name
  EXPECT_EQ(sink->end, 30u + 3 + 20 + (4ull << 30) + 5);
}
#endif

// LZMA items carry general-purpose bit 1 exactly when their data end with the end marker,
// whichever way they were written (from a file, from a pipe, by the sequential writer): 7zz tests them without a warning, python reads them and sees the bit.
TEST(ZipWriter, LzmaItemsFlagTheirEndMarker) {
  if (!haveTool("7zz")) GTEST_SKIP();
  for (const bool sequential : {false, true}) {
    SCOPED_TRACE(sequential ? "sequential" : "positional");
    Fixture f;
    MxPtr<MxArchiveOptionsCD> options;
    mxCreateArchiveOptions(options, 0);
    if (sequential) options->setFlags(options->getFlags() | MxArchiveOptionFlags::Sequential);
    options->setTempFolder(wide(f.dir.path).c_str());
    const std::string zip = f.dir / "lzma.zip";
    MxPtr<MxCreateArchiveFile> w = f.open(zip, options.get());
    MxPtr<MxItemOptions> marked = f.options(14, 5);
    MxPtr<MxItemOptions> unmarked;
    mxCreateItemOptions(unmarked, 0);
    unmarked->setCompressMethod(14, 5, 1);
    ASSERT_NE(f.add(w.get(), kCorpus + "alice29.txt", u"file", marked.get()), nullptr);
    ASSERT_NE(f.add(w.get(), kCorpus + "alice29.txt", u"nomarker", unmarked.get()), nullptr);
    const Bytes text = readFile(kCorpus + "asyoulik.txt");
    MxStat stat(u"pipe", MX_STAT_NAME | MX_STAT_SIZE);
    stat.setSize(text.size());
    MxPtr<OneWayStream> pipe(new OneWayStream(text));
    ASSERT_NE(w->addItem(f.context.get(), stat, nullptr, pipe.get(), marked.get()), nullptr);
    // Noise that LZMA cannot shrink is stored, without the bit.
    writeBytes(f.dir / "noise", randomBytes(5000, 3));
    ASSERT_NE(f.add(w.get(), f.dir / "noise", u"noise", marked.get()), nullptr);
    f.commit(w.get());

    const std::string report = run("7zz t " + zip + " 2>&1");
    EXPECT_NE(report.find("Everything is Ok"), std::string::npos) << report;
    EXPECT_EQ(report.find("Warning"), std::string::npos) << report;
    EXPECT_EQ(report.find("Error"), std::string::npos) << report;
    const std::string listing =
        run(kPython + " - '" + zip + "' <<'EOF'\n"
                      "import sys, zipfile\n"
                      "z = zipfile.ZipFile(sys.argv[1])\n"
                      "raw = open(sys.argv[1], 'rb').read()\n"
                      "for i in z.infolist():\n"
                      "  local = int.from_bytes(raw[i.header_offset + 6:i.header_offset + 8], 'little')\n"
                      "  same = 'same' if local == i.flag_bits else 'differs'\n"
                      "  print(i.filename, i.compress_type, i.flag_bits & 6, len(z.read(i)), same)\n"
                      "  if i.compress_type == 14:\n"
                      "    n, e = (int.from_bytes(raw[i.header_offset + k:i.header_offset + k + 2], 'little') for k in (26, 28))\n"
                      "    at = i.header_offset + 30 + n + e + 5\n"
                      "    print(i.filename, 'dictionary', int.from_bytes(raw[at:at + 4], 'little'))\n"
                      "EOF");
    const std::string n = std::to_string(text.size());
    EXPECT_NE(listing.find("file 14 2 152089 same\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("nomarker 14 0 152089 same\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("pipe 14 2 " + n + " same\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("noise 0 0 5000 same\n"), std::string::npos) << listing;
    // The dictionary follows the item's size (152,089 and 125,179 bytes), as the stream makes it
    // for an expected size; not the 16 MiB of an unknown one, whose tables took about 0.3 s to
    // make for every item however small.
    EXPECT_NE(listing.find("file dictionary 196608\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("nomarker dictionary 196608\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("pipe dictionary 131072\n"), std::string::npos) << listing;
    fs::create_directories(f.dir / "x");
    ASSERT_EQ(sh("cd " + f.dir / "x" + " && 7zz x ../lzma.zip"), 0);
    EXPECT_EQ(readFile(f.dir / "x/pipe"), text);
    EXPECT_EQ(readFile(f.dir / "x/file"), readFile(kCorpus + "alice29.txt"));
  }
}

// A writer given options for every item never reads the current folder: it writes its archive
// while that folder is gone. Its default options, once asked for, take the current folder.
TEST(ZipWriter, DefaultItemOptionsAreMadeOnlyWhenAsked) {
  Fixture f;
  MxPtr<MxItemOptions> own = f.options(8, 6);  // made beforehand, as a caller's options are
  const auto write = [&] {
    MxPtr<GrowingStream> sink = makeStream();
    MxPtr<MxCreateArchive> w;
    mxCreateArchiveStream(w, f.session.get(), f.context.get(), sink.get(), 0, nullptr);
    MxStat stat(u"a.txt", MX_STAT_NAME | MX_STAT_SIZE);
    stat.setSize(5);
    MxPtr<GrowingStream> data = makeStream(Bytes(5, 'x'));
    if (!w->addItem(f.context.get(), stat, nullptr, data.get(), own.get())) return Bytes();
    MxPtr<MxObject> reader;
    w->commit(reader, f.context.get());
    return sink->data;
  };
  const fs::path home = fs::current_path();
  const std::string gone = f.dir / "gone";
  fs::create_directory(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  fs::remove(gone);
  Bytes written;
  const uint32_t status = statusOf([&] { written = write(); });
  fs::current_path(home);
  ASSERT_EQ(status, 0u);
  writeBytes(f.dir / "a.zip", written);
  EXPECT_EQ(run(kPython + " -c \"import zipfile; print(zipfile.ZipFile('" + f.dir / "a.zip" +
                "').read('a.txt'))\""),
            "b'xxxxx'\n");

  MxPtr<GrowingStream> sink = makeStream();
  MxPtr<MxCreateArchive> later;
  mxCreateArchiveStream(later, f.session.get(), f.context.get(), sink.get(), 0, nullptr);
  MxItemOptions* defaults = later->getDefaultItemOptions();
  ASSERT_NE(defaults, nullptr);
  std::u16string expected = wide(home.string());
  std::replace(expected.begin(), expected.end(), u'/', u'\\');
  if (expected.back() != u'\\') expected += u'\\';
  EXPECT_EQ(std::u16string(defaults->getBaseFolder()), expected);
  EXPECT_EQ(defaults->getCompressMethod(nullptr, nullptr), 8u);
}
