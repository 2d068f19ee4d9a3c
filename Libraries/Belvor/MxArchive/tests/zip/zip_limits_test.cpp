// The ZIP reader against headers that lie about sizes: every copy stops at the declared size
// and fails when the data hold more or less, the size limit holds against real output, and
// the reader's total-output limit stops a run of items that each pass alone.
#include <gtest/gtest.h>

#include <filesystem>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxSession.h"
#include "CryptoTestSupport.h"
#include "MxTestStatus.h"
#include "ZipTestSupport.h"
#include "archive/ExtractArchiveFile.h"
#include "archive/OutputCap.h"
#include "zip/ZipExtractArchive.h"

using ziptest::haveTool;
using ziptest::makeStream;
using ziptest::TempDir;

namespace {

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Reader {
  MxPtr<MxSession> session;
  MxPtr<MxArchiveContext> context;
  MxPtr<MxArchiveOptionsCD> options;
  MxPtr<ZipExtractArchive> reader;
  MxPtr<MxStream> input;

  explicit Reader(const std::string& path, uint64_t sizeLimit = ~0ull, uint64_t outputLimit = 0) {
    mxCreateSession(session, u"zip limits test");
    mxCreateArchiveContext(context, session.get());
    mxCreateArchiveOptions(options, 0);
    options->setSizeLimit(sizeLimit);
    if (outputLimit) options->setOutputLimit(outputLimit);
    mxCreateFileStream(input, wide(path).c_str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                       MxFileAccess::OpenExisting, nullptr, nullptr, 0);
    reader = createZipExtractArchive();
    reader->open(session.get(), options.get(), nullptr, nullptr);
    reader->setStream(input.get());
    EXPECT_TRUE(reader->readDirectory(context.get()));
  }
  // The status of extracting one item into memory (0: it extracted), with what was written.
  uint32_t extract(const char16_t* name, uint64_t* written = nullptr) {
    MxArchiveItem* item = reader->findItem(name, MxItemKind::Files);
    if (!item) return 0xFFFFFFFF;
    auto sink = makeStream();
    const uint32_t status = statusOf([&] { reader->extractItemToStream(context.get(), item, sink.get(), MxOpenFlags::Extract); });
    if (written) *written = sink->data.size();
    return status;
  }
};

// python3's zipfile writes the items; the script then changes the plain size that both
// headers of one item declare.
void makeArchive(const std::string& path, const std::string& items, const std::string& lies) {
  const std::string script =
      "import zipfile, struct, sys\n"
      "path = sys.argv[1]\n"
      "with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "  for name, data in [" + items + "]: z.writestr(name, data)\n"
      "lies = {" + lies + "}\n"
      "b = bytearray(open(path, 'rb').read())\n"
      "with zipfile.ZipFile(path) as z: infos = z.infolist()\n"
      "for i in infos:\n"
      "  if i.filename not in lies: continue\n"
      "  struct.pack_into('<I', b, i.header_offset + 22, lies[i.filename])\n"
      "  c = b.find(b'PK\\x01\\x02')\n"
      "  while c >= 0:\n"
      "    n = struct.unpack_from('<H', b, c + 28)[0]\n"
      "    if b[c + 46:c + 46 + n].decode() == i.filename: struct.pack_into('<I', b, c + 24, lies[i.filename])\n"
      "    c = b.find(b'PK\\x01\\x02', c + 4)\n"
      "open(path, 'wb').write(b)\n";
  ziptest::writeFile(path + ".py", script);
  ASSERT_EQ(runCommand("python3 " + path + ".py " + path), 0);
}

}  // namespace

// An item whose headers say 1,000 bytes but whose data inflate to 5 MiB stops after 1,000
// bytes and fails; one whose data hold fewer bytes than declared fails too; 7zz agrees that
// both are damaged. Honest items beside them extract.
TEST(ZipLimits, DeclaredSizeHoldsEveryCopy) {
  if (!haveTool("python3") || !haveTool("7zz")) GTEST_SKIP() << "tools missing";
  TempDir dir;
  const std::string path = dir / "lies.zip";
  makeArchive(path, "('bomb.bin', b'\\0' * (5 << 20)), ('short.txt', b'x' * 1000), ('fine.txt', b'honest')",
              "'bomb.bin': 1000, 'short.txt': 2000");
  Reader r(path);
  uint64_t written = 0;
  EXPECT_EQ(r.extract(u"bomb.bin", &written), OutputStatus::DataTooLong);
  EXPECT_LE(written, 1000u);
  EXPECT_EQ(r.extract(u"short.txt"), MxStatus::DataEndsEarly);
  EXPECT_EQ(r.extract(u"fine.txt", &written), 0u);
  EXPECT_EQ(written, 6u);
  EXPECT_NE(runCommand("7zz t " + path + " >/dev/null 2>&1"), 0);

  // Extracting to disk: neither lying item leaves a file, the honest one is written.
  MxPtr<MxExtractArchiveFile> file;
  createExtractArchiveFile(file, r.reader.get());
  const std::string out = dir / "out";
  std::filesystem::create_directories(out);
  file->extractFiles(r.context.get(), u"*", wide(out).c_str(), nullptr, nullptr, nullptr, 7);
  EXPECT_FALSE(std::filesystem::exists(out + "/bomb.bin"));
  EXPECT_FALSE(std::filesystem::exists(out + "/short.txt"));
  EXPECT_EQ(std::filesystem::file_size(out + "/fine.txt"), 6u);
}

// The size limit holds against the header and the output; the total-output limit stops the
// item that passes it even though each item alone is within every other limit.
TEST(ZipLimits, SizeAndTotalOutputLimits) {
  if (!haveTool("python3")) GTEST_SKIP() << "python3 missing";
  TempDir dir;
  const std::string path = dir / "items.zip";
  makeArchive(path, "('big.bin', b'\\1' * (3 << 20)), ('a.txt', b'a' * 60000), ('b.txt', b'b' * 60000)", "");
  {
    Reader r(path, 1 << 20);
    EXPECT_EQ(r.extract(u"big.bin"), ZipReaderStatus::TooLarge);
    EXPECT_EQ(r.extract(u"a.txt"), 0u);
  }
  {
    Reader r(path, ~0ull, 100000);
    uint64_t written = 0;
    EXPECT_EQ(r.extract(u"a.txt", &written), 0u);
    EXPECT_EQ(written, 60000u);
    EXPECT_EQ(r.extract(u"b.txt", &written), ZipReaderStatus::TooLarge);
    EXPECT_LE(written, 40000u);
  }
  {
    MxPtr<MxArchiveOptionsCD> options;
    mxCreateArchiveOptions(options, 0);
    EXPECT_EQ(options->getOutputLimit(), MX_DEFAULT_OUTPUT_LIMIT);
  }
}
