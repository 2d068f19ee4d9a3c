// Real files in every archive form the system's Debian tools write, read by our readers, and
// what our writers make, read by those tools.
//
// Reading: a tree of real files (many sizes, deep folders, odd names, empty files and folders,
// symbolic and hard links, one large file) is archived by GNU tar and bsdtar in each of their
// forms (bare, gzip and bzip2), by lha, arj and gcab, and each file alone by gzip, bzip2,
// compress, uuencode and binhex. The tool's own extraction is what each archive holds: our
// listing (names, kinds, sizes, times, link targets), our data of each item and our extraction
// to disk must give the same.
// Writing: our TAR writer in each dialect (also front to back and inside our gzip), our gzip,
// bzip2 and uuencode writers; GNU tar, bsdtar, gzip, bzip2 and uudecode must test and give back
// the tree.
//
// The suite takes a sample of a few dozen files. For the large run by hand:
//   OST_TOOL_SCAN=full mxarchive_tests --gtest_filter='ToolScan.*'
// takes every regular file below the roots (default: /usr/share/doc, /usr/include,
// /usr/lib/x86_64-linux-gnu without its subfolders, the shared corpus and fixtures;
// OST_TOOL_SCAN_ROOTS=dir:dir:... names others, a root ending in "/" without its subfolders),
// files up to 16 MiB in trees of 2,500, and prints the figures.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FormatTestSupport.h"
#include "MxArchive/MxArchiveItem.h"
#include "MxArchive/MxArchiveFolder.h"

using namespace fmttest;
namespace fs = std::filesystem;

