// TAR archives: what GNU tar (ustar, GNU and PAX forms), bsdtar and python3's tarfile write is
// listed and extracted byte for byte, and what ours writes they read; the header rules of each
// form; members beyond 4 and 8 GiB; hostile names, links and modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "FormatTestSupport.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStatus.h"
#include "MxArchive/MxSHLink.h"
#include "archive/ArchiveStatus.h"
#include "archive/ExtractArchiveFile.h"
#include "formats/TarArchiveItem.h"
#include "formats/TarCreateArchive.h"
#include "formats/TarExtractArchive.h"
#include "formats/TarHeader.h"

using namespace fmttest;
namespace fs = std::filesystem;

namespace {

const std::string kPython = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
const std::string kLongDir = std::string(60, 'd');
const std::string kLongFile = std::string(75, 'f') + ".txt";
const std::string kVeryLong = std::string(120, 'v') + "/" + std::string(150, 'w') + ".txt";

struct Entry {
  uint32_t type = 0;  // mode & 0xF000
  std::string link;
  std::string data;
};

// Every entry of an archive: path -> type, link name and (for plain files) data.
std::map<std::string, Entry> listing(Fixture& f, MxExtractArchive* reader) {
  std::map<std::string, Entry> out;
  MxPtr<MxIterator> it;
  reader->createIterator(it, MxItemKind::Both, true, 0, 0);
  while (it && it->hasNext()) {
    MxArchiveItem* item = it->next();
    if (!item->getInterface(MxClsid::TarArchiveItem)) continue;  // folders the tree made itself
    MxString path;
    item->getPath(path, nullptr, true);
    Entry e;
    e.type = (item->getAttributes() >> 16) & 0xF000;
    if (auto* link = static_cast<MxSHLink*>(item->getInterface(MxIid::SHLink))) {
      MxString target;
      link->getLinkPath(target);
      e.link = narrow(target.str());
    }
    if (e.type == 0x8000 && e.link.empty()) {
      auto sink = makeStream();
      reader->extractItemToStream(f.context.get(), item, sink.get(), 0xE);
      e.data.assign(sink->data.begin(), sink->data.end());
    }
    out[narrow(path.str())] = e;
  }
  return out;
}

MxPtr<TarExtractArchive> openTar(Fixture& f, const std::string& path) {
  MxPtr<TarExtractArchive> reader = createTarExtractArchive();
  MxPtr<MxStream> s = Fixture::fileStream(path);
  EXPECT_TRUE(f.open(reader.get(), s.get()));
  return reader;
}

// A source tree with what every form must carry: a long path that ustar can split, a UTF-8
// name, a symbolic and a hard link, an empty folder, a FIFO and (as root) a device.
void makeTree(const std::string& root, bool veryLong) {
  fs::create_directories(root + "/src/" + kLongDir);
  fs::create_directories(root + "/src/empty");
  ziptest::writeFile(root + "/src/short.txt", "hello tar");
  ziptest::writeFile(root + "/src/" + kLongDir + "/" + kLongFile, "long path data");
  ziptest::writeFile(root + "/src/r\xc3\xa9sum\xc3\xa9.txt", "utf-8 name");
  fs::create_symlink("short.txt", root + "/src/sym");
  fs::create_hard_link(root + "/src/short.txt", root + "/src/hard");
  sh("mkfifo " + root + "/src/fifo");
  if (::geteuid() == 0) sh("mknod " + root + "/src/dev c 1 3");
  if (veryLong) {
    fs::create_directories(root + "/src/" + kVeryLong.substr(0, kVeryLong.find('/')));
    ziptest::writeFile(root + "/src/" + kVeryLong, "very long");
  }
}

void expectTree(const std::map<std::string, Entry>& got, bool veryLong, const std::string& what) {
  SCOPED_TRACE(what);
  auto at = [&](const std::string& name) -> const Entry& {
    static const Entry missing{0xFFFF, "", ""};
    auto it = got.find(name);
    EXPECT_NE(it, got.end()) << name;
    return it == got.end() ? missing : it->second;
  };
  // One of the two names of the hard-linked file holds the data, the other links to it.
  const Entry& shortText = at("src/short.txt");
  const Entry& hard = at("src/hard");
  EXPECT_TRUE((shortText.data == "hello tar" && hard.link == "src/short.txt") ||
              (hard.data == "hello tar" && shortText.link == "src/hard"))
      << shortText.link << " " << hard.link;
  EXPECT_EQ(at("src/" + kLongDir + "/" + kLongFile).data, "long path data");
  EXPECT_EQ(at("src/r\xc3\xa9sum\xc3\xa9.txt").data, "utf-8 name");
  EXPECT_EQ(at("src/sym").type, 0xA000u);
  EXPECT_EQ(at("src/sym").link, "short.txt");
  EXPECT_EQ(at("src/empty/").type, 0x4000u);
  EXPECT_EQ(at("src/fifo").type, 0x1000u);
  if (::geteuid() == 0) {
    EXPECT_EQ(at("src/dev").type, 0x2000u);
  }
  if (veryLong) {
    EXPECT_EQ(at("src/" + kVeryLong).data, "very long");
  }
}

// Writes entries through our writer: files, folders, links.
struct Written {
  std::string name;
  uint32_t mode;
  std::string link;
  std::string data;
};

std::string writeTar(Fixture& f, uint32_t dialect, const std::vector<Written>& entries, const std::string& file) {
  MxPtr<TarCreateArchive> writer = createTarCreateArchive(dialect);
  MxPtr<MxStream> out = Fixture::fileStream(f.dir / file, true);
  f.create(writer.get(), out.get());
  MxPtr<MxItemOptions> options;
  mxCreateItemOptions(options, dialect);
  options->setItemFlags(static_cast<uint16_t>(options->getItemFlags() | 0x01));  // folders get headers
  for (const Written& w : entries) {
    MxStat stat = fileStat(w.name, w.data.size());
    stat.setAttributes(w.mode << 16);
    uint16_t mask = MX_STAT_NAME | MX_STAT_SIZE | MX_STAT_MODIFY_DATE | MX_STAT_ATTRIBUTES;
    if (!w.link.empty()) {
      stat.setLinkName(wide(w.link).c_str());
      mask |= MX_STAT_LINK_NAME;
    }
    stat.setUsageMask(mask);
    auto data = makeStream(bytesOf(w.data));
    writer->addItem(f.context.get(), stat, nullptr, (w.mode & 0xF000) == 0x8000 ? data.get() : nullptr, options.get());
  }
  MxPtr<MxObject> reader;
  writer->commit(reader, f.context.get());
  return f.dir / file;
}

// The blocks of one item's headers.
Bytes headersOf(TarArchiveItem& item, uint32_t dialect) {
  auto s = makeStream();
  item.writeHeaders(s.get(), dialect);
  return s->data;
}

std::string field(const Bytes& block, size_t offset, size_t width) {
  std::string s(block.begin() + static_cast<long>(offset), block.begin() + static_cast<long>(offset + width));
  return s.substr(0, s.find('\0'));
}

MxPtr<TarArchiveItem> itemNamed(const std::string& name, uint64_t size = 3) {
  MxPtr<TarArchiveItem> item = createTarArchiveItem();
  item->setStat(fileStat(name, size), 0);
  item->setAttributes(0100644u << 16);
  return item;
}

// A seekable stream of byte blocks and runs of zeros, none of them stored: an archive with a
// member of several GiB that costs no disk.
class Pieces : public MxStreamImpl<> {
 public:
  void bytes(const Bytes& b) { parts_.push_back({b, 0}); }
  void zeros(uint64_t n) { parts_.push_back({{}, n}); }
  uint64_t size() const {
    uint64_t n = 0;
    for (const auto& p : parts_) n += p.data.empty() ? p.zeros : p.data.size();
    return n;
  }
  uint32_t read(void* buffer, uint32_t count) override {
    uint64_t at = 0;
    for (const auto& p : parts_) {
      const uint64_t len = p.data.empty() ? p.zeros : p.data.size();
      if (position_ < at + len) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, at + len - position_));
        if (p.data.empty()) std::memset(buffer, 0, n);
        else std::memcpy(buffer, p.data.data() + (position_ - at), n);
        position_ += n;
        return n;
      }
      at += len;
    }
    return 0;
  }
  uint32_t write(const void*, uint32_t) override { return 0; }
  uint64_t seek(int64_t offset, uint32_t origin, int32_t) override {
    const int64_t base = origin == MxSeek::Current ? static_cast<int64_t>(position_)
                         : origin == MxSeek::End   ? static_cast<int64_t>(size())
                                                   : 0;
    position_ = static_cast<uint64_t>(std::max<int64_t>(0, base + offset));
    return position_;
  }
  uint32_t getStat(MxStat*) override { return 0x21A; }

 private:
  struct Part {
    Bytes data;
    uint64_t zeros;
  };
  std::vector<Part> parts_;
  uint64_t position_ = 0;
};

}  // namespace

