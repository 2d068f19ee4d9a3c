// The TAR, gzip, bzip2 and .Z formats through the archive factory: detected and opened by path,
// extracted to disk; created by path and read by the real tools; read from a stream that
// cannot seek. LHA and ARJ opened for sequential access.
#include <gtest/gtest.h>

#include "FormatTestSupport.h"
#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxItemOptions.h"
#include "core/MxThrow.h"

using namespace fmttest;

namespace {

const std::string kCorpus = std::string(OST_CORPUS_DIR "/");

// A pipe: reports no seeking and refuses every move (asking for the position is allowed).
class PipeStream : public ziptest::GrowingStream {
 public:
  using GrowingStream::GrowingStream;
  uint32_t getStat(MxStat*) override { return 0x24E & ~0x10u; }
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override {
    if (offset != 0 || origin != MxSeek::Current) MX_THROW(MxStatus::InvalidArgument);
    return GrowingStream::seek(offset, origin, disk);
  }
};

struct Collected {
  std::vector<std::string> names;
  std::vector<uint32_t> statuses;
  MxPtr<ziptest::GrowingStream> sink = makeStream();
};

int32_t collect(MxObject*, MxArchiveItem* item, uint32_t phase, MxPtr<MxStream>* output, uint32_t status,
                void* userData) {
  auto* c = static_cast<Collected*>(userData);
  if (phase == 0) c->names.push_back(narrow(item->getName()));
  if (phase == 1) *output = c->sink;
  if (phase == 2) c->statuses.push_back(status);
  return 0;
}

}  // namespace

TEST(FactoryFormats, OpenedByPathAndExtracted) {
  Fixture f;
  ziptest::writeFile(f.dir / "in.txt", fileText(kCorpus + "alice29.txt"));
  struct Case {
    const char* file;
    const char* command;
    uint32_t type;
    const char* member;
  };
  const Case cases[] = {
      {"t.tar", "tar -cf t.tar in.txt", 4, "in.txt"},
      {"t.tar.gz", "tar -czf t.tar.gz in.txt", 3, "t.tar"},
      {"in.txt.gz", "gzip -k in.txt", 3, "in.txt"},
      {"in.txt.bz2", "bzip2 -k in.txt", 1, "in.txt"},
      {"in.txt.Z", "compress -c in.txt > in.txt.Z", 19, "in.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(sh("cd " + f.dir.path + " && " + c.command), 0);
    MxPtr<MxExtractArchiveFile> archive;
    mxOpenArchiveFile(archive, f.session.get(), f.context.get(), wide(f.dir / c.file).c_str(), 255, nullptr);
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->getArchiveType(), c.type);
    const std::string out = f.dir / ("out-" + std::string(c.file));
    std::filesystem::create_directories(out);
    EXPECT_EQ(archive->extractFiles(f.context.get(), u"*", wide(out).c_str(), nullptr, nullptr, nullptr, 7), 1u);
    // Without a context to tell the same file is written.
    const std::string bare = out + "-bare";
    std::filesystem::create_directories(bare);
    EXPECT_EQ(archive->extractFiles(nullptr, u"*", wide(bare).c_str(), nullptr, nullptr, nullptr, 7), 1u);
    for (const std::string& to : {out, bare}) {
      if (std::string(c.member) == "t.tar") {
        EXPECT_EQ(sh("tar -xOf " + to + "/t.tar in.txt | cmp -s - " + f.dir / "in.txt"), 0);
      } else {
        EXPECT_EQ(sh("cmp -s " + to + "/" + c.member + " " + f.dir / "in.txt"), 0);
      }
    }
  }
}

