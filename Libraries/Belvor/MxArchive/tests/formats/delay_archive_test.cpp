// The in-place update of ZIP archives: the engine's metadata update of a container (content
// copied raw, no password asked, readable by 7zz with the same password), a commit killed at
// every step, adds, replacements, moves, marks and save-as, and raw copies between archives
// made by other tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxCreateArchive.h"
#include "MxArchive/MxDelayArchive.h"
#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxFileSearch.h"
#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxSession.h"
#include "MxTestStatus.h"
#include "ZipTestSupport.h"
#include "zip/MxZipCentralEnd.h"
#include "zip/ZipCreateArchive.h"
#include "zip/ZipExtractArchive.h"
#include "formats/CurrentSfxEngine.h"
#include "ostplatform/winfs.h"

using namespace ziptest;
namespace fs = std::filesystem;

namespace {

const std::string kCorpus = std::string(OST_CORPUS_DIR "/");
const std::string kPython = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
const std::string kPassword = "s3cret pass";

void writeBytes(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class Passwords : public MxObjectImpl<MxPasswordListener> {
 public:
  void* getInterface(uint32_t id) override {
    return id == MxIid::PasswordListener ? static_cast<MxPasswordListener*>(this) : nullptr;
  }
  int32_t getPassword(MxObject*, MxStat*, uint32_t, uint32_t, uint32_t, MxBuffer& out, MxBuffer*) override {
    ++asked;
    out.assign(kPassword.data(), static_cast<uint32_t>(kPassword.size()));
    return 0;
  }
  int asked = 0;
};

// Records the update's own operations; kills the process at a chosen notification.
class Recorder : public MxObjectImpl<MxArchiveListener> {
 public:
  void* getInterface(uint32_t) override { return nullptr; }
  int32_t begin(MxObject*, MxObject*, uint32_t op, const char16_t*, uint64_t total) override {
    step();
    begun[op] = total;
    if (op == 14) updateTotal = total;
    if (op == cancelBeginOp && ++beginsSeen == cancelAtBegin) return 4;
    return 0;
  }
  int32_t progress(MxObject*, MxObject*, uint32_t op, const char16_t*, uint64_t, uint64_t) override {
    step();
    if (op == 14) ++updateSteps;
    return 0;
  }
  int32_t end(MxObject*, MxObject*, uint32_t op, const char16_t*, uint32_t status) override {
    step();
    if (op == 14) updateEnd = status;
    if (op == 26 || op == 31) events.push_back(op);
    return 0;
  }
  void step() {
    if (++notifications == killAt) ::kill(::getpid(), SIGKILL);
  }
  int killAt = 0;
  int notifications = 0;
  uint32_t cancelBeginOp = 0;
  int cancelAtBegin = 0;
  int beginsSeen = 0;
  uint64_t updateTotal = 0;
  int updateSteps = 0;
  uint32_t updateEnd = 99;
  std::vector<uint32_t> events;
  std::map<uint32_t, uint64_t> begun;  // the total of each operation's last begin
};

struct Fixture {
  Fixture() {
    mxCreateSession(session, u"delay archive test");
    mxCreateArchiveContext(context, session.get());
    passwords = MxPtr<Passwords>(new Passwords());
    context->setPasswordListener(passwords.get());
  }

  MxPtr<MxItemOptions> options(uint32_t method, uint16_t level, bool encrypted = false) {
    MxPtr<MxItemOptions> o;
    mxCreateItemOptions(o, 0);
    o->setCompressMethod(method, level, 0);
    if (encrypted) o->setEncryption(0x6610, 256, 0x4101);
    return o;
  }

  // An archive of (stored name, disk file, encrypted) written by the ZIP writer.
  void write(const std::string& zip, const std::vector<std::tuple<std::u16string, std::string, bool>>& items) {
    MxPtr<MxCreateArchiveFile> w;
    createZipArchiveFile(w, session.get(), context.get(), wide(zip).c_str(), nullptr, nullptr);
    auto* add = static_cast<MxArchiveAddFile*>(w->getInterface(MxClsid::CreateArchiveFile));
    for (const auto& [name, file, encrypted] : items)
      ASSERT_NE(add->addFile(context.get(), wide(file).c_str(), nullptr, name.c_str(),
                             options(8, 9, encrypted).get(), nullptr, 7), nullptr);
    MxPtr<MxObject> reader;
    w->commit(reader, context.get());
  }

  MxPtr<MxExtractArchive> reader(const std::string& zip) {
    MxPtr<MxStream> s;
    mxCreateFileStream(s, wide(zip).c_str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                       MxFileAccess::OpenExisting, nullptr, nullptr, 0);
    MxPtr<ZipExtractArchive> r = createZipExtractArchive();
    r->open(session.get(), nullptr, nullptr, nullptr);
    if (!r->setStream(s.get()) || !r->readDirectory(context.get())) return nullptr;
    return MxPtr<MxExtractArchive>(static_cast<MxExtractArchive*>(r.get()));
  }

  MxPtr<MxDelayArchive> open(const std::string& zip) {
    MxPtr<MxExtractArchive> r = reader(zip);
    MxPtr<MxDelayArchive> d;
    if (r) createDelayArchive(d, session.get(), 255, r.get(), nullptr);
    return d;
  }

  MxArchiveAddFile* adder(MxDelayArchive* d) {
    return static_cast<MxArchiveAddFile*>(d->getInterface(MxClsid::CreateArchiveFile));
  }

  // The stored bytes of an item, as they lie in the archive.
  Bytes raw(const std::string& zip, const std::u16string& name) {
    MxPtr<MxExtractArchive> r = reader(zip);
    if (!r) return {};
    MxArchiveItem* item = r->findItem(name.c_str(), MxItemKind::Files);
    if (!item) return {};
    MxPtr<MxStream> data;
    r->openItemStream(data, context.get(), item, MxOpenFlags::Raw);
    auto out = makeStream();
    uint64_t read = 0, written = 0;
    data->copyTo(out.get(), ~0ull, &read, &written);
    return out->data;
  }

  MxPtr<MxSession> session;
  MxPtr<MxArchiveContext> context;
  MxPtr<Passwords> passwords;
  TempDir dir;
};

// python3 lists "name size" per member after testing every CRC.
std::string pythonList(const std::string& zip) {
  return run(kPython + " -c \"import zipfile,sys\nz=zipfile.ZipFile('" + zip +
             "')\nassert z.testzip() is None\nfor i in z.infolist(): print(i.filename, i.file_size)\" 2>&1");
}

// The engine's container: "Content" strong-encrypted, the metadata member in the clear.
void makeContainer(Fixture& f, const std::string& zip) {
  writeBytes(f.dir / "content", readFile(kCorpus + "paper-100k.pdf"));
  writeFile(f.dir / "old.json", "{\"assets\":[\"old\"]}");
  f.write(zip, {{u"Content", f.dir / "content", true}, {u"__OSTASSET_.json", f.dir / "old.json", false}});
}

// The engine's metadata update: addFile with overwrite mode 2, path mode 0, flags 7, then commit.
void updateMetadata(Fixture& f, const std::string& zip, Recorder* recorder) {
  writeFile(f.dir / "__OSTASSET_.json", "{\"assets\":[\"new\",\"newer\"]}");
  MxPtr<MxDelayArchive> d = f.open(zip);
  ASSERT_TRUE(d);
  MxPtr<MxItemOptions> o = f.options(8, 9);
  o->setOverwriteMode(2);
  o->setPathMode(0);
  MxArchiveItem* placed = f.adder(d.get())->addFile(f.context.get(), wide(f.dir / "__OSTASSET_.json").c_str(),
                                                    nullptr, nullptr, o.get(), nullptr, 7);
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->getFlags() & 0xF, 0x6);
  EXPECT_EQ(d->getItemCount(MxItemKind::Files, true), 2u);
  if (recorder) f.context->addListener(recorder);
  d->commit(f.context.get(), wide(zip).c_str(), nullptr, nullptr, nullptr, 0);
  if (recorder) f.context->removeListener(recorder);
}

}  // namespace