TEST(TarRead, EveryFormOfEveryTool) {
  Fixture f;
  makeTree(f.dir.path, true);
  struct Maker {
    std::string what;
    std::string command;
    bool veryLong;
  };
  const std::string py = kPython + " -c \"import tarfile; t=tarfile.open('OUT','w',format=tarfile.FMT); t.add('src'); t.close()\"";
  auto pyWith = [&](const std::string& format) {
    std::string c = py;
    c.replace(c.find("FMT"), 3, format);
    return c;
  };
  const std::vector<Maker> makers = {
      {"GNU tar ustar", "tar --format=ustar -cf OUT src", false},
      {"GNU tar gnu", "tar --format=gnu -cf OUT src", true},
      {"GNU tar posix", "tar --format=posix -cf OUT src", true},
      {"bsdtar ustar", "bsdtar --format ustar -cf OUT src", false},
      {"bsdtar pax", "bsdtar --format pax -cf OUT src", true},
      {"bsdtar gnutar", "bsdtar --format gnutar -cf OUT src", true},
      {"python ustar", pyWith("USTAR_FORMAT"), false},
      {"python gnu", pyWith("GNU_FORMAT"), true},
      {"python pax", pyWith("PAX_FORMAT"), true},
  };
  int n = 0;
  for (const Maker& m : makers) {
    const std::string out = f.dir / ("t" + std::to_string(n++) + ".tar");
    std::string command = m.command;
    command.replace(command.find("OUT"), 3, out);
    // ustar cannot hold the very long name: it is left out of what the ustar makers see.
    const std::string exclude = m.veryLong ? "" : " && rm -rf src/" + kVeryLong.substr(0, kVeryLong.find('/'));
    ASSERT_EQ(sh("cd " + f.dir.path + " && rm -rf work && cp -a src work.src && mv src src.all && mv work.src src" +
                 exclude + " && (" + command + ") 2>/dev/null; rc=$?; rm -rf src && mv src.all src && exit $rc"),
              0)
        << m.what;
    MxPtr<TarExtractArchive> reader = openTar(f, out);
    EXPECT_EQ(reader->getArchiveType(), 4u);
    expectTree(listing(f, reader.get()), m.veryLong, m.what);
  }
}

