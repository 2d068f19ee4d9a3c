// The ZIP reader against archives made by zip, 7zz and python3's zipfile, and against damaged
// and hostile ones: listing, verified item data, decryption with the password loop, and
// extraction to disk that never leaves its target folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "CryptoTestSupport.h"
#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxSession.h"
#include "MxTestStatus.h"
#include "ZipTestArchive.h"
#include "ZipTestSupport.h"
#include "archive/ExtractArchiveFile.h"
#include "crypto/TradCrypt.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipExtractArchive.h"
#include "zip/ZipRecordLenStream.h"
#include "zip/ZipStatus.h"

using ziptest::GrowingStream;
using ziptest::haveTool;
using ziptest::makeStream;
using ziptest::TempDir;

namespace {

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string fileText(const std::string& path) {
  const Bytes b = readFileBytes(path);
  return std::string(b.begin(), b.end());
}

int sh(const std::string& command) { return runCommand(command + " >/dev/null 2>&1"); }

// Answers password requests from a list; records what it was asked.
struct Listener : MxObjectImpl<MxPasswordListener> {
  std::vector<std::string> answers;  // "!refuse", "!cancel" or a password
  std::vector<uint32_t> kinds, retries;
  int32_t getPassword(MxObject*, MxStat*, uint32_t, uint32_t kind, uint32_t retry, MxBuffer& out,
                      MxBuffer*) override {
    kinds.push_back(kind);
    retries.push_back(retry);
    const std::string a = answers.empty() ? "!refuse" : answers.front();
    if (!answers.empty() && answers.size() > 1) answers.erase(answers.begin());
    if (a == "!refuse") return 1;
    if (a == "!cancel") return 4;
    out.assign(a.data(), static_cast<uint32_t>(a.size()));
    return 0;
  }
};

// Records every listener call as "op:status" for ends and events.
struct Recorder : MxObjectImpl<MxArchiveListener> {
  std::vector<std::string> ends;
  int32_t begin(MxObject*, MxObject*, uint32_t, const char16_t*, uint64_t) override { return 0; }
  int32_t progress(MxObject*, MxObject*, uint32_t, const char16_t*, uint64_t, uint64_t) override {
    return 0;
  }
  int32_t end(MxObject*, MxObject*, uint32_t op, const char16_t*, uint32_t status) override {
    ends.push_back(std::to_string(op) + ":" + std::to_string(status));
    return 0;
  }
  bool saw(const std::string& s) const { return std::find(ends.begin(), ends.end(), s) != ends.end(); }
};

struct Opened {
  MxPtr<MxSession> session;
  MxPtr<MxArchiveContext> context;
  MxPtr<ZipExtractArchive> reader;
  MxPtr<Listener> passwords = MxPtr<Listener>(new Listener);
  MxPtr<Recorder> events = MxPtr<Recorder>(new Recorder);
  bool listed = false;
  std::string trace;  // where the last data() failure was raised