namespace {

const std::string kFixtures = std::string(OST_SHARED_DIR "/fixtures");

bool fullScan() {
  const char* mode = std::getenv("OST_TOOL_SCAN");
  return mode && std::string(mode) == "full";
}

std::string shq(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A file's bytes, read in one piece (the scan reads many megabytes).
Bytes slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  Bytes out(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

// One entry of a tree: 'f' file, 'd' folder, 'l' symbolic link.
struct Entry {
  char kind = 'f';
  uint64_t size = 0;
  int64_t mtime = 0;
  std::string link;
  std::string disk;  // where its data are
};
using Tree = std::map<std::string, Entry>;  // path below the root, '/'-separated

Tree walk(const std::string& root) {
  Tree out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Entry e;
    e.disk = it->path().string();
    e.mtime = st.st_mtime;
    if (S_ISDIR(st.st_mode)) {
      e.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = 'l';
      e.link = fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      e.size = static_cast<uint64_t>(st.st_size);
    } else {
      continue;
    }
    out[it->path().lexically_relative(root).string()] = e;
  }
  return out;
}

struct Figures {
  size_t files = 0;
  uint64_t bytes = 0;
  size_t archives = 0;
  size_t items = 0;
  std::vector<std::string> failures;
  std::vector<std::string> refused;  // archives a tool could not make of a tree
};

// What a form keeps of a tree.
struct Keeps {
  bool times = true;    // file modification times (to 2 s)
  bool links = true;    // symbolic links as links
  bool folders = true;  // empty folders
  // How many items are read alone by stream (the rest only in the extraction to disk): a CAB
  // folder is one compressed stream, decoded from its start for every item read alone.
  size_t alone = ~size_t{0};
};

class Scan {
 public:
  explicit Scan(Figures& figures) : figures_(figures) {}

  void fail(const std::string& what) { figures_.failures.push_back(what); }

  // Every entry of ref (the tool's extraction) in our listing of reader and our data of it;
  // nothing listed that ref does not have.
  void compareListing(const std::string& label, MxExtractArchive* reader, const Tree& ref, const Keeps& keeps) {
    Tree listed;
    std::map<std::string, MxArchiveItem*> items;
    MxPtr<MxIterator> it;
    reader->createIterator(it, MxItemKind::Both, true, 0, 0);
    while (it && it->hasNext()) {
      MxArchiveItem* item = it->next();
      MxString path;
      item->getPath(path, nullptr, true);
      std::string name = narrow(path.str());
      while (!name.empty() && name.back() == '/') name.pop_back();
      Entry e;
      const uint16_t flags = item->getFlags();
      MxStat stat;
      item->getStat(stat, 0, nullptr);
      if (flags & MxItemFlags::Folder) {
        e.kind = 'd';
      } else if ((flags & MxItemFlags::Link) && !stat.getLinkName().isEmpty()) {
        e.kind = 'l';
        e.link = narrow(stat.getLinkName().str());
      }
      e.size = item->getSize();
      MxDate date;
      item->getDate(date, 2);
      e.mtime = static_cast<int64_t>(date.getStdTime64());
      if (listed.count(name)) fail(label + ": listed twice: " + name);
      listed[name] = e;
      items[name] = item;
      ++figures_.items;
    }
    size_t readAlone = 0;
    for (const auto& [name, want] : ref) {
      auto got = listed.find(name);
      if (got == listed.end()) {
        if (want.kind != 'd' || keeps.folders) fail(label + ": not listed: " + name);
        continue;
      }
      const Entry& e = got->second;
      if (want.kind == 'l' && !keeps.links) continue;
      // A hard link is listed as a link to the item whose data it shares.
      const bool hard = e.kind == 'l' && want.kind == 'f';
      if (hard) {
        auto target = listed.find(e.link);
        if (target == listed.end() || target->second.kind != 'f' || target->second.size != want.size)
          fail(label + ": " + name + " a hard link to " + e.link + ", which is not its file");
      } else if (e.kind != want.kind) {
        fail(label + ": " + name + " listed as '" + e.kind + "', is '" + want.kind + "'");
        continue;
      }
      if (want.kind == 'l' && e.link != want.link) fail(label + ": " + name + " links to " + e.link);
      if (want.kind != 'f') continue;
      if (e.size != want.size && !hard)
        fail(label + ": " + name + " listed with " + std::to_string(e.size) + " bytes, has " +
             std::to_string(want.size));
      if (keeps.times && std::llabs(e.mtime - want.mtime) > 2)
        fail(label + ": " + name + " time " + std::to_string(e.mtime) + ", is " + std::to_string(want.mtime));
      // A hard link's own item holds no data: they come out through its target (and to disk,
      // below, under both names).
      if (hard || readAlone++ >= keeps.alone) continue;
      auto sink = makeStream();
      try {
        reader->extractItemToStream(context(), items[name], sink.get(), MxOpenFlags::Extract);
        if (sink->data != slurp(want.disk))
          fail(label + ": " + name + " gave " + std::to_string(sink->data.size()) + " bytes unlike the tool's");
      } catch (const MxException& ex) {
        fail(label + ": " + name + ": status " + std::to_string(ex.getStatus()));
      }
    }
    for (const auto& [name, e] : listed)
      if (!ref.count(name) && e.kind != 'd') fail(label + ": listed but not in the archive: " + name);
  }

  // The tree extracted to disk against the reference: every file with its bytes, every link
  // with its target, nothing more.
  // Our extraction (ours) makes no links; a tool's keeps them as links.
  void compareTrees(const std::string& label, const Tree& got, const Tree& ref, const Keeps& keeps, bool ours) {
    for (const auto& [name, want] : ref) {
      auto g = got.find(name);
      if (want.kind == 'd' && !keeps.folders) continue;
      if (want.kind == 'l' && !keeps.links) continue;
      // Extraction makes no links: a symbolic link to a file of the archive comes out as a copy
      // of it (links are followed, as the engine asks), any other not at all.
      if (want.kind == 'l' && ours) {
        auto target = ref.find(fs::path(name).parent_path().append(want.link).lexically_normal().string());
        const bool file = target != ref.end() && target->second.kind == 'f';
        if (g != got.end() && g->second.kind == 'f' && (!file || slurp(g->second.disk) != slurp(target->second.disk)))
          fail(label + ": link " + name + " extracted with other data than its target's");
        if (g == got.end() && file) fail(label + ": link " + name + " to a file not extracted");
        continue;
      }
      if (g == got.end()) {
        fail(label + ": not extracted: " + name);
        continue;
      }
      if (g->second.kind != want.kind) {
        fail(label + ": " + name + " extracted as '" + g->second.kind + "', is '" + want.kind + "'");
        continue;
      }
      if (want.kind == 'l' && g->second.link != want.link) fail(label + ": " + name + " extracted linking to " + g->second.link);
      if (want.kind == 'f' && (g->second.size != want.size || slurp(g->second.disk) != slurp(want.disk)))
        fail(label + ": " + name + " extracted with other data (" + std::to_string(g->second.size) + " bytes, not " +
             std::to_string(want.size) + ")");
      if (want.kind == 'f' && keeps.times && std::llabs(g->second.mtime - want.mtime) > 2)
        fail(label + ": " + name + " extracted with time " + std::to_string(g->second.mtime) + ", is " +
             std::to_string(want.mtime));
    }
    for (const auto& [name, e] : got)
      if (!ref.count(name) && e.kind != 'd') fail(label + ": extracted but not in the archive: " + name);
  }

  // Opens path with our factory, lists and reads it, extracts it to disk (also front to back
  // when sequential) and compares all with ref.
  void readArchive(const std::string& label, const std::string& path, const Tree& ref, const Keeps& keeps,
                   const std::string& work, bool sequential) {
    ++figures_.archives;
    try {
      MxPtr<MxExtractArchiveFile> file = openByPath(fixture_, path);
      if (!file) {
        fail(label + ": not opened");
        return;
      }
      compareListing(label, readerOf(file.get()), ref, keeps);
      for (int pass = 0; pass < (sequential ? 2 : 1); ++pass) {
        MxPtr<MxExtractArchiveFile> again;
        MxPtr<MxArchiveOptionsCD> options;
        mxCreateArchiveOptions(options, 0);
        if (pass == 1) options->setFlags(options->getFlags() | MxArchiveOptionFlags::Sequential);
        mxOpenArchiveFile(again, fixture_.session.get(), context(), wide(path).c_str(), 255, options.get());
        const std::string out = work + "/ours" + std::to_string(pass);
        fs::remove_all(out);
        fs::create_directories(out);
        MxPtr<MxItemOptions> itemOptions;
        mxCreateItemOptions(itemOptions, 0);
        itemOptions->setItemFlags(static_cast<uint16_t>(itemOptions->getItemFlags() | 0x10));
        again->extractFiles(context(), u"*", wide(out).c_str(), nullptr, itemOptions.get(), nullptr, 7);
        compareTrees(label + (pass ? " front to back" : " to disk"), walk(out), ref, keeps, true);
        fs::remove_all(out);
      }
    } catch (const MxException& ex) {
      fail(label + ": status " + std::to_string(ex.getStatus()));
    }
  }

  // A compressed archive of one member: our reader gives exactly what the tool decompresses.
  // Answers the member's data written to inner (empty on failure).
  bool readMember(const std::string& label, const std::string& path, const std::string& want,
                  const std::string& inner, const std::string& name = {}) {
    ++figures_.archives;
    try {
      MxPtr<MxExtractArchiveFile> file = openByPath(fixture_, path);
      if (!file) {
        fail(label + ": not opened");
        return false;
      }
      MxExtractArchive* reader = readerOf(file.get());
      MxArchiveItem* item = reader->getItem(0, MxItemKind::Files);
      if (!item || reader->getItem(1, MxItemKind::Files)) {
        fail(label + ": not one member");
        return false;
      }
      ++figures_.items;
      if (!name.empty() && narrow(item->getName()) != name) fail(label + ": member named " + narrow(item->getName()));
      const Bytes expected = slurp(want);
      const uint64_t listed = item->getSize();
      // A gzip member says its size modulo 4 GiB; the others may not know it (0) before reading.
      if (listed != 0 && listed != static_cast<uint64_t>(expected.size()) &&
          listed != static_cast<uint64_t>(expected.size() & 0xFFFFFFFFu))
        fail(label + ": listed with " + std::to_string(listed) + " bytes, has " + std::to_string(expected.size()));
      auto sink = makeStream();
      reader->extractItemToStream(context(), item, sink.get(), MxOpenFlags::Extract);
      if (sink->data != expected) {
        fail(label + ": gave " + std::to_string(sink->data.size()) + " bytes, the tool " +
             std::to_string(expected.size()));
        return false;
      }
      if (!inner.empty()) writeBytes(inner, sink->data);
      return true;
    } catch (const MxException& ex) {
      fail(label + ": status " + std::to_string(ex.getStatus()));
      return false;
    }
  }

  // Our writer of type over the top entries of src (those skip() lets through).
  // sequential: the writer never goes back on its output, as on a pipe.
  bool write(const std::string& label, uint32_t type, bool sequential, const std::string& src, const std::string& out,
             const std::function<bool(const std::string&)>& skip) {
    ++figures_.archives;
    try {
      MxPtr<MxArchiveOptionsCD> archiveOptions;
      mxCreateArchiveOptions(archiveOptions, 0);
      if (sequential) archiveOptions->setFlags(archiveOptions->getFlags() | MxArchiveOptionFlags::Sequential);
      MxPtr<MxCreateArchiveFile> writer;
      mxCreateArchiveFile(writer, fixture_.session.get(), context(), wide(out).c_str(), type, nullptr,
                          archiveOptions.get());
      auto* adder = static_cast<MxArchiveAddFile*>(writer->getInterface(MxClsid::CreateArchiveFile));
      MxPtr<MxItemOptions> options;
      mxCreateItemOptions(options, type);
      options->setPathMode(2);
      options->setItemFlags(static_cast<uint16_t>(options->getItemFlags() | 0x01));  // folders get headers
      std::vector<std::string> tops;
      for (const auto& e : fs::directory_iterator(src)) tops.push_back(e.path().filename().string());
      std::sort(tops.begin(), tops.end());
      for (const std::string& top : tops) {
        if (skip && skip(top)) continue;
        if (!adder->addFile(context(), wide(src + "/" + top).c_str(), nullptr, nullptr, options.get(), nullptr, 7))
          fail(label + ": not added: " + top);
      }
      MxPtr<MxObject> reopened;
      writer->commit(reopened, context());
      return true;
    } catch (const MxException& ex) {
      fail(label + ": status " + std::to_string(ex.getStatus()));
      return false;
    }
  }

  // One file through a single-member writer.
  bool writeOne(const std::string& label, uint32_t type, const std::string& source, const std::string& out) {
    ++figures_.archives;
    try {
      MxPtr<MxCreateArchiveFile> writer;
      mxCreateArchiveFile(writer, fixture_.session.get(), context(), wide(out).c_str(), type, nullptr, nullptr);
      auto* adder = static_cast<MxArchiveAddFile*>(writer->getInterface(MxClsid::CreateArchiveFile));
      if (!adder->addFile(context(), wide(source).c_str(), nullptr, wide(fs::path(source).filename().string()).c_str(),
                          nullptr, nullptr, 7)) {
        fail(label + ": not added");
        return false;
      }
      MxPtr<MxObject> reopened;
      writer->commit(reopened, context());
      return true;
    } catch (const MxException& ex) {
      fail(label + ": status " + std::to_string(ex.getStatus()));
      return false;
    }
  }

  MxArchiveContext* context() { return fixture_.context.get(); }
  Figures& figures() { return figures_; }

 private:
  Fixture fixture_;
  Figures& figures_;
};

std::vector<std::string> sourceFiles(bool full) {
  const uint64_t cap = full ? (16ull << 20) : (256u << 10);
  // Every file, or a few of every order of size.
  return ziptest::realFiles("OST_TOOL_SCAN_ROOTS", {"/usr/share/doc", "/usr/include", "/usr/lib/x86_64-linux-gnu/", std::string(OST_CORPUS_DIR), kFixtures}, cap, full ? 0 : 2);
}

// The stored name of the i-th file: its own name, turned odd for some.
std::string oddName(size_t i, const std::string& base) {
  const std::string tag = std::to_string(i) + "-";
  switch (i % 6) {
    case 1: return tag + "with space " + base;
    case 2: return tag + "caf\xC3\xA9 \xC3\xBC" + base;
    case 3: return tag + "quote' [x] " + base;
    case 4: return "-" + tag + base;
    default: return tag + base;
  }
}

// Copies the files into root/src (times kept) with every kind of entry a tree can have; the
// folder "long" holds what only the forms of long names take (a name past 100 bytes, a path past
// 255). Answers the bytes copied.
uint64_t makeTree(const std::string& root, const std::vector<std::string>& files, uint64_t largeSize) {
  const std::string src = root + "/src";
  fs::create_directories(src + "/emptydir");
  fs::create_directories(src + "/links");
  uint64_t bytes = 0;
  std::string firstFile;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string folder = "d" + std::to_string(i % 5);
    if (i % 7 == 3) folder += "/deep/a/b/c/d/e/f/g/h";
    const std::string base = fs::path(files[i]).filename().string();
    std::string to = src + "/" + folder + "/" + oddName(i, base);
    if (i % 11 == 5) {
      const std::string longFolder = "long/" + std::string(90, 'F') + "/" + std::string(90, 'G') + "/" + std::string(60, 'H');
      std::string name = std::to_string(i) + "-" + base;
      name += std::string(name.size() < 130 ? 130 - name.size() : 0, 'n');
      to = src + "/" + longFolder + "/" + name;
    }
    fs::create_directories(fs::path(to).parent_path());
    std::error_code ec;
    fs::copy_file(files[i], to, fs::copy_options::overwrite_existing, ec);
    if (ec) continue;
    struct stat st {};
    if (::stat(files[i].c_str(), &st) == 0) {
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::utimensat(AT_FDCWD, to.c_str(), times, 0);
    }
    bytes += fs::file_size(to);
    if (firstFile.empty() && to.find("/long/") == std::string::npos) firstFile = to;
  }
  ziptest::writeFile(src + "/empty.txt", "");
  ziptest::writeFile(src + "/d0/also empty", "");
  // One large file of the others' bytes.
  {
    std::ofstream big(src + "/large.bin", std::ios::binary);
    uint64_t written = 0;
    for (size_t i = 0; written < largeSize; ++i) {
      const Bytes b = slurp(files[i % files.size()]);
      const uint64_t n = std::min<uint64_t>(b.size(), largeSize - written);
      big.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(n));
      written += n;
    }
    bytes += written;
  }
  if (!firstFile.empty()) {
    fs::create_symlink("../" + fs::relative(firstFile, src).string(), src + "/links/to-file");
    fs::create_hard_link(firstFile, src + "/links/hard");
  }
  fs::create_symlink("../d1", src + "/links/to-folder");
  fs::create_symlink("nowhere", src + "/links/dangling");
  return bytes;
}

