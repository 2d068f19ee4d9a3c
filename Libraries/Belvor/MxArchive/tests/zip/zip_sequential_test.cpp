// Front-to-back ZIP reading: the reader in sequential mode over streams that cannot seek (zip
// writing to a pipe, python3's zipfile writing to an unseekable stream, data descriptors with
// and without Zip64 sizes), resynchronising over damage, the callback's phases and answers,
// and the local-header reader with and without a central directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "CryptoTestSupport.h"
#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxArchiveType.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxSession.h"
#include "MxTestStatus.h"
#include "ZipTestSupport.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipExtractArchive.h"
#include "zip/ZipLocalExtractArchive.h"
#include "zip/ZipScanStream.h"

using ziptest::haveTool;
using ziptest::Le;
using ziptest::makeStream;
using ziptest::TempDir;

namespace {

std::string utf8(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// The bytes once, front to back, like a pipe: no seeking, not even a position.
class Pipe : public MxStreamImpl<> {
 public:
  explicit Pipe(Bytes data) : data_(std::move(data)) {}
  uint32_t read(void* buffer, uint32_t count) override {
    // Short reads on purpose: a pipe hands out what has arrived.
    const size_t n = std::min<size_t>({count, data_.size() - position_, 1000});
    if (n) std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    return static_cast<uint32_t>(n);
  }
  uint64_t seek(int64_t, uint32_t, int32_t) override { MX_THROW(MxStatus::SeekNotSupported); }
  uint32_t getStat(MxStat*) override { return MxStreamCaps::Readable; }

 private:
  Bytes data_;
  size_t position_ = 0;
};

struct Seen {
  std::string name;
  Bytes data;
  int32_t status = -1;  // phase 2 status; -1 when the item was not extracted
  uint64_t size = 0;
  uint32_t crc = 0;
};

// Records every item and answers phase 0 from a table by name (default 0: extract).
struct Scan {
  std::map<std::string, int32_t> answers;
  std::vector<Seen> items;
  std::vector<std::string> phases;  // "name:phase"

  static int32_t callback(MxObject*, MxArchiveItem* item, uint32_t phase, MxPtr<MxStream>* output,
                          uint32_t status, void* user) {
    auto* run = static_cast<Scan*>(user);
    MxString path;
    item->getPath(path, nullptr, true);
    const std::string name = utf8(path.str());
    run->phases.push_back(name + ":" + std::to_string(phase));
    if (phase == 0) {
      run->items.push_back(Seen{name, {}, -1, 0, 0});
      auto it = run->answers.find(name);
      return it == run->answers.end() ? 0 : it->second;
    }
    Seen& seen = run->items.back();
    if (phase == 1) {
      run->sink = makeStream();
      *output = run->sink.get();
      return 0;
    }
    seen.status = static_cast<int32_t>(status);
    seen.data = run->sink ? run->sink->data : Bytes{};
    seen.size = item->getSize();
    seen.crc = item->getCrc();
    run->sink.reset();
    return 0;
  }
  const Seen* find(const std::string& name) const {
    for (const Seen& s : items)
      if (s.name == name) return &s;
    return nullptr;
  }
  MxPtr<ziptest::GrowingStream> sink;
};

struct Sequential {
  MxPtr<MxSession> session;
  MxPtr<MxArchiveContext> context;
  MxPtr<ZipExtractArchive> reader;
  MxPtr<MxStream> input;

  explicit Sequential(const Bytes& bytes, MxPasswordListener* passwords = nullptr,
                      MxArchiveOptions* options = nullptr) {
    mxCreateSession(session, u"zip sequential test");
    mxCreateArchiveContext(context, session.get());
    if (passwords) context->setPasswordListener(passwords);
    input = MxPtr<MxStream>(new Pipe(bytes));
    reader = createZipExtractArchive();
    reader->open(session.get(), options, nullptr, nullptr);
    reader->setStream(input.get());
  }
  uint32_t enumerate(Scan& run) {
    return reader->enumerateItems(context.get(), &Scan::callback, &run, MxOpenFlags::Extract);
  }
};

int sh(const std::string& command) { return runCommand(command + " >/dev/null 2>&1"); }

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A stored local entry with its sizes in the header.
Bytes storedEntry(const std::string& name, const std::string& content) {
  const Bytes data = bytesOf(content);
  return Le().u32(0x04034B50).u16(10).u16(0).u16(0).u32(0).u32(zipCrc32(data))
      .u32(static_cast<uint32_t>(data.size())).u32(static_cast<uint32_t>(data.size()))
      .u16(static_cast<uint16_t>(name.size())).u16(0).text(name).bytes(data);
}

// Source files: text that deflates well, noise that does not, one below a folder.
void makeSources(const TempDir& dir) {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "row " + std::to_string(i) + " of the sequential text\n";
  ziptest::writeFile(dir / "a.txt", text);
  Bytes noise(70000);  // more than the reader reads ahead in one block
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
  writeFileBytes(dir / "noise.bin", noise);
  std::filesystem::create_directories(dir / "sub");
  ziptest::writeFile(dir / "sub/c.txt", "small\n");
}

}  // namespace

// zip writing to a pipe sets data descriptors on every item (sizes and CRC after the data);
// streamed standard input gets Zip64 descriptors. Both extract byte for byte from a pipe.
TEST(ZipSequential, ZipPipeOutputExtractsFromAPipe) {
  if (!haveTool("zip")) GTEST_SKIP() << "zip missing";
  TempDir dir;
  makeSources(dir);
  ASSERT_EQ(runCommand("cd " + dir.path + " && zip -q - a.txt noise.bin sub/c.txt 2>/dev/null | cat > p.zip"), 0);
  ASSERT_EQ(runCommand("cd " + dir.path + " && printf 'from stdin\\n' | zip -q - - 2>/dev/null | cat > s.zip"), 0);

  Scan run;
  Sequential seq(readFileBytes(dir / "p.zip"));
  EXPECT_EQ(seq.enumerate(run), 3u);
  for (const char* name : {"a.txt", "noise.bin", "sub/c.txt"}) {
    const Seen* s = run.find(name);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->status, 0) << name;
    const Bytes expected = readFileBytes(dir / name);
    EXPECT_EQ(s->data, expected) << name;
    EXPECT_EQ(s->size, expected.size()) << name;  // taken from the descriptor
    EXPECT_EQ(s->crc, zipCrc32(expected)) << name;
  }
  EXPECT_EQ(run.phases.front(), "a.txt:0");
  EXPECT_EQ(std::vector<std::string>(run.phases.begin(), run.phases.begin() + 3),
            (std::vector<std::string>{"a.txt:0", "a.txt:1", "a.txt:2"}));

