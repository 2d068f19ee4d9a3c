// The archive factory: detection through the exports, creating and opening ZIP archives by
// path and by stream, opening them for in-place update, the statuses of types that have no
// reader or writer, and the archive context opening an archive by name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxArchiveItem.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxSession.h"
#include "MxArchive/MxVolumeListener.h"
#include "MxTestStatus.h"
#include "ZipTestSupport.h"
#include "archive/ArchiveContext.h"
#include "core/FileStream.h"
#include "formats/ArchiveFactory.h"

using namespace ziptest;

namespace {

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A stream that cannot seek (a pipe, say): readers on it stay sequential.
class OneWayStream : public GrowingStream {
 public:
  using GrowingStream::GrowingStream;
  uint32_t getStat(MxStat*) override { return 0x24E & ~0x10u; }
};

class NoSession : public MxObjectImpl<MxObject> {
 public:
  void* getInterface(uint32_t) override { return nullptr; }
};

class VolumeProvider : public MxObjectImpl<MxVolumeListener> {
 public:
  void* getInterface(uint32_t id) override {
    return id == MxIid::VolumeListener ? static_cast<MxVolumeListener*>(this) : nullptr;
  }
  int32_t ask(int32_t, uint32_t, const char16_t*, MxString&) override { return 1; }
  int32_t notice(int32_t) override { return 0; }
  int32_t confirmReuse(const char16_t*, bool*) override { return 0; }
};

struct FactoryTest : ::testing::Test {
  TempDir dir;
  MxPtr<MxSession> session;
  MxPtr<MxArchiveContext> context;

  void SetUp() override {
    mxCreateSession(session, nullptr);
    mxCreateArchiveContext(context, session.get());
    writeFile(dir / "a.txt", std::string(5000, 'a').append("tail"));
    writeFile(dir / "b.txt", "bee");
  }