TEST(DelayArchive, EngineMetadataUpdateCopiesTheContentRaw) {
  if (!haveTool("7zz")) GTEST_SKIP();
  Fixture f;
  const std::string zip = f.dir / "doc.ostrel";
  makeContainer(f, zip);
  const Bytes contentBefore = f.raw(zip, u"Content");
  ASSERT_FALSE(contentBefore.empty());
  const int askedBefore = f.passwords->asked;
  MxPtr<Recorder> recorder(new Recorder());
  updateMetadata(f, zip, recorder.get());

  EXPECT_EQ(f.passwords->asked, askedBefore);  // the content is never decrypted
  EXPECT_EQ(recorder->updateTotal, 3u);
  EXPECT_EQ(recorder->updateSteps, 3);
  EXPECT_EQ(recorder->updateEnd, 0u);
  EXPECT_EQ(f.raw(zip, u"Content"), contentBefore);
  const std::string meta = run(kPython + " -c \"import zipfile;print(zipfile.ZipFile('" + zip +
                               "').read('__OSTASSET_.json').decode())\"");
  EXPECT_NE(meta.find("newer"), std::string::npos) << meta;
  EXPECT_EQ(sh("7zz t '-p" + kPassword + "' " + zip), 0);
  ASSERT_EQ(sh("cd " + f.dir.path + " && 7zz x -oout '-p" + kPassword + "' " + zip), 0);
  EXPECT_EQ(readFile(f.dir / "out/Content"), readFile(kCorpus + "paper-100k.pdf"));
  // Nothing is left beside the archive.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(f.dir.path)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"content", "old.json", "__OSTASSET_.json", "doc.ostrel", "out"}));
}

// A commit killed at every notification it sends leaves the old or the new archive, whole, and
// nothing beside it.
TEST(DelayArchive, CommitKilledAtEveryStepLeavesOneWholeArchive) {
  if (!haveTool("7zz")) GTEST_SKIP();
  Fixture f;
  const std::string zip = f.dir / "doc.ostrel";
  makeContainer(f, zip);
  const Bytes original = readFile(zip);
  // The temporary files a writer may leave.
  const auto leftOver = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(f.dir.path))
      if (e.path().extension() == ".tmp") names.insert(e.path().filename());
    return names;
  };
  int oldSeen = 0, newSeen = 0;
  for (int killAt = 1; killAt < 200; ++killAt) {
    writeBytes(zip, original);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Recorder* recorder = new Recorder();
      recorder->killAt = killAt;
      recorder->addRef();
      try {
        updateMetadata(f, zip, recorder);
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool finished = WIFEXITED(status);
    if (finished) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << killAt;
    } else {
      EXPECT_EQ(WTERMSIG(status), SIGKILL) << killAt;
    }
    ASSERT_EQ(sh("7zz t '-p" + kPassword + "' " + zip), 0) << "killed at " << killAt;
    EXPECT_EQ(leftOver(), std::set<std::string>()) << "killed at " << killAt;
    const std::string meta = run(kPython + " -c \"import zipfile;print(zipfile.ZipFile('" + zip +
                                 "').read('__OSTASSET_.json').decode())\"");
    if (meta.find("newer") != std::string::npos) ++newSeen;
    else if (meta.find("old") != std::string::npos) ++oldSeen;
    else ADD_FAILURE() << "killed at " << killAt << ": " << meta;
    if (finished) break;
  }
  EXPECT_GT(oldSeen, 3);
  EXPECT_GE(newSeen, 1);
}