  Scan streamed;
  Sequential seq64(readFileBytes(dir / "s.zip"));
  EXPECT_EQ(seq64.enumerate(streamed), 1u);
  ASSERT_EQ(streamed.items.size(), 1u);
  EXPECT_EQ(streamed.items[0].status, 0);
  EXPECT_EQ(streamed.items[0].data, bytesOf("from stdin\n"));
}

// python3's zipfile writing to an unseekable stream: deflated and stored items with data
// descriptors and an archive comment.
TEST(ZipSequential, PythonUnseekableOutput) {
  if (!haveTool("python3")) GTEST_SKIP() << "python3 missing";
  TempDir dir;
  const std::string script =
      "import sys, zipfile\n"
      "class W:\n"
      "  def __init__(s, f): s.f = f\n"
      "  def write(s, b): return s.f.write(b)\n"
      "  def flush(s): s.f.flush()\n"
      "method = zipfile.ZIP_STORED if sys.argv[2] == 'stored' else zipfile.ZIP_DEFLATED\n"
      "with open(sys.argv[1], 'wb') as f:\n"
      "  with zipfile.ZipFile(W(f), 'w', method) as z:\n"
      "    with z.open('one.txt', 'w') as e: e.write(b'first item ' * 500)\n"
      "    with z.open('dir/two.txt', 'w') as e: e.write(b'second')\n"
      "    z.comment = b'archive comment'\n";
  ziptest::writeFile(dir / "w.py", script);
  ASSERT_EQ(sh("python3 " + dir / "w.py" + " " + dir / "d.zip deflated"), 0);
  ASSERT_EQ(sh("python3 " + dir / "w.py" + " " + dir / "s.zip stored"), 0);

  Scan run;
  Sequential seq(readFileBytes(dir / "d.zip"));
  EXPECT_EQ(seq.enumerate(run), 2u);
  ASSERT_TRUE(run.find("one.txt") && run.find("dir/two.txt"));
  std::string first;
  for (int i = 0; i < 500; ++i) first += "first item ";
  EXPECT_EQ(run.find("one.txt")->data, bytesOf(first));
  EXPECT_EQ(run.find("dir/two.txt")->data, bytesOf("second"));
  EXPECT_EQ(utf8(seq.reader->getComment()), "archive comment");

  // Stored items end where the descriptor that describes their bytes follows them.
  Scan stored;
  Sequential seqStored(readFileBytes(dir / "s.zip"));
  EXPECT_EQ(seqStored.enumerate(stored), 2u);
  ASSERT_TRUE(stored.find("one.txt") && stored.find("dir/two.txt"));
  EXPECT_EQ(stored.find("one.txt")->data, bytesOf(first));
  EXPECT_EQ(stored.find("dir/two.txt")->data, bytesOf("second"));
}

