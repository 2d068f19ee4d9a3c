// The container functions against the real toolkit and the real tools: the container's
// members, order, methods and encryption; extraction and member reads; the failures of
// outside input (wrong password, truncated, not a ZIP, hostile names), which write nothing
// and leave nothing; the metadata update in place (content copied raw, the old container kept
// whole by every failure and by a crash); and the password listener's answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxArchiveItem.h"
#include "MxArchive/MxSession.h"
#include "MxArchive/MxStat.h"
#include "copy/consolepwdlistener.h"
#include "copy/containers.h"
#include "copy/containerseam.h"
#include "foundation/fileidentity.h"
#include "foundation/md5.h"
#include "handlerfixture.h"
#include "ostplatform/utf.h"
#include "ostplatform/winfs.h"
#include "scratchdir.h"

namespace fs = std::filesystem;

namespace {

const char* const kPassword = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

using ostest::haveTool;
using ostest::run;
using ostest::slurp;

std::u16string w(const fs::path& p) {
  const std::string s = p.string();
  return std::u16string(s.begin(), s.end());
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct Member {
  std::string name;
  uint32_t method;
  bool encrypted;
};

// The file members as our reader lists them, in the order of their data in the archive.
std::vector<Member> membersOf(const fs::path& archive) {
  MxPtr<MxSession> session;
  mxCreateSession(session, nullptr);
  MxPtr<MxArchiveContext> context;
  mxCreateArchiveContext(context, session.get());
  MxPtr<MxExtractArchiveFile> reader;
  mxOpenArchiveFile(reader, session.get(), context.get(), w(archive).c_str(), 0, nullptr);
  std::vector<std::pair<uint64_t, Member>> found;
  MxPtr<MxIterator> it;
  reader->createIterator(it, MxItemKind::Files, true, 0, 0);
  while (it && it->hasNext()) {
    MxArchiveItem* item = it->next();
    MxString path;
    item->getPath(path, nullptr, true);
    const std::u16string name(path.str());
    found.push_back({item->getDataOffset(0),
                     {std::string(name.begin(), name.end()), item->getMethod(),
                      item->getEncryption(nullptr, nullptr) != 0}});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Member> out;
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

// 7zz's technical listing: path to (method, encrypted, offset).
struct SevenZipEntry {
  std::string method;
  bool encrypted = false;
  uint64_t offset = 0;
};
std::map<std::string, SevenZipEntry> sevenZipList(const fs::path& archive) {
  std::map<std::string, SevenZipEntry> entries;
  std::istringstream in(run("7zz l -slt -p" + std::string(kPassword) + " " + archive.string()));
  std::string line, path;
  bool items = false;
  while (std::getline(in, line)) {
    if (line == "----------") items = true;
    if (!items) continue;
    auto value = [&](const char* key) -> const char* {
      const size_t n = std::strlen(key);
      return line.compare(0, n, key) == 0 ? line.c_str() + n : nullptr;
    };
    if (const char* v = value("Path = ")) path = v;
    else if (const char* v = value("Method = ")) entries[path].method = v;
    else if (const char* v = value("Encrypted = ")) entries[path].encrypted = std::string(v) == "+";
    else if (const char* v = value("Offset = ")) entries[path].offset = std::stoull(v);
  }
  return entries;
}

// The SHA-256 of a member's data as it lies in the archive (python3 reads the local header).
std::string rawDigest(const fs::path& archive, const char* member) {
  return run("/usr/bin/python3 -c \"import zipfile, struct, hashlib\n"
             "z = zipfile.ZipFile('" + archive.string() + "'); i = z.getinfo('" + member + "')\n"
             "f = open('" + archive.string() + "', 'rb'); f.seek(i.header_offset); h = f.read(30)\n"
             "n, e = struct.unpack('<HH', h[26:30]); f.seek(i.header_offset + 30 + n + e)\n"
             "print(hashlib.sha256(f.read(i.compress_size)).hexdigest())\"");
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct ContainerTest : ::testing::Test {
  ostest::ScratchDir dir;
  fs::path content, meta, out;
  std::string contentBytes;
  void SetUp() override {
    contentBytes = slurp(OST_CORPUS_DIR "/alice29.txt").substr(0, 60000);
    content = dir.write("plain/report.txt", contentBytes);
    meta = dir.write("meta/__OSTASSET_.json", "{\"assets\":[{\"a:1\":\"wrapped\"}]}\r\n");
    out = dir.mkdir("out");
  }
};

TEST_F(ContainerTest, MembersOrderMethodsAndEncryptionReadBackByUsAndBy7zz) {
  struct Case {
    int compress;
    bool withMeta;
    int result;
  };
  for (const Case c : {Case{1, true, 0}, Case{0, true, 0}, Case{1, false, 3}, Case{0, false, 3}}) {
    SCOPED_TRACE(testing::Message() << "compress " << c.compress << " meta " << c.withMeta);
    const fs::path archive = dir.path() / ("c" + std::to_string(c.compress) + (c.withMeta ? "m" : "") + ".zip");
    const std::u16string metaPath = w(meta);
    EXPECT_EQ(Ostrel::zipenc_meta_w(w(content).c_str(), w(archive).c_str(), kPassword,
                                    c.withMeta ? metaPath.c_str() : nullptr, c.compress),
              c.result);
    const std::vector<Member> members = membersOf(archive);
    ASSERT_EQ(members.size(), c.withMeta ? 2u : 1u);
    const uint32_t method = c.compress ? 8 : 0;
    EXPECT_EQ(members[0].name, "Content");
    EXPECT_TRUE(members[0].encrypted);
    // Strong encryption keeps the method in its extra field: the reader answers the real one.
    EXPECT_EQ(members[0].method, method);
    if (c.withMeta) {
      EXPECT_EQ(members[1].name, "__OSTASSET_.json");
      EXPECT_EQ(members[1].method, method);
      EXPECT_FALSE(members[1].encrypted);
    }
    if (haveTool("7zz")) {
      const auto listed = sevenZipList(archive);
      ASSERT_EQ(listed.size(), c.withMeta ? 2u : 1u);
      const SevenZipEntry& body = listed.at("Content");
      EXPECT_TRUE(body.encrypted);
      EXPECT_NE(body.method.find("AES-256"), std::string::npos) << body.method;
      EXPECT_NE(body.method.find(c.compress ? "Deflate" : "Store"), std::string::npos) << body.method;
      if (c.withMeta) {
        const SevenZipEntry& m = listed.at("__OSTASSET_.json");
        EXPECT_FALSE(m.encrypted);
        EXPECT_EQ(m.method.find("AES"), std::string::npos);
        EXPECT_NE(m.method.find(c.compress ? "Deflate" : "Store"), std::string::npos) << m.method;
        EXPECT_LT(body.offset, m.offset);
      }
    }
  }
  // The plain container: one member, named after the source's path, deflated and encrypted;
  // zipenc_meta answers 0 without a metadata file.
  EXPECT_EQ(Ostrel::zipenc(content.string().c_str(), (dir.path() / "p.zip").string().c_str(), kPassword), 0);
  const std::vector<Member> plain = membersOf(dir.path() / "p.zip");
  ASSERT_EQ(plain.size(), 1u);
  // Path mode 1: the full path without its leading separator.
  EXPECT_EQ(plain[0].name, content.relative_path().generic_string());
  EXPECT_TRUE(plain[0].encrypted);
  EXPECT_EQ(Ostrel::zipenc_meta(content.string().c_str(), (dir.path() / "n.zip").string().c_str(),
                                kPassword, nullptr, 1),
            0);
}

// The header fields of every member as python3 reads the central directory, times left out
// (the extra fields by id and length only: the time field carries the times).
std::string headersOf(const fs::path& archive) {
  return run("/usr/bin/python3 -c \"import zipfile, struct\n"
             "for i in zipfile.ZipFile('" + archive.string() + "').infolist():\n"
             "  e, x = i.extra, []\n"
             "  while len(e) >= 4:\n"
             "    k, n = struct.unpack('<HH', e[:4]); x.append((k, n)); e = e[4 + n:]\n"
             "  print(i.filename, i.flag_bits, i.compress_type, i.create_system, i.create_version, i.extract_version,"
             " hex(i.external_attr), i.internal_attr, i.file_size, i.compress_size, x)\"");
}

// The Content member's attributes and times as stored (its DOS time and its extra fields).
std::string contentStampOf(const fs::path& archive) {
  return run("/usr/bin/python3 -c \"import zipfile\n"
             "i = zipfile.ZipFile('" + archive.string() + "').getinfo('Content')\n"
             "print(i.date_time, hex(i.external_attr), i.extra.hex())\"");
}

// The metadata member from memory is the member the metadata file adds: the same header
// fields and the same stored bytes, with the file's attributes (read-only included), for both
// compression settings; its time is the time it was made.
TEST_F(ContainerTest, MetadataFromMemoryIsTheMemberItsFileWouldAdd) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is missing";
  const std::string text = slurp(meta);
  for (const bool readOnly : {false, true}) {
    fs::permissions(meta, readOnly ? fs::perms::owner_read : fs::perms::owner_read | fs::perms::owner_write);
    ostp::AttributeData attributes;
    ASSERT_TRUE(ostp::getAttributeData(w(meta), &attributes));
    for (const int compress : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "read-only " << readOnly << " compress " << compress);
      const fs::path fromFile = dir.path() / "file.zip", fromText = dir.path() / "text.zip";
      ASSERT_EQ(Ostrel::zipenc_meta_w(w(content).c_str(), w(fromFile).c_str(), kPassword, w(meta).c_str(), compress), 0);
      const time_t before = ::time(nullptr);
      ASSERT_EQ(Ostrel::zipenc_meta_text_w(w(content).c_str(), w(fromText).c_str(), kPassword, u"__OSTASSET_.json",
                                           text, attributes.attributes, compress),
                0);
      const std::string headers = headersOf(fromFile);
      EXPECT_NE(headers.find("__OSTASSET_.json"), std::string::npos) << headers;
      EXPECT_NE(headers.find(readOnly ? "0x21" : "0x20"), std::string::npos) << headers;
      EXPECT_EQ(headersOf(fromText), headers);
      EXPECT_EQ(rawDigest(fromText, "__OSTASSET_.json"), rawDigest(fromFile, "__OSTASSET_.json"));
      std::string bytes;
      EXPECT_EQ(Ostrel::defaultContainerAccess().readMember(w(fromText), u"__OSTASSET_.json", w(out), bytes), 0);
      EXPECT_EQ(bytes, text);
      const int year = std::stoi(run("/usr/bin/python3 -c \"import zipfile\n"
                                     "print(zipfile.ZipFile('" + fromText.string() +
                                     "').getinfo('__OSTASSET_.json').date_time[0])\""));
      // The member's year is the local year of the moment it was made (a New Year's midnight may
      // fall between the two readings of the clock).
      const time_t after = ::time(nullptr);
      struct tm first {}, last {};
      ::localtime_r(&before, &first);
      ::localtime_r(&after, &last);
      EXPECT_GE(year, first.tm_year + 1900);
      EXPECT_LE(year, last.tm_year + 1900);
      const fs::path back = dir.mkdir("back" + std::to_string(readOnly) + std::to_string(compress));
      ASSERT_EQ(Ostrel::zipdec_w(w(fromText).c_str(), w(back).c_str(), kPassword), 0);
      EXPECT_EQ(slurp(back / "Content"), contentBytes);
      if (haveTool("unzip")) { EXPECT_EQ(run("unzip -p " + fromText.string() + " __OSTASSET_.json"), text); }
    }
  }
  fs::permissions(meta, fs::perms::owner_read | fs::perms::owner_write);
  // No name or no text: nothing to add, as without a metadata file.
  const fs::path none = dir.path() / "none.zip";
  EXPECT_EQ(Ostrel::zipenc_meta_text_w(w(content).c_str(), w(none).c_str(), kPassword, nullptr, text, 0x20, 1), 3);
  EXPECT_EQ(Ostrel::zipenc_meta_text_w(w(content).c_str(), w(none).c_str(), kPassword, u"m", "", 0x20, 1), 3);
  EXPECT_FALSE(fs::exists(none));
}

// The checked container is the container of zipenc_meta_text_w (the same header fields, the
// same metadata bytes, the same file mode), read back by us and by 7zz, for text, an empty
// file, and bytes that do not compress (written stored after a first deflated attempt), small
// and larger than what is kept in memory while writing; its check hands over the hashes of
// the source and the container as computeFileHash gives them, and the container's identity.
TEST_F(ContainerTest, CheckedContainerIsTheContainerOfTheTextWriter) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is missing";
  const std::string text = slurp(meta);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string large = slurp(OST_CORPUS_DIR "/alice29.txt");
  const Case cases[] = {
      {"text", contentBytes},
      {"empty", ""},
      {"noise", ostest::noise(3000, 7)},
      {"large text", large + large + large + large + large + large + large + large},
      {"large noise", ostest::noise(1300000, 5)},
      {".hidden read-only", contentBytes},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path source = dir.write(std::string("plain/") + c.name, c.bytes);
    if (c.name[0] == '.') fs::permissions(source, fs::perms::owner_read);
    for (const int compress : {1, 0}) {
      SCOPED_TRACE(testing::Message() << c.name << " compress " << compress);
      const fs::path reference = dir.path() / ("r" + std::to_string(n) + ".zip");
      const fs::path checked = dir.path() / ("k" + std::to_string(n++) + ".zip");
      ASSERT_EQ(Ostrel::zipenc_meta_text_w(w(source).c_str(), w(reference).c_str(), kPassword, u"__OSTASSET_.json",
                                           text, 0x20, compress),
                0);
      int calls = 0;
      const Ostrel::CheckedContainer made = Ostrel::writeCheckedContainer(
          w(source), w(checked), kPassword, u"__OSTASSET_.json", text, 0x20, compress, [&] { ++calls; });
      ASSERT_EQ(made.status, 0);
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(made.mismatch, u"");
      EXPECT_EQ(headersOf(checked), headersOf(reference));
      EXPECT_EQ(rawDigest(checked, "__OSTASSET_.json"), rawDigest(reference, "__OSTASSET_.json"));
      EXPECT_EQ(fs::status(checked).permissions(), fs::status(reference).permissions());
      EXPECT_EQ(made.sourceSize, c.bytes.size());
      EXPECT_EQ(made.sourceHash, Ostrel::computeFileHash(w(source)));
      EXPECT_EQ(made.containerHash, Ostrel::computeFileHash(w(checked)));
      EXPECT_EQ(made.container, Ostrel::SourceIdentity::ofEntry(w(checked)));
      // Read through a descriptor of the caller's, the source gives the same member.
      const fs::path viaFd = dir.path() / ("d" + std::to_string(n) + ".zip");
      const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const Ostrel::CheckedContainer read = Ostrel::writeCheckedContainer(
          w(source), w(viaFd), kPassword, u"__OSTASSET_.json", text, 0x20, compress, nullptr, fd);
      ::close(fd);
      ASSERT_EQ(read.status, 0);
      EXPECT_EQ(read.mismatch, u"");
      EXPECT_EQ(read.sourceHash, made.sourceHash);
      EXPECT_EQ(headersOf(viaFd), headersOf(checked));
      EXPECT_EQ(contentStampOf(viaFd), contentStampOf(checked));
      const fs::path back = dir.mkdir("back" + std::to_string(n));
      ASSERT_EQ(Ostrel::zipdec_meta_w(w(checked).c_str(), w(back).c_str(), kPassword, u"__OSTASSET_.json"), 0);
      EXPECT_TRUE(slurp(back / "Content") == c.bytes);
      if (haveTool("7zz")) {
        int status = 0;
        run("7zz t -p" + std::string(kPassword) + " " + checked.string() + " >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0);
      }
    }
  }
}

// A container damaged on the disk after it was written and before it is checked fails its
// check with the reason, and stays where it is for its caller; failures to write leave
// nothing; a file at the container's path is replaced.
TEST_F(ContainerTest, CheckedContainerDamagedBeforeItsCheckOrNotWritten) {
  const fs::path other = dir.path() / "other.zip";
  ASSERT_EQ(Ostrel::zipenc_meta_text_w(w(meta).c_str(), w(other).c_str(), kPassword, u"m", "x", 0x20, 1), 0);
  const struct {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    const char* reason;
  } cases[] = {
      {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }, "could not be read back"},
      {"a byte of Content changed", [](const fs::path& p) {
         std::string b = slurp(p);
         b[b.size() / 3] = static_cast<char>(b[b.size() / 3] ^ 1);
         std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out).write(b.data(), static_cast<std::streamsize>(b.size()));
       }, "could not be read back"},
      {"another container", [&](const fs::path& p) { fs::copy_file(other, p, fs::copy_options::overwrite_existing); },
       "holds 32 of 60000 bytes"},
  };
  const fs::path archive = dir.path() / "c.zip";
  for (const int compress : {0, 1}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(testing::Message() << k.name << " compress " << compress);
      const Ostrel::CheckedContainer made = Ostrel::writeCheckedContainer(
          w(content), w(archive), kPassword, u"m", "x", 0x20, compress, [&] { k.spoil(archive); });
      EXPECT_EQ(made.status, 0);
      EXPECT_NE(ostp::toNative(made.mismatch).find(k.reason), std::string::npos) << ostp::toNative(made.mismatch);
      EXPECT_TRUE(made.containerHash.empty());
      EXPECT_TRUE(fs::exists(archive));
    }
  }
  // Not written: no source (nor a link in its place, never read as what it points to), no
  // folder for the container, no metadata member.
  fs::remove(archive);
  EXPECT_EQ(Ostrel::writeCheckedContainer(w(dir.path() / "missing"), w(archive), kPassword, u"m", "x", 0x20, 1).status, 3);
  EXPECT_FALSE(fs::exists(archive));
  fs::create_symlink(content, dir.path() / "link");
  EXPECT_EQ(Ostrel::writeCheckedContainer(w(dir.path() / "link"), w(archive), kPassword, u"m", "x", 0x20, 1).status, 3);
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_NE(Ostrel::writeCheckedContainer(w(content), w(dir.path() / "no/c.zip"), kPassword, u"m", "x", 0x20, 1).status, 0);
  EXPECT_EQ(Ostrel::writeCheckedContainer(w(content), w(archive), kPassword, nullptr, "x", 0x20, 1).status, 3);
  EXPECT_FALSE(fs::exists(archive));
  dir.write("c.zip", "an older file");
  const Ostrel::CheckedContainer made = Ostrel::writeCheckedContainer(w(content), w(archive), kPassword, u"m", "x", 0x20, 1);
  EXPECT_EQ(made.status, 0);
  EXPECT_EQ(made.mismatch, u"");
  Ostrel::ContentSum sum, file;
  EXPECT_EQ(Ostrel::zip_content_sum_w(w(archive).c_str(), kPassword, sum), 0);
  ASSERT_TRUE(Ostrel::fileContentSum(w(content), file));
  EXPECT_EQ(sum, file);
}

