#pragma once
// A test's own data folder and registry: LocalAppData and the registry file point into a
// temporary folder for the test's lifetime.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tempdir.h"

namespace ostshell::test {

class ShellEnv : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path appData() const { return dir_.path() / "appdata"; }
  std::filesystem::path dataDir() const { return appData() / "Ostrel" / "Data"; }
  std::filesystem::path commandsDir() const { return dataDir() / ".commands"; }
  // The command files written so far, sorted by name.
  std::vector<std::filesystem::path> commandFiles() const;
  // Puts the stand-in desktop application where the extension starts it from.
  void installApplication() const;
  // Ids of the stand-in's starts so far.
  std::vector<long> applicationStarts() const;
  // The descriptors each start of the stand-in had open, "<pid> 0 1 2" for a start with only
  // the standard streams.
  std::vector<std::string> applicationDescriptors() const;
  // Waits (briefly, polling) until the stand-in has noted n starts.
  bool waitForStarts(size_t n) const;

  ostp::test::TempDir dir_;
};

std::string readFile(const std::filesystem::path& p);

}  // namespace ostshell::test