TEST(TarWrite, EveryFormForEveryTool) {
  const std::string text(3000, 'x');
  for (uint32_t dialect : {5u, 6u, 7u}) {
    Fixture f;
    SCOPED_TRACE(dialect);
    const bool longForms = dialect != 5;
    std::vector<Written> entries = {
        {"top/", 040755, "", ""},
        {"top/a.txt", 0100644, "", text},
        {"top/" + kLongDir + "/" + kLongFile, 0100600, "", "long"},
        {"top/r\xc3\xa9sum\xc3\xa9.txt", 0100644, "", "utf-8"},
        {"top/sym", 0120777, "a.txt", ""},
        {"top/hard", 0100644, "top/a.txt", ""},
        {"top/empty.txt", 0100644, "", ""},
    };
    if (longForms) {
      entries.push_back({"top/" + kVeryLong, 0100644, "", "very long"});
      entries.push_back({"top/longlink", 0120777, std::string(150, 'l'), ""});
    }
    const std::string path = writeTar(f, dialect, entries, "ours.tar");
    // GNU tar extracts it byte for byte.
    fs::create_directories(f.dir / "gnu");
    ASSERT_EQ(sh("tar -xf " + path + " -C " + f.dir / "gnu"), 0);
    EXPECT_EQ(fileText(f.dir / "gnu/top/a.txt"), text);
    EXPECT_EQ(fileText(f.dir / ("gnu/top/" + kLongDir + "/" + kLongFile)), "long");
    EXPECT_EQ(fileText(f.dir / "gnu/top/r\xc3\xa9sum\xc3\xa9.txt"), "utf-8");
    EXPECT_EQ(fs::read_symlink(f.dir / "gnu/top/sym"), "a.txt");
    EXPECT_EQ(fs::hard_link_count(f.dir / "gnu/top/hard"), 2u);
    EXPECT_TRUE(fs::exists(f.dir / "gnu/top/empty.txt"));
    if (longForms) {
      EXPECT_EQ(fileText(f.dir / ("gnu/top/" + kVeryLong)), "very long");
      EXPECT_EQ(fs::read_symlink(f.dir / "gnu/top/longlink"), std::string(150, 'l'));
    }
    // bsdtar and python3 read the same.
    fs::create_directories(f.dir / "bsd");
    ASSERT_EQ(sh("bsdtar -xf " + path + " -C " + f.dir / "bsd"), 0);
    EXPECT_EQ(sh("diff -r --no-dereference " + f.dir / "gnu" + " " + f.dir / "bsd"), 0);
    const std::string listed =
        run(kPython + " -c \"import tarfile; t=tarfile.open('" + path +
            "'); print(sorted((m.name, m.size, m.type.decode(), m.linkname) for m in t.getmembers()))\"");
    EXPECT_NE(listed.find("('top/a.txt', 3000, '0', '')"), std::string::npos) << listed;
    EXPECT_NE(listed.find("('top/sym', 0, '2', 'a.txt')"), std::string::npos) << listed;
    EXPECT_NE(listed.find("('top/hard', 0, '1', 'top/a.txt')"), std::string::npos) << listed;
    // And ours reads back what it wrote.
    MxPtr<TarExtractArchive> reader = openTar(f, path);
    auto got = listing(f, reader.get());
    EXPECT_EQ(got["top/a.txt"].data, text);
    EXPECT_EQ(got["top/hard"].link, "top/a.txt");
  }
}