// The check of a container from its bytes in memory gives the Content's size and CRC-32 for
// every container our writer makes, and nothing for a wrong password. With any one byte of
// a container changed it either refuses or gives the right sum for a container the toolkit
// reads to that same sum; every change inside the Content's data (the decryption header,
// the validation data and the encrypted bytes) is refused.
TEST_F(ContainerTest, ContentSumFromTheBytesOfAContainer) {
  const std::string text = slurp(meta);
  const std::string cases[] = {contentBytes, "", "x", ostest::noise(3000, 7)};
  int n = 0;
  for (const std::string& bytes : cases) {
    const fs::path source = dir.write("plain/s" + std::to_string(n), bytes);
    Ostrel::ContentSum expected;
    ASSERT_TRUE(Ostrel::fileContentSum(w(source), expected));
    for (const int compress : {1, 0}) {
      SCOPED_TRACE(testing::Message() << "case " << n << " compress " << compress);
      const fs::path archive = dir.path() / ("b" + std::to_string(n) + "_" + std::to_string(compress) + ".zip");
      ASSERT_EQ(Ostrel::zipenc_meta_text_w(w(source).c_str(), w(archive).c_str(), kPassword, u"__OSTASSET_.json",
                                           text, 0x20, compress),
                0);
      const std::string container = slurp(archive);
      Ostrel::ContentSum sum;
      ASSERT_TRUE(Ostrel::containerBytesContentSum(container.data(), container.size(), kPassword, sum));
      EXPECT_EQ(sum, expected);
      EXPECT_FALSE(Ostrel::containerBytesContentSum(container.data(), container.size(), "another", sum));
      EXPECT_FALSE(Ostrel::containerBytesContentSum(container.data(), container.size() - 1, kPassword, sum));
    }
    ++n;
  }

  // Every byte of a small container changed in turn.
  const fs::path small = dir.write("plain/small", contentBytes.substr(0, 1500));
  for (const int compress : {1, 0}) {
    SCOPED_TRACE(testing::Message() << "compress " << compress);
    const fs::path archive = dir.path() / "flip.zip";
    ASSERT_EQ(Ostrel::zipenc_meta_text_w(w(small).c_str(), w(archive).c_str(), kPassword, u"m", "x", 0x20, compress), 0);
    const std::string container = slurp(archive);
    Ostrel::ContentSum expected;
    ASSERT_TRUE(Ostrel::fileContentSum(w(small), expected));
    // Content is the first member: its data follow the first local header.
    const auto at = [&](size_t i) { return static_cast<uint8_t>(container[i]); };
    const size_t dataAt = 30 + (at(26) | (at(27) << 8)) + (at(28) | (at(29) << 8));
    const size_t dataEnd = dataAt + (at(18) | (at(19) << 8) | (at(20) << 16) | (static_cast<size_t>(at(21)) << 24));
    ASSERT_LT(dataEnd, container.size());
    const fs::path flipped = dir.path() / "flipped.zip";
    for (size_t i = 0; i < container.size(); ++i) {
      std::string changed = container;
      changed[i] = static_cast<char>(changed[i] ^ 0x10);
      Ostrel::ContentSum sum;
      if (!Ostrel::containerBytesContentSum(changed.data(), changed.size(), kPassword, sum)) continue;
      EXPECT_FALSE(i >= dataAt && i < dataEnd) << "byte " << i;
      EXPECT_EQ(sum, expected) << "byte " << i;
      std::ofstream(flipped, std::ios::binary | std::ios::trunc) << changed;
      Ostrel::ContentSum read;
      EXPECT_EQ(Ostrel::zip_content_sum_w(w(flipped).c_str(), kPassword, read), 0) << "byte " << i;
      EXPECT_EQ(read, expected) << "byte " << i;
    }
  }

  // What makes the toolkit's reader refuse the container, the check from the bytes must not
  // take either: a member name that the reader renames (a character it replaces, or a second
  // member of one name, in any case), a version needed above the reader's, local flags other
  // than the central directory's, or a folder's file mode.
  const fs::path named = dir.path() / "named.zip";
  ASSERT_EQ(Ostrel::zipenc_meta_text_w(w(small).c_str(), w(named).c_str(), kPassword, u"Contenx", "x", 0x20, 1), 0);
  const std::string written = slurp(named);
  size_t contentCentral = written.find("PK\x01\x02");
  while (contentCentral != std::string::npos && written.compare(contentCentral + 46, 7, "Content") != 0)
    contentCentral = written.find("PK\x01\x02", contentCentral + 4);
  ASSERT_NE(contentCentral, std::string::npos);
  for (const char* name : {"Conten*", "Conten?", "Conten:", "Conten|", "Conten\"", "Conten<", "Conten>", "Content",
                           "content", "CONTENT", "version 65", "version 0x1FF", "local flags",
                           "folder mode"}) {
    SCOPED_TRACE(name);
    std::string container = written;
    if (std::string(name) == "version 65") {
      container[contentCentral + 6] = 65;
    } else if (std::string(name) == "version 0x1FF") {
      container[contentCentral + 6] = static_cast<char>(0xFF);
      container[contentCentral + 7] = 1;
    } else if (std::string(name) == "folder mode") {
      container[contentCentral + 41] = 0x40;  // external attributes: a folder's file mode
    } else if (std::string(name) == "local flags") {
      container[6] = 0x23;  // the Content's local header (the first) without strong encryption
    } else {
      for (size_t at = container.find("Contenx"); at != std::string::npos; at = container.find("Contenx", at))
        container.replace(at, 7, name);
    }
    std::ofstream(named, std::ios::binary | std::ios::trunc) << container;
    Ostrel::ContentSum sum, read;
    const bool taken = Ostrel::containerBytesContentSum(container.data(), container.size(), kPassword, sum);
    const int r = Ostrel::zip_content_sum_w(w(named).c_str(), kPassword, read);
    EXPECT_TRUE(!taken || (r == 0 && read == sum)) << "the toolkit's reader gives " << r;
  }
}