  // A ZIP of a.txt and b.txt at path, made through the factory; the reader commit hands out.
  MxPtr<MxObject> makeZip(const std::string& path, MxArchiveOptions* options = nullptr) {
    MxPtr<MxCreateArchiveFile> archive;
    mxCreateArchiveFile(archive, session.get(), context.get(), u16(path).c_str(),
                        MxArchiveType::Zip, nullptr, options);
    auto* add = static_cast<MxArchiveAddFile*>(archive->getInterface(MxClsid::CreateArchiveFile));
    MxPtr<MxItemOptions> flat;
    mxCreateItemOptions(flat, MxArchiveType::Zip);
    flat->setPathMode(0);
    add->addFile(context.get(), u16(dir / "a.txt").c_str(), nullptr, nullptr, flat.get(), nullptr, 7);
    add->addFile(context.get(), u16(dir / "b.txt").c_str(), nullptr, nullptr, flat.get(), nullptr, 7);
    MxPtr<MxObject> reader;
    archive->commit(reader, context.get());
    return reader;
  }
};

TEST_F(FactoryTest, DetectionByExtensionAndContent) {
  const struct {
    const char16_t* path;
    uint32_t type;
  } byName[] = {
      {u"/x/A.TGZ", MxArchiveType::GZip},   {u"a.tar.gz", MxArchiveType::GZip},
      {u"a.zipx", MxArchiveType::Zip},      {u"/dir.zip/name", MxArchiveType::Detect},
      {u"name.", MxArchiveType::Detect},    {u"a.abcdefghij", MxArchiveType::Detect},
      {u"a.Z", MxArchiveType::Compress},    {u"a.tbz", MxArchiveType::BZip2},
  };
  for (const auto& c : byName) EXPECT_EQ(mxDetectArchiveFileExt(c.path), c.type);
  EXPECT_EQ(mxDetectArchiveFileExt(nullptr), MxArchiveType::Detect);

  // Neither path nor stream: nothing to look at, and nothing is opened.
  uint32_t detail = 7;
  EXPECT_EQ(mxDetectArchiveFileEx(nullptr, nullptr, nullptr, &detail), MxArchiveType::Detect);
  EXPECT_EQ(detail, 0u);
  EXPECT_EQ(mxDetectArchiveFile(nullptr, u"", nullptr), MxArchiveType::Detect);

  // The content decides: a ZIP under a .gz name, and the end record's details.
  makeZip(dir / "z.zip");
  std::filesystem::copy_file(dir / "z.zip", dir / "z.gz");
  EXPECT_EQ(mxDetectArchiveFileEx(session.get(), u16(dir / "z.gz").c_str(), nullptr, &detail),
            MxArchiveType::Zip);
  EXPECT_EQ(detail, 0u);  // one disk, no Zip64 end record, central directory in the clear
  const Bytes bytes = readFile(dir / "z.zip");
  EXPECT_EQ(mxDetectArchiveFile(session.get(), nullptr, makeStream(bytes).get()),
            MxArchiveType::Zip);
  // A missing file is typed by its name alone.
  EXPECT_EQ(mxDetectArchiveFile(session.get(), u16(dir / "missing.tar").c_str(), nullptr),
            MxArchiveType::Tar);
}

TEST_F(FactoryTest, ZipMadeAndReadBackByPathAndByStream) {
  MxPtr<MxObject> committed = makeZip(dir / "made.zip");
  ASSERT_TRUE(committed);
  if (haveTool("unzip")) {
    int status = 0;
    EXPECT_EQ(run("unzip -p " + dir / "made.zip" + " b.txt", &status), "bee");
    EXPECT_EQ(status, 0);
  }
  // No temporary file is left beside it.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) files += !entry.is_directory();
  EXPECT_EQ(files, 3u);

  MxPtr<MxExtractArchiveFile> byPath;
  mxOpenArchiveFile(byPath, session.get(), context.get(), u16(dir / "made.zip").c_str(),
                    MxArchiveType::Detect, nullptr);
  ASSERT_TRUE(byPath);
  EXPECT_EQ(byPath->getArchiveType(), MxArchiveType::Zip);
  EXPECT_EQ(byPath->getItemCount(MxItemKind::Both, true), 2u);
  ASSERT_TRUE(byPath->findItem(u"a.txt", MxItemKind::Both));
  EXPECT_EQ(byPath->findItem(u"a.txt", MxItemKind::Both)->getSize(), 5004u);

  MxPtr<MxExtractArchive> byStream;
  mxOpenArchiveStream(byStream, session.get(), context.get(),
                      makeStream(readFile(dir / "made.zip")).get(), MxArchiveType::Detect, nullptr);
  ASSERT_TRUE(byStream);
  EXPECT_EQ(byStream->getItemCount(MxItemKind::Both, true), 2u);

  // A stream that cannot seek gives the reader without its directory.
  MxPtr<OneWayStream> oneWay(new OneWayStream(readFile(dir / "made.zip")));
  MxPtr<MxExtractArchive> sequential;
  mxOpenArchiveStream(sequential, session.get(), context.get(), oneWay.get(), MxArchiveType::Zip,
                      nullptr);
  ASSERT_TRUE(sequential);
  EXPECT_TRUE(sequential->getFlags() & MxReaderFlags::Sequential);
  EXPECT_EQ(sequential->getItemCount(MxItemKind::Both, true), 0u);

  // The writer itself on a stream.
  MxPtr<GrowingStream> sink = makeStream();
  MxPtr<MxCreateArchive> writer;
  mxCreateArchiveStream(writer, session.get(), context.get(), sink.get(), MxArchiveType::Zip,
                        nullptr);
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->getArchiveType(), MxArchiveType::Zip);
  MxPtr<MxObject> none;
  writer->commit(none, context.get());
  EXPECT_EQ(mxDetectArchiveFile(session.get(), nullptr, makeStream(sink->data).get()),
            MxArchiveType::Zip);
}