  MxArchiveItem* item(const char16_t* path) { return reader->findItem(path, MxItemKind::Both); }
  // The item's verified plain bytes.
  Bytes data(const char16_t* path) {
    MxArchiveItem* i = item(path);
    if (!i) throw std::runtime_error("no such item");
    auto out = makeStream();
    try {
      reader->extractItemToStream(context.get(), i, out.get(), MxOpenFlags::Extract);
    } catch (const MxException& e) {
      std::string where(e.getSourceFile(), e.getSourceFile() + MxString::length(e.getSourceFile()));
      trace = "status " + std::to_string(e.getStatus()) + " at " + where + ":" + std::to_string(e.getSourceLine());
      throw;
    }
    return out->data;
  }
};

Opened openStream(MxStream* stream, bool withPasswords = true) {
  Opened o;
  mxCreateSession(o.session, u"zip reader test");
  mxCreateArchiveContext(o.context, o.session.get());
  if (withPasswords) o.context->setPasswordListener(o.passwords.get());
  o.context->addListener(o.events.get());
  o.reader = createZipExtractArchive();
  o.reader->open(o.session.get(), nullptr, nullptr, nullptr);
  o.reader->setStream(stream);
  o.listed = o.reader->readDirectory(o.context.get());
  return o;
}

Opened openFile(const std::string& path, bool withPasswords = true) {
  MxPtr<MxStream> s;
  mxCreateFileStream(s, wide(path).c_str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                     MxFileAccess::OpenExisting, nullptr, nullptr, 0);
  return openStream(s.get(), withPasswords);
}

// Two text files, one compressible, one not, in a folder tree.
void makeSources(const std::string& dir) {
  std::filesystem::create_directories(dir + "/src/docs");
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + " of the text\n";
  ziptest::writeFile(dir + "/src/docs/a.txt", text);
  Bytes noise(40000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  writeFileBytes(dir + "/src/b.bin", noise);
}

}  // namespace

// Archives of every tool and method at hand extract byte for byte; encrypted ones through the
// password listener.
TEST(ZipReader, ToolArchivesExtractByteForByte) {
  if (!haveTool("zip") || !haveTool("7zz") || !haveTool("python3")) GTEST_SKIP() << "tools missing";
  TempDir dir;
  makeSources(dir.path);
  const std::string py =
      "python3 -c \"import zipfile,sys; z=zipfile.ZipFile('../x.zip','w',zipfile.ZIP_%s);"
      "z.write('docs/a.txt'); z.write('b.bin'); z.close()\"";
  auto pyCmd = [&](const char* m) {
    char buf[512];
    std::snprintf(buf, sizeof buf, py.c_str(), m);
    return std::string(buf);
  };
  const struct {
    std::string command;
    const char* password;
    uint32_t kind;
  } cases[] = {
      {"zip -q -0 -r ../x.zip docs b.bin", nullptr, 0},
      {"zip -q -9 -r ../x.zip docs b.bin", nullptr, 0},
      {"zip -q -P secret -r ../x.zip docs b.bin", "secret", 0x00010001},
      {"zip -q -fz -r ../x.zip docs b.bin", nullptr, 0},
      {"7zz a -tzip -mm=Deflate64 ../x.zip docs b.bin", nullptr, 0},
      {"7zz a -tzip -mm=LZMA ../x.zip docs b.bin", nullptr, 0},
      {"7zz a -tzip -mm=PPMd ../x.zip docs b.bin", nullptr, 0},
      {"7zz a -tzip -mem=AES256 -psecret ../x.zip docs b.bin", "secret", 0x66100001},
      {"7zz a -tzip -mm=Copy -mem=AES128 -psecret ../x.zip docs b.bin", "secret", 0x66100001},
      {pyCmd("STORED"), nullptr, 0},
      {pyCmd("DEFLATED"), nullptr, 0},
      {pyCmd("LZMA"), nullptr, 0},
  };
  const Bytes a = readFileBytes(dir / "src/docs/a.txt");
  const Bytes b = readFileBytes(dir / "src/b.bin");
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "x.zip");
    ASSERT_EQ(sh("cd " + dir.path + "/src && " + c.command), 0) << c.command;
    Opened o = openFile(dir / "x.zip");
    if (c.password) o.passwords->answers = {c.password};
    ASSERT_TRUE(o.listed) << c.command;
    try {
      EXPECT_EQ(o.data(u"docs/a.txt"), a) << c.command;
    } catch (const MxException&) {
      ADD_FAILURE() << c.command << ": " << o.trace;
      continue;
    }
    EXPECT_EQ(o.data(u"b.bin"), b) << c.command;
    if (c.password) {
      // The second item opened with the cached password.
      EXPECT_EQ(o.passwords->kinds, std::vector<uint32_t>{c.kind}) << c.command;
    }
  }
}