TEST_F(ContainerTest, RoundTripsWithOurFunctionsAndTheTools) {
  const fs::path archive = dir.path() / "c.zip";
  ASSERT_EQ(Ostrel::zipenc_meta_w(w(content).c_str(), w(archive).c_str(), kPassword,
                                  w(meta).c_str(), 1),
            0);
  // Ours: the content back, the metadata file removed.
  EXPECT_EQ(Ostrel::zipdec_meta_w(w(archive).c_str(), w(out).c_str(), kPassword, u"__OSTASSET_.json"), 0);
  EXPECT_EQ(slurp(out / "Content"), contentBytes);
  EXPECT_EQ(listing(out), std::vector<std::string>{"Content"});
  // The member read into memory: its bytes and one zero, the extracted file gone.
  char* block = reinterpret_cast<char*>(1);
  EXPECT_EQ(Ostrel::get_zip_meta_w(w(archive).c_str(), u"__OSTASSET_.json", w(out).c_str(), &block), 0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block), slurp(meta));
  std::free(block);
  EXPECT_EQ(listing(out), std::vector<std::string>{"Content"});

  if (haveTool("7zz")) {
    int status = 0;
    run("cd " + dir.path().string() + " && 7zz x -y -p" + kPassword + " -o7z c.zip >/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(slurp(dir.path() / "7z/Content"), contentBytes);
    EXPECT_EQ(slurp(dir.path() / "7z/__OSTASSET_.json"), slurp(meta));
  }
  if (haveTool("unzip")) { EXPECT_EQ(run("unzip -p " + archive.string() + " __OSTASSET_.json"), slurp(meta)); }

  // A container that 7zz writes in the same layout (Content in WinZip AES, the metadata in
  // the clear) is read by ours.
  if (haveTool("7zz")) {
    const fs::path src = dir.mkdir("src");
    fs::copy_file(content, src / "Content");
    fs::copy_file(meta, src / "__OSTASSET_.json");
    int status = 0;
    run("cd " + src.string() + " && 7zz a -tzip -mx=9 -mem=AES256 -p" + kPassword +
            " ../theirs.zip Content >/dev/null && 7zz a -tzip ../theirs.zip __OSTASSET_.json >/dev/null",
        &status);
    ASSERT_EQ(status, 0);
    const fs::path theirs = dir.mkdir("theirs");
    EXPECT_EQ(Ostrel::zipdec_meta_w(w(dir.path() / "theirs.zip").c_str(), w(theirs).c_str(), kPassword,
                                    u"__OSTASSET_.json"),
              0);
    EXPECT_EQ(slurp(theirs / "Content"), contentBytes);
    char* theirMeta = nullptr;
    EXPECT_EQ(Ostrel::get_zip_meta(( dir.path() / "theirs.zip").string().c_str(), "__OSTASSET_.json",
                                   theirs.string().c_str(), &theirMeta),
              0);
    ASSERT_NE(theirMeta, nullptr);
    EXPECT_EQ(std::string(theirMeta), slurp(meta));
    std::free(theirMeta);
  }
}