TEST(DelayArchive, AddReplaceMoveMarkAndSaveAs) {
  Fixture f;
  const std::string zip = f.dir / "a.zip";
  writeFile(f.dir / "a", std::string(3000, 'a'));
  writeFile(f.dir / "e", "the e file");
  writeFile(f.dir / "g", "the g file");
  writeFile(f.dir / "n", "a new file");
  f.write(zip, {{u"a.txt", f.dir / "a", false}, {u"d/e.txt", f.dir / "e", false}, {u"d/g.txt", f.dir / "g", false}});
  const Bytes before = readFile(zip);
  const Bytes rawA = f.raw(zip, u"a.txt");
  MxPtr<MxDelayArchive> d = f.open(zip);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->getItemCount(MxItemKind::Both, true), 4u);
  EXPECT_EQ(d->getUpdateFlags(true) & 0x17, 0x7u);
  MxArchiveAddFile* add = f.adder(d.get());

  // Errors change nothing.
  EXPECT_EQ(statusOf([&] { add->addFile(f.context.get(), u"/tmp/x?", nullptr, nullptr, nullptr, nullptr, 7); }), 1010u);
  MxArchiveItem* a = d->findItem(u"a.txt", MxItemKind::Files);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(statusOf([&] { d->moveItem(f.context.get(), a, nullptr, u"d/e.txt"); }), 1005u);
  // Names with a control character would not extract: refused when they are given.
  EXPECT_EQ(statusOf([&] { d->moveItem(f.context.get(), a, nullptr, u"line\nbreak.txt"); }), 1010u);
  EXPECT_EQ(statusOf([&] { add->addFile(f.context.get(), wide(f.dir / "n").c_str(), nullptr, u"tab\tn.txt",
                                        nullptr, nullptr, 7); }),
            1010u);
  EXPECT_EQ(d->getUpdateFlags(true) & 0x10, 0u);
  EXPECT_EQ(d->moveItem(f.context.get(), a, nullptr, u"a.txt"), a);
  EXPECT_EQ(add->addFile(f.context.get(), wide(zip).c_str(), nullptr, nullptr, nullptr, nullptr, 7), nullptr);
  MxPtr<MxItemOptions> keep = f.options(8, 6);
  keep->setOverwriteMode(0);
  EXPECT_EQ(add->addFile(f.context.get(), wide(f.dir / "n").c_str(), nullptr, u"a.txt", keep.get(), nullptr, 7), nullptr);

  // A move creates the folder on the way; the item stays stored and is copied raw.
  MxArchiveItem* moved = d->moveItem(f.context.get(), a, nullptr, u"b/y.txt");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->getFlags() & 0x200F, 0x2001);
  EXPECT_NE(d->getUpdateFlags(true) & 0x10, 0u);
  // Marks: deleted, and back to stored.
  MxArchiveItem* g = d->findItem(u"d/g.txt", MxItemKind::Files);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(d->changeItemFlags(f.context.get(), g, 0x8 | 0x40, 0, false), 1u);
  EXPECT_EQ(g->getFlags() & 0xF, 0x8);
  EXPECT_EQ(d->changeItemFlags(f.context.get(), g, 0, 0x8, false), 1u);
  EXPECT_EQ(g->getFlags() & 0xF, 0x1);
  d->changeItemFlags(f.context.get(), g, 0x8, 0, false);
  EXPECT_EQ(d->getItemCount(MxItemKind::Both, true), 5u);  // deleted items still count
  // A new file; a name with ".." keeps none of them.
  ASSERT_NE(add->addFile(f.context.get(), wide(f.dir / "n").c_str(), nullptr, u"../x/../../n.txt",
                         nullptr, nullptr, 7), nullptr);
  ASSERT_NE(d->findItem(u"x/n.txt", MxItemKind::Files), nullptr);
  // A pending file without any source is written empty.
  MxStat fileStat(u"d", MX_STAT_NAME | MX_STAT_ATTRIBUTES);
  fileStat.setAttributes(0x20);
  MxArchiveItem* folderD = d->findItem(u"d", MxItemKind::Folders);
  ASSERT_NE(folderD, nullptr);
  MxPtr<MxDelayArchive> saved;
  d->saveAs(saved, f.context.get(), wide(f.dir / "saved.zip").c_str(), nullptr, 0, nullptr, nullptr, 0);
  ASSERT_TRUE(saved);
  EXPECT_EQ(readFile(zip), before);
  EXPECT_NE(d->findItem(u"b/y.txt", MxItemKind::Files), nullptr);  // the tree is as it was

  // Commit to another path: the old file stays, the archive now names the new one.
  const std::string other = f.dir / "b.zip";
  d->commit(f.context.get(), wide(other).c_str(), nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(readFile(zip), before);
  EXPECT_EQ(f.raw(other, u"b/y.txt"), rawA);
  for (const std::string& archive : {other, f.dir / "saved.zip"}) {
    const std::string listing = pythonList(archive);
    EXPECT_NE(listing.find("b/y.txt 3000"), std::string::npos) << listing;
    EXPECT_NE(listing.find("d/e.txt 10"), std::string::npos) << listing;
    EXPECT_NE(listing.find("x/n.txt 10"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("g.txt"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(".."), std::string::npos) << listing;
    if (haveTool("unzip")) {
      EXPECT_EQ(sh("unzip -t " + archive), 0) << archive;
    }
  }
  // After the commit the tree is read again from the new file, all items stored.
  {
    MxPtr<MxIterator> it;
    d->createIterator(it, MxItemKind::Both, true, 0, 0);
    while (it && it->hasNext()) {
      MxArchiveItem* i = it->next();
      MxString p;
      i->getPath(p, nullptr, true);
      std::string n(p.str(), p.str() + MxString::length(p.str()));
      EXPECT_EQ(i->getFlags() & 0x200E, 0) << n;
    }
  }
  EXPECT_EQ(d->getUpdateFlags(true) & 0x10, 0u);
  MxArchiveItem* e = d->findItem(u"d/e.txt", MxItemKind::Files);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->getFlags() & 0xF, 0x1);

  // A folder turned into a file by replaceItem has no source: it is written as an empty file.
  folderD = d->findItem(u"d", MxItemKind::Folders);
  ASSERT_NE(folderD, nullptr);
  ASSERT_NE(d->replaceItem(f.context.get(), folderD, &fileStat, nullptr, nullptr, nullptr), nullptr);
  d->commit(f.context.get(), nullptr, nullptr, nullptr, nullptr, 0);
  const std::string listing = pythonList(other);
  EXPECT_NE(listing.find("d 0"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("d/e.txt"), std::string::npos) << listing;
}

// Replacing a stored item with a link: its data come from the link, and from the old data when
// the link fails (event 26); a commit that cannot write an item keeps the old file.
TEST(DelayArchive, ReplacedItemFallsBackToItsOldDataAndFailuresKeepTheOldFile) {
  Fixture f;
  const std::string zip = f.dir / "r.zip";
  writeFile(f.dir / "one", "first version");
  writeFile(f.dir / "two", "second version, longer");
  f.write(zip, {{u"one.txt", f.dir / "one", false}, {u"two.txt", f.dir / "two", false}});
  MxPtr<MxDelayArchive> d = f.open(zip);
  ASSERT_TRUE(d);
  MxArchiveItem* one = d->findItem(u"one.txt", MxItemKind::Files);
  MxPtr<MxDataLink> missing;
  mxCreateDataLinkFile(missing, wide(f.dir / "no-such-file").c_str());
  MxArchiveItem* replaced = d->replaceItem(f.context.get(), one, nullptr, nullptr, missing.get(), nullptr);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->getFlags() & 0xF, 0x6);
  MxPtr<Recorder> recorder(new Recorder());
  f.context->addListener(recorder.get());
  d->commit(f.context.get(), nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(recorder->events, std::vector<uint32_t>{26});
  EXPECT_NE(pythonList(zip).find("one.txt 13"), std::string::npos);

  // A new item whose file vanished: the commit fails and the old file stays byte for byte.
  writeFile(f.dir / "three", "third");
  ASSERT_NE(f.adder(d.get())->addFile(f.context.get(), wide(f.dir / "three").c_str(), nullptr, nullptr,
                                      nullptr, nullptr, 7), nullptr);
  fs::remove(f.dir / "three");
  const Bytes before = readFile(zip);
  EXPECT_NE(statusOf([&] { d->commit(f.context.get(), nullptr, nullptr, nullptr, nullptr, 0); }), 0u);
  EXPECT_EQ(readFile(zip), before);
  // A listener's cancel at the second item stops the commit the same way.
  recorder->cancelBeginOp = 15;
  recorder->cancelAtBegin = 2;
  EXPECT_EQ(statusOf([&] { d->commit(f.context.get(), nullptr, nullptr, nullptr, nullptr, 0); }), 4u);
  f.context->removeListener(recorder.get());
  EXPECT_EQ(recorder->updateEnd, 4u);
  EXPECT_EQ(readFile(zip), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path), fs::directory_iterator()), 3);

  // A write the file system refuses (the new file outgrows the file size limit, as on a full
  // disk): the old file stays and the new one's temporary file is gone, with the bytes
  // written into it before the refusal.
  Bytes noise(300000);
  std::mt19937 rng(3);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  writeBytes(f.dir / "three", noise);  // the new item added above, back in place
  {
    FileSizeLimit limit(100000);
    EXPECT_NE(statusOf([&] { d->commit(f.context.get(), nullptr, nullptr, nullptr, nullptr, 0); }), 0u);
  }
  EXPECT_EQ(readFile(zip), before);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(f.dir.path)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"one", "r.zip", "three", "two"}));
}

// The archive's own file reached by another path (a link) is the same file: a read-only
// archive refuses a commit through it, whatever the path text says.
TEST(DelayArchive, SameFileIsFoundByIdentityNotByPathText) {
  Fixture f;
  const std::string zip = f.dir / "ro.zip";
  writeFile(f.dir / "one", "first version");
  f.write(zip, {{u"one.txt", f.dir / "one", false}});
  fs::create_symlink(zip, f.dir / "alias.zip");
  fs::permissions(zip, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  MxPtr<MxDelayArchive> d = f.open(zip);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->getUpdateFlags(false) & 0x7, 0x5u);
  const Bytes before = readFile(zip);
  EXPECT_EQ(statusOf([&] { d->commit(f.context.get(), wide(f.dir / "alias.zip").c_str(), nullptr, nullptr, nullptr, 0); }), 1008u);
  EXPECT_EQ(readFile(zip), before);
  EXPECT_TRUE(fs::is_symlink(f.dir / "alias.zip"));
}

