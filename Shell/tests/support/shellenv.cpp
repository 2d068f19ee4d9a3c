/*
 * Points LocalAppData and OST_REGISTRY_FILE into the test's temporary folder and reads back what
 * gets written there. The stub copied in by installApplication notes its starts beside itself, so
 * the queries just reread those files and keep nothing between calls. SetUp has to run first, and
 * TearDown finds the processes to end through the same starts file.
 */
#include "shellenv.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace ostshell::test {

namespace fs = std::filesystem;

void ShellEnv::SetUp() {
  fs::create_directories(appData());
  ::setenv("LocalAppData", appData().c_str(), 1);
  ::setenv("OST_REGISTRY_FILE", (dir_.path() / "registry.json").c_str(), 1);
}

void ShellEnv::TearDown() {
  // The stub pauses until it is signalled, so a start not ended here would outlive the test.
  for (const long pid : applicationStarts()) ::kill(pid_t(pid), SIGTERM);
  ::unsetenv("LocalAppData");
  ::unsetenv("OST_REGISTRY_FILE");
}

std::vector<fs::path> ShellEnv::commandFiles() const {
  std::vector<fs::path> files;
  // With the error code, a folder not yet created gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(commandsDir(), ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

void ShellEnv::installApplication() const {
  const fs::path target = appData() / "Ostrel" / "ostrel.exe";
  fs::create_directories(target.parent_path());
  fs::copy_file(OSTSHELL_STUB, target, fs::copy_options::overwrite_existing);
}

std::vector<long> ShellEnv::applicationStarts() const {
  std::vector<long> pids;
  std::ifstream in(appData() / "Ostrel" / "starts");
  for (long pid; in >> pid;) pids.push_back(pid);
  return pids;
}

std::vector<std::string> ShellEnv::applicationDescriptors() const {
  std::vector<std::string> lines;
  std::ifstream in(appData() / "Ostrel" / "descriptors");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The stub writes its descriptors line before its starts line, so once this returns true the
// descriptors of those n starts can be read too.
bool ShellEnv::waitForStarts(size_t n) const {
  // 2000 rounds of 2 ms: gives up after four seconds or a little more.
  for (int i = 0; i < 2000; ++i) {
    if (applicationStarts().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ostshell::test