// Data the reader cannot trust: every fault has its status, the reader keeps working, and
// nothing is passed on as good data.
TEST(ZipReader, DamagedArchivesGiveTheirStatuses) {
  if (!haveTool("zip")) GTEST_SKIP() << "zip missing";
  TempDir dir;
  ziptest::writeFile(dir / "a.txt", std::string(5000, 'a'));
  ziptest::writeFile(dir / "b.txt", "second item");
  ASSERT_EQ(sh("cd " + dir.path + " && zip -q -X -0 s.zip a.txt b.txt && zip -q -X -9 d.zip a.txt b.txt"), 0);
  const Bytes stored = readFileBytes(dir / "s.zip");
  const Bytes deflated = readFileBytes(dir / "d.zip");

  // A flipped data byte of a stored item: the CRC check fails the copy with 1002 (and the
  // listener hears it), the other item still reads.
  Bytes flipped = stored;
  flipped[30 + 5 + 100] ^= 1;
  {
    auto s = makeStream(flipped);
    Opened o = openStream(s.get());
    EXPECT_EQ(statusOf([&] { o.data(u"a.txt"); }), ZipReaderStatus::CrcMismatch);
    EXPECT_TRUE(o.events->saw("18:1002"));
    EXPECT_EQ(o.data(u"b.txt"), Bytes({'s', 'e', 'c', 'o', 'n', 'd', ' ', 'i', 't', 'e', 'm'}));
  }
  // A flipped byte inside deflated data: a codec status or the CRC, never success.
  {
    Bytes bad = deflated;
    bad[30 + 5 + 10] ^= 0x55;
    auto s = makeStream(bad);
    Opened o = openStream(s.get());
    const uint32_t status = statusOf([&] { o.data(u"a.txt"); });
    EXPECT_TRUE(status == ZipReaderStatus::CrcMismatch || (status >= 400 && status <= 405)) << status;
  }
  // A local header offset pointing elsewhere: 1101.
  {
    Bytes bad = stored;
    const size_t central = bad.size() - 22 - 2 * (46 + 5);
    bad[central + 42] = 7;
    auto s = makeStream(bad);
    Opened o = openStream(s.get());
    EXPECT_EQ(statusOf([&] { o.data(u"a.txt"); }), ZipStatus::BadLocalHeader);
  }
  // Truncated inside the central directory: the items before the cut stay listed and op 10
  // ends with 1102. (The end record is kept, the second record cut short.)
  {
    Bytes cut(stored.begin(), stored.end() - 22 - 30);
    const Bytes end(stored.end() - 22, stored.end());
    cut.insert(cut.end(), end.begin(), end.end());
    auto s = makeStream(cut);
    Opened o = openStream(s.get());
    EXPECT_TRUE(o.listed);
    EXPECT_NE(o.item(u"a.txt"), nullptr);
    EXPECT_EQ(o.item(u"b.txt"), nullptr);
    EXPECT_TRUE(o.events->saw("10:1102"));
  }
  // No end record at all: not an archive.
  {
    auto s = makeStream(Bytes(stored.begin(), stored.end() - 22));
    EXPECT_FALSE(openStream(s.get()).listed);
  }
  // Every prefix of the archive opens or is refused without crashing.
  for (size_t n = 0; n < deflated.size(); n += 7) {
    auto s = makeStream(Bytes(deflated.begin(), deflated.begin() + static_cast<long>(n)));
    try {
      Opened o = openStream(s.get());
      if (o.listed && o.item(u"a.txt")) statusOf([&] { o.data(u"a.txt"); });
    } catch (const MxException&) {
    }
  }
}