// Raw copies of items written by other tools: WinZip AES, data descriptors (Zip64 ones too),
// stored and deflated; the copies keep their stored bytes and still test good.
TEST(DelayArchive, RawCopiesBetweenArchivesKeepTheirBytes) {
  if (!haveTool("7zz") || !haveTool("zip")) GTEST_SKIP();
  Fixture f;
  const std::string text = kCorpus + "alice29.txt";
  ASSERT_EQ(sh("cd " + f.dir.path + " && cp " + text + " alice.txt && 7zz a -tzip -mem=AES256 '-p" + kPassword +
               "' aes.zip alice.txt"), 0);
  ASSERT_EQ(sh("cd " + f.dir.path + " && cat alice.txt | zip -q dd.zip - && cat alice.txt | zip -q -fz dd64.zip -"), 0);
  ASSERT_EQ(sh("cd " + f.dir.path + " && zip -q -0 st.zip alice.txt"), 0);
  const std::string out = f.dir / "copies.zip";
  MxPtr<MxCreateArchiveFile> w;
  createZipArchiveFile(w, f.session.get(), f.context.get(), wide(out).c_str(), nullptr, nullptr);
  std::map<std::string, Bytes> rawBefore;
  std::vector<MxPtr<MxExtractArchive>> keep;
  for (const char* name : {"aes.zip", "dd.zip", "dd64.zip", "st.zip"}) {
    MxPtr<MxExtractArchive> r = f.reader(f.dir / name);
    ASSERT_TRUE(r) << name;
    MxArchiveItem* item = r->getItem(0, MxItemKind::Files);
    ASSERT_NE(item, nullptr) << name;
    MxStat stat(wide(name).c_str(), MX_STAT_NAME);
    std::string where;
    try {
      w->addItemFrom(f.context.get(), r.get(), item, nullptr, &stat, nullptr);
    } catch (const MxException& e) {
      where = std::string(e.getSourceFile(), e.getSourceFile() + MxString::length(e.getSourceFile())) + ":" +
              std::to_string(e.getSourceLine()) + " status " + std::to_string(e.getStatus());
    }
    ASSERT_EQ(where, "") << name;
    MxString itemName;
    item->getPath(itemName, nullptr, true);
    rawBefore[name] = f.raw(f.dir / name, itemName.str());
    keep.push_back(r);
  }
  MxPtr<MxObject> reopened;
  w->commit(reopened, f.context.get());
  EXPECT_EQ(f.passwords->asked, 0);
  for (const auto& [name, bytes] : rawBefore) EXPECT_EQ(f.raw(out, wide(name)), bytes) << name;
  EXPECT_EQ(sh("7zz t '-p" + kPassword + "' " + out), 0);
  ASSERT_EQ(sh("cd " + f.dir.path + " && 7zz x -ox '-p" + kPassword + "' " + out), 0);
  for (const char* name : {"aes.zip", "dd.zip", "dd64.zip", "st.zip"})
    EXPECT_EQ(readFile(f.dir / (std::string("x/") + name)), readFile(text)) << name;
}

// Archives of other formats are written anew by their own writers: a TAR archive made by tar
// gets an added, a moved and a deleted item over its own file; a gzip file's one item is
// replaced; and a new TAR archive is made from nothing. tar and gzip read the results.
TEST(DelayArchive, OtherFormatsAreWrittenByTheirOwnWriters) {
  if (!haveTool("tar") || !haveTool("gzip")) GTEST_SKIP();
  Fixture f;
  fs::create_directories(f.dir / "d");
  writeFile(f.dir / "a.txt", std::string(5000, 'a'));
  writeFile(f.dir / "d/e.txt", "the e file");
  writeFile(f.dir / "d/g.txt", "the g file");
  writeFile(f.dir / "n.txt", "a new file");
  ASSERT_EQ(sh("cd " + f.dir.path + " && tar cf t.tar a.txt d/e.txt d/g.txt && gzip -k a.txt"), 0);

  const std::string tarPath = f.dir / "t.tar";
  // The updated archive keeps its mode; a new one gets the usual mode of a new file.
  fs::permissions(tarPath, fs::perms(0640));
  MxPtr<MxDelayArchive> d;
  mxOpenDelayFile(d, f.session.get(), f.context.get(), wide(tarPath).c_str(), 255, nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->getUpdateFlags(true) & 0x7, 0x7u);
  MxArchiveItem* g = d->findItem(u"d/g.txt", MxItemKind::Files);
  MxArchiveItem* a = d->findItem(u"a.txt", MxItemKind::Files);
  ASSERT_TRUE(g && a);
  d->changeItemFlags(f.context.get(), g, 0x8, 0, false);
  ASSERT_NE(d->moveItem(f.context.get(), a, nullptr, u"b/y.txt"), nullptr);
  ASSERT_NE(f.adder(d.get())->addFile(f.context.get(), wide(f.dir / "n.txt").c_str(), nullptr, u"d/n.txt",
                                      nullptr, nullptr, 7), nullptr);
  d->commit(f.context.get(), nullptr, nullptr, nullptr, nullptr, 0);
  const std::string listing = run("tar tf " + tarPath);
  EXPECT_EQ(listing, "b/y.txt\nd/e.txt\nd/n.txt\n");
  EXPECT_EQ(run("tar xOf " + tarPath + " b/y.txt"), std::string(5000, 'a'));
  EXPECT_EQ(run("tar xOf " + tarPath + " d/n.txt"), "a new file");
  EXPECT_EQ(static_cast<unsigned>(fs::status(tarPath).permissions()), 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path), fs::directory_iterator()), 5);
  // The tree was read again from the new file: nothing is pending any more.
  EXPECT_EQ(d->getUpdateFlags(true) & 0x10, 0u);
  EXPECT_EQ(d->getItemCount(MxItemKind::Files, true), 3u);

  // A gzip file: its one item replaced by a link to another file.
  const std::string gzPath = f.dir / "a.txt.gz";
  mxOpenDelayFile(d, f.session.get(), f.context.get(), wide(gzPath).c_str(), 255, nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->getUpdateFlags(true) & 0x2, 0x2u);
  MxPtr<MxDataLink> link;
  mxCreateDataLinkFile(link, wide(f.dir / "n.txt").c_str());
  ASSERT_NE(d->replaceItem(f.context.get(), d->getItem(0, MxItemKind::Files), nullptr, nullptr, link.get(), nullptr),
            nullptr);
  d->commit(f.context.get(), nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(run("gzip -dc " + gzPath), "a new file");

  // A new archive of a type with no file yet.
  mxOpenDelayFile(d, f.session.get(), f.context.get(), nullptr, 4, nullptr);
  ASSERT_TRUE(d);
  ASSERT_NE(f.adder(d.get())->addFile(f.context.get(), wide(f.dir / "n.txt").c_str(), nullptr, u"x/n.txt",
                                      nullptr, nullptr, 7), nullptr);
  const std::string fresh = f.dir / "fresh.tar";
  d->commit(f.context.get(), wide(fresh).c_str(), nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(run("tar xOf " + fresh + " x/n.txt"), "a new file");
  EXPECT_EQ(static_cast<unsigned>(fs::status(fresh).permissions()), 0666u & ~ostp::currentUmask());
}

// Names that differ only in case, as zip and tar store them from a folder here: an update that
// removes another item writes them back under their own names with their own bytes (the
// second of each pair came back as "name(0)"), and the update finds each by its exact name.
TEST(DelayArchive, NamesDifferingOnlyInCaseKeepTheirStoredNames) {
  if (!haveTool("zip") || !haveTool("tar")) GTEST_SKIP();
  Fixture f;
  fs::create_directories(f.dir / "src/net");
  for (const char* name : {"Index.html", "index.html", "net/xt_CONNMARK.h", "net/xt_connmark.h", "gone.txt"})
    writeFile(f.dir / (std::string("src/") + name), std::string("data of ") + name);
  ASSERT_EQ(sh("cd " + f.dir / "src" + " && zip -q ../case.zip Index.html index.html net/xt_CONNMARK.h "
               "net/xt_connmark.h gone.txt && tar cf ../case.tar Index.html index.html net/xt_CONNMARK.h "
               "net/xt_connmark.h gone.txt"),
            0);
  for (const char* archive : {"case.zip", "case.tar"}) {
    SCOPED_TRACE(archive);
    const std::string path = f.dir / archive;
    MxPtr<MxDelayArchive> d;
    mxOpenDelayFile(d, f.session.get(), f.context.get(), wide(path).c_str(), 255, nullptr);
    ASSERT_TRUE(d);
    MxArchiveItem* lower = d->findItem(u"index.html", MxItemKind::Files);
    ASSERT_NE(lower, nullptr);
    EXPECT_NE(d->findItem(u"Index.html", MxItemKind::Files), lower);
    MxArchiveItem* gone = d->findItem(u"gone.txt", MxItemKind::Files);
    ASSERT_NE(gone, nullptr);
    d->changeItemFlags(f.context.get(), gone, 0x8, 0, false);
    d->commit(f.context.get(), nullptr, nullptr, nullptr, nullptr, 0);
    fs::remove_all(f.dir / "out");
    fs::create_directories(f.dir / "out");
    ASSERT_EQ(sh("cd " + f.dir / "out" + (std::string(archive) == "case.zip" ? " && unzip -q " : " && tar xf ") + path), 0);
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(f.dir / "out"))
      if (e.is_regular_file()) {
        const std::string name = fs::relative(e.path(), f.dir / "out").string();
        const Bytes data = readFile(e.path());
        EXPECT_EQ(std::string(data.begin(), data.end()), "data of " + name);
        found.push_back(name);
      }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"Index.html", "index.html", "net/xt_CONNMARK.h", "net/xt_connmark.h"}));
  }
}

