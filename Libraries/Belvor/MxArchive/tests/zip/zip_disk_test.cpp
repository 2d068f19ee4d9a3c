// Archives between the disk and the ZIP writer and reader: adding by pattern, the client's file
// check on both sides, the reader a commit hands out, hard-link items, data links written into
// an archive, split sets read back, and archives of bsdtar.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "CryptoTestSupport.h"
#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxCreateArchive.h"
#include "MxArchive/MxDataLink.h"
#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxFileSearch.h"
#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxSession.h"
#include "MxTestStatus.h"
#include "ZipTestSupport.h"
#include "archive/ExtractArchiveFile.h"
#include "zip/ZipCreateArchive.h"
#include "zip/ZipExtractArchive.h"
#include "zip/ZipMultiStream.h"

using ziptest::haveTool;
using ziptest::makeStream;
using ziptest::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kCorpus = std::string(OST_CORPUS_DIR "/");

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}
std::string fileText(const std::string& path) {
  const Bytes b = readFileBytes(path);
  return std::string(b.begin(), b.end());
}
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
int sh(const std::string& command) { return runCommand(command + " >/dev/null 2>&1"); }

// The client's file check: answers by the file name's last component; new names from a map.
struct Check : MxObjectImpl<MxFileSelection> {
  std::map<std::string, int32_t> answers;  // by file name; others 0
  std::function<int32_t(const std::string&, MxString&)> rename;
  std::vector<std::string> seen;
  std::vector<MxStat> stats;
  void* getInterface(uint32_t id) override {
    return id == MxIid::ContextProvider24 ? static_cast<MxFileSelection*>(this) : nullptr;
  }
  int32_t selectFile(MxObject*, const char16_t* full, const MxStat& stat, uint32_t) override {
    const std::string path = narrow(full);
    seen.push_back(path);
    stats.push_back(stat);
    const auto it = answers.find(path.substr(path.find_last_of("/\\") + 1));
    return it == answers.end() ? 0 : it->second;
  }
  int32_t askNewName(MxObject*, const char16_t* path, const MxStat&, const MxStat&, uint32_t,
                     MxString& newName) override {
    return rename ? rename(narrow(path), newName) : 13;
  }
};

struct Ends : MxObjectImpl<MxArchiveListener> {
  std::vector<std::string> ends;
  int32_t begin(MxObject*, MxObject*, uint32_t, const char16_t*, uint64_t) override { return 0; }
  int32_t progress(MxObject*, MxObject*, uint32_t, const char16_t*, uint64_t, uint64_t) override {
    return 0;
  }
  int32_t end(MxObject*, MxObject*, uint32_t op, const char16_t* name, uint32_t status) override {
    ends.push_back(std::to_string(op) + ":" + fs::path(narrow(name)).filename().string() + ":" +
                   std::to_string(status));
    return 0;
  }
  bool saw(const std::string& s) const { return std::find(ends.begin(), ends.end(), s) != ends.end(); }
};