// A stub in front of the archive, with offsets adjusted (zip -A) or not (plain cat): both
// extract and report the stub as prefix. So does a Zip64 archive with a stub put in front,
// whose Zip64 locator still names the place the record had before the stub.
TEST(ZipReader, ArchiveBehindAStub) {
  if (!haveTool("zip")) GTEST_SKIP() << "zip missing";
  TempDir dir;
  ziptest::writeFile(dir / "a.txt", "payload behind a stub");
  ziptest::writeFile(dir / "stub", std::string(1000, 'S'));
  ASSERT_EQ(sh("cd " + dir.path + " && zip -q a.zip a.txt && cat stub a.zip > cat.zip && cp cat.zip adj.zip && zip -q -A adj.zip"), 0);
  ASSERT_EQ(sh("cd " + dir.path + " && zip -q -fz a64.zip a.txt && (cat stub a64.zip > cat64.zip)"), 0);
  for (const char* name : {"cat.zip", "adj.zip", "cat64.zip"}) {
    Opened o = openFile(dir / name);
    ASSERT_TRUE(o.listed) << name;
    EXPECT_EQ(o.data(u"a.txt"), readFileBytes(dir / "a.txt")) << name;
    EXPECT_EQ(o.reader->getRoot()->getPrefixLength(), 1000) << name;
    EXPECT_TRUE(o.reader->getFlags() & MxReaderFlags::Prefixed) << name;
  }
}

// Two records with one name: both listed, the second renamed and reported with 1010.
TEST(ZipReader, DuplicateNamesAreRenamedAndReported) {
  if (!haveTool("python3")) GTEST_SKIP() << "python3 missing";
  TempDir dir;
  ASSERT_EQ(sh("cd " + dir.path + " && python3 -W ignore -c \"import zipfile; z=zipfile.ZipFile('d.zip','w');"
               "z.writestr('x.txt','one'); z.writestr('x.txt','two'); z.close()\""), 0);
  Opened o = openFile(dir / "d.zip");
  EXPECT_EQ(o.reader->getItemCount(MxItemKind::Files, true), 2u);
  EXPECT_TRUE(o.events->saw("28:1010"));
}

// The password loop's answers: refusing at once, after a wrong password, cancelling, no
// listener at all, and restricted mode never asking.
TEST(ZipReader, PasswordLoopStatuses) {
  if (!haveTool("zip")) GTEST_SKIP() << "zip missing";
  TempDir dir;
  ziptest::writeFile(dir / "a.txt", "secret text");
  // The traditional cipher's header checks one byte, so one archive in 256 takes "wrong" past
  // it: make the archive again until python3's zipfile refuses "wrong" at that check.
  ASSERT_EQ(sh("cd " + dir.path + " && for i in $(seq 20); do rm -f t.zip; zip -q -P right t.zip a.txt; "
               "python3 -c \"import zipfile,sys\ntry: zipfile.ZipFile('t.zip').read('a.txt', pwd=b'wrong')\n"
               "except RuntimeError: sys.exit(0)\nexcept Exception: pass\nsys.exit(1)\" && exit 0; done; exit 1"),
            0);
  const struct {
    std::vector<std::string> answers;
    uint32_t status;
    std::vector<uint32_t> retries;
  } cases[] = {
      {{"!refuse"}, 11, {0}},
      {{"wrong", "!refuse"}, 6, {0, 1}},
      {{"wrong", "!cancel"}, 4, {0, 1}},
      {{"wrong", "right"}, 0, {0, 1}},
  };
  for (const auto& c : cases) {
    Opened o = openFile(dir / "t.zip");
    o.passwords->answers = c.answers;
    EXPECT_EQ(statusOf([&] { o.data(u"a.txt"); }), c.status);
    EXPECT_EQ(o.passwords->retries, c.retries);
  }
  Opened none = openFile(dir / "t.zip", false);
  EXPECT_EQ(statusOf([&] { none.data(u"a.txt"); }), 8u);
}

