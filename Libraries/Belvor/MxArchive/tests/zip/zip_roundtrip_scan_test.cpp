// Real files of many sizes written by the ZIP writer through every way item data take (a file
// added from disk, a stream that cannot go back, an item stream the caller writes into; the
// positional and the sequential writer; stored and deflated at levels 1, 6 and 9; in the clear,
// strong-encrypted with AES-256 as the engine's containers are, and with traditional
// encryption; with and without end-of-line translation) and read back by our reader, python3's
// zipfile (zlib) and 7zz, byte for byte.
//
// The suite takes a sample of a few hundred files. For the large run by hand:
//   OST_ZIP_SCAN=full mxarchive_tests --gtest_filter='ZipRoundTripScan.*'
// takes every regular file below the roots (default: /usr/share/doc, /usr/lib/x86_64-linux-gnu
// without its subfolders, the shared corpus and fixtures; OST_ZIP_SCAN_ROOTS=dir:dir:... names
// others; a root ending in "/" is taken without its subfolders) and prints the figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxCreateArchive.h"
#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxSession.h"
#include "MxArchive/MxString.h"
#include "ZipTestSupport.h"
#include "core/FileStream.h"
#include "zip/ZipCreateArchive.h"
#include "zip/ZipExtractArchive.h"

using namespace ziptest;
namespace fs = std::filesystem;