// Overwrite mode 4: the context's file check names another place, replaces, or keeps.
TEST(DelayArchive, OverwriteModeFourAsksTheFileCheckForANewName) {
  struct Check : MxObjectImpl<MxFileSelection> {
    void* getInterface(uint32_t id) override {
      return id == MxIid::ContextProvider24 ? static_cast<MxFileSelection*>(this) : nullptr;
    }
    int32_t selectFile(MxObject*, const char16_t*, const MxStat&, uint32_t) override { return 0; }
    int32_t askNewName(MxObject*, const char16_t* path, const MxStat&, const MxStat&, uint32_t,
                       MxString& newName) override {
      asked.emplace_back(path);
      if (answers.empty()) return 13;
      newName = answers.front().c_str();
      answers.erase(answers.begin());
      return reply;
    }
    std::vector<std::u16string> answers;
    std::vector<std::u16string> asked;
    int32_t reply = 0;
  };
  Fixture f;
  const std::string zip = f.dir / "m.zip";
  writeFile(f.dir / "one", "first version");
  writeFile(f.dir / "x.txt", "the x file");
  f.write(zip, {{u"one.txt", f.dir / "one", false}, {u"x.txt", f.dir / "x.txt", false}});
  MxPtr<MxDelayArchive> d = f.open(zip);
  ASSERT_TRUE(d);
  MxPtr<Check> check(new Check());
  f.context->setFileCheck(check.get());
  MxPtr<MxItemOptions> ask = f.options(8, 9);
  ask->setOverwriteMode(4);
  writeFile(f.dir / "new", "newer data");
  auto add = [&](const char16_t* name) {
    return f.adder(d.get())->addFile(f.context.get(), wide(f.dir / "new").c_str(), nullptr, name, ask.get(), nullptr, 7);
  };
  // A taken name is offered again; "y/" places the file as y.
  check->answers = {u"x.txt", u"y/"};
  check->reply = 0;
  MxArchiveItem* placed = add(u"one.txt");
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(check->asked, (std::vector<std::u16string>{u"one.txt", u"x.txt"}));
  EXPECT_EQ(d->findItem(u"y", MxItemKind::Files), placed);
  EXPECT_EQ(d->findItem(u"one.txt", MxItemKind::Files)->getFlags() & 0xF, 0x1);
  // No name replaces; any other answer keeps the item; 4 cancels.
  check->answers = {u""};
  placed = add(u"one.txt");
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->getFlags() & 0xF, 0x6);
  check->answers = {u"z"};
  check->reply = 13;
  EXPECT_EQ(add(u"x.txt"), nullptr);
  check->answers = {u"z"};
  check->reply = 4;
  EXPECT_EQ(statusOf([&] { add(u"x.txt"); }), 4u);
  EXPECT_EQ(d->findItem(u"z", MxItemKind::Files), nullptr);
  f.context->setFileCheck(nullptr);
  EXPECT_EQ(add(u"x.txt"), nullptr);  // without a file check the name stays taken
  d->commit(f.context.get(), nullptr, nullptr, nullptr, nullptr, 0);
  const std::string listing = pythonList(zip);
  EXPECT_NE(listing.find("one.txt 10"), std::string::npos) << listing;
  EXPECT_NE(listing.find("x.txt 10"), std::string::npos) << listing;
  EXPECT_NE(listing.find("y 10"), std::string::npos) << listing;
}