TEST_F(FactoryTest, RefusalsLeaveAnExistingFileAsItWas) {
  const std::string target = dir / "keep.zip";
  writeFile(target, "precious");
  const std::u16string path = u16(target);
  MxPtr<MxCreateArchiveFile> archive;
  MxPtr<NoSession> notASession(new NoSession());
  // A type without a writer (cabinet, no format, unassigned), no session, a session that is
  // none, no path: each 104, nothing made.
  for (uint32_t type : {2u, 13u, 15u, 255u})
    EXPECT_EQ(statusOf([&] {
                mxCreateArchiveFile(archive, session.get(), context.get(), path.c_str(), type,
                                    nullptr, nullptr);
              }),
              MxStatus::InvalidArgument)
        << type;
  EXPECT_EQ(statusOf([&] {
              mxCreateArchiveFile(archive, nullptr, context.get(), path.c_str(), 0, nullptr, nullptr);
            }),
            MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] {
              mxCreateArchiveFile(archive, notASession.get(), context.get(), path.c_str(), 0,
                                  nullptr, nullptr);
            }),
            MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] {
              mxCreateArchiveFile(archive, session.get(), context.get(), nullptr, 0, nullptr, nullptr);
            }),
            MxStatus::InvalidArgument);
  EXPECT_FALSE(archive);

  // An archive that is aborted instead of committed leaves the target too.
  mxCreateArchiveFile(archive, session.get(), context.get(), path.c_str(), 0, nullptr, nullptr);
  archive->abort(context.get());
  archive.reset();
  EXPECT_EQ(readFile(target), Bytes({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) files += !entry.is_directory();
  EXPECT_EQ(files, 3u);
}

TEST_F(FactoryTest, OpenStatusesByType) {
  writeFile(dir / "plain.txt", std::string(3000, '\x01'));
  writeFile(dir / "fake.zip", std::string(3000, '\x01'));
  makeZip(dir / "real.zip");
  const std::u16string plain = u16(dir / "plain.txt");
  const std::u16string real = u16(dir / "real.zip");
  MxPtr<MxExtractArchiveFile> file;
  MxPtr<MxExtractArchive> reader;
  auto openFile = [&](const std::u16string& path, uint32_t type) {
    return statusOf([&] {
      mxOpenArchiveFile(file, session.get(), context.get(), path.c_str(), type, nullptr);
    });
  };
  // Nothing recognised: 1001 by path, 1009 on a stream.
  EXPECT_EQ(openFile(plain, 255), MxFactoryStatus::UnknownType);
  EXPECT_EQ(statusOf([&] {
              mxOpenArchiveStream(reader, session.get(), context.get(),
                                  makeStream(readFile(dir / "plain.txt")).get(), 255, nullptr);
            }),
            MxFactoryStatus::BadDirectory);
  // A ZIP name on bytes that are none: the ZIP reader finds no directory.
  EXPECT_EQ(openFile(u16(dir / "fake.zip"), 0), MxFactoryStatus::BadDirectory);
  // No format, unassigned ids, a type whose reader is not built here.
  EXPECT_EQ(openFile(real, 13), MxStatus::NullObject);
  for (uint32_t type : {15u, 16u, 18u, 20u})
    EXPECT_EQ(openFile(real, type), MxFactoryStatus::UnknownType) << type;
  // A ZIP archive opened as another format: that format's directory error; the TAR reader
  // ends its listing quietly at the first header that is none.
  for (auto [type, status] : {std::pair{1u, 1009u}, {2u, 1009u}, {3u, 1301u}, {8u, 1226u}, {11u, 1009u}, {14u, 1402u}})
    EXPECT_EQ(openFile(real, type), status) << type;
  EXPECT_EQ(openFile(real, 4), 0u);
  EXPECT_EQ(file->getItemCount(MxItemKind::Both, true), 0u);
  file.reset();
  EXPECT_EQ(statusOf([&] {
              mxOpenArchiveFile(file, nullptr, context.get(), real.c_str(), 0, nullptr);
            }),
            MxStatus::InvalidArgument);
  EXPECT_EQ(openFile(u"", 0), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] {
              mxOpenArchiveStream(reader, session.get(), context.get(), nullptr, 0, nullptr);
            }),
            MxStatus::InvalidArgument);
  // A missing file is the file system's error, with its path.
  try {
    mxOpenArchiveFile(file, session.get(), context.get(), u16(dir / "missing.zip").c_str(), 0,
                      nullptr);
    ADD_FAILURE() << "opened a missing file";
  } catch (const MxFileException& e) {
    EXPECT_NE(e.getStatus(), 0u);
  }
  EXPECT_FALSE(file);
  EXPECT_FALSE(reader);
}

TEST_F(FactoryTest, TheContextOpensAnArchiveByNameOnceAndCachesIt) {
  makeZip(dir / "named.zip");
  auto* held = static_cast<ArchiveContext*>(
      static_cast<MxArchiveContext2*>(context->getInterface(MxClsid::ArchiveContext)));
  ASSERT_TRUE(held);
  const std::u16string name = u16(dir / "named.zip");
  MxPtr<MxObject> first = held->openArchive(name.c_str(), 255);
  ASSERT_TRUE(first);
  auto* archive = static_cast<MxExtractArchive*>(first->getInterface(MxIid::ExtractArchive));
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->getItemCount(MxItemKind::Both, true), 2u);
  EXPECT_EQ(held->openArchive(name.c_str(), 255).get(), first.get());
}