// Symbolic links added from disk with a folder come to the writer as their target's text: they
// are stored as links in every dialect, read back as links by GNU tar (they were dropped, the
// folder's other entries written).
TEST(TarWrite, LinksAddedFromDiskStayLinks) {
  Fixture f;
  const std::string src = f.dir / "src";
  fs::create_directories(src + "/sub");
  ziptest::writeFile(src + "/a.txt", "target data");
  fs::create_symlink("../a.txt", src + "/sub/to-file");
  fs::create_symlink("nowhere", src + "/dangling");
  fs::create_symlink("sub", src + "/to-folder");
  for (uint32_t dialect : {4u, 5u, 6u, 7u}) {
    SCOPED_TRACE(dialect);
    const std::string path = f.dir / ("d" + std::to_string(dialect) + ".tar");
    MxPtr<MxCreateArchiveFile> writer;
    mxCreateArchiveFile(writer, f.session.get(), f.context.get(), wide(path).c_str(), dialect, nullptr, nullptr);
    auto* adder = static_cast<MxArchiveAddFile*>(writer->getInterface(MxClsid::CreateArchiveFile));
    MxPtr<MxItemOptions> options;
    mxCreateItemOptions(options, dialect);
    options->setPathMode(2);
    ASSERT_NE(adder->addFile(f.context.get(), wide(src).c_str(), nullptr, nullptr, options.get(), nullptr, 7), nullptr);
    MxPtr<MxObject> reopened;
    writer->commit(reopened, f.context.get());
    const std::string out = f.dir / ("x" + std::to_string(dialect));
    fs::create_directories(out);
    ASSERT_EQ(sh("tar -xf " + path + " -C " + out), 0);
    EXPECT_EQ(fs::read_symlink(out + "/src/sub/to-file"), "../a.txt");
    EXPECT_EQ(fs::read_symlink(out + "/src/dangling"), "nowhere");
    EXPECT_EQ(fs::read_symlink(out + "/src/to-folder"), "sub");
    EXPECT_EQ(fileText(out + "/src/sub/to-file"), "target data");
  }
}

TEST(TarWrite, HeaderRulesOfEachForm) {
  // GNU: a name of 99 bytes already takes a long-name header, 98 bytes do not.
  for (size_t length : {98u, 99u}) {
    MxPtr<TarArchiveItem> item = itemNamed(std::string(length, 'n'));
    const Bytes h = headersOf(*item, 6);
    EXPECT_EQ(h.size(), length == 99 ? 3 * kTarBlockSize : kTarBlockSize) << length;
    EXPECT_EQ(field(h, 257, 8), "ustar  ");
  }
  // ustar: split at the first "/" at or after byte length - 100.
  std::string split = std::string(60, 'p') + "/" + std::string(89, 'q');
  split[20] = '/';
  const Bytes ustar = headersOf(*itemNamed(split), 5);
  ASSERT_EQ(ustar.size(), kTarBlockSize);
  EXPECT_EQ(field(ustar, 345, 155), split.substr(0, 60));
  EXPECT_EQ(field(ustar, 0, 100), std::string(89, 'q'));
  EXPECT_TRUE(checkTarHeader(ustar.data(), -1));
  // A name that ustar cannot hold is refused, never cut.
  EXPECT_MX_STATUS(headersOf(*itemNamed(std::string(150, 'x')), 5), MxStatus::InvalidArgument);
  EXPECT_MX_STATUS(headersOf(*itemNamed(std::string(300, 'x') + "/y"), 5), MxStatus::InvalidArgument);
  // PAX: an extended header named beside the entry, never under an absolute folder.
  MxPtr<TarArchiveItem> pax = itemNamed("dir/" + std::string(120, 'z'));
  const Bytes p = headersOf(*pax, 7);
  ASSERT_EQ(p.size(), 3 * kTarBlockSize);
  EXPECT_EQ(p[156], 'X');
  EXPECT_EQ(field(p, 0, 100).rfind("PaxHeaders.", 0), 0u) << field(p, 0, 100);
  EXPECT_NE(field(std::vector<uint8_t>(p.begin() + 512, p.end()), 0, 512).find("path=dir/zzz"), std::string::npos);
  // An over-long user name always takes the extended header.
  MxPtr<TarArchiveItem> owner = itemNamed("short");
  MxStat ids;
  ids.setUsageMask(0);
  ids.setUserID(1000);
  ids.setUsageMask(MX_STAT_USER_ID);
  owner->setStat(ids, 0);
  EXPECT_EQ(headersOf(*owner, 7).size(), kTarBlockSize);
  // Each read back gives the full name.
  for (const Bytes& written : {ustar, p}) {
    auto s = makeStream(written);
    MxPtr<TarArchiveItem> back = createTarArchiveItem();
    ASSERT_TRUE(back->readHeader(s.get()));
    MxString name;
    back->getPath(name, nullptr, true);
    EXPECT_TRUE(narrow(name.str()) == split || narrow(name.str()) == "dir/" + std::string(120, 'z'));
  }
}

TEST(TarWrite, MembersOfEightGiBAndMore) {
  Fixture f;
  const uint64_t size = 9ull << 30;
  // ustar cannot say it; PAX says it in a record, GNU in base-256; both read back in 64 bits,
  // by ours and by python3.
  EXPECT_MX_STATUS(headersOf(*itemNamed("big", size), 5), MxStatus::InvalidArgument);
  for (uint32_t dialect : {6u, 7u}) {
    Bytes h = headersOf(*itemNamed("big", size), dialect);
    auto s = makeStream(h);
    MxPtr<TarArchiveItem> back = createTarArchiveItem();
    ASSERT_TRUE(back->readHeader(s.get()));
    EXPECT_EQ(back->getSize(), size) << dialect;
    writeBytes(f.dir / "big.tar", h);
    EXPECT_EQ(run(kPython + " -c \"import tarfile; print(tarfile.open('" + f.dir / "big.tar" + "','r|').next().size)\""),
              std::to_string(size) + "\n")
        << dialect;
  }
}