// A file whose name holds "?" and "*" is a file like any other (the toolkit takes its path as
// it is, not as a search pattern), and an empty file's Content is encrypted like every other
// member: each container, with the metadata from a file and from memory, compressed or not,
// is read back by us and by 7zz with the password, and 7zz refuses a wrong one.
TEST_F(ContainerTest, WildcardNamesAndEmptyFilesAreEncryptedLikeAnyOther) {
  const fs::path odd = dir.write("plain/a?b*.txt", contentBytes);
  const fs::path empty = dir.write("plain/empty.txt", "");
  const fs::path oddEmpty = dir.write("plain/e?[*].txt", "");
  const std::string text = slurp(meta);
  struct Case {
    fs::path source;
    std::string bytes;
  };
  int n = 0;
  for (const Case& c : {Case{odd, contentBytes}, Case{empty, ""}, Case{oddEmpty, ""}}) {
    for (const int compress : {1, 0}) {
      for (const bool fromText : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.source.filename() << " compress " << compress << " text " << fromText);
        const std::string stem = "w" + std::to_string(n++);
        const fs::path archive = dir.path() / (stem + ".ostrel");
        const int r = fromText ? Ostrel::zipenc_meta_text_w(w(c.source).c_str(), w(archive).c_str(), kPassword,
                                                            u"__OSTASSET_.json", text, 0x20, compress)
                               : Ostrel::zipenc_meta_w(w(c.source).c_str(), w(archive).c_str(), kPassword,
                                                       w(meta).c_str(), compress);
        ASSERT_EQ(r, 0);
        const std::vector<Member> members = membersOf(archive);
        ASSERT_EQ(members.size(), 2u);
        EXPECT_EQ(members[0].name, "Content");
        EXPECT_TRUE(members[0].encrypted);
        const fs::path back = dir.mkdir(stem + "-back");
        EXPECT_EQ(Ostrel::zipdec_meta_w(w(archive).c_str(), w(back).c_str(), kPassword, u"__OSTASSET_.json"), 0);
        EXPECT_EQ(listing(back), std::vector<std::string>{"Content"});
        EXPECT_EQ(slurp(back / "Content"), c.bytes);
        if (!haveTool("7zz")) continue;
        const auto listed = sevenZipList(archive);
        ASSERT_EQ(listed.count("Content"), 1u);
        EXPECT_TRUE(listed.at("Content").encrypted);
        EXPECT_NE(listed.at("Content").method.find("AES-256"), std::string::npos) << listed.at("Content").method;
        int status = 0;
        run("cd " + dir.path().string() + " && 7zz x -y -p" + kPassword + " -o" + stem + "-7z " + archive.string() +
                " >/dev/null 2>&1",
            &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(slurp(dir.path() / (stem + "-7z") / "Content"), c.bytes);
        EXPECT_TRUE(fs::exists(dir.path() / (stem + "-7z") / "Content"));
        run("7zz t -pwrong " + archive.string() + " >/dev/null 2>&1", &status);
        EXPECT_NE(status, 0);
      }
    }
  }
}