// A wrong password that passes the traditional header's one-byte check (one header in 256 lets
// a given one through; this one is made to) is not taken on that byte alone: the listener is
// asked again and its next answer reads the item. A refusal after it, or the same answer
// again (as for damaged data under the right password), takes the first answer, whose data
// then fail their CRC as a damaged item's do.
TEST(ZipReader, WrongPasswordPassingTheCheckByteAsksAgain) {
  const std::string text = "the secret text, stored";
  const Bytes plain(text.begin(), text.end());
  ZipTestItem item;
  item.name = "a.txt";
  item.flags = 0x0001;
  item.crc = zipCrc32(plain);
  item.uncompressedSize = plain.size();
  for (uint32_t n = 0; item.data.empty(); ++n) {
    ASSERT_LT(n, 1u << 16) << "no header lets the wrong password through";
    Bytes header(12, 0x5A);
    for (int i = 0; i < 4; ++i) header[i] = static_cast<uint8_t>(n >> (8 * i));
    header[11] = static_cast<uint8_t>(item.crc >> 24);
    TradCryptKeys right, wrong;
    tradInitKeys("right", 5, right);
    Bytes cipher(12 + plain.size());
    tradEncryptBuffer(header.data(), cipher.data(), 12, right);
    tradEncryptBuffer(plain.data(), cipher.data() + 12, static_cast<uint32_t>(plain.size()), right);
    tradInitKeys("wrong", 5, wrong);
    uint8_t seen[12];
    tradDecryptBuffer(cipher.data(), seen, 12, wrong);
    if (seen[11] == header[11]) item.data = cipher;
  }
  const Bytes archive = buildZip(item);
  ZipTestItem damagedItem = item;
  damagedItem.data.back() ^= 0x01;
  const Bytes damaged = buildZip(damagedItem);
  const struct {
    const Bytes* archive;
    std::vector<std::string> answers;  // the last one is given for good
    uint32_t status;
    std::vector<uint32_t> retries;
  } cases[] = {
      {&archive, {"wrong", "right"}, 0, {0, 1}},
      {&archive, {"right"}, 0, {0}},
      {&archive, {"wrong", "!refuse"}, ZipReaderStatus::CrcMismatch, {0, 1}},
      {&archive, {"wrong"}, ZipReaderStatus::CrcMismatch, {0, 1}},
      {&damaged, {"right"}, ZipReaderStatus::CrcMismatch, {0, 1}},
  };
  for (const auto& c : cases) {
    auto s = makeStream(*c.archive);
    Opened o = openStream(s.get());
    o.passwords->answers = c.answers;
    Bytes got;
    EXPECT_EQ(statusOf([&] { got = o.data(u"a.txt"); }), c.status) << c.answers.back() << " " << o.trace;
    if (c.status == 0) {
      EXPECT_EQ(got, plain);
    }
    EXPECT_EQ(o.passwords->retries, c.retries);
  }
}