TEST(FactoryFormats, CreatedByPathForTheTools) {
  Fixture f;
  ziptest::writeFile(f.dir / "in.txt", fileText(kCorpus + "asyoulik.txt"));
  struct Case {
    uint32_t type;
    const char* file;
    const char* check;
  };
  const Case cases[] = {
      {1, "o.bz2", "bzip2 -dc o.bz2"},
      {3, "o.gz", "gzip -dc o.gz"},
      {4, "o4.tar", "tar -xOf o4.tar in.txt"},
      {5, "o5.tar", "tar -xOf o5.tar in.txt"},
      {6, "o6.tar", "tar -xOf o6.tar in.txt"},
      {7, "o7.tar", "bsdtar -xOf o7.tar in.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    MxPtr<MxCreateArchiveFile> writer;
    mxCreateArchiveFile(writer, f.session.get(), f.context.get(), wide(f.dir / c.file).c_str(), c.type, nullptr,
                        nullptr);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->getArchiveType(), c.type == 4 ? 7u : c.type);
    auto* adder = static_cast<MxArchiveAddFile*>(writer->getInterface(MxClsid::CreateArchiveFile));
    ASSERT_NE(adder, nullptr);
    ASSERT_NE(adder->addFile(f.context.get(), wide(f.dir / "in.txt").c_str(), nullptr, u"in.txt", nullptr, nullptr, 7),
              nullptr);
    MxPtr<MxObject> reader;
    writer->commit(reader, f.context.get());
    EXPECT_EQ(sh("cd " + f.dir.path + " && " + c.check + " | cmp -s - in.txt"), 0);
  }
  // .Z has no writer.
  MxPtr<MxCreateArchiveFile> none;
  EXPECT_EQ(statusOf([&] {
              mxCreateArchiveFile(none, f.session.get(), f.context.get(), wide(f.dir / "o.Z").c_str(), 19, nullptr,
                                  nullptr);
            }),
            MxStatus::InvalidArgument);
}

// On a stream that cannot seek the reader lists nothing up front; enumerating reads the one
// member straight through (every gzip member, every bzip2 stream).
TEST(FactoryFormats, SingleMemberFilesReadFromAPipe) {
  Fixture f;
  const std::string text = fileText(kCorpus + "alice29.txt");
  ziptest::writeFile(f.dir / "in.txt", text);
  struct Case {
    const char* command;
    uint32_t type;
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      {"gzip -c in.txt > a; gzip -c in.txt >> a", 3, "in.txt", text + text},
      {"bzip2 -c in.txt > a; bzip2 -c in.txt >> a", 1, "data", text + text},
      {"compress -c in.txt > a", 19, "data", text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(sh("cd " + f.dir.path + " && " + c.command), 0);
    MxPtr<PipeStream> pipe(new PipeStream(readFile(f.dir / "a")));
    MxPtr<MxExtractArchive> reader;
    mxOpenArchiveStream(reader, f.session.get(), f.context.get(), pipe.get(), c.type, nullptr);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->getFlags() & MxReaderFlags::Sequential);
    Collected got;
    EXPECT_EQ(reader->enumerateItems(f.context.get(), &collect, &got, MxOpenFlags::Extract), 1u);
    EXPECT_EQ(got.names, std::vector<std::string>{c.name});
    EXPECT_EQ(got.statuses, std::vector<uint32_t>{0});
    EXPECT_EQ(std::string(got.sink->data.begin(), got.sink->data.end()), c.expected);
  }
}