// The tool's extraction of an archive: a fresh folder of it under work.
Tree toolTree(const std::string& command, const std::string& folder, Scan& scan, const std::string& label) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  if (sh("cd " + shq(folder) + " && " + command + " >/dev/null 2>&1") != 0) {
    scan.fail(label + ": the tool cannot extract it: " + command);
    return {};
  }
  return walk(folder);
}

bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The names that are no UTF-8 read as Latin-1.
Tree latin1Names(const Tree& tree) {
  Tree out;
  for (const auto& [name, e] : tree) {
    if (validUtf8(name)) {
      out[name] = e;
      continue;
    }
    std::string utf8;
    for (unsigned char c : name) {
      if (c < 0x80) {
        utf8 += static_cast<char>(c);
      } else {
        utf8 += static_cast<char>(0xC0 | (c >> 6));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    out[utf8] = e;
  }
  return out;
}

void stripRoot(Tree& tree, const std::string& prefix) {
  Tree out;
  for (auto& [name, e] : tree) {
    if (name == prefix) continue;
    if (name.rfind(prefix + "/", 0) == 0) out[name.substr(prefix.size() + 1)] = e;
  }
  tree.swap(out);
}

// Archives of the tree at root/src made by the tools, read by ours.
// turn: the tree's number, which picks the wrapped forms and the other tools it takes.
void readToolArchives(Scan& scan, const std::string& root, size_t turn, bool full) {
  const std::string work = root + "/w";
  fs::create_directories(work);
  const std::string src = root + "/src";
  struct TarForm {
    const char* name;
    std::string make;  // OUT: archive, run in root over "src"
  };
  const std::vector<TarForm> tars = {
      {"gnu-tar-gnu", "tar --format=gnu -cf OUT src"},
      {"gnu-tar-oldgnu", "tar --format=oldgnu -cf OUT src"},
      {"gnu-tar-ustar", "tar --format=ustar -cf OUT src"},
      {"gnu-tar-posix", "tar --format=posix -cf OUT src"},
      {"gnu-tar-v7", "tar --format=v7 -cf OUT src"},
      {"bsdtar-ustar", "bsdtar --format ustar -cf OUT src"},
      {"bsdtar-pax", "bsdtar --format pax -cf OUT src"},
      {"bsdtar-gnutar", "bsdtar --format gnutar -cf OUT src"},
      {"bsdtar-v7", "bsdtar --format v7 -cf OUT src"},
  };
  const struct {
    const char* ext;
    const char* compress;
    const char* tool;
  } wraps[] = {{"", "", ""}, {".gz", "gzip -6", "gzip"}, {".bz2", "bzip2 -9", "bzip2"}};
  size_t n = 0;
  for (size_t i = 0; i < tars.size(); ++i) {
    const TarForm& form = tars[i];
    // The full scan's trees take a third of the forms each, turn about.
    if (full && (i + turn) % 3 != 0) continue;
    for (const auto& wrap : wraps) {
      // A third of the forms are wrapped, turn about.
      if (*wrap.ext && (turn + n++) % 3 != 0) continue;
      const std::string label = std::string(form.name) + wrap.ext;
      const std::string tar = work + "/" + form.name + ".tar";
      std::string make = form.make;
      make.replace(make.find("OUT"), 3, shq(tar));
      // The forms that cannot hold a name leave it out (and say so with status 2).
      const int made = sh("cd " + shq(root) + " && " + make + " >/dev/null 2>&1");
      if (made != 0 && !(WIFEXITED(made) && (WEXITSTATUS(made) == 2 || WEXITSTATUS(made) == 1))) {
        scan.fail(label + ": the tool failed");
        continue;
      }
      Tree ref = toolTree("tar -xf " + shq(tar), work + "/ref", scan, label);
      stripRoot(ref, "src");
      const Keeps keeps{};
      std::string path = tar;
      if (*wrap.ext) {
        path = tar + wrap.ext;
        sh(std::string(wrap.compress) + " -c " + shq(tar) + " > " + shq(path));
        if (!scan.readMember(label, path, tar, work + "/inner.tar")) continue;
        // The TAR our reader gave, read by ours.
        path = work + "/inner.tar";
      }
      // The listing names "src/..."; the reference is below it.
      Tree named;
      for (const auto& [name, e] : ref) named["src/" + name] = e;
      named["src"] = Entry{'d', 0, 0, {}, src};
      scan.readArchive(label, path, named, keeps, work, !*wrap.ext);
    }
  }
  // lha (levels 0 to 2, methods lh0, lh5, lh6, lh7), arj (every method), gcab (stored, MSZIP).
  struct Other {
    const char* name;
    std::string make;     // run in root over src
    std::string extract;  // run in a fresh folder; ARC the archive
    Keeps keeps;
  };
  const std::string kShortTops = "$(find src -mindepth 1 -maxdepth 1 ! -name long)";
  std::vector<Other> others = {
      // Levels 0 and 1 cannot hold the long paths, nor CAB names past 255 bytes.
      {"lha-0-lh5", "jlha c0o5 OUT " + kShortTops, "lhasa xq ARC", Keeps{true, true, true}},
      {"lha-1-lh6", "jlha c1o6 OUT " + kShortTops, "lhasa xq ARC", Keeps{true, true, true}},
      {"lha-2-lh7", "jlha c2o7 OUT src", "lhasa xq ARC", Keeps{true, true, true}},
      {"lha-2-lh0", "jlha cz2 OUT src", "lhasa xq ARC", Keeps{true, true, true}},
      {"arj-m0", "arj a -m0 -r -y OUT src", "arj x -y ARC", Keeps{true, false, false}},
      {"arj-m1", "arj a -m1 -r -y OUT src", "arj x -y ARC", Keeps{true, false, false}},
      {"arj-m4", "arj a -m4 -r -y OUT src", "arj x -y ARC", Keeps{true, false, false}},
      {"gcab", "cd src && find . -path ./long -prune -o -type f -print | sed 's|^\\./||' | tr '\\n' '\\0' | xargs -0 gcab -c OUT", "cabextract -q ARC",
       Keeps{true, false, false, 100}},
      {"gcab-mszip", "cd src && find . -path ./long -prune -o -type f -print | sed 's|^\\./||' | tr '\\n' '\\0' | xargs -0 gcab -c -z OUT",
       "cabextract -q ARC", Keeps{true, false, false, 100}},
  };
  for (size_t i = 0; i < others.size(); ++i) {
    // Half of them, turn about.
    if ((i + turn) % 2 != 0) continue;
    const Other& o = others[i];
    const std::string ext = o.name[0] == 'l' ? ".lzh" : o.name[0] == 'a' ? ".arj" : ".cab";
    const std::string path = work + "/" + o.name + ext;
    std::string make = o.make;
    make.replace(make.find("OUT"), 3, shq(path));
    if (sh("cd " + shq(root) + " && " + make + " >/dev/null 2>&1") != 0 || !fs::exists(path)) {
      // Levels 0 and 1 hold a path of little more than 200 bytes: jlha refuses a tree with a
      // longer one.
      if (std::string(o.name).rfind("lha-2", 0) != 0 && o.name[0] == 'l')
        scan.figures().refused.push_back(o.name);
      else
        scan.fail(std::string(o.name) + ": the tool failed");
      continue;
    }
    std::string extract = o.extract;
    extract.replace(extract.find("ARC"), 3, shq(path));
    Tree ref = toolTree(extract, work + "/ref", scan, o.name);
    // jlha stores names in Latin-1 and lhasa writes their bytes as they are; our reader turns
    // them into the characters they stand for.
    if (o.name[0] == 'l') ref = latin1Names(ref);
    if (o.name[0] != 'g') stripRoot(ref, "src");
    Tree named;
    const std::string prefix = o.name[0] == 'g' ? "" : "src/";
    for (const auto& [name, e] : ref) named[prefix + name] = e;
    if (!prefix.empty()) named["src"] = Entry{'d', 0, 0, {}, src};
    scan.readArchive(o.name, path, named, o.keeps, work, false);
  }
}

// Each file alone through gzip, bzip2, compress, uuencode and binhex (perFile forms each, turn
// about).
void readSingleFiles(Scan& scan, const std::string& root, const std::vector<std::string>& files, size_t perFile) {
  const std::string work = root + "/single";
  fs::create_directories(work);
  struct Form {
    const char* name;
    const char* make;     // IN the file, OUT the archive
    const char* extract;  // to stdout from ARC
  };
  const Form forms[] = {
      {"gzip-6", "gzip -c IN > OUT", "gzip -dc ARC"},
      {"gzip-1-n", "gzip -1 -n -c IN > OUT", "gzip -dc ARC"},
      {"bzip2-9", "bzip2 -9 -c IN > OUT", "bzip2 -dc ARC"},
      {"compress", "compress -c IN > OUT", "uncompress -c ARC"},
      {"uuencode", "uuencode IN NAME > OUT", "uudecode -o /dev/stdout ARC"},
      {"uuencode-m", "uuencode -m IN NAME > OUT", "uudecode -o /dev/stdout ARC"},
      // binhex stores the name it is given, path and all: it runs in the file's folder on the
      // bare name. hexbin writes the data fork to NAME.data in the folder it runs in.
      {"hqx", "cd \"$(dirname IN)\" && binhex -d NAME > OUT",
       "cd \"$(dirname ARC)\" && rm -rf hq && mkdir hq && cd hq && hexbin -d ARC && cat *.data"},
  };
  const size_t nForms = sizeof(forms) / sizeof(forms[0]);
  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t k = 0; k < nForms; ++k) {
      if ((k + nForms - (perFile * i) % nForms) % nForms >= perFile) continue;
      const Form& form = forms[k];
      const std::string name = std::to_string(i) + "-" + fs::path(files[i]).filename().string();
      // A Macintosh name holds at most 63 bytes; binhex writes a longer one's length with only
      // 63 of its bytes, so such a header names the file wrongly whoever reads it.
      if (form.name[0] == 'h' && name.size() > 63) continue;
      const std::string in = work + "/" + name;
      fs::copy_file(files[i], in, fs::copy_options::overwrite_existing);
      const std::string ext = form.name[0] == 'g' ? ".gz" : form.name[0] == 'b' ? ".bz2" : form.name[0] == 'c' ? ".Z" : form.name[0] == 'h' ? ".hqx" : ".uu";
      const std::string arc = in + ext;
      std::string make = form.make;
      make.replace(make.find("IN"), 2, shq(in));
      if (make.find("NAME") != std::string::npos) make.replace(make.find("NAME"), 4, shq(name));
      make.replace(make.find("OUT"), 3, shq(arc));
      const std::string label = std::string(form.name) + " " + files[i];
      if (const int status = sh(make); status != 0) {
        scan.fail(label + ": the tool failed (" + std::to_string(status) + "): " + make);
        continue;
      }
      std::string extract = form.extract;
      for (size_t at; (at = extract.find("ARC")) != std::string::npos;) extract.replace(at, 3, shq(arc));
      const std::string want = work + "/want";
      if (sh(extract + " > " + want + " 2>/dev/null") != 0 || slurp(want) != slurp(in)) {
        scan.fail(label + ": the tool's own round trip failed");
        continue;
      }
      const bool named = form.name[0] == 'u' || form.name[0] == 'h';
      scan.readMember(label, arc, want, {}, named ? name : std::string());
      fs::remove(arc);
      fs::remove(in);
    }
  }
}