// An item strong-encrypted with AES-256 under a password: the right password opens it (and is
// cached), a refusal after a wrong one gives 6.
TEST(ZipReader, StrongEncryptedItem) {
  TestCryptoSession cs = makeCryptoSession();
  MxPtr<MxCryptoMethod> master = cs.session->createCryptoMethod();
  master->setAlgorithmId(0x4101, 0x6610, 256);
  ASSERT_EQ(master->prepareKey("pass", 4), 0u);
  Bytes plain(20000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  Bytes iv(16);
  cs.session->generateRandom(iv.data(), 16);
  MxPtr<MxCryptoMethod> file;
  master->createFileMethod(file, iv.data(), 16);
  MxPtr<MxDataTransform> enc;
  file->createEncryptor(enc, iv.data(), 16);
  Bytes record(file->sizeMax(3));
  record.resize(file->save(record.data(), static_cast<uint32_t>(record.size()), 3));
  Bytes data = ziptest::Le().u16(16).bytes(iv).u32(static_cast<uint32_t>(record.size())).bytes(record);
  Bytes cipher(plain.size() + 32);
  cipher.resize(enc->transform(plain.data(), static_cast<uint32_t>(plain.size()), cipher.data(),
                               static_cast<uint32_t>(cipher.size()), true));
  data.insert(data.end(), cipher.begin(), cipher.end());
  Bytes kind2(12);
  master->save(kind2.data(), 12, 2);
  ZipTestItem item;
  item.versionNeeded = 51;
  item.flags = 0x0041;
  item.crc = zipCrc32(plain);
  item.uncompressedSize = plain.size();
  item.extra = extraField(0x0017, kind2);
  item.data = data;
  const Bytes archive = buildZip(item);

  auto s = makeStream(archive);
  Opened o = openStream(s.get());
  o.passwords->answers = {"wrong", "pass"};
  try {
    EXPECT_EQ(o.data(u"data.bin"), plain);
  } catch (const MxException&) {
    FAIL() << o.trace;
  }
  EXPECT_EQ(o.passwords->kinds, (std::vector<uint32_t>{0x66100001, 0x66100001}));
  EXPECT_EQ(o.data(u"data.bin"), plain);  // from the cache, no third request
  EXPECT_EQ(o.passwords->kinds.size(), 2u);

  auto s2 = makeStream(archive);
  Opened refused = openStream(s2.get());
  refused.passwords->answers = {"wrong", "!refuse"};
  EXPECT_EQ(statusOf([&] { refused.data(u"data.bin"); }), 6u);

  // Read front to back (as from a pipe), where the data cannot be read twice.
  MxPtr<MxArchiveOptionsCD> options;
  mxCreateArchiveOptions(options, 0);
  options->setFlags(options->getFlags() | MxArchiveOptionFlags::Sequential);
  MxPtr<ZipExtractArchive> reader = createZipExtractArchive();
  reader->open(o.session.get(), options.get(), nullptr, nullptr);
  reader->setStream(makeStream(archive).get());
  struct Got {
    MxPtr<GrowingStream> sink = makeStream();
    uint32_t status = 99;
    static int32_t callback(MxObject*, MxArchiveItem*, uint32_t phase, MxPtr<MxStream>* output, uint32_t status,
                            void* user) {
      auto* got = static_cast<Got*>(user);
      if (phase == 1) *output = got->sink.get();
      if (phase == 2) got->status = status;
      return 0;
    }
  } got;
  EXPECT_EQ(reader->enumerateItems(o.context.get(), &Got::callback, &got, MxOpenFlags::Extract), 1u);
  EXPECT_EQ(got.status, 0u);
  EXPECT_EQ(got.sink->data, plain);
}

// A record-length text item's records become lines; length prefixes may arrive split.
TEST(ZipReader, RecordLengthStream) {
  const Bytes input = {3, 0, 0, 0, 0x41, 0x42, 0x43, 2, 0, 0, 0, 0x44, 0x45};
  for (size_t split : {size_t{13}, size_t{9}}) {
    auto out = makeStream();
    MxPtr<MxStream> f(new ZipRecordLenStream(out.get(), 9));
    f->write(input.data(), static_cast<uint32_t>(split));
    f->write(input.data() + split, static_cast<uint32_t>(input.size() - split));
    EXPECT_EQ(out->data, Bytes({0x41, 0x42, 0x43, 0x0D, 0x15, 0x44, 0x45})) << split;
  }
}

// Extraction to disk: paths kept, hostile names refused, links planted in the target never
// followed, nothing ever written outside the target folder.
TEST(ZipReader, ExtractionStaysInsideItsTarget) {
  if (!haveTool("python3")) GTEST_SKIP() << "python3 missing";
  TempDir dir;
  std::filesystem::create_directories(dir / "out/planted");
  std::filesystem::create_directories(dir / "outside");
  ziptest::writeFile(dir / "outside/keep.txt", "untouched");
  // A link planted in the target that a later name would walk through.
  std::filesystem::create_directory_symlink(dir / "outside", dir / "out/link");
  const std::vector<std::string> hostile = {
      "../x", "/abs", "a/../../b", "C:x", "a\\\\..\\\\..\\\\b", "ctl\\x01name", "link/keep.txt",
      "link/new.txt", "planted/../../outside/keep.txt"};
  std::string script = "import zipfile; z=zipfile.ZipFile('h.zip','w'); z.writestr('docs/ok.txt','fine');";
  for (const auto& n : hostile) script += "z.writestr('" + n + "','evil');";
  script += "z.close()";
  ASSERT_EQ(sh("cd " + dir.path + " && python3 -W ignore -c \"" + script + "\""), 0);

  Opened o = openFile(dir / "h.zip");
  MxPtr<MxExtractArchiveFile> archive;
  createExtractArchiveFile(archive, o.reader.get());
  MxPtr<MxItemOptions> options;
  mxCreateItemOptions(options, 0);
  options->setOverwriteMode(3);
  archive->extractFiles(o.context.get(), u"*", wide(dir / "out").c_str(), nullptr, options.get(),
                        nullptr, 7);
  EXPECT_EQ(fileText(dir / "out/docs/ok.txt"), "fine");
  EXPECT_EQ(fileText(dir / "outside/keep.txt"), "untouched");
  EXPECT_FALSE(std::filesystem::exists(dir / "outside/new.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "b"));
  EXPECT_FALSE(std::filesystem::exists("/abs"));
  // Whatever the tree kept of a hostile name landed inside the target.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path)) {
    const std::string p = e.path().string();
    if (p.rfind(dir.path + "/out/", 0) == 0 || p == dir.path + "/h.zip" || p == dir.path + "/out" ||
        p.rfind(dir.path + "/outside", 0) == 0)
      continue;
    ADD_FAILURE() << "written outside the target: " << p;
  }
}

// Replacing: a target is replaced only when the options allow it, an existing target left
// alone is not counted, and a failed extraction never destroys the file it was to replace.
TEST(ZipReader, ReplacingTargets) {
  if (!haveTool("zip")) GTEST_SKIP() << "zip missing";
  TempDir dir;
  std::filesystem::create_directories(dir / "src");
  ziptest::writeFile(dir / "src/a.txt", std::string(3000, 'n'));
  ASSERT_EQ(sh("cd " + dir.path + "/src && zip -q -X -0 ../a.zip a.txt"), 0);
  Bytes damaged = readFileBytes(dir / "a.zip");
  damaged[30 + 5 + 10] ^= 1;
  writeFileBytes(dir / "bad.zip", damaged);
  std::filesystem::create_directories(dir / "out");

  auto extract = [&](const char* archiveName, uint8_t overwrite) {
    Opened o = openFile(dir / archiveName);
    MxPtr<MxExtractArchiveFile> archive;
    createExtractArchiveFile(archive, o.reader.get());
    MxPtr<MxItemOptions> options;
    mxCreateItemOptions(options, 0);
    options->setOverwriteMode(overwrite);
    return archive->extractFiles(o.context.get(), u"a.txt", wide(dir / "out").c_str(), nullptr,
                                 options.get(), nullptr, 2);
  };
  ziptest::writeFile(dir / "out/a.txt", "old");
  EXPECT_EQ(extract("a.zip", 0), 0u);  // left alone, not reported as extracted
  EXPECT_EQ(fileText(dir / "out/a.txt"), "old");
  EXPECT_EQ(extract("bad.zip", 3), 0u);  // the CRC fails: the old file stays
  EXPECT_EQ(fileText(dir / "out/a.txt"), "old");
  EXPECT_EQ(extract("a.zip", 3), 1u);
  EXPECT_EQ(fileText(dir / "out/a.txt"), std::string(3000, 'n'));
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "out")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

// Replacing without looking first: what is already at a file's target decides only when its
// name is taken. A file there is replaced; a link there is neither followed nor replaced; a
// folder there stays with its contents.
TEST(ZipReader, ReplacingWhatIsAtTheTarget) {
  if (!haveTool("python3")) GTEST_SKIP() << "python3 missing";
  TempDir dir;
  ASSERT_EQ(sh("cd " + dir.path + " && python3 -c \"import zipfile; z=zipfile.ZipFile('t.zip','w'); " +
               "[z.writestr('docs/' + n, 'new ' + n) for n in ('a', 'file', 'link', 'folder', 'z')]; z.close()\""),
            0);
  std::filesystem::create_directories(dir / "out/docs/folder");
  std::filesystem::create_directories(dir / "outside");
  ziptest::writeFile(dir / "outside/keep.txt", "untouched");
  ziptest::writeFile(dir / "out/docs/folder/inner.txt", "inner");
  ziptest::writeFile(dir / "out/docs/file", "old");
  std::filesystem::create_symlink(dir / "outside/keep.txt", dir / "out/docs/link");

  Opened o = openFile(dir / "t.zip");
  MxPtr<MxExtractArchiveFile> archive;
  createExtractArchiveFile(archive, o.reader.get());
  MxPtr<MxItemOptions> options;
  mxCreateItemOptions(options, 0);
  options->setOverwriteMode(3);
  EXPECT_EQ(archive->extractFiles(o.context.get(), u"*", wide(dir / "out").c_str(), nullptr, options.get(),
                                  nullptr, 7),
            4u);  // the folder docs, a, file and z
  EXPECT_EQ(fileText(dir / "out/docs/a"), "new a");
  EXPECT_EQ(fileText(dir / "out/docs/file"), "new file");
  EXPECT_EQ(fileText(dir / "out/docs/z"), "new z");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "out/docs/link"));
  EXPECT_EQ(fileText(dir / "outside/keep.txt"), "untouched");
  EXPECT_EQ(fileText(dir / "out/docs/folder/inner.txt"), "inner");
  // a, file, link, folder and z: no temporary file left behind
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out/docs"), {}), 5);
}