// LHA and ARJ reach their items only through their directory. Asked for sequential access
// (no directory read at open) they read it before the walk, so that a whole extraction writes
// every file (before: none, reported as a success); from a pipe, where it cannot be read, the
// walk fails with the format's directory status.
TEST(FactoryFormats, DirectoryOnlyFormatsWalkedFrontToBack) {
  if (!ziptest::haveTool("arj") || !std::filesystem::exists(std::string(OST_SHARED_DIR "/fixtures/lha"))) GTEST_SKIP();
  Fixture f;
  std::filesystem::create_directories(f.dir / "src/sub");
  ziptest::writeFile(f.dir / "src/a.txt", fileText(kCorpus + "alice29.txt"));
  ziptest::writeFile(f.dir / "src/sub/b.txt", "the b file");
  ASSERT_EQ(sh("cd " + f.dir / "src" + " && arj a -r -y ../t.arj . >/dev/null 2>&1"), 0);
  std::filesystem::copy_file(std::string(OST_SHARED_DIR "/fixtures/lha/read_format_lha_lh6.lzh"), f.dir / "t.lzh");
  const struct {
    const char* file;
    uint32_t type;
    uint32_t status;
  } cases[] = {{"t.arj", 10, 1251}, {"t.lzh", 9, 1276}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    MxPtr<MxExtractArchiveFile> whole;
    mxOpenArchiveFile(whole, f.session.get(), f.context.get(), wide(f.dir / c.file).c_str(), 255, nullptr);
    ASSERT_TRUE(whole);
    const std::string expected = f.dir / ("whole-" + std::string(c.file));
    std::filesystem::create_directories(expected);
    const uint32_t files = whole->extractFiles(f.context.get(), u"*", wide(expected).c_str(), nullptr, nullptr, nullptr, 7);
    EXPECT_GE(files, 2u);

    MxPtr<MxArchiveOptionsCD> options;
    mxCreateArchiveOptions(options, 0);
    options->setFlags(options->getFlags() | MxArchiveOptionFlags::Sequential);
    MxPtr<MxExtractArchiveFile> front;
    mxOpenArchiveFile(front, f.session.get(), f.context.get(), wide(f.dir / c.file).c_str(), 255, options.get());
    ASSERT_TRUE(front);
    const std::string out = f.dir / ("front-" + std::string(c.file));
    std::filesystem::create_directories(out);
    EXPECT_EQ(front->extractFiles(f.context.get(), u"*", wide(out).c_str(), nullptr, nullptr, nullptr, 7), files);
    EXPECT_EQ(diskFiles(out), diskFiles(expected));

    MxPtr<PipeStream> pipe(new PipeStream(readFile(f.dir / c.file)));
    MxPtr<MxExtractArchive> reader;
    mxOpenArchiveStream(reader, f.session.get(), f.context.get(), pipe.get(), c.type, nullptr);
    ASSERT_TRUE(reader);
    Collected got;
    EXPECT_EQ(statusOf([&] { reader->enumerateItems(f.context.get(), &collect, &got, MxOpenFlags::Extract); }),
              c.status);
  }
}

// A later volume of a GNU multi-volume TAR starts with the rest of a file begun in the volume
// before ('M'). That rest is not the file: extracting it fails with 1207, by item and in a
// walk from a pipe, and the whole entries after it still come out.
TEST(FactoryFormats, TarContinuationFromThePreviousVolumeIsNotAWholeFile) {
  Fixture f;
  ASSERT_EQ(sh("cd " + f.dir.path + " && head -c 30000 /dev/urandom > big && echo hello > after &&"
               " tar -c -M -L 20 -f v1.tar -f v2.tar big after"),
            0);
  MxPtr<MxStream> file = Fixture::fileStream(f.dir / "v2.tar");
  MxPtr<MxExtractArchive> reader;
  mxOpenArchiveStream(reader, f.session.get(), f.context.get(), file.get(), 4, nullptr);
  ASSERT_TRUE(reader);
  MxArchiveItem* big = reader->findItem(u"big", MxItemKind::Files);
  MxArchiveItem* after = reader->findItem(u"after", MxItemKind::Files);
  ASSERT_TRUE(big && after);
  auto sink = makeStream();
  EXPECT_MX_STATUS(reader->extractItemToStream(f.context.get(), big, sink.get(), MxOpenFlags::Extract), 1207u);
  auto text = makeStream();
  reader->extractItemToStream(f.context.get(), after, text.get(), MxOpenFlags::Extract);
  EXPECT_EQ(std::string(text->data.begin(), text->data.end()), "hello\n");

  MxPtr<PipeStream> pipe(new PipeStream(readFile(f.dir / "v2.tar")));
  MxPtr<MxExtractArchive> walker;
  mxOpenArchiveStream(walker, f.session.get(), f.context.get(), pipe.get(), 4, nullptr);
  ASSERT_TRUE(walker);
  Collected got;
  EXPECT_EQ(walker->enumerateItems(f.context.get(), &collect, &got, MxOpenFlags::Extract), 1u);
  EXPECT_EQ(got.names, (std::vector<std::string>{"big", "after"}));
  EXPECT_EQ(got.statuses, (std::vector<uint32_t>{1207, 0}));
  EXPECT_EQ(std::string(got.sink->data.begin(), got.sink->data.end()), "hello\n");
}