// Our writers, read by the tools.
void writeForTools(Scan& scan, const std::string& root, const std::vector<std::string>& files, bool full) {
  const std::string work = root + "/ours";
  fs::create_directories(work);
  const std::string src = root + "/src";
  const Tree source = walk(src);
  // Each dialect, and GNU and PAX also written front to back.
  for (const auto& [type, sequential] : std::vector<std::pair<uint32_t, bool>>{
           {4, false}, {5, false}, {6, false}, {7, false}, {6, true}, {7, true}}) {
    const std::string label = "our tar " + std::to_string(type) + (sequential ? " front to back" : "");
    const std::string tar = work + "/ours" + std::to_string(type) + (sequential ? "s" : "") + ".tar";
    // ustar cannot hold the names of "long": it is left out there.
    const bool ustar = type == 5;
    if (!scan.write(label, type, sequential, src, tar, [&](const std::string& top) { return ustar && top == "long"; }))
      continue;
    Tree want;
    for (const auto& [name, e] : source)
      if (!ustar || name.rfind("long", 0) != 0) want[name] = e;
    for (const char* tool : {"tar -xf", "bsdtar -xf"}) {
      Tree got = toolTree(std::string(tool) + " " + shq(tar), work + "/x", scan, label);
      scan.compareTrees(label + " by " + tool, got, want, Keeps{}, false);
    }
    if ((type == 7 && !sequential) || full) {
      // Our gzip of our TAR, as one .tar.gz.
      const std::string tgz = tar + ".gz";
      if (scan.writeOne(label + " gzip", 3, tar, tgz)) {
        Tree got = toolTree("tar -xzf " + shq(tgz), work + "/x", scan, label + " gzip");
        scan.compareTrees(label + " gzip by tar", got, want, Keeps{}, false);
      }
    }
    fs::remove(tar);
  }
  fs::remove_all(work + "/x");
  struct Single {
    uint32_t type;
    const char* name;
    const char* check;  // ARC the archive; prints the data
  };
  const Single singles[] = {
      {3, "gzip", "gzip -t ARC && gzip -dc ARC"},
      {1, "bzip2", "bzip2 -t ARC && bzip2 -dc ARC"},
      {11, "uuencode", "uudecode -o /dev/stdout ARC"},
  };
  for (size_t i = 0; i < files.size(); ++i) {
    // One writer for each file, turn about.
    for (size_t k = 0; k < 3; ++k) {
      if (k != i % 3) continue;
      const Single& s = singles[k];
      const std::string label = std::string("our ") + s.name + " " + files[i];
      const std::string arc = work + "/one." + s.name;
      fs::remove(arc);
      if (!scan.writeOne(label, s.type, files[i], arc)) continue;
      std::string check = s.check;
      for (size_t at; (at = check.find("ARC")) != std::string::npos;) check.replace(at, 3, shq(arc));
      const std::string got = work + "/got";
      if (sh(check + " > " + got + " 2>/dev/null") != 0 || slurp(got) != slurp(files[i]))
        scan.fail(label + ": the tool does not give the file back");
    }
  }
}

