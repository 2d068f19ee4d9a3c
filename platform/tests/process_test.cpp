#include "ostplatform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tempdir.h"

namespace {

namespace fs = std::filesystem;

fs::path script(const ostp::test::TempDir& dir, const std::string& name, const std::string& body) {
  const auto p = dir.write(name, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
  return p;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Process, RunAndWaitPassesArgumentsAndFolderAndReportsTheEnd) {
  ostp::test::TempDir dir;
  const auto prog = script(dir, "prog",
                           "pwd -P > out; for a in \"$@\"; do printf '%s|' \"$a\" >> out; done\n"
                           "[ \"$1\" = kill ] && kill -TERM $$\nexit \"${2:-0}\"\n");
  const auto work = dir.mkdir("work");

  auto st = ostp::runAndWait(prog.string(), {"prog", "a b", "0", "\"q\" & ;"}, work.string());
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(readAll(work / "out"), fs::canonical(work).string() + "\na b|0|\"q\" & ;|");

  st = ostp::runAndWait(prog.string(), {"prog", "x", "7"}, work.string());
  EXPECT_EQ(st.startError, 0);
  EXPECT_EQ(st.exitCode, 7);
  EXPECT_FALSE(st.ok());

  st = ostp::runAndWait(prog.string(), {"prog", "kill"}, work.string());
  EXPECT_TRUE(st.signaled);
  EXPECT_EQ(st.exitCode, 128 + SIGTERM);

  st = ostp::runAndWait((dir.path() / "missing").string(), {"missing"});
  EXPECT_EQ(st.startError, ENOENT);
  EXPECT_FALSE(st.ok());
}

TEST(Process, CurrentProgramPathIsThisTestProgram) {
  const std::string self = ostp::currentProgramPath();
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(fs::equivalent(self, "/proc/self/exe"));
}

// A detached program is found by its file name while it runs (whatever the case of the name
// asked for) and, since it is nobody's child here, disappears from the table once ended.
TEST(Process, DetachedProgramIsFoundByNameUntilItEnds) {
  ostp::test::TempDir dir;
  const std::string name = "ostp-Probe-" + std::to_string(::getpid()) + ".exe";
  const fs::path prog = dir.path() / name;
  fs::copy_file("/bin/sleep", prog);
  EXPECT_EQ(ostp::findProcessByName(name), -1);

  pid_t pid = 0;
  ASSERT_EQ(ostp::spawnDetached(prog.string(), {name, "60"}, &pid), 0);
  ASSERT_GT(pid, 0);
  EXPECT_GE(ostp::findProcessByName(name), 0);
  std::string upper = name;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_GE(ostp::findProcessByName(upper), 0);
  EXPECT_EQ(ostp::findProcessByName(name + "x"), -1);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = ostp::findProcessByName(name) == -1;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone);

  EXPECT_EQ(ostp::spawnDetached((dir.path() / "missing").string(), {}), ENOENT);
}

// The caller's own descriptors, inheritable ones included, never reach the started program.
TEST(Process, DetachedProgramGetsOnlyTheStandardStreams) {
  ostp::test::TempDir dir;
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  const int file = ::open(dir.write("open.txt", "x").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  pid_t pid = 0;
  ASSERT_EQ(ostp::spawnDetached("/bin/sleep", {"sleep", "60"}, &pid), 0);
  // The descriptors are looked at once the program runs: until its exec the child is still
  // the spawn's own code, which may hold what it needs to report a failed start.
  const fs::path sleepProgram = fs::canonical("/bin/sleep");
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == sleepProgram) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The program's own start may hold a file of its own open for a moment (its locale, say); a
  // descriptor handed down by the caller stays for good, so the list is read until it settles.
  std::vector<std::string> fds;
  for (int i = 0; i < 500; ++i) {
    fds.clear();
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      fds.push_back(e.path().filename().string());
    std::sort(fds.begin(), fds.end());
    if (fds.size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  ::kill(pid, SIGTERM);
  ::close(leaked[0]);
  ::close(leaked[1]);
  ::close(file);
}

TEST(Process, ElevationIsRootRights) { EXPECT_EQ(ostp::isElevated(), ::geteuid() == 0); }

}  // namespace
