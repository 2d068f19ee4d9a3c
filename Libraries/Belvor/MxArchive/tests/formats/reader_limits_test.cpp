// The archive options' item, size and total-output limits hold in every reader that extracts
// many items, for archives the real tools make: TAR, LHA, ARJ, CAB, and ZIP read through its
// central directory or its local headers. (RAR, which no tool here writes, is in rar_test.)
#include <gtest/gtest.h>

#include "FormatTestSupport.h"
#include "MxArchive/MxArchiveType.h"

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
