#include "ostplatform/caseprobe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include "tempdir.h"

namespace {

TEST(CaseProbe, LinuxVolumesAreCaseSensitiveAndMissingPathsUseTheirParent) {
  ostp::test::TempDir t;
  struct statfs sf {};
  ASSERT_EQ(::statfs(t.path().c_str(), &sf), 0);
  // /tmp is ext4, tmpfs or overlay here: all compare names exactly.
  EXPECT_EQ(ostp::volumeCaseSensitivity(t.path().string()), 1);
  EXPECT_EQ(ostp::volumeCaseSensitivity((t.path() / "not/yet/made").string()), 1);
  // Files, FIFOs and names under a file are answered through their folder, never opened.
  t.write("a.txt", "x");
  ASSERT_EQ(::mkfifo((t.path() / "fifo").c_str(), 0600), 0);
  for (const char* rel : {"a.txt", "fifo", "a.txt/child"})
    EXPECT_EQ(ostp::volumeCaseSensitivity((t.path() / rel).string()), 1) << rel;
}

TEST(CaseProbe, OverrideAnswersForEveryPathUntilCleared) {
  ostp::test::TempDir t;
  for (const int answer : {0, 1, -1}) {
    ostp::setCaseSensitivityOverride(answer);
    EXPECT_EQ(ostp::volumeCaseSensitivity(t.path().string()), answer);
  }
  ostp::setCaseSensitivityOverride(ostp::kNoOverride);
  EXPECT_EQ(ostp::volumeCaseSensitivity(t.path().string()), 1);
}

}  // namespace