TEST(TarRead, MemberBeyondFourGiBFromGnuTar) {
  Fixture f;
  // GNU tar's headers for a 5 GiB member and a small one after it; the data cost nothing.
  ASSERT_EQ(sh("cd " + f.dir.path + " && truncate -s 5G big && echo after > small && "
               "(tar --format=gnu -cf - big 2>/dev/null | head -c 512 > big.hdr) && tar --format=gnu -cf small.tar small"),
            0);
  MxPtr<Pieces> archive(new Pieces);
  archive->bytes(readFile(f.dir / "big.hdr"));
  archive->zeros(5ull << 30);
  archive->bytes(readFile(f.dir / "small.tar"));
  MxPtr<TarExtractArchive> reader = createTarExtractArchive();
  ASSERT_TRUE(f.open(reader.get(), archive.get()));
  MxArchiveItem* big = reader->findItem(u"big", 0x90);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->getSize(), 5ull << 30);
  auto sink = makeStream();
  MxArchiveItem* small = reader->findItem(u"small", 0x90);
  ASSERT_NE(small, nullptr);
  reader->extractItemToStream(f.context.get(), small, sink.get(), 0xE);
  EXPECT_EQ(std::string(sink->data.begin(), sink->data.end()), "after\n");
}

TEST(TarRead, EndsAndDamage) {
  Fixture f;
  // Two zero blocks: no entries; data that are no TAR: no entries either, and no error.
  for (const Bytes& data : {Bytes(1024, 0), bytesOf(std::string(2000, 'j'))}) {
    MxPtr<TarExtractArchive> reader = createTarExtractArchive();
    auto s = makeStream(data);
    ASSERT_TRUE(f.open(reader.get(), s.get()));
    EXPECT_EQ(reader->getItemCount(0x90, true), 0u);
  }
  // A header with type '1' and a regular mode reads as a hard link to a file.
  MxPtr<TarArchiveItem> hard = itemNamed("h", 0);
  hard->setLinkName(u"target");
  Bytes h = headersOf(*hard, 5);
  EXPECT_EQ(h[156], '1');
  auto s = makeStream(h);
  MxPtr<TarArchiveItem> back = createTarArchiveItem();
  ASSERT_TRUE(back->readHeader(s.get()));
  EXPECT_EQ(back->getLinkKind(), 2u);
  EXPECT_EQ(back->getMode(), 0100644u);
  // A damaged mode field, size field or checksum.
  for (size_t at : {size_t{101}, size_t{125}, size_t{150}}) {
    Bytes bad = h;
    bad[at] = 'x';
    auto b = makeStream(bad);
    MxPtr<TarArchiveItem> item = createTarArchiveItem();
    EXPECT_NE(statusOf([&] { item->readHeader(b.get()); }), 0u) << at;
  }
  // A cut block.
  auto cut = makeStream(Bytes(h.begin(), h.begin() + 300));
  EXPECT_MX_STATUS(back->readHeader(cut.get()), TarStatus::ShortBlock);
}

TEST(TarWrite, SequentialEntryOfTheWrongLength) {
  Fixture f;
  class OneWay : public ziptest::GrowingStream {
   public:
    uint32_t getStat(MxStat*) override { return MxStreamCaps::Writable; }
  };
  MxPtr<OneWay> out(new OneWay);
  MxPtr<TarCreateArchive> writer = createTarCreateArchive(7);
  f.create(writer.get(), out.get());
  auto data = makeStream(bytesOf("twelve bytes"));
  EXPECT_MX_STATUS(writer->addItem(f.context.get(), fileStat("a", 5), nullptr, data.get(), nullptr),
                   TarStatus::WrongDataLength);
  // On a seekable output the header is written again with the real length.
  MxPtr<TarCreateArchive> seekable = createTarCreateArchive(7);
  auto file = makeStream();
  f.create(seekable.get(), file.get());
  auto again = makeStream(bytesOf("twelve bytes"));
  seekable->addItem(f.context.get(), fileStat("a", 5), nullptr, again.get(), nullptr);
  MxPtr<MxObject> reader;
  seekable->commit(reader, f.context.get());
  writeBytes(f.dir / "fixed.tar", file->data);
  EXPECT_EQ(run("tar -xOf " + f.dir / "fixed.tar" + " a"), "twelve bytes");
}