// The content read without writing it: its size and CRC-32 (the CRC python's zlib computes),
// compared with files, written into an open file with the member's time, compared byte for
// byte with an open file; and the check that a container gives back a source, with its reason
// when it does not. A container without Content, cut short or not a ZIP fails, and nothing is
// written anywhere.
TEST_F(ContainerTest, ContentReadWithoutWritingItAndCheckedAgainstFiles) {
  for (const int compress : {0, 1}) {
    SCOPED_TRACE(compress);
    const fs::path archive = dir.path() / ("c" + std::to_string(compress) + ".zip");
    fs::remove(archive);
    ASSERT_EQ(Ostrel::zipenc_meta_w(w(content).c_str(), w(archive).c_str(), kPassword, w(meta).c_str(), compress), 0);
    Ostrel::ContentSum sum, file;
    EXPECT_EQ(Ostrel::zip_content_sum_w(w(archive).c_str(), kPassword, sum), 0);
    ASSERT_TRUE(Ostrel::fileContentSum(w(content), file));
    EXPECT_EQ(sum.size, contentBytes.size());
    EXPECT_EQ(sum, file);
    if (haveTool("python3")) {
      EXPECT_EQ(run("/usr/bin/python3 -c \"import zlib; print(zlib.crc32(open('" + content.string() + "','rb').read()))\""),
                std::to_string(sum.crc) + "\n");
    }
    EXPECT_EQ(Ostrel::containerMismatch(w(archive), kPassword, w(content)), u"");
    // Other bytes: fewer, or as many but different.
    const fs::path shorter = dir.write("plain/shorter.txt", contentBytes.substr(1));
    std::string flipped = contentBytes;
    flipped[flipped.size() / 2] ^= 1;
    const fs::path same = dir.write("plain/same size.txt", flipped);
    EXPECT_EQ(ostp::toNative(Ostrel::containerMismatch(w(archive), kPassword, w(shorter))),
              "the container written holds 60000 of 59999 bytes");
    EXPECT_EQ(ostp::toNative(Ostrel::containerMismatch(w(archive), kPassword, w(same))),
              "the container written does not hold the file's bytes (CRC-32 differs)");
    EXPECT_NE(Ostrel::containerMismatch(w(archive), "wrong password", w(content)).find(u"could not be read back"),
              std::u16string::npos);

    // Into an open file, with the member's time; and compared with open files.
    const fs::path into = dir.path() / "into";
    const int fd = ::open(into.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    int64_t modified = 0;
    Ostrel::ContentSum written;
    EXPECT_EQ(Ostrel::zip_content_to_fd_w(w(archive).c_str(), kPassword, fd, written, &modified), 0);
    ::close(fd);
    EXPECT_EQ(slurp(into), contentBytes);
    EXPECT_EQ(written, sum);
    EXPECT_EQ(modified / 1000000000, ostest::mtimeOf(content));
    for (const auto& [path, equal] : std::vector<std::pair<fs::path, bool>>{{content, true}, {shorter, false}, {same, false}}) {
      const int cmp = ::open(path.c_str(), O_RDONLY);
      bool eq = !equal;
      EXPECT_EQ(Ostrel::zip_content_equals_w(w(archive).c_str(), kPassword, cmp, eq), 0);
      EXPECT_EQ(eq, equal) << path;
      ::close(cmp);
    }
    EXPECT_EQ(Ostrel::zip_meta_probe_w(w(archive).c_str(), u"__OSTASSET_.json"), 0);
  }
  // Broken containers.
  const fs::path good = dir.path() / "c1.zip";
  const std::string bytes = slurp(good);
  for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"half", bytes.substr(0, bytes.size() / 2)}, {"tail cut", bytes.substr(0, bytes.size() - 20)},
           {"no zip", std::string(500, 'x')}}) {
    SCOPED_TRACE(name);
    const fs::path broken = dir.write("broken/" + name, data);
    Ostrel::ContentSum sum;
    EXPECT_NE(Ostrel::zip_content_sum_w(w(broken).c_str(), kPassword, sum), 0);
    EXPECT_NE(Ostrel::zip_meta_probe_w(w(broken).c_str(), u"__OSTASSET_.json"), 0);
    EXPECT_NE(Ostrel::containerMismatch(w(broken), kPassword, w(content)), u"");
  }
  EXPECT_EQ(namesIn(dir.path() / "broken").size(), 3u);
  EXPECT_EQ(namesIn(out), std::vector<std::string>{});
  // A link to a good container is not read as that container, nor a link to a file as it.
  const fs::path link = dir.path() / "link.zip";
  fs::create_symlink(good, link);
  Ostrel::ContentSum sum;
  EXPECT_EQ(Ostrel::zip_content_sum_w(w(link).c_str(), kPassword, sum), Ostrel::kNoContainerFile);
  EXPECT_EQ(Ostrel::zip_meta_probe_w(w(link).c_str(), u"__OSTASSET_.json"), Ostrel::kNoContainerFile);
  const fs::path into = dir.path() / "into";
  const int fd = ::open(into.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Ostrel::zip_content_to_fd_w(w(link).c_str(), kPassword, fd, sum, nullptr), Ostrel::kNoContainerFile);
  ::close(fd);
  EXPECT_EQ(fs::file_size(into), 0u);
  const fs::path fileLink = dir.path() / "content link";
  fs::create_symlink(content, fileLink);
  EXPECT_FALSE(Ostrel::fileContentSum(w(fileLink), sum));
}