// Gives one password to every request.
struct OnePassword : MxObjectImpl<MxPasswordListener> {
  explicit OnePassword(std::string p) : password(std::move(p)) {}
  int32_t getPassword(MxObject*, MxStat*, uint32_t, uint32_t, uint32_t, MxBuffer& out, MxBuffer*) override {
    out.assign(password.data(), static_cast<uint32_t>(password.size()));
    return 0;
  }
  std::string password;
};

// A whole folder as zip writes it to a pipe (every item with a data descriptor): an item of
// several MiB, empty files (stored, sizes only in the descriptor), items after them, and the
// same with traditional encryption, deflated and stored (zip then puts the plain size in the
// header as the compressed size, 12 bytes short of the data). Every item extracts byte for
// byte, as bsdtar extracts the same stream.
TEST(ZipSequential, FolderZippedToAPipe) {
  if (!haveTool("zip") || !haveTool("bsdtar")) GTEST_SKIP() << "tools missing";
  TempDir dir;
  const std::string tree = dir / "tree";
  std::filesystem::create_directories(tree + "/sub");
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i % 5000) + " of a big text file\n";
  ziptest::writeFile(tree + "/big.txt", big);
  ziptest::writeFile(tree + "/empty.txt", "");
  ziptest::writeFile(tree + "/sub/empty2", "");
  ziptest::writeFile(tree + "/sub/z.txt", "after the empty ones\n");
  const std::map<std::string, std::string> expected = {
      {"big.txt", big}, {"empty.txt", ""}, {"sub/empty2", ""}, {"sub/z.txt", "after the empty ones\n"}};
  for (const std::string options : {"", "-0 -P secret", "-P secret"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(runCommand("cd " + tree + " && zip -q -r " + options + " - . 2>/dev/null | cat > " + dir / "p.zip"), 0);
    MxPtr<OnePassword> passwords(new OnePassword("secret"));
    Scan run;
    Sequential seq(readFileBytes(dir / "p.zip"), passwords.get());
    EXPECT_EQ(seq.enumerate(run), 5u);  // the four files and the folder sub/
    for (const auto& [name, data] : expected) {
      const Seen* s = run.find(name);
      ASSERT_TRUE(s) << name;
      EXPECT_EQ(s->status, 0) << name;
      EXPECT_EQ(s->data, bytesOf(data)) << name;
    }
    // bsdtar reads the plain stream to the same files (it does not read encrypted items whose
    // sizes follow them); unzip reads the encrypted one from the file.
    const std::string out = dir / "tool-out";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    ASSERT_EQ(runCommand(options.empty() ? "cd " + out + " && bsdtar -xf - < " + dir / "p.zip"
                                         : "unzip -q -P secret -d " + out + " " + dir / "p.zip"),
              0);
    for (const auto& [name, data] : expected) {
      const Bytes onDisk = readFileBytes(out + "/" + name);
      EXPECT_EQ(onDisk, bytesOf(data)) << name;
    }
  }
  // Without an end record in advance, the item limit and the size limit hold as items come.
  MxPtr<MxArchiveOptionsCD> options;
  mxCreateArchiveOptions(options, 0);
  options->setItemLimit(2);
  MxPtr<OnePassword> secret(new OnePassword("secret"));
  Scan few;
  Sequential limited(readFileBytes(dir / "p.zip"), secret.get(), options.get());
  EXPECT_EQ(statusOf([&] { limited.enumerate(few); }), ZipReaderStatus::TooManyItems);
  EXPECT_EQ(few.items.size(), 2u);  // the third header passes the limit
  options->setItemLimit(100);
  options->setSizeLimit(1 << 20);
  Scan small;
  Sequential sized(readFileBytes(dir / "p.zip"), secret.get(), options.get());
  EXPECT_EQ(sized.enumerate(small), 4u);
  ASSERT_TRUE(small.find("big.txt"));
  EXPECT_EQ(small.find("big.txt")->status, static_cast<int32_t>(ZipReaderStatus::TooLarge));
  EXPECT_EQ(small.find("sub/z.txt")->data, bytesOf("after the empty ones\n"));
}