struct Fixture {
  Fixture() {
    mxCreateSession(session, u"zip disk test");
    mxCreateArchiveContext(context, session.get());
    context->addListener(ends.get());
  }
  MxPtr<MxCreateArchiveFile> create(const std::string& path, MxArchiveOptions* options = nullptr) {
    MxPtr<MxCreateArchiveFile> writer;
    createZipArchiveFile(writer, session.get(), context.get(), wide(path).c_str(), nullptr, options);
    return writer;
  }
  static MxArchiveAddFile* adder(MxCreateArchiveFile* w) {
    return static_cast<MxArchiveAddFile*>(w->getInterface(MxClsid::CreateArchiveFile));
  }
  // The written archive as the commit hands it out.
  MxPtr<MxExtractArchiveFile> commit(MxCreateArchiveFile* w) {
    MxPtr<MxObject> out;
    w->commitToFile(out, context.get(), nullptr);
    auto* face = out ? static_cast<MxExtractArchiveFile*>(out->getInterface(MxIid::ArchiveFile)) : nullptr;
    return MxPtr<MxExtractArchiveFile>(face);
  }
  MxPtr<MxExtractArchiveFile> read(MxStream* stream) {
    MxPtr<ZipExtractArchive> reader = createZipExtractArchive();
    reader->open(session.get(), nullptr, nullptr, nullptr);
    reader->setStream(stream);
    if (!reader->readDirectory(context.get())) return nullptr;
    MxPtr<MxExtractArchiveFile> file;
    createExtractArchiveFile(file, reader.get());
    return file;
  }
  MxPtr<MxExtractArchiveFile> readFile(const std::string& path) {
    MxPtr<MxStream> s;
    mxCreateFileStream(s, wide(path).c_str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                       MxFileAccess::OpenExisting, nullptr, nullptr, 0);
    return read(s.get());
  }
  static MxPtr<MxItemOptions> options(uint8_t overwrite = 0) {
    MxPtr<MxItemOptions> o;
    mxCreateItemOptions(o, 0);
    o->setOverwriteMode(overwrite);
    return o;
  }
  static std::vector<std::string> names(MxExtractArchive* archive) {
    std::vector<std::string> out;
    MxPtr<MxIterator> it;
    archive->createIterator(it, MxItemKind::Both, true, 0, 0);
    while (it && it->hasNext()) {
      MxString path;
      it->next()->getPath(path, nullptr, true);
      out.push_back(narrow(path.str()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  MxPtr<MxSession> session;
  MxPtr<MxArchiveContext> context;
  MxPtr<Ends> ends = MxPtr<Ends>(new Ends);
  TempDir dir;
};

using Names = std::vector<std::string>;

// addFiles takes what the file search finds, names it by the options' path mode, and leaves
// out what the client's check refuses; addFile asks the check too.
TEST(ZipDisk, AddFilesByPatternThroughTheFileSearchAndTheClientsCheck) {
  Fixture f;
  const std::string src = f.dir / "src";
  for (const char* name : {"a.txt", "b.dat", "sub/c.txt", "sub/deep/d.txt", "sub/skip.txt"})
    put(src + "/" + name, std::string("data of ") + name);
  MxPtr<Check> check(new Check);
  check->answers["skip.txt"] = 7;
  f.context->setFileCheck(check.get());

  MxPtr<MxItemOptions> o = f.options();
  o->setPathMode(1);
  o->setBaseFolder(wide(src).c_str());
  MxPtr<MxCreateArchiveFile> w = f.create(f.dir / "pattern.zip");
  const uint32_t added = f.adder(w.get())->addFiles(f.context.get(), wide(src + "/*.txt").c_str(),
                                                    nullptr, o.get(), nullptr, 0x05);
  EXPECT_EQ(added, 3u);  // the folders on the way are the tree's own
  EXPECT_NE(std::find_if(check->seen.begin(), check->seen.end(),
                         [](const std::string& s) { return s.find("skip.txt") != std::string::npos; }),
            check->seen.end());

  // addFile: 7 skips the file quietly, 4 cancels.
  EXPECT_EQ(f.adder(w.get())->addFile(f.context.get(), wide(src + "/sub/skip.txt").c_str(), nullptr,
                                      nullptr, o.get(), nullptr, 7),
            nullptr);
  check->answers["b.dat"] = 4;
  EXPECT_EQ(statusOf([&] { f.adder(w.get())->addFile(f.context.get(), wide(src + "/b.dat").c_str(), nullptr,
                                             nullptr, o.get(), nullptr, 7); }), 4u);
  MxPtr<MxExtractArchiveFile> archive = f.commit(w.get());
  ASSERT_TRUE(archive);
  EXPECT_EQ(f.names(archive.get()),
            (Names{"a.txt", "sub/", "sub/c.txt", "sub/deep/", "sub/deep/d.txt"}));
  if (haveTool("unzip")) {
    EXPECT_EQ(sh("unzip -t " + f.dir / "pattern.zip"), 0);
  }

  // Without the recursion flag only the pattern's own folder is searched, and path mode 0
  // stores bare names.
  f.context->setFileCheck(nullptr);
  MxPtr<MxCreateArchiveFile> flat = f.create(f.dir / "flat.zip");
  o->setPathMode(0);
  EXPECT_EQ(f.adder(flat.get())->addFiles(f.context.get(), wide(src + "/*").c_str(), nullptr,
                                          o.get(), nullptr, 0x04),
            2u);
  archive = f.commit(flat.get());
  EXPECT_EQ(f.names(archive.get()), (Names{"a.txt", "b.dat"}));
}

// commitToFile hands out the written archive, ready to extract.
TEST(ZipDisk, CommitToFileHandsOutTheArchiveForExtraction) {
  Fixture f;
  MxPtr<MxCreateArchiveFile> w = f.create(f.dir / "c.zip");
  ASSERT_NE(f.adder(w.get())->addFile(f.context.get(), wide(kCorpus + "alice29.txt").c_str(), nullptr,
                                      u"Content", nullptr, nullptr, 7),
            nullptr);
  MxPtr<MxObject> none;
  EXPECT_EQ(statusOf([&] { w->commitToFile(none, f.context.get(), &none); }), 104u);
  MxPtr<MxExtractArchiveFile> archive = f.commit(w.get());
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->extractFiles(f.context.get(), u"Content", wide(f.dir / "out").c_str(), nullptr,
                                  nullptr, nullptr, 2),
            1u);
  EXPECT_EQ(readFileBytes(f.dir / "out/Content"), readFileBytes(kCorpus + "alice29.txt"));
}

// Extraction asks the client's check for every target: a refusal ends the item with 16 and
// writes nothing, 4 cancels; under overwrite mode 4 an existing target is kept, replaced or
// written beside as the check answers.
TEST(ZipDisk, ExtractionAsksTheClientsCheck) {
  Fixture f;
  const std::string src = f.dir / "src";
  put(src + "/a.txt", "new a");
  put(src + "/b.txt", "new b");
  MxPtr<MxCreateArchiveFile> w = f.create(f.dir / "x.zip");
  MxPtr<MxItemOptions> o = f.options();
  o->setPathMode(0);
  ASSERT_EQ(f.adder(w.get())->addFiles(f.context.get(), wide(src + "/*.txt").c_str(), nullptr,
                                       o.get(), nullptr, 0x04),
            2u);
  MxPtr<MxExtractArchiveFile> archive = f.commit(w.get());
  ASSERT_TRUE(archive);
  MxPtr<Check> check(new Check);
  f.context->setFileCheck(check.get());
  const std::string out = f.dir / "out";

  check->answers["a.txt"] = 7;
  EXPECT_EQ(archive->extractFiles(f.context.get(), u"*", wide(out).c_str(), nullptr, nullptr, nullptr, 2), 1u);
  EXPECT_FALSE(fs::exists(out + "/a.txt"));
  EXPECT_EQ(fileText(out + "/b.txt"), "new b");
  EXPECT_TRUE(f.ends->saw("13:a.txt:16"));
  check->answers["a.txt"] = 4;
  EXPECT_EQ(statusOf([&] { archive->extractFiles(f.context.get(), u"a.txt", wide(out).c_str(), nullptr,
                                         nullptr, nullptr, 2); }), 4u);
  check->answers.clear();

  struct Case {
    const char* what;
    int32_t answer;
    const char* newName;  // relative to out; "" replaces
    const char* expectB;
    const char* expectElsewhere;
    uint32_t count;
  };
  const Case cases[] = {
      {"kept", 13, "", "old b", nullptr, 0},
      {"replaced", 0, "", "new b", nullptr, 1},
      {"renamed", 0, "b (2).txt", "old b", "new b", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(out + "/b.txt", "old b");
    fs::remove(out + "/b (2).txt");
    check->rename = [&](const std::string&, MxString& name) {
      if (*c.newName) name = wide(out + "/" + c.newName).c_str();
      return c.answer;
    };
    MxPtr<MxItemOptions> ask = f.options(4);
    EXPECT_EQ(archive->extractFiles(f.context.get(), u"b.txt", wide(out).c_str(), nullptr, ask.get(),
                                    nullptr, 2),
              c.count);
    EXPECT_EQ(fileText(out + "/b.txt"), c.expectB);
    if (c.expectElsewhere) {
      EXPECT_EQ(fileText(out + "/" + c.newName), c.expectElsewhere);
    }
  }
  // Overwrite mode 4 without a check keeps the target.
  f.context->setFileCheck(nullptr);
  put(out + "/b.txt", "old b");
  MxPtr<MxItemOptions> ask = f.options(4);
  EXPECT_EQ(archive->extractFiles(f.context.get(), u"b.txt", wide(out).c_str(), nullptr, ask.get(),
                                  nullptr, 2),
            0u);
  EXPECT_EQ(fileText(out + "/b.txt"), "old b");
}

// Hard-link items extracted with one context: the first of a group records its path, a later
// one carries that path as its stat's link name for the client; a link takes the target's data
// whether it comes before or after it.
TEST(ZipDisk, HardLinkItemsShareTheFirstExtractedPath) {
  Fixture f;
  const std::string zip = f.dir / "links.zip";
  ASSERT_EQ(runCommand("/usr/bin/python3 - '" + zip + "' <<'EOF'\n"
                       "import sys, zipfile, struct\n"
                       "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                       "a = zipfile.ZipInfo('a.txt'); a.create_system = 3\n"
                       "a.external_attr = 0o100644 << 16\n"
                       "z.writestr(a, b'shared data')\n"
                       "b = zipfile.ZipInfo('b.txt'); b.create_system = 3\n"
                       "b.external_attr = (0o100644 << 16) | 0x800\n"
                       "b.extra = struct.pack('<HHIIHH', 0x000d, 12 + 5, 0, 0, 1000, 1000) + b'a.txt'\n"
                       "z.writestr(b, b'')\n"
                       "z.close()\n"
                       "EOF"),
            0);
  MxPtr<Check> check(new Check);
  f.context->setFileCheck(check.get());
  const std::string out = f.dir / "out";
  {
    MxPtr<MxExtractArchiveFile> archive = f.readFile(zip);
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->extractFiles(f.context.get(), u"*", wide(out).c_str(), nullptr, nullptr, nullptr, 2), 2u);
    ASSERT_EQ(check->stats.size(), 2u);
    EXPECT_EQ(check->stats[1].getLinkCount(), 2);
    EXPECT_EQ(narrow(check->stats[1].getLinkName().str()), out + "/a.txt");
    EXPECT_EQ(fileText(out + "/a.txt"), "shared data");
    EXPECT_EQ(fileText(out + "/b.txt"), "shared data");
  }
  // Link first: it is written with its target's data, and the target then points at it.
  fs::remove_all(out);
  check->stats.clear();
  MxPtr<MxExtractArchiveFile> archive = f.readFile(zip);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->extractFiles(f.context.get(), u"b.txt", wide(out).c_str(), nullptr, nullptr, nullptr, 2), 1u);
  EXPECT_EQ(fileText(out + "/b.txt"), "shared data");
  EXPECT_EQ(archive->extractFiles(f.context.get(), u"a.txt", wide(out).c_str(), nullptr, nullptr, nullptr, 2), 1u);
  ASSERT_EQ(check->stats.size(), 2u);
  EXPECT_EQ(narrow(check->stats[1].getLinkName().str()), out + "/b.txt");
}

// Data links write their source into an archive: a stream and a disk file as items with their
// data; a file that cannot be opened and an archive that cannot be found end with a status
// and add nothing.
TEST(ZipDisk, DataLinksAddTheirSourceToAWriter) {
  Fixture f;
  put(f.dir / "disk.txt", "from the disk");
  MxPtr<MxCreateArchiveFile> w = f.create(f.dir / "links.zip");
  MxObject* writer = static_cast<MxCreateArchive*>(w.get());
  MxPtr<MxItemOptions> o = f.options();

  MxPtr<MxDataLink> fromStream;
  auto bytes = makeStream(Bytes{'s', 't', 'r', 'e', 'a', 'm'});
  mxCreateDataLinkStream(fromStream, bytes.get());
  MxStat stat;
  stat.setName(u"stream.bin");
  stat.setSize(6);
  stat.setAttributes(0x20);
  MxPtr<MxArchiveItem> added;
  EXPECT_EQ(fromStream->addTo(f.context.get(), writer, &stat, nullptr, o.get(), added), 0u);
  EXPECT_TRUE(added);

  MxPtr<MxDataLink> fromFile;
  mxCreateDataLinkFile(fromFile, wide(f.dir / "disk.txt").c_str());
  stat.setName(u"disk.txt");
  stat.setSize(0);  // a size of 0 that still has data: the data are kept
  EXPECT_EQ(fromFile->addTo(f.context.get(), writer, &stat, nullptr, o.get(), added), 0u);
  EXPECT_TRUE(added);

  MxPtr<MxDataLink> missing;
  mxCreateDataLinkFile(missing, wide(f.dir / "missing.txt").c_str());
  stat.setName(u"missing.txt");
  EXPECT_NE(missing->addTo(f.context.get(), writer, &stat, nullptr, o.get(), added), 0u);
  EXPECT_FALSE(added);
  MxPtr<MxDataLink> moniker;
  mxCreateDataLinkMoniker(moniker, wide(f.dir / "none.zip").c_str(), u"x");
  EXPECT_EQ(moniker->addTo(f.context.get(), writer, &stat, nullptr, o.get(), added), 302u);
  EXPECT_EQ(statusOf([&] { fromFile->addTo(f.context.get(), nullptr, &stat, nullptr, o.get(), added); }), 104u);

  MxPtr<MxExtractArchiveFile> archive = f.commit(w.get());
  ASSERT_TRUE(archive);
  EXPECT_EQ(f.names(archive.get()), (Names{"disk.txt", "stream.bin"}));
  EXPECT_EQ(archive->extractFiles(f.context.get(), u"*", wide(f.dir / "out").c_str(), nullptr, nullptr, nullptr, 2), 2u);
  EXPECT_EQ(fileText(f.dir / "out/stream.bin"), "stream");
  EXPECT_EQ(fileText(f.dir / "out/disk.txt"), "from the disk");
}

// Split sets are read back as one archive: our own (through the reader the commit hands out)
// and one made by zip -s (opened by the name of its last volume).
TEST(ZipDisk, SplitSetsReadByteForByte) {
  Fixture f;
  const char* files[] = {"alice29.txt", "fireworks.jpeg", "paper-100k.pdf"};
  MxPtr<MxArchiveOptionsCD> options;
  mxCreateArchiveOptions(options, 0);
  options->setVolumeSize(100000);
  options->setTempFolder(wide(f.dir.path).c_str());
  MxPtr<MxCreateArchiveFile> w = f.create(f.dir / "ours.zip", options.get());
  for (const char* file : files)
    ASSERT_NE(f.adder(w.get())->addFile(f.context.get(), wide(kCorpus + file).c_str(), nullptr,
                                        wide(file).c_str(), nullptr, nullptr, 7),
              nullptr);
  MxPtr<MxExtractArchiveFile> ours = f.commit(w.get());
  ASSERT_TRUE(fs::exists(f.dir / "ours.z02"));
  ASSERT_TRUE(ours);
  EXPECT_GT(ours->getVolumeCount(), 2u);
  EXPECT_EQ(ours->extractFiles(f.context.get(), u"*", wide(f.dir / "out1").c_str(), nullptr, nullptr, nullptr, 2), 3u);
  for (const char* file : files)
    EXPECT_EQ(readFileBytes(f.dir / "out1/" + file), readFileBytes(kCorpus + file)) << file;

  if (!haveTool("zip")) GTEST_SKIP();
  ASSERT_EQ(sh("cd " + kCorpus + " && zip -s 64k " + f.dir / "theirs.zip" + " alice29.txt fireworks.jpeg paper-100k.pdf"), 0);
  ASSERT_TRUE(fs::exists(f.dir / "theirs.z01"));
  MxPtr<MxStream> set = createZipMultiStream(f.context.get(), wide(f.dir / "theirs.zip").c_str(),
                                             nullptr, ~0ull, 0, nullptr, nullptr);
  MxPtr<MxExtractArchiveFile> theirs = f.read(set.get());
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->extractFiles(f.context.get(), u"*", wide(f.dir / "out2").c_str(), nullptr, nullptr, nullptr, 2), 3u);
  for (const char* file : files)
    EXPECT_EQ(readFileBytes(f.dir / "out2/" + file), readFileBytes(kCorpus + file)) << file;
}

// Names are case-sensitive here: a folder holding names that differ only in case keeps them all
// in the archive, the tools see them all, and extraction brings back every one with its bytes,
// from our archive and from python's.
TEST(ZipDisk, NamesDifferingOnlyInCaseAreAllWrittenAndExtracted) {
  Fixture f;
  const std::string src = f.dir / "src";
  const Names files{"Index.html", "index.html", "net/xt_CONNMARK.h", "net/xt_connmark.h"};
  for (const std::string& name : files) put(src + "/" + name, "data of " + name);
  MxPtr<MxItemOptions> o = f.options();
  o->setPathMode(1);
  o->setBaseFolder(wide(f.dir.path).c_str());
  const std::string zip = f.dir / "case.zip";
  MxPtr<MxCreateArchiveFile> w = f.create(zip);
  ASSERT_NE(f.adder(w.get())->addFile(f.context.get(), wide(src).c_str(), nullptr, nullptr, o.get(),
                                      nullptr, 7),
            nullptr);
  EXPECT_EQ(w->getItemCount(MxItemKind::Files, true), 4u);
  f.commit(w.get());
  if (haveTool("python3")) {
    const std::string listed = ziptest::run(
        "/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "[print(i.filename, z.read(i).decode()) for i in z.infolist() if not i.is_dir()]' " + zip);
    for (const std::string& name : files)
      EXPECT_NE(listed.find("src/" + name + " data of " + name), std::string::npos) << listed;
  }
  if (haveTool("unzip")) {
    EXPECT_EQ(sh("cd " + f.dir / "" + " && mkdir unzipped && cd unzipped && unzip -q ../case.zip"), 0);
    for (const std::string& name : files)
      EXPECT_EQ(fileText(f.dir / "unzipped/src/" + name), "data of " + name) << name;
  }

  const std::string theirs = f.dir / "theirs.zip";
  ASSERT_EQ(runCommand("cd " + f.dir / "" + " && /usr/bin/python3 -c 'import sys, zipfile, os; "
                       "z = zipfile.ZipFile(\"theirs.zip\", \"w\"); "
                       "[z.write(os.path.join(d, n)) for d, _, ns in os.walk(\"src\") for n in ns]'"),
            0);
  // The reader's tree folds case, so the second of a pair comes out as "name(0)": nothing is
  // lost, and nothing is written over.
  for (const std::string& archivePath : {zip, theirs}) {
    SCOPED_TRACE(archivePath);
    MxPtr<MxExtractArchiveFile> archive = f.readFile(archivePath);
    ASSERT_TRUE(archive);
    const std::string out = f.dir / "out";
    fs::remove_all(out);
    archive->extractFiles(f.context.get(), u"*", wide(out).c_str(), nullptr, nullptr, nullptr, 3);
    Names found;
    for (const auto& e : fs::recursive_directory_iterator(out + "/src")) {
      if (!e.is_regular_file()) continue;
      const std::string name = fs::relative(e.path(), out + "/src").string();
      const std::string text = fileText(e.path());
      const std::string original = text.substr(std::string("data of ").size());
      EXPECT_TRUE(name == original || name == original + "(0)") << name;
      found.push_back(text);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Names{"data of Index.html", "data of index.html", "data of net/xt_CONNMARK.h",
                            "data of net/xt_connmark.h"}));
  }
}

// Archives of bsdtar, deflated and stored, extract byte for byte.
TEST(ZipDisk, BsdtarArchivesExtract) {
  if (!haveTool("bsdtar")) GTEST_SKIP();
  Fixture f;
  for (const char* form : {"", "--options zip:compression=store"}) {
    SCOPED_TRACE(form);
    const std::string zip = f.dir / "bsdtar.zip";
    fs::remove(zip);
    ASSERT_EQ(sh(std::string("bsdtar --format zip ") + form + " -cf " + zip + " -C " + kCorpus +
                 " alice29.txt paper-100k.pdf"),
              0);
    MxPtr<MxExtractArchiveFile> archive = f.readFile(zip);
    ASSERT_TRUE(archive);
    const std::string out = f.dir / "out";
    fs::remove_all(out);
    EXPECT_EQ(archive->extractFiles(f.context.get(), u"*", wide(out).c_str(), nullptr, nullptr, nullptr, 2), 2u);
    for (const char* file : {"alice29.txt", "paper-100k.pdf"})
      EXPECT_EQ(readFileBytes(out + "/" + file), readFileBytes(kCorpus + file)) << file;
  }
}

// A reader that delivers items only in archive order is walked by its enumeration: every item
// through the pattern, or just the items of a set (the walk stops once they are all found).
TEST(ZipDisk, InOrderReadersExtractThroughTheEnumeration) {
  Fixture f;
  const std::string src = f.dir / "src";
  for (const char* name : {"a.txt", "b.txt", "sub/c.txt"}) put(src + "/" + name, std::string("data of ") + name);
  MxPtr<MxItemOptions> o = f.options();
  o->setPathMode(1);
  o->setBaseFolder(wide(src).c_str());
  MxPtr<MxCreateArchiveFile> w = f.create(f.dir / "order.zip");
  ASSERT_EQ(f.adder(w.get())->addFiles(f.context.get(), wide(src + "/*").c_str(), nullptr, o.get(), nullptr, 0x05), 4u);
  f.commit(w.get());

  MxPtr<MxExtractArchiveFile> archive = f.readFile(f.dir / "order.zip");
  ASSERT_TRUE(archive);
  archive->setFlags(archive->getFlags() | MxReaderFlags::OrderOnly);
  const std::string out = f.dir / "out";
  EXPECT_EQ(archive->extractFiles(f.context.get(), u"*", wide(out).c_str(), nullptr, nullptr, nullptr, 7), 4u);
  for (const char* name : {"a.txt", "b.txt", "sub/c.txt"})
    EXPECT_EQ(fileText(out + "/" + name), std::string("data of ") + name);
  // Existing targets are kept under overwrite mode 0 and not counted.
  EXPECT_EQ(archive->extractFiles(f.context.get(), u"*.txt", wide(out).c_str(), nullptr, nullptr, nullptr, 7), 0u);
  EXPECT_TRUE(f.ends->saw("13:a.txt:13"));

  f.ends->ends.clear();
  MxPtr<MxArchiveItemSet> set;
  mxCreateArchiveItemSet(set);
  set->add(archive->findItem(u"a.txt", MxItemKind::Both));
  const std::string one = f.dir / "one";
  EXPECT_EQ(archive->extractSet(f.context.get(), set.get(), wide(one).c_str(), nullptr, nullptr, nullptr, 1,
                                MxItemKind::Both, 0, 0),
            1u);
  EXPECT_EQ(fileText(one + "/a.txt"), "data of a.txt");
  EXPECT_FALSE(fs::exists(one + "/b.txt"));
  EXPECT_EQ(std::count_if(f.ends->ends.begin(), f.ends->ends.end(),
                          [](const std::string& e) { return e.rfind("13:", 0) == 0; }),
            1);
}

// A symbolic link on disk is stored as the link (the Unix link mode, its target text as the
// data), so that unzip, python and 7zz bring the link itself back; with item flag 0x10 it is
// stored as what it names: the file's data, a folder with what it holds. A followed link that
// leads nowhere, or back into a folder being walked, is stored as a link. Each was stored as
// an empty file, a link to a folder as an empty folder.
TEST(ZipDisk, SymbolicLinksAreStoredAsLinksOrAsWhatTheyName) {
  if (!haveTool("python3") || !haveTool("unzip")) GTEST_SKIP() << "python3 or unzip missing";
  Fixture f;
  const std::string src = f.dir / "src";
  put(src + "/a.txt", "link target");
  put(src + "/dir/inner.txt", "inner");
  const std::pair<const char*, const char*> links[] = {
      {"sym", "a.txt"}, {"dirlink", "dir"}, {"dir/up", ".."}, {"dangling", "missing.txt"}};
  for (const auto& [name, target] : links) fs::create_symlink(target, src + "/" + name);
  const std::string common =
      "src/ dir\nsrc/a.txt file link target\nsrc/dangling link missing.txt\nsrc/dir/ dir\n"
      "src/dir/inner.txt file inner\nsrc/dir/up link ..\n";
  const struct {
    bool follow;
    std::string listed;
  } cases[] = {
      {false, common + "src/dirlink link dir\nsrc/sym link a.txt\n"},
      {true, common + "src/dirlink/ dir\nsrc/dirlink/inner.txt file inner\nsrc/dirlink/up link ..\n"
                      "src/sym file link target\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.follow ? "followed" : "as links");
    MxPtr<MxItemOptions> o = f.options();
    o->setPathMode(1);
    o->setBaseFolder(wide(f.dir.path).c_str());
    if (c.follow) o->setItemFlags(static_cast<uint16_t>(o->getItemFlags() | 0x10));
    const std::string zip = f.dir / (c.follow ? "followed.zip" : "links.zip");
    MxPtr<MxCreateArchiveFile> w = f.create(zip);
    ASSERT_NE(f.adder(w.get())->addFile(f.context.get(), wide(src).c_str(), nullptr, nullptr, o.get(),
                                        nullptr, 7),
              nullptr);
    f.commit(w.get());
    EXPECT_EQ(ziptest::run("/usr/bin/python3 -c 'import sys, zipfile\n"
                           "for i in sorted(zipfile.ZipFile(sys.argv[1]).infolist(), key=lambda i: i.filename):\n"
                           "  t = (i.external_attr >> 16) & 0o170000 if i.create_system == 3 else 0\n"
                           "  kind = \"dir\" if i.is_dir() else \"link\" if t == 0o120000 else \"file\"\n"
                           "  data = \"\" if i.is_dir() else \" \" + zipfile.ZipFile(sys.argv[1]).read(i).decode()\n"
                           "  print(i.filename, kind + data)' " + zip),
              c.listed);
    const std::string out = f.dir / (c.follow ? "unzipped-followed" : "unzipped-links");
    EXPECT_EQ(runCommand("mkdir " + out + " && cd " + out + " && unzip -q " + zip), 0);
    EXPECT_EQ(fs::is_symlink(out + "/src/sym"), !c.follow);
    EXPECT_EQ(fs::is_symlink(out + "/src/dirlink"), !c.follow);
    EXPECT_EQ(fileText(out + "/src/sym"), "link target");
    EXPECT_EQ(fileText(out + "/src/dirlink/inner.txt"), "inner");
    EXPECT_EQ(fs::read_symlink(out + "/src/dangling"), "missing.txt");
    EXPECT_EQ(fs::read_symlink(out + "/src/dir/up"), "..");
    if (haveTool("7zz")) {
      EXPECT_EQ(sh("7zz t " + zip), 0);
    }
  }
}

// Names beyond ASCII, those the DOS code page holds (written in it) and those it does not
// (written in UTF-8): unzip, zipinfo and 7zz test the archive without a word of warning (unzip
// said "mismatching local filename" for each UTF-8 name: the central header had the NTFS
// times field, which makes unzip read a name in its own character set, the local one did
// not), python reads every name as it was on disk, and unzip and 7zz bring back the UTF-8
// ones (a name of the DOS code page comes out of them as that code page leaves it).
TEST(ZipDisk, NamesBeyondAsciiReadSilentlyByTheTools) {
  if (!haveTool("python3") || !haveTool("unzip")) GTEST_SKIP() << "python3 or unzip missing";
  Fixture f;
  const std::string src = f.dir / "src";
  const Names files{"gr\xc3\xb6\xc3\x9f" "e/\xc3\xa4.txt", "r\xc3\xa9sum\xc3\xa9.txt",
                    "\xe6\x97\xa5\xe6\x9c\xac.txt", "\xce\xa9mega.txt"};
  for (const std::string& name : files) put(src + "/" + name, "data of " + name);
  MxPtr<MxItemOptions> o = f.options();
  o->setPathMode(1);
  o->setBaseFolder(wide(src).c_str());
  const std::string zip = f.dir / "names.zip";
  MxPtr<MxCreateArchiveFile> w = f.create(zip);
  ASSERT_EQ(f.adder(w.get())->addFiles(f.context.get(), wide(src + "/*").c_str(), nullptr, o.get(), nullptr, 7), 5u);
  f.commit(w.get());
  for (const std::string& test : {"unzip -t " + zip, "zipinfo " + zip, "7zz t " + zip}) {
    if (!haveTool(test.substr(0, test.find(' ')).c_str())) continue;
    int status = -1;
    const std::string said = ziptest::run(test + " 2>&1", &status);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said.find("mismatch"), std::string::npos) << said;
    EXPECT_EQ(said.find("arning"), std::string::npos) << said;
  }
  EXPECT_EQ(ziptest::run("/usr/bin/python3 -c 'import sys, zipfile\n"
                         "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                         "  print(i.filename)' " + zip + " | sort"),
            "gr\xc3\xb6\xc3\x9f" "e/\ngr\xc3\xb6\xc3\x9f" "e/\xc3\xa4.txt\nr\xc3\xa9sum\xc3\xa9.txt\n"
            "\xce\xa9mega.txt\n\xe6\x97\xa5\xe6\x9c\xac.txt\n");
  for (const std::string& tool : {std::string("unzip -q"), std::string("7zz x -bd")}) {
    if (!haveTool(tool.substr(0, tool.find(' ')).c_str())) continue;
    const std::string out = f.dir / ("out-" + tool.substr(0, tool.find(' ')));
    EXPECT_EQ(runCommand("mkdir " + out + " && cd " + out + " && " + tool + " " + zip + " >/dev/null"), 0);
    EXPECT_EQ(fileText(out + "/" + files[2]), "data of " + files[2]) << tool;
  }
}

// An archive over 4 GiB, both ways: ours (a stored file of 4 GiB and 1 MiB of zeros, then a
// small file whose record lies beyond 4 GiB, so that the end needs the Zip64 records) is tested
// by unzip, 7zz and python and read back by us; 7zz's and zip's archives of the same files are
// read by us. It writes about 4 GiB per archive (one at a time, deleted after): it runs only
// with OST_BIG_ZIP=1.
TEST(ZipDisk, ArchivesOver4GiBBothWays) {
  if (!std::getenv("OST_BIG_ZIP")) GTEST_SKIP() << "set OST_BIG_ZIP=1 to write archives of 4 GiB";
  Fixture f;
  const std::string src = f.dir / "src";
  constexpr uint64_t kBig = (4ull << 30) + (1u << 20);
  fs::create_directories(src);
  { std::ofstream(src + "/big.bin"); }
  fs::resize_file(src + "/big.bin", kBig);  // sparse: nothing is written
  put(src + "/tail.txt", "the end");
  const std::string zip = f.dir / "big.zip";
  // Reads the archive, checks both items' sizes and brings back the small one (and, for ours,
  // tests the big one's data).
  auto readBack = [&](const char* who, bool testBig) {
    SCOPED_TRACE(who);
    EXPECT_GT(fs::file_size(zip), 4ull << 30);
    MxPtr<MxExtractArchiveFile> archive = f.readFile(zip);
    ASSERT_TRUE(archive);
    MxArchiveItem* big = archive->findItem(u"big.bin", MxItemKind::Both);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->getSize(), kBig);
    const std::string out = f.dir / "out";
    fs::remove_all(out);
    EXPECT_EQ(archive->extractFiles(f.context.get(), u"tail.txt", wide(out).c_str(), nullptr, nullptr, nullptr, 2), 1u);
    EXPECT_EQ(fileText(out + "/tail.txt"), "the end");
    if (testBig) {
      EXPECT_EQ(archive->extractFiles(f.context.get(), u"big.bin", wide(out).c_str(), nullptr, nullptr, nullptr, 0x12), 1u);
    }
  };

  MxPtr<MxItemOptions> o = f.options();
  o->setPathMode(0);
  o->setCompressMethod(0, 0, 0);
  MxPtr<MxCreateArchiveFile> w = f.create(zip);
  for (const char* name : {"big.bin", "tail.txt"})
    ASSERT_NE(f.adder(w.get())->addFile(f.context.get(), wide(src + "/" + name).c_str(), nullptr, nullptr, o.get(),
                                        nullptr, 7),
              nullptr);
  f.commit(w.get());
  if (haveTool("unzip")) {
    EXPECT_EQ(sh("unzip -tq " + zip), 0);
  }
  if (haveTool("7zz")) {
    EXPECT_EQ(sh("7zz t " + zip), 0);
  }
  if (haveTool("python3")) {
    EXPECT_EQ(ziptest::run("/usr/bin/python3 -c 'import sys, zipfile\n"
                           "z = zipfile.ZipFile(sys.argv[1]); i = z.getinfo(\"tail.txt\")\n"
                           "print(i.header_offset > 1 << 32, z.read(i).decode())' " + zip),
              "True the end\n");
  }
  readBack("ours", true);
  fs::remove(zip);

  const std::pair<const char*, std::string> tools[] = {
      {"7zz", "7zz a -tzip -mx0 -bd " + zip + " big.bin tail.txt"},
      {"zip", "zip -q -0 " + zip + " big.bin tail.txt"},
  };
  for (const auto& [tool, command] : tools) {
    if (!haveTool(tool)) continue;
    ASSERT_EQ(sh("cd " + src + " && " + command), 0) << tool;
    readBack(tool, false);
    fs::remove(zip);
  }
}

}  // namespace