TEST_F(ContainerTest, OutsideInputFailsWithItsCodeAndLeavesNothing) {
  const fs::path archive = dir.path() / "c.zip";
  ASSERT_EQ(Ostrel::zipenc_meta_w(w(content).c_str(), w(archive).c_str(), kPassword, w(meta).c_str(), 1), 0);
  const std::string whole = slurp(archive);
  std::ofstream(dir.path() / "truncated.zip", std::ios::binary) << whole.substr(0, whole.size() / 2);
  std::ofstream(dir.path() / "notzip.bin", std::ios::binary) << std::string(4000, '\x01');

  struct Case {
    const char* name;
    fs::path archive;
    const char* password;
    int result;  // 0: any failure
  };
  const std::vector<Case> cases = {
      {"wrong password", archive, "not the password", 6},
      {"no password", archive, nullptr, 11},
      {"truncated", dir.path() / "truncated.zip", kPassword, 0},
      {"not a zip", dir.path() / "notzip.bin", kPassword, 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int r = Ostrel::zipdec_meta_w(w(c.archive).c_str(), w(out).c_str(), c.password, u"__OSTASSET_.json");
    if (c.result) EXPECT_EQ(r, c.result);
    else EXPECT_NE(r, 0);
    EXPECT_TRUE(listing(out).empty());
  }

  // Hostile member names: the container is refused before anything is written, or (a leading
  // "/", which the reader drops) the name is read back as a relative one that stays inside.
  if (fs::exists("/usr/bin/python3")) {
    struct Hostile {
      const char* name;
      bool refused;
    };
    for (const Hostile h : {Hostile{"../escape.txt", true}, Hostile{"ok/../../up.txt", true},
                            Hostile{"C:x.txt", true}, Hostile{"ctl\\x01.txt", true},
                            Hostile{"/abs.txt", false}, Hostile{"a\\\\b.txt", true}}) {
      SCOPED_TRACE(h.name);
      const fs::path inside = dir.path() / "inside";
      fs::remove_all(inside);
      fs::create_directories(inside);
      const fs::path hostile = dir.path() / "hostile.zip";
      fs::remove(hostile);
      int status = 0;
      run("/usr/bin/python3 -c \"import zipfile; z = zipfile.ZipFile('" + hostile.string() +
              "', 'w'); z.writestr('Content', 'fine'); z.writestr(zipfile.ZipInfo('" + h.name +
              "'), 'bad'); z.close()\"",
          &status);
      ASSERT_EQ(status, 0);
      const int r = Ostrel::zipdec_w(w(hostile).c_str(), w(inside).c_str(), kPassword);
      char* block = nullptr;
      const int m = Ostrel::get_zip_meta_w(w(hostile).c_str(), u"Content", w(inside).c_str(), &block);
      if (h.refused) {
        EXPECT_NE(r, 0);
        EXPECT_NE(m, 0);
        EXPECT_EQ(block, nullptr);
        EXPECT_TRUE(listing(inside).empty());
      } else {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(m, 0);
        std::free(block);
        for (const auto& e : fs::recursive_directory_iterator(inside))
          EXPECT_EQ(e.path().string().rfind(inside.string(), 0), 0u);
      }
      EXPECT_FALSE(fs::exists(dir.path() / "escape.txt"));
      EXPECT_FALSE(fs::exists(dir.path() / "up.txt"));
      EXPECT_FALSE(fs::exists("/abs.txt") && fs::file_size("/abs.txt") == 3);
    }
  }

  // Encrypting without a password writes nothing in the clear, and no container.
  const fs::path none = dir.path() / "none.zip";
  EXPECT_NE(Ostrel::zipenc_meta_w(w(content).c_str(), w(none).c_str(), "", w(meta).c_str(), 1), 0);
  EXPECT_FALSE(fs::exists(none));
  // A missing source: no container either, and an older one at the path stays.
  EXPECT_NE(Ostrel::zipenc_meta_w(u"/nonexistent/source", w(archive).c_str(), kPassword, w(meta).c_str(), 1), 0);
  EXPECT_EQ(slurp(archive), whole);
}

TEST_F(ContainerTest, MemberReadCodes) {
  const fs::path archive = dir.path() / "c.zip";
  ASSERT_EQ(Ostrel::zipenc_meta_w(w(content).c_str(), w(archive).c_str(), kPassword, w(meta).c_str(), 0), 0);
  char* block = reinterpret_cast<char*>(1);
  EXPECT_EQ(Ostrel::get_zip_meta_w(w(archive).c_str(), nullptr, w(out).c_str(), &block), -1);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(Ostrel::get_zip_meta_w(w(archive).c_str(), u"absent.json", w(out).c_str(), &block), -2);
  EXPECT_EQ(Ostrel::get_zip_meta(archive.string().c_str(), nullptr, nullptr, &block), -1);
  // The narrow form detects the type: a file that is no archive is 1001; the wide one opens
  // it as ZIP and answers the ZIP reader's status.
  std::ofstream(dir.path() / "x.txt") << std::string(3000, 'x');
  EXPECT_EQ(Ostrel::get_zip_meta((dir.path() / "x.txt").string().c_str(), "Content", out.string().c_str(), &block), 1001);
  EXPECT_EQ(Ostrel::get_zip_meta_w(w(dir.path() / "x.txt").c_str(), u"Content", w(out).c_str(), &block), 1009);
  EXPECT_EQ(block, nullptr);
  // 32 bytes give 33, the last a zero.
  ASSERT_EQ(Ostrel::get_zip_meta_w(w(archive).c_str(), u"__OSTASSET_.json", w(out).c_str(), &block), 0);
  EXPECT_EQ(slurp(meta).size(), 32u);
  EXPECT_EQ(std::string(block, 33), slurp(meta) + std::string(1, '\0'));
  std::free(block);
  EXPECT_TRUE(listing(out).empty());
  // A member whose name differs in letter case is extracted under its own name, which is not
  // the one read: nothing of it stays behind.
  const fs::path cased = dir.path() / "cased.zip";
  ASSERT_EQ(Ostrel::zipenc_meta_text_w(w(content).c_str(), w(cased).c_str(), kPassword, u"__OStASSET_.json",
                                       slurp(meta), 0x20, 0),
            0);
  EXPECT_EQ(Ostrel::get_zip_meta_w(w(cased).c_str(), u"__OSTASSET_.json", w(out).c_str(), &block), -2);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(listing(out), std::vector<std::string>{});
  // zipdec_meta_w without a metadata name does nothing; a name no member bears is no error.
  EXPECT_EQ(Ostrel::zipdec_meta_w(w(archive).c_str(), w(out).c_str(), kPassword, nullptr), 2);
  EXPECT_TRUE(listing(out).empty());
  EXPECT_EQ(Ostrel::zipdec_meta_w(w(archive).c_str(), w(out).c_str(), kPassword, u"other.json"), 0);
  EXPECT_EQ(listing(out), (std::vector<std::string>{"Content", "__OSTASSET_.json"}));
}

TEST_F(ContainerTest, MetadataUpdateReplacesTheMemberAndCopiesContentRaw) {
  const std::string newer = "{\"assets\":[{\"a:1\":\"wrapped\"},{\"b:2\":\"another\"}]}\n";
  const fs::path next = dir.write("next/__OSTASSET_.json", newer);
  for (const int compress : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "compress " << compress);
    const fs::path folder = dir.mkdir("enc" + std::to_string(compress));
    const fs::path archive = folder / "doc.ostrel";
    ASSERT_EQ(Ostrel::zipenc_meta_w(w(content).c_str(), w(archive).c_str(), kPassword,
                                    w(meta).c_str(), compress),
              0);
    const std::string contentBefore = rawDigest(archive, "Content");
    ASSERT_EQ(contentBefore.size(), 65u);
    // Through the engine's seam, as the metadata rewrite calls it.
    ASSERT_EQ(Ostrel::defaultContainerAccess().updateMeta(w(archive), w(next)), 0);

    EXPECT_EQ(rawDigest(archive, "Content"), contentBefore);
    // The update writes the members in the order of their names (the metadata member first).
    std::vector<Member> members = membersOf(archive);
    ASSERT_EQ(members.size(), 2u);
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
    EXPECT_EQ(members[0].name, "Content");
    EXPECT_TRUE(members[0].encrypted);
    EXPECT_EQ(members[0].method, compress ? 8u : 0u);
    EXPECT_EQ(members[1].name, "__OSTASSET_.json");
    EXPECT_EQ(members[1].method, 8u);  // always deflated
    EXPECT_FALSE(members[1].encrypted);
    std::string bytes;
    EXPECT_EQ(Ostrel::defaultContainerAccess().readMember(w(archive), u"__OSTASSET_.json", w(out), bytes), 0);
    EXPECT_EQ(bytes, newer);
    if (haveTool("unzip")) { EXPECT_EQ(run("unzip -p " + archive.string() + " __OSTASSET_.json"), newer); }
    if (haveTool("7zz")) {
      int status = 0;
      run("cd " + folder.string() + " && 7zz x -y -p" + kPassword + " -o7z doc.ostrel >/dev/null", &status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(slurp(folder / "7z/Content"), contentBytes);
      fs::remove_all(folder / "7z");
    }
    // Nothing is left beside the container, and the metadata file is the caller's.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"doc.ostrel"});
    EXPECT_EQ(slurp(next), newer);
  }
}

TEST_F(ContainerTest, MetadataUpdateFailuresLeaveTheOldContainer) {
  const fs::path archive = dir.path() / "enc" / "doc.ostrel";
  dir.mkdir("enc");
  ASSERT_EQ(Ostrel::zipenc_meta_w(w(content).c_str(), w(archive).c_str(), kPassword, w(meta).c_str(), 1), 0);
  const std::string whole = slurp(archive);
  const fs::path next = dir.write("next/__OSTASSET_.json", "{}\n");
  std::ofstream(dir.path() / "enc" / "truncated.ostrel", std::ios::binary) << whole.substr(0, whole.size() / 2);
  std::ofstream(dir.path() / "enc" / "notzip.ostrel", std::ios::binary) << std::string(4000, '\x01');

  struct Case {
    const char* name;
    std::u16string archive;
    const char16_t* metaFile;
    int result;  // 0: any failure
  };
  const std::u16string nextPath = w(next);
  const Case cases[] = {
      {"metadata file missing", w(archive), u"/nonexistent/__OSTASSET_.json", 2},
      {"no metadata file", w(archive), nullptr, 0},
      {"no container", w(dir.path() / "enc" / "missing.ostrel"), nextPath.c_str(), 0},
      {"truncated container", w(dir.path() / "enc" / "truncated.ostrel"), nextPath.c_str(), 0},
      {"not a ZIP", w(dir.path() / "enc" / "notzip.ostrel"), nextPath.c_str(), 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int r = Ostrel::zip_update_meta_w(c.archive.c_str(), c.metaFile);
    if (c.result) EXPECT_EQ(r, c.result);
    else EXPECT_NE(r, 0);
  }
  EXPECT_NE(Ostrel::zip_update_meta_w(nullptr, nextPath.c_str()), 0);
  EXPECT_EQ(slurp(archive), whole);
  EXPECT_EQ(namesIn(dir.path() / "enc"),
            (std::vector<std::string>{"doc.ostrel", "notzip.ostrel", "truncated.ostrel"}));
}

}  // namespace

// The moment the new container takes the old one's place, for the tests below: this program's
// own rename() stands in front of the C library's for the whole process (the toolkit's call
// included) and, for the one target named here, fails or kills the process instead.
namespace {
const char* gRenameTarget = nullptr;
bool gRenameKills = false;
}  // namespace

extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to) noexcept {
  if (gRenameTarget && to && std::strcmp(to, gRenameTarget) == 0) {
    if (gRenameKills) ::kill(::getpid(), SIGKILL);
    errno = EIO;
    return -1;
  }
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

TEST_F(ContainerTest, MetadataUpdateCrashedOrFailedAtTheSwapLeavesTheOldContainerWhole) {
  const fs::path folder = dir.mkdir("enc");
  const fs::path archive = folder / "doc.ostrel";
  ASSERT_EQ(Ostrel::zipenc_meta_w(w(content).c_str(), w(archive).c_str(), kPassword, w(meta).c_str(), 1), 0);
  const std::string whole = slurp(archive);
  const fs::path next = dir.write("next/__OSTASSET_.json", "{\"assets\":[]}\n");
  const std::string target = archive.string();

  // Killed with the new container complete beside the old one, before the swap.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    gRenameTarget = target.c_str();
    gRenameKills = true;
    ::_exit(Ostrel::zip_update_meta_w(w(archive).c_str(), w(next).c_str()) == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the update ended without reaching the swap: " << status;
  EXPECT_EQ(slurp(archive), whole);
  // The dead process's unfinished file is left beside it.
  EXPECT_EQ(namesIn(folder).size(), 2u);
  for (const std::string& name : namesIn(folder))
    if (name != "doc.ostrel") fs::remove(folder / name);

  // The swap fails: the failure is the result, and the unfinished file is removed.
  gRenameTarget = target.c_str();
  gRenameKills = false;
  const int failed = Ostrel::zip_update_meta_w(w(archive).c_str(), w(next).c_str());
  gRenameTarget = nullptr;
  EXPECT_NE(failed, 0);
  EXPECT_EQ(slurp(archive), whole);
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"doc.ostrel"});

  // The old container is whole: decrypted with its old metadata, and updated once more.
  const fs::path back = dir.mkdir("back");
  EXPECT_EQ(Ostrel::zipdec_w(w(archive).c_str(), w(back).c_str(), kPassword), 0);
  EXPECT_EQ(slurp(back / "Content"), contentBytes);
  EXPECT_EQ(slurp(back / "__OSTASSET_.json"), slurp(meta));
  EXPECT_EQ(Ostrel::zip_update_meta_w(w(archive).c_str(), w(next).c_str()), 0);
  std::string bytes;
  EXPECT_EQ(Ostrel::defaultContainerAccess().readMember(w(archive), u"__OSTASSET_.json", w(out), bytes), 0);
  EXPECT_EQ(bytes, slurp(next));
}

