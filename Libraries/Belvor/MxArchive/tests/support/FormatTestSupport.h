#pragma once
// What the tests of the formats beside ZIP share: a session and context with a listener that
// keeps every end status, readers and writers opened directly over files or memory, an
// item's data read whole, and real tools run through the shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxArchiveType.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxCreateArchive.h"
#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxSession.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxVolumeListener.h"
#include "MxTestStatus.h"
#include "ZipTestSupport.h"
#include "archive/CreateArchive.h"
#include "archive/ExtractArchive.h"

#ifndef EXPECT_MX_STATUS
// Expects the expression to raise an MxException with that status.
#define EXPECT_MX_STATUS(expr, status) EXPECT_EQ(statusOf([&] { (void)(expr); }), (status))
#endif

namespace fmttest {

using ziptest::Bytes;
using ziptest::makeStream;
using ziptest::readFile;
using ziptest::run;
using ziptest::TempDir;

inline std::u16string wide(const std::string& s) {
  std::u16string out;
  // UTF-8 to UTF-16 for the names of the tests (well-formed input only).
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += c;
      i += 1;
    } else if ((c & 0xE0) == 0xC0) {
      out += static_cast<char16_t>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F));
      i += 2;
    } else if ((c & 0xF8) == 0xF0) {
      const uint32_t cp = (static_cast<uint32_t>(c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) |
                          ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      i += 4;
    } else {
      out += static_cast<char16_t>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
      i += 3;
    }
  }
  return out;
}

inline std::string narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) {
    const char16_t c = *s;
    if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
      const uint32_t cp = 0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) + (s[1] - 0xDC00);
      ++s;
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

inline int sh(const std::string& command) { return std::system(command.c_str()); }

inline void writeBytes(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

inline std::string fileText(const std::string& path) {
  const Bytes b = readFile(path);
  return std::string(b.begin(), b.end());
}

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

class EndStatuses : public MxObjectImpl<MxArchiveListener> {
 public:
  void* getInterface(uint32_t) override { return nullptr; }
  int32_t begin(MxObject*, MxObject*, uint32_t, const char16_t*, uint64_t) override { return 0; }
  int32_t progress(MxObject*, MxObject*, uint32_t, const char16_t*, uint64_t, uint64_t) override { return 0; }
  int32_t end(MxObject*, MxObject*, uint32_t op, const char16_t*, uint32_t status) override {
    ends.emplace_back(op, status);
    return 0;
  }
  // The statuses of the ends of one operation.
  std::vector<uint32_t> of(uint32_t op) const {
    std::vector<uint32_t> out;
    for (const auto& e : ends)
      if (e.first == op) out.push_back(e.second);
    return out;
  }
  std::vector<std::pair<uint32_t, uint32_t>> ends;
};

struct Fixture {
  Fixture() {
    mxCreateSession(session, u"format test");
    mxCreateArchiveContext(context, session.get());
    listener = MxPtr<EndStatuses>(new EndStatuses());
    context->addListener(listener.get());
  }

  static MxPtr<MxStream> fileStream(const std::string& path, bool create = false) {
    MxPtr<MxStream> s;
    if (create)
      mxCreateFileStream(s, wide(path).c_str(), MxFileAccess::Read | MxFileAccess::Write, 0,
                         MxFileAccess::CreateAlways, nullptr, nullptr, 0);
    else
      mxCreateFileStream(s, wide(path).c_str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                         MxFileAccess::OpenExisting, nullptr, nullptr, 0);
    return s;
  }

  // Opens the reader over the stream and reads its directory; answers what readDirectory did.
  bool open(ExtractArchive* reader, MxStream* stream) {
    reader->open(session.get(), nullptr, nullptr, nullptr);
    reader->setStream(stream);
    return reader->readDirectory(context.get());
  }

  // The reader over a memory stream of the bytes, its directory read; listed (when given)
  // takes what readDirectory answered.
  template <class Reader>
  MxPtr<Reader> openBytes(MxPtr<Reader> reader, const Bytes& bytes, bool* listed = nullptr) {
    auto stream = makeStream(bytes);
    const bool ok = open(reader.get(), stream.get());
    if (listed) *listed = ok;
    return reader;
  }

  void create(CreateArchive* writer, MxStream* output) {
    writer->create(session.get(), context.get(), output, nullptr, 0);
  }

  // Every file item: path -> data (decoded, verified).
  std::map<std::string, std::string> contents(MxExtractArchive* reader) {
    std::map<std::string, std::string> out;
    MxPtr<MxIterator> it;
    reader->createIterator(it, MxItemKind::Files, true, 0, 0);
    while (it && it->hasNext()) {
      MxArchiveItem* item = it->next();
      MxString path;
      item->getPath(path, nullptr, true);
      auto sink = makeStream();
      reader->extractItemToStream(context.get(), item, sink.get(), 0xE);
      out[narrow(path.str())] = std::string(sink->data.begin(), sink->data.end());
    }
    return out;
  }

  MxArchiveItem* first(MxExtractArchive* reader) { return reader->getItem(0, MxItemKind::Files); }

  MxPtr<MxSession> session;
  MxPtr<MxArchiveContext> context;
  MxPtr<EndStatuses> listener;
  TempDir dir;
};

// A stat for an item to write: name, size and modification time.
inline MxStat fileStat(const std::string& name, uint64_t size, uint64_t mtime = 1700000000) {
  MxStat stat;
  stat.setUsageMask(0);
  stat.setName(wide(name).c_str());
  stat.setSize(size);
  stat.setModifyDate(MxDate(mtime));
  stat.setUsageMask(MX_STAT_NAME | MX_STAT_SIZE | MX_STAT_MODIFY_DATE);
  return stat;
}

// An archive file opened by the factory by its path (type 255: detected); none on failure
// (the failure's status is thrown).
inline MxPtr<MxExtractArchiveFile> openByPath(Fixture& f, const std::string& path, uint32_t type = 255) {
  MxPtr<MxExtractArchiveFile> file;
  mxOpenArchiveFile(file, f.session.get(), f.context.get(), wide(path).c_str(), type, nullptr);
  return file;
}

inline MxExtractArchive* readerOf(MxExtractArchiveFile* file) {
  return static_cast<MxExtractArchive*>(file->getInterface(MxIid::ExtractArchive));
}

// Every regular file below root: path relative to base (root when empty) -> data.
inline std::map<std::string, std::string> diskFiles(const std::string& root, const std::string& base = {}) {
  std::map<std::string, std::string> out;
  const std::filesystem::path from = base.empty() ? std::filesystem::path(root) : std::filesystem::path(base);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[std::filesystem::relative(e.path(), from).string()] = fileText(e.path());
  return out;
}

// Extracts the whole archive f.dir/name (of that type) into f.dir/out/t, overwriting: its
// ok.txt must say "fine", and nothing may be written anywhere but below out/t, whatever the
// other items' names say.
inline void expectExtractionStaysInside(Fixture& f, const std::string& name, uint32_t type) {
  std::filesystem::create_directories(f.dir / "out/t");
  MxPtr<MxExtractArchiveFile> file = openByPath(f, f.dir / name, type);
  ASSERT_TRUE(file);
  MxPtr<MxItemOptions> options;
  mxCreateItemOptions(options, type);
  options->setOverwriteMode(3);
  file->extractFiles(f.context.get(), u"*", wide(f.dir / "out/t").c_str(), nullptr, options.get(), nullptr, 7);
  EXPECT_EQ(fileText(f.dir / "out/t/ok.txt"), "fine");
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.dir.path)) {
    const std::string p = e.path().string();
    EXPECT_TRUE(p.rfind(f.dir / "out/t", 0) == 0 || p == f.dir / "out" || p == f.dir / name) << p;
  }
  EXPECT_FALSE(std::filesystem::exists("/abs1"));
}