// Copy mode 0x1000: the stored bytes are decrypted and encrypted anew with the options'
// encryption, the compression kept. Sources: a WinZip AES item of 7zz (its CRC computed, its
// method taken from its AES field), a plain deflated item of zip and a strong-encrypted item of
// this writer; targets on a seekable file and on a stream that cannot seek.
TEST(DelayArchive, ReencryptedCopiesKeepTheirCompressionUnderTheNewKey) {
  if (!haveTool("7zz") || !haveTool("zip")) GTEST_SKIP();
  struct ForwardOnly : GrowingStream {
    uint32_t getStat(MxStat*) override { return 0x25E & ~MxStreamCaps::RelativeSeek; }
  };
  Fixture f;
  const std::string text = kCorpus + "alice29.txt";
  ASSERT_EQ(sh("cd " + f.dir.path + " && cp " + text + " alice.txt && 7zz a -tzip -mem=AES256 '-p" + kPassword +
               "' aes.zip alice.txt && zip -q plain.zip alice.txt"), 0);
  f.write(f.dir / "strong.zip", {{u"alice.txt", f.dir / "alice.txt", true}});
  // (source, target name, algorithm, key bits)
  const std::vector<std::tuple<std::string, std::u16string, uint16_t, uint16_t>> cases = {
      {"aes.zip", u"aes-strong", 0x6610, 256},
      {"aes.zip", u"aes-traditional", 1, 0},
      {"plain.zip", u"plain-traditional", 1, 0},
      {"strong.zip", u"strong-traditional", 1, 0},
      {"strong.zip", u"strong-plain", 0, 0},
  };
  const std::string out = f.dir / "out.zip";
  MxPtr<MxCreateArchiveFile> w;
  createZipArchiveFile(w, f.session.get(), f.context.get(), wide(out).c_str(), nullptr, nullptr);
  MxPtr<ForwardOnly> sequentialOut(new ForwardOnly());
  MxPtr<ZipCreateArchive> sequential = createZipCreateArchive();
  sequential->create(f.session.get(), f.context.get(), sequentialOut.get(), nullptr, 0);
  std::vector<MxPtr<MxExtractArchive>> keep;
  for (const auto& [zip, name, algorithm, bits] : cases) {
    MxPtr<MxExtractArchive> r = f.reader(f.dir / zip);
    ASSERT_TRUE(r) << zip;
    keep.push_back(r);
    MxArchiveItem* item = r->getItem(0, MxItemKind::Files);
    MxPtr<MxItemOptions> o = f.options(8, 9);
    o->setEncryption(algorithm, bits, algorithm > 1 ? 0x4101 : 0);
    o->setItemFlags(static_cast<uint16_t>(o->getItemFlags() | 0x1000));
    MxStat stat(name.c_str(), MX_STAT_NAME);
    for (MxCreateArchive* writer : {static_cast<MxCreateArchive*>(w.get()), static_cast<MxCreateArchive*>(sequential.get())}) {
      std::string where;
      try {
        writer->addItemFrom(f.context.get(), r.get(), item, nullptr, &stat, o.get());
      } catch (const MxException& e) {
        where = std::string(e.getSourceFile(), e.getSourceFile() + MxString::length(e.getSourceFile())) + ":" +
                std::to_string(e.getSourceLine()) + " status " + std::to_string(e.getStatus());
      }
      ASSERT_EQ(where, "") << std::string(name.begin(), name.end());
    }
  }
  MxPtr<MxObject> reopened;
  w->commit(reopened, f.context.get());
  sequential->commit(reopened, f.context.get());
  writeBytes(f.dir / "sequential.zip", sequentialOut->data);
  const Bytes original = readFile(text);
  for (const std::string& zip : {out, f.dir / "sequential.zip"}) {
    MxPtr<MxExtractArchive> r = f.reader(zip);
    ASSERT_TRUE(r) << zip;
    for (const auto& [source, name, algorithm, bits] : cases) {
      const std::string n(name.begin(), name.end());
      MxArchiveItem* item = r->findItem(name.c_str(), MxItemKind::Files);
      ASSERT_NE(item, nullptr) << n;
      EXPECT_EQ(item->getMethod(), 8u) << n;  // the compression is kept
      uint16_t b = 0, fl = 0;
      EXPECT_EQ(item->getEncryption(&b, &fl), algorithm) << n;
      auto plain = makeStream();
      r->extractItemToStream(f.context.get(), item, plain.get(), MxOpenFlags::Extract);
      EXPECT_EQ(plain->data, original) << zip << " " << n;
    }
    // Other tools read the traditional items (python) and the whole archive (7zz).
    const std::string check = run(kPython + " -c \"import zipfile\nz=zipfile.ZipFile('" + zip +
                                  "')\nfor n in ('aes-traditional','plain-traditional','strong-traditional','strong-plain'):"
                                  "\n  print(n, len(z.read(n, pwd=b'" + kPassword + "')))\" 2>&1");
    EXPECT_EQ(check, "aes-traditional 152089\nplain-traditional 152089\nstrong-traditional 152089\nstrong-plain 152089\n") << zip;
    EXPECT_EQ(sh("7zz t '-p" + kPassword + "' " + zip), 0) << zip;
  }
}