namespace {

const std::string kPassword = "scan pass 7";
const std::string kPython = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
const std::string kFixtures = std::string(OST_SHARED_DIR "/fixtures");

std::u16string wide(const std::string& utf8) {
  const MxString s(utf8.c_str(), MxNpos, MxCodePage::Utf8);
  return s.isEmpty() ? std::u16string() : std::u16string(s.str());
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Passwords : public MxObjectImpl<MxPasswordListener> {
 public:
  void* getInterface(uint32_t id) override {
    return id == MxIid::PasswordListener ? static_cast<MxPasswordListener*>(this) : nullptr;
  }
  int32_t getPassword(MxObject*, MxStat*, uint32_t, uint32_t, uint32_t, MxBuffer& out, MxBuffer*) override {
    out.assign(kPassword.data(), static_cast<uint32_t>(kPassword.size()));
    return 0;
  }
};

// A readable source that cannot go back, as a pipe is.
class OneWayStream : public MxStreamImpl<> {
 public:
  explicit OneWayStream(MxStream* inner) : inner_(inner) {}
  uint32_t read(void* buffer, uint32_t count) override { return inner_->read(buffer, count); }
  uint32_t write(const void*, uint32_t) override { return 0; }
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override {
    if (offset == 0 && origin == MxSeek::Current) return inner_->seek(0, origin, disk);
    MX_THROW(MxStatus::SeekNotSupported);
  }
  uint32_t getStat(MxStat*) override { return MxStreamCaps::Readable; }

 private:
  MxPtr<MxStream> inner_;
};

enum class Writer { Positional, Sequential };
enum class Source { File, OneWay, ItemStream };
enum class Crypt { None, Aes, Traditional };

struct Way {
  Writer writer;
  Source source;
  Crypt crypt;
  uint16_t level;  // 0: stored
  bool eol;        // line ends translated to CR LF on the way in

  std::string archiveKey() const {
    return std::string(writer == Writer::Positional ? "pos" : "seq") +
           (source == Source::File ? "-file" : source == Source::OneWay ? "-pipe" : "-push") +
           (crypt == Crypt::None ? "-clear" : crypt == Crypt::Aes ? "-aes" : "-trad");
  }
  std::string name() const {
    return archiveKey() + (level ? "-d" + std::to_string(level) : "-stored") + (eol ? "-eol" : "");
  }
};

// Every way without translation; the engine's own (a file from disk, positional, AES, level 9)
// first.
std::vector<Way> allWays() {
  std::vector<Way> ways{{Writer::Positional, Source::File, Crypt::Aes, 9, false}};
  for (Writer w : {Writer::Positional, Writer::Sequential})
    for (Source s : {Source::File, Source::OneWay, Source::ItemStream})
      for (Crypt c : {Crypt::None, Crypt::Aes, Crypt::Traditional})
        for (uint16_t level : {0, 1, 6, 9}) {
          const Way way{w, s, c, level, false};
          if (way.name() != ways[0].name()) ways.push_back(way);
        }
  return ways;
}

Bytes fileBytes(const std::string& path) { return readFile(path); }

// What CR LF translation makes of the data: CR, LF and CR LF each become CR LF.
Bytes withCrLf(const Bytes& in) {
  Bytes out;
  out.reserve(in.size() + in.size() / 16);
  for (size_t i = 0; i < in.size(); ++i) {
    const uint8_t c = in[i];
    if (c == '\r' || c == '\n') {
      out.push_back('\r');
      out.push_back('\n');
      if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

struct Member {
  std::string source;
  std::string name;
  Way way;
};

struct Figures {
  size_t files = 0;
  size_t members = 0;
  uint64_t bytes = 0;
  std::vector<std::string> failures;
};

class Scan {
 public:
  explicit Scan(const std::string& folder) : folder_(folder) {
    mxCreateSession(session_, u"zip round-trip scan");
    mxCreateArchiveContext(context_, session_.get());
    passwords_ = MxPtr<Passwords>(new Passwords());
    context_->setPasswordListener(passwords_.get());
  }
  ~Scan() { context_->setPasswordListener(nullptr); }

  void add(const std::string& source, const Way& way) {
    const std::string name = "m" + std::to_string(members_.size()) + "-" + way.name();
    members_.push_back({source, name, way});
    groups_[way.archiveKey()].push_back(members_.size() - 1);
  }

  // Writes every archive and reads it back with every reader.
  Figures run() {
    Figures f;
    std::map<std::string, bool> seen;
    for (const Member& m : members_) {
      if (!seen[m.source]) f.bytes += fs::file_size(m.source);
      seen[m.source] = true;
    }
    f.files = seen.size();
    f.members = members_.size();
    for (const auto& [key, indexes] : groups_) guarded("write " + key, f, [&] { write(key, indexes, f); });
    for (const auto& [key, indexes] : groups_) guarded("ours: " + key, f, [&] { readOurs(key, indexes, f); });
    readPython(f);
    read7zz(f);
    return f;
  }

 private:
  template <class Body>
  static void guarded(const std::string& what, Figures& f, Body body) {
    try {
      body();
    } catch (const MxException& e) {
      f.failures.push_back(what + ": status " + std::to_string(e.getStatus()));
    }
  }

  std::string archivePath(const std::string& key) const { return folder_ + "/" + key + ".zip"; }

  MxPtr<MxItemOptions> optionsFor(const Way& way) {
    MxPtr<MxItemOptions> o;
    mxCreateItemOptions(o, 0);
    o->setCompressMethod(way.level ? 8 : 0, way.level, 0);
    o->setPathMode(0);
    if (way.crypt == Crypt::Aes) o->setEncryption(0x6610, 256, 0x4101);
    if (way.crypt == Crypt::Traditional) o->setEncryption(1, 0, 0);
    if (way.eol) {
      o->setStreamLevel(1);  // CR LF
      o->setModeByte(0);     // every byte translated, text or not
    }
    return o;
  }

  void write(const std::string& key, const std::vector<size_t>& indexes, Figures& f) {
    const Way& first = members_[indexes[0]].way;
    MxPtr<MxArchiveOptionsCD> archiveOptions;
    mxCreateArchiveOptions(archiveOptions, 0);
    if (first.writer == Writer::Sequential) {
      archiveOptions->setFlags(archiveOptions->getFlags() | MxArchiveOptionFlags::Sequential);
      archiveOptions->setTempFolder(wide(folder_).c_str());
    }
    MxPtr<MxCreateArchiveFile> writer;
    createZipArchiveFile(writer, session_.get(), context_.get(), wide(archivePath(key)).c_str(), nullptr,
                         archiveOptions.get());
    auto* adder = static_cast<MxArchiveAddFile*>(writer->getInterface(MxClsid::CreateArchiveFile));
    for (size_t i : indexes) {
      const Member& m = members_[i];
      MxPtr<MxItemOptions> options = optionsFor(m.way);
      const std::u16string name = wide(m.name);
      try {
        if (m.way.source == Source::File) {
          if (!adder->addFile(context_.get(), wide(m.source).c_str(), nullptr, name.c_str(), options.get(),
                              nullptr, 7))
            f.failures.push_back("write " + m.name + " " + m.source);
          continue;
        }
        MxStat stat(name.c_str(), MX_STAT_NAME | MX_STAT_SIZE);
        stat.setSize(fs::file_size(m.source));
        MxPtr<MxStream> file;
        mxCreateFileStream(file, wide(m.source).c_str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                           MxFileAccess::OpenExisting, nullptr, nullptr, 0);
        if (m.way.source == Source::OneWay) {
          MxPtr<OneWayStream> pipe(new OneWayStream(file.get()));
          if (!writer->addItem(context_.get(), stat, nullptr, pipe.get(), options.get()))
            f.failures.push_back("write " + m.name + " " + m.source);
          continue;
        }
        // The caller writes into the item stream in pieces of changing sizes.
        MxPtr<MxStream> into;
        writer->createItemStream(context_.get(), stat, nullptr, into, options.get());
        static const uint32_t pieces[] = {1, 4095, 16387, 65536, 300};
        Bytes buffer(65536);
        for (size_t n = 0;; ++n) {
          const uint32_t got = file->read(buffer.data(), pieces[n % 5]);
          if (got == 0) break;
          // A translating stream answers the bytes it passed on, not the ones it took.
          if (into->write(buffer.data(), got) != got && !m.way.eol) throw std::runtime_error("short write");
        }
        into.reset();
        writer->closeItemStream(context_.get(), true);
      } catch (const MxException& e) {
        f.failures.push_back("write " + m.name + " " + m.source + ": status " + std::to_string(e.getStatus()));
      } catch (const std::exception& e) {
        f.failures.push_back("write " + m.name + " " + m.source + ": " + e.what());
      }
    }
    MxPtr<MxObject> reopened;
    writer->commit(reopened, context_.get());
  }

  Bytes expected(const Member& m) const {
    const Bytes plain = fileBytes(m.source);
    return m.way.eol ? withCrLf(plain) : plain;
  }

  void readOurs(const std::string& key, const std::vector<size_t>& indexes, Figures& f) {
    MxPtr<MxStream> input;
    mxCreateFileStream(input, wide(archivePath(key)).c_str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                       MxFileAccess::OpenExisting, nullptr, nullptr, 0);
    MxPtr<ZipExtractArchive> reader = createZipExtractArchive();
    reader->open(session_.get(), nullptr, nullptr, nullptr);
    reader->setStream(input.get());
    if (!reader->readDirectory(context_.get())) {
      f.failures.push_back("ours: cannot list " + key);
      return;
    }
    for (size_t i : indexes) {
      const Member& m = members_[i];
      MxArchiveItem* item = reader->findItem(wide(m.name).c_str(), MxItemKind::Both);
      if (!item) {
        f.failures.push_back("ours: missing " + m.name + " " + m.source);
        continue;
      }
      auto out = makeStream();
      try {
        reader->extractItemToStream(context_.get(), item, out.get(), MxOpenFlags::Extract);
        if (out->data != expected(m))
          f.failures.push_back("ours: " + m.name + " " + m.source + " gave " + std::to_string(out->data.size()) +
                               " bytes");
      } catch (const MxException& e) {
        f.failures.push_back("ours: " + m.name + " " + m.source + ": status " + std::to_string(e.getStatus()));
      }
    }
  }

  // python3's zipfile (zlib for the deflated members) reads every member in the clear and
  // compares it with the expected bytes; translated members are compared with a file made here.
  void readPython(Figures& f) {
    if (!haveTool("python3")) return;
    const std::string manifest = folder_ + "/manifest";
    {
      std::ofstream out(manifest, std::ios::binary);
      for (const auto& [key, indexes] : groups_) {
        for (size_t i : indexes) {
          const Member& m = members_[i];
          if (m.way.crypt != Crypt::None) continue;
          std::string want = m.source;
          if (m.way.eol) {
            want = folder_ + "/" + m.name + ".want";
            const Bytes b = expected(m);
            std::ofstream(want, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                        static_cast<std::streamsize>(b.size()));
          }
          out << archivePath(key) << '\t' << m.name << '\t' << want << '\n';
        }
      }
    }
    const std::string report = ziptest::run(kPython + " - " + quoted(manifest) + " <<'EOF'\n"
                                            "import sys, zipfile\n"
                                            "bad = 0\n"
                                            "opened = {}\n"
                                            "for line in open(sys.argv[1], encoding='utf-8'):\n"
                                            "  a, m, w = line.rstrip('\\n').split('\\t')\n"
                                            "  try:\n"
                                            "    if a not in opened: opened[a] = zipfile.ZipFile(a)\n"
                                            "    z = opened[a]\n"
                                            "    got = z.read(m)\n"
                                            "    if got != open(w, 'rb').read(): raise ValueError('%d bytes' % len(got))\n"
                                            "  except Exception as e:\n"
                                            "    bad += 1\n"
                                            "    print('python:', m, w, e)\n"
                                            "print('done', bad)\n"
                                            "EOF");
    std::istringstream lines(report);
    std::string line;
    bool done = false;
    while (std::getline(lines, line)) {
      if (line.rfind("python:", 0) == 0) f.failures.push_back(line);
      if (line.rfind("done ", 0) == 0) done = true;
    }
    if (!done) f.failures.push_back("python: no report: " + report);
  }

  // 7zz tests every archive (each member's CRC over its decrypted, inflated data).
  void read7zz(Figures& f) {
    if (!haveTool("7zz")) return;
    for (const auto& [key, indexes] : groups_) {
      int status = 0;
      const std::string out =
          ziptest::run("7zz t " + quoted("-p" + kPassword) + " " + quoted(archivePath(key)) + " 2>&1", &status);
      if (status != 0) f.failures.push_back("7zz: " + key + ": " + out.substr(out.size() > 2000 ? out.size() - 2000 : 0));
    }
  }

  std::string folder_;
  MxPtr<MxSession> session_;
  MxPtr<MxArchiveContext> context_;
  MxPtr<Passwords> passwords_;
  std::vector<Member> members_;
  std::map<std::string, std::vector<size_t>> groups_;
};

std::vector<std::string> sourceFiles(bool full) {
  const uint64_t cap = full ? (256ull << 20) : (512u << 10);
  // Every file, or a sample of every order of size.
  return ziptest::realFiles("OST_ZIP_SCAN_ROOTS", {"/usr/share/doc", "/usr/lib/x86_64-linux-gnu/", std::string(OST_CORPUS_DIR), kFixtures}, cap, full ? 0 : 10);
}

void report(const Figures& f, const char* what) {
  std::printf("%s: %zu files (%.1f MiB), %zu members, %zu failures\n", what, f.files,
              static_cast<double>(f.bytes) / 1048576.0, f.members, f.failures.size());
  for (size_t i = 0; i < f.failures.size() && i < 50; ++i) std::printf("  %s\n", f.failures[i].c_str());
}

}  // namespace

// The engine's container of real files whose data end just past the point where the deflate
// coder slides its window: the last bytes were once never coded, so the member inflated to a
// prefix of the file under a header whose size and CRC were right.
TEST(ZipRoundTripScan, FilesEndingPastTheSlidePointKeepTheirTail) {
  TempDir dir;
  Scan scan(dir.path);
  std::vector<std::string> files{kFixtures + "/zip-writer-tail/http-2.9.8.tm"};
  for (const std::string& path :
       {std::string("/usr/lib/x86_64-linux-gnu/libssl.so.3"),
        std::string("/usr/share/python-wheels/setuptools-66.1.1-py3-none-any.whl")})
    if (fs::exists(path)) files.push_back(path);
  for (const std::string& file : files)
    for (uint16_t level : {9, 6, 1}) scan.add(file, {Writer::Positional, Source::File, Crypt::Aes, level, false});
  const Figures f = scan.run();
  report(f, "slide point");
  EXPECT_TRUE(f.failures.empty());
}

// A sample of real files (every way for the fixture, two ways each for the others, turn
// about, and translation for some) in the suite; every file below the roots by hand.
TEST(ZipRoundTripScan, RealFilesRoundTripThroughEveryWay) {
  const char* mode = std::getenv("OST_ZIP_SCAN");
  const bool full = mode && std::string(mode) == "full";
  TempDir dir;
  Scan scan(dir.path);
  const std::vector<Way> ways = allWays();
  for (const Way& way : ways) scan.add(kFixtures + "/zip-writer-tail/http-2.9.8.tm", way);
  const std::vector<std::string> files = sourceFiles(full);
  ASSERT_GE(files.size(), 10u);
  for (size_t i = 0; i < files.size(); ++i) {
    if (full) scan.add(files[i], ways[0]);
    scan.add(files[i], ways[(2 * i + 1) % ways.size()]);
    scan.add(files[i], ways[(2 * i + 2) % ways.size()]);
    if (i % 8 == 0) {
      Way eol = ways[(5 * i + 3) % ways.size()];
      eol.eol = true;
      scan.add(files[i], eol);
    }
  }
  const Figures f = scan.run();
  report(f, full ? "full scan" : "sample");
  EXPECT_TRUE(f.failures.empty());
}
