#include "ostplatform/caseprobe.h"

#include <gtest/gtest.h>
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