// Times before 1970 come as negative GNU base-256 numbers (python and GNU tar's GNU form) or as
// PAX "mtime" records beside a header field of 0 (bsdtar, GNU tar's and python's PAX forms),
// times past the octal field's reach as positive base-256 ones: all read, and extraction gives
// the file that time.
TEST(TarRead, TimesInBase256BothSidesOf1970) {
  Fixture f;
  ziptest::writeFile(f.dir / "f", "old");
  const int64_t yearBefore = -86400LL * 365;
  const int64_t beyondOctal = 8LL * 8 * 8 * 8 * 8 * 8 * 8 * 8 * 8 * 8 * 8 + 5;  // 8^11 + 5
  struct Maker {
    std::string what;
    std::string command;
    int64_t mtime;
  };
  const std::vector<Maker> makers = {
      {"python", kPython + " -c \"import tarfile; t=tarfile.open('OUT','w',format=tarfile.GNU_FORMAT); "
                 "i=t.gettarinfo('f'); i.mtime=MTIME; t.addfile(i, open('f','rb')); t.close()\"",
       yearBefore},
      {"python", kPython + " -c \"import tarfile; t=tarfile.open('OUT','w',format=tarfile.GNU_FORMAT); "
                 "i=t.gettarinfo('f'); i.mtime=MTIME; t.addfile(i, open('f','rb')); t.close()\"",
       beyondOctal},
      {"GNU tar", "touch -d @MTIME f && tar --format=gnu -cf OUT f", yearBefore},
      {"GNU tar PAX", "touch -d @MTIME f && tar --format=posix -cf OUT f", yearBefore},
      {"bsdtar", "touch -d @MTIME f && bsdtar -cf OUT f", yearBefore},
      {"bsdtar PAX", "touch -d @MTIME f && bsdtar --format pax -cf OUT f", yearBefore},
      // -31535999.25 seconds: the second that began at -31536000.
      {"GNU tar PAX, a fraction", "touch -d @-31535999.25 f && tar --format=posix -cf OUT f # MTIME", yearBefore},
      {"python PAX", kPython + " -c \"import tarfile; t=tarfile.open('OUT','w',format=tarfile.PAX_FORMAT); "
                     "i=t.gettarinfo('f'); i.mtime=MTIME; t.addfile(i, open('f','rb')); t.close()\"",
       yearBefore},
  };
  int n = 0;
  for (const Maker& m : makers) {
    SCOPED_TRACE(m.what + " " + std::to_string(m.mtime));
    const std::string out = f.dir / ("t" + std::to_string(n++) + ".tar");
    std::string command = m.command;
    command.replace(command.find("OUT"), 3, out);
    command.replace(command.find("MTIME"), 5, std::to_string(m.mtime));
    ASSERT_EQ(sh("cd " + f.dir.path + " && " + command), 0);
    MxPtr<TarExtractArchive> reader = openTar(f, out);
    MxArchiveItem* item = reader->findItem(u"f", MxItemKind::Files);
    ASSERT_NE(item, nullptr);
    MxDate date;
    item->getDate(date, MX_DATE_MODIFY);
    const FILETIME ft = date.getFileTime();
    const uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    EXPECT_EQ(static_cast<int64_t>(ticks / 10000000) - 11644473600LL, m.mtime);
    if (m.mtime < 0) {
      MxPtr<MxExtractArchiveFile> archive;
      createExtractArchiveFile(archive, reader.get());
      const std::string to = f.dir / ("x" + std::to_string(n));
      archive->extractFiles(f.context.get(), u"*", wide(to).c_str(), nullptr, nullptr, nullptr, 7);
      struct stat st {};
      ASSERT_EQ(::stat((to + "/f").c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, m.mtime);
    }
  }
  // Our GNU and PAX forms write a time before 1970 the same ways; ustar can only store 1970.
  for (const uint32_t dialect : {TarDialect::Gnu, TarDialect::Pax, TarDialect::Ustar}) {
    MxPtr<TarCreateArchive> writer = createTarCreateArchive(dialect);
    const std::string ours = f.dir / ("ours" + std::to_string(dialect) + ".tar");
    MxPtr<MxStream> stream = Fixture::fileStream(ours, true);
    f.create(writer.get(), stream.get());
    auto data = makeStream(bytesOf("old"));
    writer->addItem(f.context.get(), fileStat("f", 3, static_cast<uint64_t>(yearBefore)), nullptr, data.get(),
                    nullptr);
    MxPtr<MxObject> reopened;
    writer->commit(reopened, f.context.get());
    stream.reset();
    const std::string expected = dialect == TarDialect::Ustar ? "0" : std::to_string(yearBefore);
    EXPECT_EQ(run(kPython + " -c \"import tarfile; print(int(tarfile.open('" + ours + "').getmember('f').mtime))\""),
              expected + "\n");
    const std::string to = f.dir / ("bsdtar" + std::to_string(dialect));
    fs::create_directories(to);
    ASSERT_EQ(sh("bsdtar -C " + to + " -xf " + ours), 0);
    EXPECT_EQ(run("stat -c %Y " + to + "/f"), expected + "\n");
    MxPtr<TarExtractArchive> again = openTar(f, ours);
    MxArchiveItem* item = again->findItem(u"f", MxItemKind::Files);
    ASSERT_NE(item, nullptr);
    MxDate date;
    item->getDate(date, MX_DATE_MODIFY);
    EXPECT_EQ(date, MxDate(static_cast<uint64_t>(dialect == TarDialect::Ustar ? 0 : yearBefore)));
  }
}

// A name with a control character is never extracted, so the writer refuses it (1010).
TEST(TarWrite, NamesWithControlCharactersAreRefused) {
  Fixture f;
  MxPtr<TarCreateArchive> writer = createTarCreateArchive(7);
  auto out = makeStream();
  f.create(writer.get(), out.get());
  auto data = makeStream(bytesOf("abc"));
  EXPECT_MX_STATUS(writer->addItem(f.context.get(), fileStat("line\nbreak", 3), nullptr, data.get(), nullptr),
                   ArchiveStatus::BadItemName);
  EXPECT_EQ(writer->getItemCount(MxItemKind::Both, true), 0u);
}

TEST(TarExtract, HostileNamesLinksAndModesStayInside) {
  Fixture f;
  fs::create_directories(f.dir / "out");
  fs::create_directories(f.dir / "outside");
  ziptest::writeFile(f.dir / "outside/keep.txt", "untouched");
  const std::string script =
      "import tarfile, io\n"
      "t = tarfile.open('h.tar', 'w', format=tarfile.PAX_FORMAT)\n"
      "def add(name, data=b'evil', **kw):\n"
      "    i = tarfile.TarInfo(name); i.size = len(data)\n"
      "    for k, v in kw.items(): setattr(i, k, v)\n"
      "    t.addfile(i, io.BytesIO(data) if i.type == tarfile.REGTYPE else None)\n"
      "add('docs/ok.txt', b'fine')\n"
      "for n in ['../x', '/abs', 'a/../../b', 'C:x', 'a\\\\..\\\\..\\\\b', '../outside/keep.txt']: add(n)\n"
      "add('link', type=tarfile.SYMTYPE, linkname='" + f.dir / "outside" + "', size=0)\n"
      "add('link/new.txt')\n"
      "add('up', type=tarfile.SYMTYPE, linkname='../outside', size=0)\n"
      "add('hard', type=tarfile.LNKTYPE, linkname='../outside/keep.txt', size=0)\n"
      "add('suid', b'#!/bin/sh', mode=0o6755)\n"
      "add('dev', type=tarfile.CHRTYPE, devmajor=1, devminor=3, size=0)\n"
      "t.close()\n";
  ASSERT_EQ(sh("cd " + f.dir.path + " && " + kPython + " - <<'EOF'\n" + script + "EOF"), 0);
  MxPtr<TarExtractArchive> reader = openTar(f, f.dir / "h.tar");
  MxPtr<MxExtractArchiveFile> archive;
  createExtractArchiveFile(archive, reader.get());
  for (uint16_t linkFlags : {uint16_t{0}, uint16_t{0x30}}) {
    MxPtr<MxItemOptions> options;
    mxCreateItemOptions(options, 4);
    options->setOverwriteMode(3);
    options->setItemFlags(static_cast<uint16_t>(options->getItemFlags() | linkFlags));
    archive->extractFiles(f.context.get(), u"*", wide(f.dir / "out").c_str(), nullptr, options.get(), nullptr, 7);
  }
  EXPECT_EQ(fileText(f.dir / "out/docs/ok.txt"), "fine");
  EXPECT_EQ(fileText(f.dir / "outside/keep.txt"), "untouched");
  EXPECT_FALSE(fs::exists(f.dir / "outside/new.txt"));
  EXPECT_FALSE(fs::exists(f.dir / "x"));
  EXPECT_FALSE(fs::exists(f.dir / "b"));
  EXPECT_FALSE(fs::exists("/abs"));
  // Nothing in the target is a link, a device or carries set-id bits.
  for (const auto& e : fs::recursive_directory_iterator(f.dir / "out")) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_FALSE(S_ISLNK(st.st_mode)) << e.path();
    EXPECT_FALSE(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) << e.path();
    EXPECT_EQ(st.st_mode & 07000, 0u) << e.path();
  }
}