// An encrypted central directory: a commit writes the new directory, and the items it writes,
// under the old directory's key (stored items copied raw); a plain archive whose commit asks
// for central encryption has every item encrypted, stored ones re-encrypted from their bytes;
// an unchanged archive is written without it.
TEST(DelayArchive, CentralDirectoryEncryptionIsCarriedAndNewlyApplied) {
  Fixture f;
  writeFile(f.dir / "one", std::string(4000, '1'));
  writeFile(f.dir / "two", "second file");
  writeFile(f.dir / "n", "a new file");
  auto centralAlgorithm = [&](const std::string& zip) -> int {
    MxPtr<MxExtractArchive> r = f.reader(zip);
    if (!r) return -1;
    auto* end = static_cast<MxZipCentralEndCompress*>(r->getInterface(MxIid::ZipCentralEndCompress));
    return end ? end->getCentralEncryption(nullptr, nullptr) : -2;
  };
  auto contents = [&](const std::string& zip) {
    std::map<std::string, std::string> found;
    MxPtr<MxExtractArchive> r = f.reader(zip);
    if (!r) return found;
    MxPtr<MxIterator> it;
    r->createIterator(it, MxItemKind::Files, true, 0, 0);
    while (it && it->hasNext()) {
      MxArchiveItem* item = it->next();
      auto data = makeStream();
      r->extractItemToStream(f.context.get(), item, data.get(), MxOpenFlags::Extract);
      MxString p;
      item->getPath(p, nullptr, true);
      std::string name(p.str(), p.str() + MxString::length(p.str()));
      found[name + (item->getFlags() & 0x200 ? " encrypted" : "")] = std::string(data->data.begin(), data->data.end());
    }
    return found;
  };
  MxPtr<MxItemOptions> plainOptions = f.options(8, 9);
  const std::map<std::string, std::string> expected = {{"one.txt encrypted", std::string(4000, '1')},
                                                       {"two.txt encrypted", "second file"},
                                                       {"n.txt encrypted", "a new file"}};

  // An archive whose directory is encrypted.
  const std::string masked = f.dir / "masked.zip";
  {
    MxPtr<MxArchiveOptionsCD> ao;
    mxCreateArchiveOptions(ao, 0);
    ao->setCentralEncryption(0x6610, 256, 0x4101);
    MxPtr<MxCreateArchiveFile> w;
    createZipArchiveFile(w, f.session.get(), f.context.get(), wide(masked).c_str(), nullptr, ao.get());
    auto* add = static_cast<MxArchiveAddFile*>(w->getInterface(MxClsid::CreateArchiveFile));
    add->addFile(f.context.get(), wide(f.dir / "one").c_str(), nullptr, u"one.txt", plainOptions.get(), nullptr, 7);
    add->addFile(f.context.get(), wide(f.dir / "two").c_str(), nullptr, u"two.txt", plainOptions.get(), nullptr, 7);
    MxPtr<MxObject> reader;
    w->commit(reader, f.context.get());
  }
  ASSERT_EQ(centralAlgorithm(masked), 0x6610);
  const Bytes rawOne = f.raw(masked, u"one.txt");
  MxPtr<MxDelayArchive> d = f.open(masked);
  ASSERT_TRUE(d);
  ASSERT_NE(f.adder(d.get())->addFile(f.context.get(), wide(f.dir / "n").c_str(), nullptr, u"n.txt",
                                      plainOptions.get(), nullptr, 7), nullptr);
  d->commit(f.context.get(), nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(centralAlgorithm(masked), 0x6610);
  EXPECT_EQ(f.raw(masked, u"one.txt"), rawOne);
  EXPECT_EQ(contents(masked), expected);
  // A fresh context that knows the password only through its listener reads it too.
  {
    Fixture g;
    MxPtr<MxExtractArchive> r = g.reader(masked);
    ASSERT_TRUE(r);
    EXPECT_EQ(g.passwords->asked, 1);
  }

  // A plain archive given central encryption by its commit (on a context that holds no
  // directory key yet: a writer keeps the one it made on its context for later archives).
  {
    MxPtr<MxObject> previous;
    f.context->setObject(previous, MxContextObject::CentralMethod, nullptr);
  }
  const std::string plain = f.dir / "plain.zip";
  f.write(plain, {{u"one.txt", f.dir / "one", false}, {u"two.txt", f.dir / "two", false}});
  MxPtr<MxArchiveOptionsCD> ask;
  mxCreateArchiveOptions(ask, 0);
  ask->setCentralEncryption(0x6610, 256, 0x4101);
  d = f.open(plain);
  ASSERT_TRUE(d);
  d->commit(f.context.get(), wide(f.dir / "unchanged.zip").c_str(), nullptr, ask.get(), nullptr, 0);
  EXPECT_EQ(centralAlgorithm(f.dir / "unchanged.zip"), 0);
  ASSERT_NE(f.adder(d.get())->addFile(f.context.get(), wide(f.dir / "n").c_str(), nullptr, u"n.txt",
                                      plainOptions.get(), nullptr, 7), nullptr);
  d->commit(f.context.get(), wide(f.dir / "encrypted.zip").c_str(), nullptr, ask.get(), nullptr, 0);
  EXPECT_EQ(centralAlgorithm(f.dir / "encrypted.zip"), 0x6610);
  EXPECT_EQ(contents(f.dir / "encrypted.zip"), expected);
}

// What runs around the items: a moved file's source is deleted only once a commit succeeded
// (op 16 counts it), the item limit refuses a commit before anything is written, the comment
// is written, pending items are offered by enumerateItems and reached through their moniker,
// and saveToStream writes the current state into a stream.
TEST(DelayArchive, SourceActionsCommentsAndStreamsAroundTheCommit) {
  Fixture f;
  const std::string zip = f.dir / "s.zip";
  writeFile(f.dir / "one", "first version");
  writeFile(f.dir / "moved", "a file to move in");
  f.write(zip, {{u"one.txt", f.dir / "one", false}});
  const Bytes before = readFile(zip);
  MxPtr<MxDelayArchive> d = f.open(zip);
  ASSERT_TRUE(d);
  MxPtr<MxItemOptions> move = f.options(8, 9);
  move->setSourceAction(2);
  MxArchiveItem* placed = f.adder(d.get())->addFile(f.context.get(), wide(f.dir / "moved").c_str(), nullptr,
                                                    u"moved.txt", move.get(), nullptr, 7);
  ASSERT_NE(placed, nullptr);
  d->setComment(u"updated here");

  // The moniker of a pending item is its file link; that of a stored item names the archive.
  MxPtr<MxDataLink> moniker;
  d->getItemMoniker(moniker, placed);
  ASSERT_TRUE(moniker);
  MxString name;
  moniker->getName(name);
  EXPECT_EQ(std::u16string(name.str()), wide(f.dir / "moved"));
  d->getItemMoniker(moniker, d->findItem(u"one.txt", MxItemKind::Files));
  ASSERT_TRUE(moniker);
  moniker->getName(name);
  EXPECT_EQ(std::u16string(name.str()), wide(zip) + u"@one.txt");

  // The reader's items, then the pending one, each extracted where the callback says.
  struct Enumerated {
    std::vector<std::string> names;
    std::vector<MxPtr<GrowingStream>> data;
    static int32_t callback(MxObject*, MxArchiveItem* item, uint32_t phase, MxPtr<MxStream>* output,
                            uint32_t, void* user) {
      auto* self = static_cast<Enumerated*>(user);
      if (phase == 1) {
        MxString p;
        item->getPath(p, nullptr, true);
        self->names.emplace_back(p.str(), p.str() + MxString::length(p.str()));
        self->data.push_back(makeStream());
        *output = MxPtr<MxStream>(self->data.back().get());
      }
      return 0;
    }
  } seen;
  EXPECT_EQ(d->enumerateItems(f.context.get(), &Enumerated::callback, &seen, MxOpenFlags::Extract), 2u);
  ASSERT_EQ(seen.names, (std::vector<std::string>{"one.txt", "moved.txt"}));
  EXPECT_EQ(std::string(seen.data[1]->data.begin(), seen.data[1]->data.end()), "a file to move in");

  // Into a stream: the current state, the old file untouched.
  auto streamed = makeStream();
  MxPtr<MxDelayArchive> fromStream;
  d->saveToStream(fromStream, f.context.get(), streamed.get(), 0, nullptr, nullptr, 0);
  writeBytes(f.dir / "streamed.zip", streamed->data);
  EXPECT_NE(pythonList(f.dir / "streamed.zip").find("moved.txt 17"), std::string::npos);
  EXPECT_TRUE(fs::exists(f.dir / "moved"));

  // More items than the limit: refused before anything is written; the source stays.
  MxPtr<MxArchiveOptionsCD> limited;
  mxCreateArchiveOptions(limited, 0);
  limited->setItemLimit(2);
  EXPECT_EQ(statusOf([&] { d->commit(f.context.get(), nullptr, nullptr, limited.get(), nullptr, 0); }), 1011u);
  EXPECT_EQ(readFile(zip), before);
  EXPECT_TRUE(fs::exists(f.dir / "moved"));

  MxPtr<Recorder> recorder(new Recorder());
  f.context->addListener(recorder.get());
  d->commit(f.context.get(), nullptr, nullptr, nullptr, nullptr, 0);
  f.context->removeListener(recorder.get());
  EXPECT_EQ(recorder->begun[16], 1u);
  EXPECT_FALSE(fs::exists(f.dir / "moved"));
  const std::string check = run(kPython + " -c \"import zipfile\nz=zipfile.ZipFile('" + zip +
                                "')\nprint(z.comment.decode(), z.read('moved.txt').decode())\" 2>&1");
  EXPECT_EQ(check, "updated here a file to move in\n");
}

// A file moved into an archive is removed only while it is what the archive read: one written
// to after its data went in (here, as the sources are about to be removed) keeps its new bytes
// and is reported as not removed (op 31), while the unchanged one beside it goes.
TEST(DelayArchive, AMovedFileWrittenToDuringTheCommitStays) {
  Fixture f;
  const std::string zip = f.dir / "m.zip";
  writeFile(f.dir / "one", "first version");
  f.write(zip, {{u"one.txt", f.dir / "one", false}});
  writeFile(f.dir / "kept", "read into the archive");
  writeFile(f.dir / "gone", "moved as it is");
  MxPtr<MxDelayArchive> d = f.open(zip);
  ASSERT_TRUE(d);
  MxPtr<MxItemOptions> move = f.options(8, 9);
  move->setSourceAction(2);
  for (const char16_t* name : {u"kept", u"gone"})
    ASSERT_NE(f.adder(d.get())->addFile(f.context.get(), (wide(f.dir.path) + u"/" + name).c_str(), nullptr,
                                        name, move.get(), nullptr, 7),
              nullptr);
  struct LateWriter : MxObjectImpl<MxArchiveListener> {
    std::string path;
    std::vector<uint32_t> notRemoved;
    int32_t begin(MxObject*, MxObject*, uint32_t op, const char16_t*, uint64_t) override {
      if (op == 16) std::ofstream(path, std::ios::app) << " and written later";
      return 0;
    }
    int32_t progress(MxObject*, MxObject*, uint32_t, const char16_t*, uint64_t, uint64_t) override { return 0; }
    int32_t end(MxObject*, MxObject*, uint32_t op, const char16_t*, uint32_t status) override {
      if (op == 31) notRemoved.push_back(status);
      return 0;
    }
  };
  MxPtr<LateWriter> writer(new LateWriter());
  writer->path = f.dir / "kept";
  f.context->addListener(writer.get());
  d->commit(f.context.get(), nullptr, nullptr, nullptr, nullptr, 0);
  f.context->removeListener(writer.get());
  EXPECT_FALSE(fs::exists(f.dir / "gone"));
  const Bytes kept = readFile(f.dir / "kept");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "read into the archive and written later");
  EXPECT_EQ(writer->notRemoved.size(), 1u);
  EXPECT_NE(pythonList(zip).find("kept 21"), std::string::npos) << pythonList(zip);
  EXPECT_NE(pythonList(zip).find("gone 14"), std::string::npos) << pythonList(zip);
}

