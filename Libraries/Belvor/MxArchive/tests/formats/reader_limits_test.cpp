// The archive options' item, size and total-output limits hold in every reader that extracts
// many items, for archives the real tools make: TAR, LHA, ARJ, CAB, and ZIP read through its
// central directory or its local headers (RAR, which no tool here writes, is in rar_test);
// and a member that claims more than its compressed data hold stops where they end.
#include <gtest/gtest.h>

#include <algorithm>

#include "FormatTestSupport.h"
#include "MxArchive/MxArchiveType.h"
#include "core/Crc32.h"

using namespace fmttest;

TEST(ReaderLimits, HoldInEveryReaderOfManyItems) {
  struct Case {
    const char* tool;
    const char* archive;
    const char* command;  // run in the folder of a.txt, b.txt and c.txt
    uint32_t type;
  } cases[] = {
      {"tar", "t.tar", "tar cf t.tar a.txt b.txt c.txt", MxArchiveType::Detect},
      {"jlha", "t.lzh", "jlha c t.lzh a.txt b.txt c.txt", MxArchiveType::Lha},
      {"arj", "t.arj", "arj a -y t.arj a.txt b.txt c.txt", MxArchiveType::Arj},
      {"gcab", "t.cab", "gcab -c -z t.cab a.txt b.txt c.txt", MxArchiveType::Cab},
      {"zip", "t.zip", "zip -q t.zip a.txt b.txt c.txt", MxArchiveType::Zip},
      {"zip", "t.zip", "zip -q t.zip a.txt b.txt c.txt", MxArchiveType::ZipLocal},
  };
  for (const Case& c : cases) {
    if (!ziptest::haveTool(c.tool)) {
      ADD_FAILURE() << c.tool << " is not installed";
      continue;
    }
    Fixture f;
    ziptest::writeFile(f.dir / "a.txt", std::string(100, 'a'));
    ziptest::writeFile(f.dir / "b.txt", std::string(30000, 'b'));
    ziptest::writeFile(f.dir / "c.txt", std::string(100, 'c'));
    ASSERT_EQ(sh("cd " + f.dir.path + " && " + c.command + " >/dev/null 2>&1"), 0) << c.command;
    expectLimitsHold(f, f.dir / c.archive, c.type);
  }
}

namespace {

// jlha's level-1 header: the original size at offset 11, the header sum at offset 1.
void lhaClaims2GiB(Bytes& bytes) {
  bytes[11] = 0xFF, bytes[12] = 0xFF, bytes[13] = 0xFF, bytes[14] = 0x7F;
  uint8_t sum = 0;
  for (size_t i = 2; i < 2u + bytes[0]; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  bytes[1] = sum;
}

// arj's first member header, after the main header (id, size, basic header, CRC, 0 ext): the
// original size at offset 16 of its basic header, whose CRC-32 follows it.
void arjClaims2GiB(Bytes& bytes) {
  const size_t main = 4 + (bytes[2] | bytes[3] << 8) + 4 + 2;
  ASSERT_EQ(bytes[main], 0x60);
  const size_t basic = main + 4, length = bytes[main + 2] | bytes[main + 3] << 8;
  bytes[basic + 16] = 0xFF, bytes[basic + 17] = 0xFF, bytes[basic + 18] = 0xFF, bytes[basic + 19] = 0x7F;
  const uint32_t crc = crc32Buffer(0, bytes.data() + basic, static_cast<uint32_t>(length));
  for (int i = 0; i < 4; ++i) bytes[basic + length + i] = static_cast<uint8_t>(crc >> (8 * i));
}

}  // namespace

// A member whose header claims 2 GiB over the data its tool wrote for 60 KB (the size field
// changed, the header's check mended): extraction stops where the compressed data end,
// reports 405 and leaves no file; the member after it is read.
TEST(ReaderLimits, HugeDeclaredSizeStopsAtTheEndOfTheData) {
  struct Case {
    const char* tool;
    const char* archive;
    const char* command;  // run in the folder of big.txt and after.txt
    void (*claim)(Bytes&);
  } cases[] = {
      {"jlha", "huge.lzh", "jlha c1o5 huge.lzh big.txt after.txt", lhaClaims2GiB},
      {"arj", "huge.arj", "arj a -m1 -y huge.arj big.txt after.txt", arjClaims2GiB},
      {"arj", "huge.arj", "arj a -m4 -y huge.arj big.txt after.txt", arjClaims2GiB},
  };
  std::string text;
  for (int i = 0; text.size() < 60000; ++i) text += "row " + std::to_string(i * 7919 % 100003) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    if (!ziptest::haveTool(c.tool)) {
      ADD_FAILURE() << c.tool << " is not installed";
      continue;
    }
    Fixture f;
    ziptest::writeFile(f.dir / "big.txt", text);
    ziptest::writeFile(f.dir / "after.txt", "the member after it");
    ASSERT_EQ(sh("cd " + f.dir.path + " && " + c.command + " >/dev/null 2>&1"), 0);
    Bytes bytes = readFile(f.dir / c.archive);
    c.claim(bytes);
    writeBytes(f.dir / c.archive, bytes);
    MxPtr<MxExtractArchiveFile> file = openByPath(f, f.dir / c.archive);
    ASSERT_TRUE(file);
    f.listener->ends.clear();
    const std::string out = f.dir / "out";
    std::filesystem::create_directories(out);
    EXPECT_EQ(file->extractFiles(f.context.get(), u"*", wide(out).c_str(), nullptr, nullptr, nullptr, 7), 1u);
    std::vector<uint32_t> ends = f.listener->of(13);
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(ends, (std::vector<uint32_t>{0, MxStatus::DataEndsEarly}));
    std::string written;
    for (const auto& [name, data] : diskFiles(out)) written += name + ": " + data + "\n";
    EXPECT_EQ(written, "after.txt: the member after it\n");
  }
}