// An item declaring far more data than its stored bytes could expand to is refused.
TEST(ZipReader, ExpansionBeyondTheCapIsRefused) {
  if (!haveTool("zip")) GTEST_SKIP() << "zip missing";
  TempDir dir;
  ziptest::writeFile(dir / "z.txt", std::string(100000, 'z'));
  ASSERT_EQ(sh("cd " + dir.path + " && zip -q -X -9 z.zip z.txt"), 0);
  Bytes bomb = readFileBytes(dir / "z.zip");
  // The declared size in the central record becomes 4 GB - 2.
  const size_t central = bomb.size() - 22 - (46 + 5);
  ASSERT_EQ(bomb[central], 0x50);
  bomb[central + 24] = 0xFE;
  bomb[central + 25] = bomb[central + 26] = bomb[central + 27] = 0xFF;
  auto s = makeStream(bomb);
  Opened o = openStream(s.get());
  EXPECT_EQ(statusOf([&] { o.data(u"z.txt"); }), ZipReaderStatus::TooLarge);
}

// Mutated archives (bytes of the central directory, the end records and the local headers
// changed at random, with a fixed seed) open, list and extract or fail with a status; none
// crashes or reads out of bounds (the sanitizer build runs this too).
TEST(ZipReader, MutatedArchivesNeverCrash) {
  if (!haveTool("zip")) GTEST_SKIP() << "zip missing";
  TempDir dir;
  std::filesystem::create_directories(dir / "d/sub");
  ziptest::writeFile(dir / "d/sub/a.txt", std::string(2000, 'a') + "tail");
  ziptest::writeFile(dir / "d/b.txt", "bee");
  ASSERT_EQ(sh("cd " + dir.path + " && zip -q -X -9 -r m.zip d && echo 'a comment' | zip -q -z m.zip"), 0);
  const Bytes seed = readFileBytes(dir / "m.zip");
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 1500; ++round) {
    Bytes m = seed;
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) {
      // Mostly the directory and end records, sometimes anywhere.
      const size_t tail = std::min<size_t>(m.size(), 200);
      const size_t at = next() % 3 ? m.size() - 1 - next() % tail : next() % m.size();
      m[at] = next() % 2 ? static_cast<uint8_t>(next()) : static_cast<uint8_t>(m[at] ^ (1u << (next() % 8)));
    }
    auto s = makeStream(m);
    try {
      Opened o = openStream(s.get());
      if (!o.listed) continue;
      MxPtr<MxIterator> it;
      o.reader->createIterator(it, MxItemKind::Both, true, 0, 0);
      while (it && it->hasNext()) {
        MxArchiveItem* item = it->next();
        auto out = makeStream();
        try {
          o.reader->extractItemToStream(o.context.get(), item, out.get(), MxOpenFlags::Extract);
        } catch (const MxException&) {
        }
      }
    } catch (const MxException&) {
    }
  }
}