// AES items whose sizes follow them, as bsdtar and 7zz write them to a pipe (a data
// descriptor, no compressed size in the header): the decoder finds the end of the data, the
// authentication code after it is checked, and every item extracts byte for byte. A changed
// byte fails its own item only.
TEST(ZipSequential, AesItemsZippedToAPipe) {
  if (!haveTool("bsdtar") || !haveTool("7zz")) GTEST_SKIP() << "tools missing";
  TempDir dir;
  makeSources(dir);
  const std::string files = " a.txt noise.bin sub/c.txt 2>/dev/null | cat > ";
  const std::map<std::string, std::string> commands = {
      {"bsdtar.zip", "bsdtar --format zip --options zip:encryption=aes256 --passphrase secret -cf -"},
      {"7zz.zip", "7zz a -tzip -so -mem=AES256 -psecret x.zip"}};
  for (const auto& [archive, command] : commands) {
    SCOPED_TRACE(archive);
    ASSERT_EQ(runCommand("cd " + dir.path + " && " + command + files + archive), 0);
    Bytes bytes = readFileBytes(dir / archive);
    MxPtr<OnePassword> passwords(new OnePassword("secret"));
    Scan run;
    Sequential seq(bytes, passwords.get());
    EXPECT_EQ(seq.enumerate(run), 3u);
    for (const char* name : {"a.txt", "noise.bin", "sub/c.txt"}) {
      const Seen* s = run.find(name);
      ASSERT_TRUE(s) << name;
      EXPECT_EQ(s->status, 0) << name;
      EXPECT_EQ(s->data, readFileBytes(dir / name)) << name;
    }
    // A byte of noise.bin's data changed (past its local header and salt).
    const std::string header = "noise.bin";
    const auto at = std::search(bytes.begin(), bytes.end(), header.begin(), header.end());
    ASSERT_NE(at, bytes.end());
    at[2000] ^= 0x01;
    Scan damaged;
    Sequential again(bytes, passwords.get());
    EXPECT_EQ(again.enumerate(damaged), 2u);
    ASSERT_TRUE(damaged.find("noise.bin") && damaged.find("sub/c.txt"));
    EXPECT_NE(damaged.find("noise.bin")->status, 0);
    EXPECT_EQ(damaged.find("sub/c.txt")->data, readFileBytes(dir / "sub/c.txt"));
  }
}