// A self-extracting archive (a stub put in front by zip -A) keeps its stub through commits
// that ask for it, loses it in one that does not, and stays readable by unzip and 7zz.
TEST(DelayArchive, SelfExtractingArchiveKeepsItsStub) {
  Fixture f;
  Bytes stub(4096);
  for (size_t i = 0; i < stub.size(); ++i) stub[i] = static_cast<uint8_t>(i * 7 + 3);
  stub[0] = 'M', stub[1] = 'Z';
  writeFile(f.dir / "one", "inside the stubbed archive");
  f.write(f.dir / "plain.zip", {{u"one.txt", f.dir / "one", false}});
  const std::string exe = f.dir / "setup.exe";
  Bytes file = stub;
  const Bytes zip = readFile(f.dir / "plain.zip");
  file.insert(file.end(), zip.begin(), zip.end());
  writeBytes(exe, file);
  ASSERT_EQ(sh("zip -A '" + exe + "'"), 0);  // offsets now count from the start of the file

  // The engine over the reader's prefix window: its size, then exactly its bytes.
  {
    MxPtr<MxExtractArchive> r = f.reader(exe);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->getFlags() & MxReaderFlags::Prefixed);
    MxPtr<MxStream> prefix;
    r->getPrefixStream(prefix);
    MxPtr<CurrentSfxEngine> engine = CurrentSfxEngine::create(prefix.get());
    EXPECT_EQ(engine->getStubSize(), 4096u);
    auto out = makeStream();
    EXPECT_EQ(engine->writeStub(out.get()), 4096u);
    EXPECT_EQ(out->data, stub);
    EXPECT_EQ(statusOf([&] { engine->writeStub(nullptr); }), 104u);
    EXPECT_EQ(statusOf([&] { CurrentSfxEngine::create(nullptr)->getStubSize(); }), 102u);
  }

  MxPtr<MxArchiveOptionsCD> keep;
  mxCreateArchiveOptions(keep, 0);
  keep->setFlags(keep->getFlags() | 0x1);  // keep the stub (the default)
  MxPtr<MxDelayArchive> d = f.open(exe);
  ASSERT_TRUE(d);
  for (const char* name : {"two", "three"}) {  // twice: the second commit reads the new file's stub
    writeFile(f.dir / name, std::string("added ") + name);
    ASSERT_NE(f.adder(d.get())->addFile(f.context.get(), wide(f.dir / name).c_str(), nullptr, wide(name).c_str(),
                                        f.options(8, 9).get(), nullptr, 7),
              nullptr);
    d->commit(f.context.get(), nullptr, nullptr, keep.get(), nullptr, 0);
    const Bytes now = readFile(exe);
    ASSERT_GT(now.size(), stub.size() + 4);
    EXPECT_EQ(Bytes(now.begin(), now.begin() + 4096), stub);
    EXPECT_EQ(Bytes(now.begin() + 4096, now.begin() + 4100), (Bytes{'P', 'K', 3, 4}));
    EXPECT_EQ(sh("unzip -tq '" + exe + "'"), 0);  // no "extra bytes" warning either
    if (haveTool("7zz")) {
      EXPECT_EQ(sh("7zz t '" + exe + "'"), 0);
    }
  }
  EXPECT_EQ(run("unzip -p '" + exe + "' one.txt three 2>/dev/null"), "inside the stubbed archiveadded three");
  MxPtr<MxObject> engine;
  keep->getSfxEngine(engine);
  EXPECT_FALSE(engine);  // the commit's own engine is not left on the options

  // Options that do not ask for the stub: the new archive starts with its first record.
  const std::string bare = f.dir / "bare.zip";
  MxPtr<MxArchiveOptionsCD> drop;
  mxCreateArchiveOptions(drop, 0);
  drop->setFlags(drop->getFlags() & ~0x1u);
  d->commit(f.context.get(), wide(bare).c_str(), nullptr, drop.get(), nullptr, 0);
  const Bytes plain = readFile(bare);
  ASSERT_GT(plain.size(), 4u);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 4), (Bytes{'P', 'K', 3, 4}));
  EXPECT_EQ(sh("unzip -tq '" + bare + "'"), 0);
}

// A tree with symbolic links added to an archive in place: every link is stored as the link,
// its target text as its data, so that unzip brings the links back, and a link up the tree is
// never walked (the update walked it again and again and never ended).
TEST(DelayArchive, SymbolicLinksAddedInPlaceAreStoredAsLinks) {
  if (!haveTool("unzip")) GTEST_SKIP() << "unzip missing";
  Fixture f;
  writeFile(f.dir / "first.txt", "first");
  f.write(f.dir / "in.zip", {{u"first.txt", f.dir / "first.txt", false}});
  fs::create_directories(f.dir / "src/dir");
  writeFile(f.dir / "src/a.txt", "link target");
  writeFile(f.dir / "src/dir/inner.txt", "inner");
  for (const auto& [name, target] : {std::pair{"src/sym", "a.txt"}, {"src/dir/up", ".."}, {"src/dirlink", "dir"}})
    fs::create_symlink(target, f.dir / name);
  MxPtr<MxDelayArchive> d = f.open(f.dir / "in.zip");
  ASSERT_TRUE(d);
  MxPtr<MxItemOptions> o = f.options(8, 9);
  o->setPathMode(1);
  o->setBaseFolder(wide(f.dir.path).c_str());
  ASSERT_NE(f.adder(d.get())->addFile(f.context.get(), wide(f.dir / "src").c_str(), nullptr, nullptr, o.get(),
                                      nullptr, 7),
            nullptr);
  d->commit(f.context.get(), nullptr, nullptr, nullptr, nullptr, 0);
  d.reset();
  fs::create_directories(f.dir / "out");
  ASSERT_EQ(sh("cd " + f.dir / "out" + " && unzip -q " + f.dir / "in.zip"), 0);
  EXPECT_EQ(fs::read_symlink(f.dir / "out/src/sym"), "a.txt");
  EXPECT_EQ(fs::read_symlink(f.dir / "out/src/dir/up"), "..");
  EXPECT_EQ(fs::read_symlink(f.dir / "out/src/dirlink"), "dir");
  const Bytes inner = readFile(f.dir / "out/src/dirlink/inner.txt");
  EXPECT_EQ(std::string(inner.begin(), inner.end()), "inner");
  const Bytes first = readFile(f.dir / "out/first.txt");
  EXPECT_EQ(std::string(first.begin(), first.end()), "first");
}