// A hard link is a header alone: GNU tar writes the file's data under the first of its names
// and links each later one to it. Every name comes out with the data, whichever is extracted
// first (a later name came out empty, reported as extracted).
TEST(TarExtract, HardLinksComeOutWithTheirTargetsData) {
  Fixture f;
  fs::create_directories(f.dir / "src/sub");
  ziptest::writeFile(f.dir / "src/a.txt", "shared data");
  fs::create_hard_link(f.dir / "src/a.txt", f.dir / "src/sub/hard.txt");
  ASSERT_EQ(sh("tar -cf " + f.dir / "l.tar" + " -C " + f.dir / "src" + " ."), 0);
  ASSERT_NE(run("tar -tvf " + f.dir / "l.tar").find(" link to "), std::string::npos);
  MxPtr<MxExtractArchiveFile> archive = openByPath(f, f.dir / "l.tar");
  ASSERT_TRUE(archive);
  for (const char16_t* first : {u"*", u"a.txt", u"sub/hard.txt"}) {
    SCOPED_TRACE(narrow(first));
    const std::string out = f.dir / "out";
    fs::remove_all(out);
    MxPtr<MxArchiveContext> context;
    mxCreateArchiveContext(context, f.session.get());  // a new link map for every round
    archive->extractFiles(context.get(), first, wide(out).c_str(), nullptr, nullptr, nullptr, 7);
    archive->extractFiles(context.get(), u"*", wide(out).c_str(), nullptr, nullptr, nullptr, 7);
    EXPECT_EQ(fileText(out + "/a.txt"), "shared data");
    EXPECT_EQ(fileText(out + "/sub/hard.txt"), "shared data");
  }
  // Front to back, as from a pipe, the link comes after the data it shares: it is written with
  // the bytes its target was written with. Alone, its data have gone by unread: it is skipped
  // and reported (39, status 5), not written empty.
  ASSERT_EQ(sh("tar -cf " + f.dir / "ordered.tar" + " -C " + f.dir / "src" + " a.txt sub/hard.txt"), 0);
  using Files = std::map<std::string, std::string>;
  for (const auto& [pattern, written] : std::vector<std::pair<std::u16string, Files>>{
           {u"*", {{"a.txt", "shared data"}, {"sub/hard.txt", "shared data"}}},
           {u"sub/hard.txt", {}},
           {u"a.txt", {{"a.txt", "shared data"}}}}) {
    SCOPED_TRACE(narrow(pattern.c_str()));
    MxPtr<MxArchiveOptionsCD> sequential;
    mxCreateArchiveOptions(sequential, 0);
    sequential->setFlags(sequential->getFlags() | MxArchiveOptionFlags::Sequential);
    MxPtr<MxExtractArchiveFile> piped;
    mxOpenArchiveFile(piped, f.session.get(), f.context.get(), wide(f.dir / "ordered.tar").c_str(), 255,
                      sequential.get());
    ASSERT_TRUE(piped);
    const std::string out = f.dir / "front";
    fs::remove_all(out);
    fs::create_directories(out);
    f.listener->ends.clear();
    EXPECT_EQ(piped->extractFiles(f.context.get(), pattern.c_str(), wide(out).c_str(), nullptr, nullptr, nullptr, 7),
              written.size());
    EXPECT_EQ(diskFiles(out), written);
    EXPECT_EQ(f.listener->of(39), std::vector<uint32_t>(written.empty() ? 1 : 0, 5u));
  }
}