// A stored item's data without a descriptor behind it, ending fewer bytes than a descriptor's
// length past a read's count: every read hands out at most its count (the buffers are exactly
// that large), and all the bytes come out once, in order.
TEST(ZipSequential, StoredDataEndingInsideTheDescriptorRoomKeepsToTheCount) {
  for (const uint32_t count : {1u, 7u, 512u, 16384u, 20000u}) {
    for (const uint32_t tail : {0u, 1u, 5u, 23u, 24u, 40u}) {
      Bytes data(count + tail);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('a' + i % 26);
      MxPtr<ZipScanStream> scan(new ZipScanStream(MxPtr<MxStream>(new Pipe(data)).get()));
      MxPtr<MxStream> stored(new ZipStoredDataStream(scan.get(), false));
      Bytes out;
      for (int reads = 0; reads < 100000; ++reads) {
        std::vector<uint8_t> buffer(count);
        const uint32_t n = stored->read(buffer.data(), count);
        ASSERT_LE(n, count) << count << " + " << tail;
        if (n == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
      }
      EXPECT_EQ(out, data) << count << " + " << tail;
    }
  }
}

// Damage: garbage in front, between and behind items; a signature cut in two by the window;
// a header whose signature begins at every offset of a 4-byte window is still found.
TEST(ZipSequential, ResynchronisesOverGarbage) {
  for (size_t lead = 0; lead < 8; ++lead) {
    Bytes input(lead, 0x33);
    if (lead >= 2) input[lead - 1] = 0x50;  // a lone 'P' just before the real signature
    const Bytes a = storedEntry("a.txt", "alpha");
    input.insert(input.end(), a.begin(), a.end());
    const Bytes noise = bytesOf("xxPKyyP\x50KzzzP");
    input.insert(input.end(), noise.begin(), noise.end());
    const Bytes b = storedEntry("b.txt", "beta");
    input.insert(input.end(), b.begin(), b.end());
    const Bytes tail = bytesOf("garbage to the end, PK");
    input.insert(input.end(), tail.begin(), tail.end());

    Scan run;
    Sequential seq(input);
    EXPECT_EQ(seq.enumerate(run), 2u) << "lead " << lead;
    ASSERT_EQ(run.items.size(), 2u) << "lead " << lead;
    EXPECT_EQ(run.items[0].data, bytesOf("alpha"));
    EXPECT_EQ(run.items[1].data, bytesOf("beta"));
  }
}

// The answers of phase 0: skip passes over the item's data (by size, or by decoding when only
// a descriptor tells where it ends), 3 stops, 4 cancels; a damaged item reports its status in
// phase 2 and the scan goes on; a skipped item cut short is reported too.
TEST(ZipSequential, CallbackAnswers) {
  if (!haveTool("zip")) GTEST_SKIP() << "zip missing";
  TempDir dir;
  makeSources(dir);
  ASSERT_EQ(runCommand("cd " + dir.path + " && zip -q - a.txt noise.bin sub/c.txt 2>/dev/null | cat > p.zip"), 0);
  ASSERT_EQ(sh("cd " + dir.path + " && zip -q f.zip a.txt noise.bin sub/c.txt"), 0);
  for (const char* file : {"p.zip", "f.zip"}) {
    const Bytes bytes = readFileBytes(dir / file);
    {
      Scan run;
      run.answers = {{"a.txt", 1}, {"noise.bin", 7}};
      Sequential seq(bytes);
      EXPECT_EQ(seq.enumerate(run), 1u) << file;
      ASSERT_EQ(run.items.size(), 3u) << file;
      EXPECT_EQ(run.items[0].status, -1);
      EXPECT_EQ(run.items[2].data, bytesOf("small\n")) << file;
    }
    {
      Scan run;
      run.answers = {{"noise.bin", 3}};
      Sequential seq(bytes);
      EXPECT_EQ(seq.enumerate(run), 1u) << file;
      EXPECT_EQ(run.items.size(), 2u) << file;
    }
    {
      Scan run;
      run.answers = {{"noise.bin", 4}};
      Sequential seq(bytes);
      EXPECT_EQ(statusOf([&] { seq.enumerate(run); }), 4u);
    }
  }
  // A flipped byte inside the deflated text: phase 2 reports the failure and the scan goes
  // on to the items after it.
  Bytes damaged = readFileBytes(dir / "f.zip");
  damaged[200] ^= 0x55;
  Scan run;
  Sequential seq(damaged);
  EXPECT_EQ(seq.enumerate(run), 2u);
  ASSERT_EQ(run.items.size(), 3u);
  EXPECT_NE(run.items[0].status, 0);
  EXPECT_EQ(run.items[2].data, bytesOf("small\n"));

  // A skipped item whose data is cut short.
  Bytes cut = storedEntry("a.txt", "0123456789");
  cut.resize(cut.size() - 4);
  Scan skip;
  skip.answers = {{"a.txt", 1}};
  Sequential seqCut(cut);
  EXPECT_EQ(seqCut.enumerate(skip), 0u);
  EXPECT_EQ(skip.items.size(), 1u);
}

// Records the scan refuses: a masked local header (encrypted central directory).
TEST(ZipSequential, MaskedLocalHeaderIsRefused) {
  Bytes entry = storedEntry("a.txt", "alpha");
  entry[6] = 0x00;
  entry[7] = 0x20;  // general purpose bit 13
  Scan run;
  Sequential seq(entry);
  EXPECT_EQ(statusOf([&] { seq.enumerate(run); }), ZipReaderStatus::MaskedLocalHeader);
}

// The local-header reader lists an archive whose central directory is gone, and extracts from
// it; with the central directory present its records (comments, attributes) take the place of
// the local entries; the factory opens it as its own type.
TEST(ZipLocalReader, ListsFromLocalHeaders) {
  if (!haveTool("python3")) GTEST_SKIP() << "python3 missing";
  TempDir dir;
  ziptest::writeFile(dir / "w.py",
                     "import sys, zipfile\n"
                     "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                     "  for n in ('a.txt', 'sub/b.txt', 'c.txt'):\n"
                     "    i = zipfile.ZipInfo(n); i.comment = ('note ' + n).encode()\n"
                     "    i.compress_type = zipfile.ZIP_DEFLATED\n"
                     "    z.writestr(i, (n + ' body ') * 200)\n");
  ASSERT_EQ(sh("python3 " + dir / "w.py" + " " + dir / "x.zip"), 0);
  const Bytes whole = readFileBytes(dir / "x.zip");
  // Cut where the central directory begins.
  size_t central = 0;
  for (size_t i = 0; i + 4 <= whole.size(); ++i)
    if (whole[i] == 0x50 && whole[i + 1] == 0x4B && whole[i + 2] == 1 && whole[i + 3] == 2) {
      central = i;
      break;
    }
  ASSERT_NE(central, 0u);
  const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(central));

  MxPtr<MxSession> session;
  mxCreateSession(session, u"zip local reader test");
  MxPtr<MxArchiveContext> context;
  mxCreateArchiveContext(context, session.get());
  for (const Bytes* input : {&cut, &whole}) {
    for (uint32_t mode : {0u, ZipLocalExtractArchive::kSkipData}) {
      MxPtr<ZipLocalExtractArchive> reader = createZipLocalExtractArchive(mode);
      reader->open(session.get(), nullptr, nullptr, nullptr);
      reader->setStream(makeStream(*input).get());
      ASSERT_TRUE(reader->readDirectory(context.get()));
      EXPECT_EQ(reader->getItemCount(MxItemKind::Files, true), 3u);
      for (const std::string name : {"a.txt", "sub/b.txt", "c.txt"}) {
        const std::u16string path(name.begin(), name.end());
        MxArchiveItem* item = reader->findItem(path.c_str(), MxItemKind::Files);
        ASSERT_TRUE(item) << name;
        EXPECT_EQ(utf8(item->getComment()), input == &whole ? "note " + name : "") << name;
        auto out = makeStream();
        reader->extractItemToStream(context.get(), item, out.get(), MxOpenFlags::Extract);
        std::string body;
        for (int i = 0; i < 200; ++i) body += name + " body ";
        EXPECT_EQ(out->data, bytesOf(body)) << name;
      }
    }
  }
  EXPECT_TRUE(createZipLocalExtractArchive(0)->getInterface(MxClsid::ZipLocalExtractArchive));

  MxPtr<MxExtractArchive> opened;
  mxOpenArchiveStream(opened, session.get(), context.get(), makeStream(cut).get(),
                      MxArchiveType::ZipLocal, nullptr);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->getItemCount(MxItemKind::Files, true), 3u);
  EXPECT_EQ(statusOf([&] { mxOpenArchiveStream(opened, session.get(), context.get(),
                                       makeStream(bytesOf("no archive here")).get(),
                                       MxArchiveType::ZipLocal, nullptr); }), 1009u);
}