TEST(ConsolePwdListener, AnswersFromItsPasswordAndNeverPrompts) {
  MxPtr<Ostrel::ConsolePwdListener> listener(new Ostrel::ConsolePwdListener());
  EXPECT_EQ(listener->getInterface(27), static_cast<MxPasswordListener*>(listener.get()));
  EXPECT_EQ(listener->getInterface(26), nullptr);
  struct Case {
    const char* password;
    uint32_t flags, kind, retry;
    int32_t answer;
  };
  const Case cases[] = {
      {"pw", 1, 0x66100001, 0, 0},  // read, first request
      {"pw", 1, 0x66100001, 1, 3},  // read, the stored one was refused
      {"pw", 1, 0x66100001, 3, 3},
      {"pw", 2, 0x66100001, 0, 0},  // write
      {"pw", 18, 0x66100001, 0, 0}, // write, central directory
      {"pw", 2, 0x66100002, 0, 3},  // write asking only for a key object: none is held
      {"pw", 2, 0x66100001, 4, 3},  // past the retries
      {"pw", 0, 0x66100001, 0, 3},  // neither read nor write
      {"", 1, 0x66100001, 0, 3},    // nothing to give: no prompt
      {nullptr, 2, 0x66100001, 0, 3},
  };
  for (const Case& c : cases) {
    listener->setPassword(c.password);
    MxBuffer out;
    MxBuffer second;
    EXPECT_EQ(listener->getPassword(nullptr, nullptr, c.flags, c.kind, c.retry, out, &second), c.answer)
        << c.flags << " " << c.kind << " " << c.retry;
    if (c.answer == 0) { EXPECT_EQ(std::string(static_cast<const char*>(out.base()), out.size()), "pw"); }
    EXPECT_EQ(second.size(), 0u);
  }
}

}  // namespace