// A folder item extracted with everything in it (keep paths and recurse): its files and
// sub-folders come out inside it, as in the archive (they came out one folder too deep,
// out/top/top/a.txt).
TEST(TarExtract, FolderItemComesOutWithItsContentsInIt) {
  Fixture f;
  const std::string src = f.dir / "src";
  fs::create_directories(src + "/top/sub");
  ziptest::writeFile(src + "/top/a.txt", "a");
  ziptest::writeFile(src + "/top/sub/b.txt", "b");
  ASSERT_EQ(sh("tar -cf " + f.dir / "t.tar" + " -C " + src + " top"), 0);
  ASSERT_EQ(sh("cd " + src + " && zip -q -r " + f.dir / "t.zip" + " top"), 0);
  for (const char* name : {"t.tar", "t.zip"}) {
    SCOPED_TRACE(name);
    MxPtr<MxExtractArchiveFile> archive = openByPath(f, f.dir / name);
    ASSERT_TRUE(archive);
    MxArchiveItem* top = readerOf(archive.get())->findItem(u"top", MxItemKind::Folders);
    ASSERT_NE(top, nullptr);
    const std::string out = f.dir / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    EXPECT_EQ(archive->extractItem(f.context.get(), top, wide(out).c_str(), nullptr, nullptr, nullptr, 7), 4u);
    EXPECT_EQ(diskFiles(out), (std::map<std::string, std::string>{{"top/a.txt", "a"}, {"top/sub/b.txt", "b"}}));
  }
}

// Links to folders followed while a folder is extracted with everything in it: a link to the
// folder that holds it, or to a folder being extracted through a link already, is skipped
// (39, status 5); every other comes out as a copy of its folder. Each made the extraction
// descend without end.
TEST(TarExtract, FolderLinksNeverLeadIntoThemselves) {
  Fixture f;
  const std::string src = f.dir / "src";
  fs::create_directories(src + "/a");
  fs::create_directories(src + "/b");
  ziptest::writeFile(src + "/a/f.txt", "f");
  ziptest::writeFile(src + "/b/g.txt", "g");
  fs::create_symlink("../b", src + "/a/l1");
  fs::create_symlink("../a", src + "/b/l2");
  fs::create_symlink("../a", src + "/a/back");
  ASSERT_EQ(sh("tar -cf " + f.dir / "loops.tar" + " -C " + src + " a b"), 0);
  MxPtr<MxExtractArchiveFile> archive = openByPath(f, f.dir / "loops.tar");
  ASSERT_TRUE(archive);
  MxArchiveItem* a = readerOf(archive.get())->findItem(u"a", MxItemKind::Folders);
  ASSERT_NE(a, nullptr);
  MxPtr<MxItemOptions> options;
  mxCreateItemOptions(options, 4);
  options->setItemFlags(static_cast<uint16_t>(options->getItemFlags() | 0x10));
  const std::string out = f.dir / "out";
  fs::create_directories(out);
  archive->extractItem(f.context.get(), a, wide(out).c_str(), nullptr, options.get(), nullptr, 7);
  EXPECT_EQ(diskFiles(out), (std::map<std::string, std::string>{
                                {"a/f.txt", "f"}, {"a/l1/g.txt", "g"}, {"a/l1/l2/f.txt", "f"}}));
  EXPECT_EQ(f.listener->of(39), std::vector<uint32_t>(3, 5u));
}