void report(const Figures& f, const char* what) {
  std::printf("%s: %zu files (%.1f MiB), %zu archives, %zu items, %zu failures\n", what, f.files,
              static_cast<double>(f.bytes) / 1048576.0, f.archives, f.items, f.failures.size());
  for (size_t i = 0; i < f.failures.size() && i < 400; ++i) std::printf("  %s\n", f.failures[i].c_str());
  if (!f.refused.empty()) std::printf("%zu archives the tools could not make\n", f.refused.size());
}

}  // namespace

// A sample in the suite; every file below the roots by hand (OST_TOOL_SCAN=full), in trees of
// 2,500 files, each tree through a third of the TAR forms and half of the other tools, turn
// about, each file alone through one more form.
TEST(ToolScan, RealFilesThroughEveryToolAndForm) {
  const bool full = fullScan();
  const std::vector<std::string> files = sourceFiles(full);
  ASSERT_GE(files.size(), 10u);
  Figures figures;
  Scan scan(figures);
  const size_t chunk = full ? 2500 : files.size();
  size_t shown = 0;
  for (size_t start = 0; start < files.size(); start += chunk) {
    TempDir dir;
    const std::vector<std::string> part(files.begin() + static_cast<std::ptrdiff_t>(start),
                                        files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), start + chunk)));
    // The large file: past 512 KiB in the sample, past 32 MiB in the first tree of the full scan.
    figures.bytes += makeTree(dir.path, part, full && start == 0 ? (40ull << 20) : (3ull << 18));
    figures.files += part.size() + 1;
    readToolArchives(scan, dir.path, start / chunk, full);
    // Alone, the files and an empty one through every form.
    std::vector<std::string> singles = part;
    for (int k = 0; k < 7; ++k) singles.push_back(dir.path + "/src/empty.txt");
    readSingleFiles(scan, dir.path, singles, full ? 1 : 2);
    writeForTools(scan, dir.path, singles, full);
    if (full) {
      std::printf("tree %zu: %zu files, %zu archives, %zu failures so far\n", start / chunk, figures.files,
                  figures.archives, figures.failures.size());
      for (size_t i = shown; i < figures.failures.size(); ++i) std::printf("  %s\n", figures.failures[i].c_str());
      shown = figures.failures.size();
      std::fflush(stdout);
    }
  }
  report(figures, full ? "full scan" : "sample");
  EXPECT_TRUE(figures.failures.empty());
}