// The archive options' limits against the reader of an archive that holds a.txt (100 bytes of
// 'a'), b.txt (30,000 bytes) and c.txt (100 bytes of 'c'): an item limit of 2 refuses the
// archive (1011) whatever reads it; a size limit of 10,000 bytes and a total-output limit of
// 20,000 bytes each fail b.txt alone, extracted by itself or with the whole archive to disk
// (where it leaves no file).
inline void expectLimitsHold(Fixture& f, const std::string& path, uint32_t type) {
  SCOPED_TRACE(path);
  auto open = [&](uint64_t items, uint64_t size, uint64_t output) {
    MxPtr<MxArchiveOptionsCD> options;
    mxCreateArchiveOptions(options, 0);
    options->setItemLimit(items);
    options->setSizeLimit(size);
    if (output) options->setOutputLimit(output);
    MxPtr<MxExtractArchiveFile> file;
    mxOpenArchiveFile(file, f.session.get(), f.context.get(), wide(path).c_str(), type, options.get());
    return file;
  };
  EXPECT_EQ(statusOf([&] { open(2, ~0ull, 0); }), 1011u);
  EXPECT_TRUE(open(3, ~0ull, 0));
  const std::pair<uint64_t, uint64_t> limits[] = {{10000, 0}, {~0ull, 20000}};
  int run = 0;
  for (const auto& [size, output] : limits) {
    MxPtr<MxExtractArchiveFile> file = open(~0ull, size, output);
    ASSERT_TRUE(file);
    MxExtractArchive* reader = readerOf(file.get());
    for (const char16_t* name : {u"a.txt", u"b.txt", u"c.txt"}) {
      MxArchiveItem* item = reader->findItem(name, MxItemKind::Files);
      ASSERT_NE(item, nullptr) << narrow(name);
      auto sink = makeStream();
      const uint32_t status =
          statusOf([&] { reader->extractItemToStream(f.context.get(), item, sink.get(), MxOpenFlags::Extract); });
      if (name[0] == u'b') {
        EXPECT_NE(status, 0u) << size << " " << output;
      } else {
        EXPECT_EQ(status, 0u) << narrow(name) << " " << size << " " << output;
        EXPECT_EQ(sink->data, Bytes(100, static_cast<uint8_t>(name[0])));
      }
    }
    file = open(~0ull, size, output);
    const std::string out = f.dir / ("limits" + std::to_string(run++));
    std::filesystem::create_directories(out);
    file->extractFiles(f.context.get(), u"*", wide(out).c_str(), nullptr, nullptr, nullptr, 7);
    std::string written;
    for (const auto& [name, data] : diskFiles(out)) written += name + " " + std::to_string(data.size()) + "\n";
    EXPECT_EQ(written, "a.txt 100\nc.txt 100\n");
  }
}

// A volume listener that points every volume asked for to one folder (or gives up with a
// non-zero answer), keeping what was asked.
class FolderListener : public MxObjectImpl<MxVolumeListener> {
 public:
  void* getInterface(uint32_t id) override {
    return id == MxIid::VolumeListener ? static_cast<MxVolumeListener*>(this) : nullptr;
  }
  int32_t ask(int32_t volume, uint32_t, const char16_t* fileName, MxString& folder) override {
    asked.emplace_back(volume, narrow(fileName));
    if (answer != 0) return answer;
    folder = MxString(wide(where).c_str());
    return 0;
  }
  int32_t notice(int32_t) override { return 0; }
  int32_t confirmReuse(const char16_t*, bool*) override { return 0; }
  std::vector<std::pair<int32_t, std::string>> asked;
  std::string where;
  int32_t answer = 0;
};

}  // namespace fmttest