// A stored item whose data holds a whole local header: read through its data (mode 0) the scan
// finds an extra entry; passing over the data (mode bit 0) it does not.
TEST(ZipLocalReader, HeaderInsideItemData) {
  const Bytes inner = storedEntry("ghost.txt", "boo");
  const Bytes outer = storedEntry("outer.bin", std::string(inner.begin(), inner.end()));
  Bytes input = outer;
  const Bytes b = storedEntry("b.txt", "beta");
  input.insert(input.end(), b.begin(), b.end());
  MxPtr<MxSession> session;
  mxCreateSession(session, u"zip local reader test");
  for (uint32_t mode : {0u, ZipLocalExtractArchive::kSkipData}) {
    MxPtr<ZipLocalExtractArchive> reader = createZipLocalExtractArchive(mode);
    reader->open(session.get(), nullptr, nullptr, nullptr);
    reader->setStream(makeStream(input).get());
    ASSERT_TRUE(reader->readDirectory(nullptr));
    EXPECT_EQ(reader->getItemCount(MxItemKind::Files, true), mode == 0 ? 3u : 2u);
    EXPECT_EQ(reader->findItem(u"ghost.txt", MxItemKind::Files) != nullptr, mode == 0);
  }
}

// Names that differ only in case, written with data descriptors (python3 onto an unseekable
// stream): every central record takes the place of its own local entry, matched by its offset
// and exact name, so each item extracts with its bytes, the second under its "(0)" name.
TEST(ZipLocalReader, CentralRecordsFindTheirOwnEntryAmongNamesDifferingInCase) {
  if (!haveTool("python3")) GTEST_SKIP() << "python3 missing";
  TempDir dir;
  ziptest::writeFile(dir / "w.py",
                     "import sys, zipfile\n"
                     "class W:\n"
                     "  def __init__(s, f): s.f = f\n"
                     "  def write(s, b): return s.f.write(b)\n"
                     "  def flush(s): s.f.flush()\n"
                     "with open(sys.argv[1], 'wb') as f:\n"
                     "  with zipfile.ZipFile(W(f), 'w', zipfile.ZIP_DEFLATED) as z:\n"
                     "    for n in ('Index.html', 'index.html', 'net/xt_CONNMARK.h', 'net/xt_connmark.h'):\n"
                     "      with z.open(n, 'w') as e: e.write(('body of ' + n).encode() * 50)\n");
  ASSERT_EQ(sh("python3 " + dir / "w.py" + " " + dir / "d.zip"), 0);
  MxPtr<MxSession> session;
  mxCreateSession(session, u"zip local reader test");
  MxPtr<MxArchiveContext> context;
  mxCreateArchiveContext(context, session.get());
  MxPtr<ZipLocalExtractArchive> reader = createZipLocalExtractArchive(0);
  reader->open(session.get(), nullptr, nullptr, nullptr);
  reader->setStream(makeStream(readFileBytes(dir / "d.zip")).get());
  ASSERT_TRUE(reader->readDirectory(context.get()));
  EXPECT_EQ(reader->getItemCount(MxItemKind::Files, true), 4u);
  const std::pair<const char16_t*, std::string> items[] = {
      {u"Index.html", "Index.html"},
      {u"index.html(0)", "index.html"},
      {u"net/xt_CONNMARK.h", "net/xt_CONNMARK.h"},
      {u"net/xt_connmark.h(0)", "net/xt_connmark.h"}};
  for (const auto& [path, stored] : items) {
    MxArchiveItem* item = reader->findItem(path, MxItemKind::Files);
    ASSERT_TRUE(item) << stored;
    std::string body;
    for (int i = 0; i < 50; ++i) body += "body of " + stored;
    EXPECT_EQ(item->getSize(), body.size()) << stored;  // from the central record
    auto out = makeStream();
    EXPECT_EQ(statusOf([&] { reader->extractItemToStream(context.get(), item, out.get(), MxOpenFlags::Extract); }),
              0u) << stored;
    EXPECT_EQ(out->data, bytesOf(body)) << stored;
  }
}