TEST_F(FactoryTest, AVolumeSizeSplitsTheZipOnlyWithAVolumeListener) {
  run("head -c 200000 /dev/urandom > " + dir / "a.txt");
  MxPtr<MxArchiveOptionsCD> options;
  mxCreateArchiveOptions(options, 0);
  options->setVolumeSize(70000);
  // Without a volume listener in the context: one plain file.
  makeZip(dir / "one.zip", options.get());
  EXPECT_FALSE(std::filesystem::exists(dir / "one.z01"));
  EXPECT_GT(std::filesystem::file_size(dir / "one.zip"), 200000u);

  MxPtr<VolumeProvider> provider(new VolumeProvider());
  context->setExtraProvider(provider.get());
  makeZip(dir / "split.zip", options.get());
  EXPECT_TRUE(std::filesystem::exists(dir / "split.z01"));
  EXPECT_TRUE(std::filesystem::exists(dir / "split.z02"));
  EXPECT_LE(std::filesystem::file_size(dir / "split.z01"), 70000u);
  // Opened again as a volume set through the same context.
  MxPtr<MxExtractArchiveFile> reader;
  mxOpenArchiveFile(reader, session.get(), context.get(), u16(dir / "split.zip").c_str(),
                    MxArchiveType::Detect, nullptr);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->getItemCount(MxItemKind::Both, true), 2u);
}

TEST_F(FactoryTest, DelayOpenByPathAndByStream) {
  MxPtr<MxDelayArchive> update;
  MxPtr<NoSession> notASession(new NoSession());
  EXPECT_EQ(statusOf([&] {
              mxOpenDelayFile(update, nullptr, context.get(), u16(dir / "x.zip").c_str(), 0, nullptr);
            }),
            MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { mxOpenDelayStream(update, nullptr, context.get(), nullptr, 0, nullptr); }),
            MxStatus::InvalidArgument);
  // Opening statuses are those of opening a reader.
  writeFile(dir / "plain.txt", std::string(3000, '\x01'));
  EXPECT_EQ(statusOf([&] {
              mxOpenDelayFile(update, session.get(), context.get(), u16(dir / "plain.txt").c_str(),
                              255, nullptr);
            }),
            MxFactoryStatus::UnknownType);
  EXPECT_THROW(mxOpenDelayFile(update, session.get(), context.get(),
                               u16(dir / "missing.zip").c_str(), 0, nullptr),
               MxFileException);
  EXPECT_FALSE(update);

  MxPtr<MxItemOptions> flat;
  mxCreateItemOptions(flat, MxArchiveType::Zip);
  flat->setPathMode(0);
  flat->setOverwriteMode(2);
  writeFile(dir / "b.txt", "a new bee");

  // By path with the type detected: b.txt replaced, a.txt carried over, committed in place.
  makeZip(dir / "made.zip");
  mxOpenDelayFile(update, session.get(), context.get(), u16(dir / "made.zip").c_str(),
                  MxArchiveType::Detect, nullptr);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->getArchiveType(), MxArchiveType::Zip);
  EXPECT_EQ(update->getItemCount(MxItemKind::Files, true), 2u);
  auto* add = static_cast<MxArchiveAddFile*>(update->getInterface(MxClsid::CreateArchiveFile));
  ASSERT_TRUE(add);
  ASSERT_TRUE(add->addFile(context.get(), u16(dir / "b.txt").c_str(), nullptr, nullptr, flat.get(),
                           nullptr, 7));
  update->commit(context.get(), u16(dir / "made.zip").c_str(), nullptr, nullptr, nullptr, 0);
  update.reset();
  if (haveTool("unzip")) {
    EXPECT_EQ(run("unzip -p " + dir / "made.zip" + " b.txt"), "a new bee");
    EXPECT_EQ(run("unzip -p " + dir / "made.zip" + " a.txt"), std::string(5000, 'a') + "tail");
  }

  // No path: a new, empty archive of the type, written where the commit says.
  mxOpenDelayFile(update, session.get(), context.get(), nullptr, MxArchiveType::Zip, nullptr);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->getItemCount(MxItemKind::Both, true), 0u);
  add = static_cast<MxArchiveAddFile*>(update->getInterface(MxClsid::CreateArchiveFile));
  ASSERT_TRUE(add->addFile(context.get(), u16(dir / "b.txt").c_str(), nullptr, nullptr, flat.get(),
                           nullptr, 7));
  update->commit(context.get(), u16(dir / "new.zip").c_str(), nullptr, nullptr, nullptr, 0);
  if (haveTool("unzip")) {
    EXPECT_EQ(run("unzip -p " + dir / "new.zip" + " b.txt"), "a new bee");
  }

  // On a stream: the reader's items; none without a stream.
  mxOpenDelayStream(update, session.get(), context.get(),
                    makeStream(readFile(dir / "made.zip")).get(), MxArchiveType::Detect, nullptr);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->getItemCount(MxItemKind::Files, true), 2u);
  mxOpenDelayStream(update, session.get(), context.get(), nullptr, MxArchiveType::Zip, nullptr);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->getItemCount(MxItemKind::Both, true), 0u);
}

}  // namespace
