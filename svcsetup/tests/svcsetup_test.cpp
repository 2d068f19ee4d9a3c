// Runs the built tool from a folder of its own, beside a stand-in service manager that records
// every run (its folder and its arguments) and fails on request.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runprogram.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Each run writes one file (named by its sequence number) holding its working folder and its
// arguments, each ended by a zero byte; SVCSETUP_FAKE_FAIL names the sub-commands that fail.
constexpr const char* kFakeManager = R"sh(#!/bin/sh
n=$(ls "$SVCSETUP_FAKE_RUNS" | wc -l)
f="$SVCSETUP_FAKE_RUNS/$n"
printf '%s\0' "$(pwd -P)" > "$f"
for a in "$@"; do printf '%s\0' "$a" >> "$f"; done
case " $SVCSETUP_FAKE_FAIL " in
  *" $1 "*) echo "manager: $1 refused" >&2; exit 3 ;;
esac
exit 0
)sh";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tool refuses to act without root rights (the last test shows it). Run by a plain user,
// the tests run it as root of a user namespace of their own where the system allows one; the
// prefix is empty when the test itself is root, and nullptr when neither is possible.
const Args* rootPrefix() {
  static const Args none;
  static const Args mapped{"/usr/bin/unshare", "--map-root-user"};
  static const bool canMap = ::geteuid() != 0 && fs::exists(mapped[0]) &&
                             ostp::test::runProgram({mapped[0], mapped[1], "/bin/true"}).status == 0;
  if (::geteuid() == 0) return &none;
  return canMap ? &mapped : nullptr;
}

constexpr const char* kNoRootRights =
    "the tool needs root rights: run the test as root or where a plain user may make a user namespace";

class SvcSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = dir_.path() / "tool";
    fs::create_directories(tool_);
    fs::copy_file(SVCSETUP_EXE, tool_ / "svcsetup");
    fs::permissions(tool_ / "svcsetup", fs::perms::owner_all, fs::perm_options::add);
    installManager();
    runs_ = dir_.mkdir("runs");
  }

  void installManager() {
    const fs::path manager = tool_ / "nssm.exe";
    std::ofstream(manager) << kFakeManager;
    fs::permissions(manager, fs::perms::owner_all, fs::perm_options::add);
  }

  // Runs the tool from another folder, so that only its own folder can lead it to the manager.
  ostp::test::ProgramResult run(const Args& args, const std::string& failing = "") {
    const Args* prefix = rootPrefix();
    if (!prefix) {
      ADD_FAILURE() << "the test should have been skipped: no root rights to run the tool with";
      return {};
    }
    Args argv = *prefix;
    argv.push_back((tool_ / "svcsetup").string());
    argv.insert(argv.end(), args.begin(), args.end());
    return ostp::test::runProgram(argv, dir_.path().string(),
                                  {"SVCSETUP_FAKE_RUNS=" + runs_.string(), "SVCSETUP_FAKE_FAIL=" + failing,
                                   "PATH=/usr/bin:/bin"});
  }

  // The recorded runs of the manager, in order: each its arguments after the program name.
  std::vector<Args> runs() const {
    std::vector<Args> all;
    for (int n = 0; fs::exists(runs_ / std::to_string(n)); ++n) {
      const std::string content = readFile(runs_ / std::to_string(n));
      Args fields;
      size_t start = 0;
      for (size_t z; (z = content.find('\0', start)) != std::string::npos; start = z + 1)
        fields.push_back(content.substr(start, z - start));
      EXPECT_FALSE(fields.empty());
      if (fields.empty()) continue;
      EXPECT_EQ(fields.front(), fs::canonical(tool_).string()) << "the manager runs from the tool's folder";
      fields.erase(fields.begin());
      all.push_back(fields);
    }
    return all;
  }

  ostp::test::TempDir dir_;
  fs::path tool_, runs_;
};

TEST_F(SvcSetup, ArgumentTableChoosesTheAction) {
  if (!rootPrefix()) GTEST_SKIP() << kNoRootRights;
  const std::vector<Args> removeSteps{{"stop", "svc"}, {"remove", "svc", "confirm"}};
  const std::vector<Args> installSteps{{"install", "svc", "/opt/app/bin"}, {"set", "svc", "ObjectName", "acct", "pw"}};
  const struct {
    Args args;
    int status;
    std::vector<Args> steps;
  } cases[] = {
      {{"svc", "uninstall"}, 0, removeSteps},
      {{"svc", "/opt/app/bin", "acct", "pw"}, 0, installSteps},
      {{"svc", "/opt/app/bin", "acct", "pw", "extra"}, 0, installSteps},
      {{"svc", "Uninstall"}, 2, {}},
      {{"svc", "UNINSTALL"}, 2, {}},
      {{"svc", "uninstall", "now"}, 2, {}},
      {{"svc"}, 2, {}},
      {{}, 2, {}},
      {{"", "uninstall"}, 2, {}},
      {{"", "/opt/app/bin", "acct", "pw"}, 2, {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(runs_);
    fs::create_directories(runs_);
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    const auto o = run(c.args);
    EXPECT_EQ(o.status, c.status) << shown;
    EXPECT_EQ(runs(), c.steps) << shown;
    EXPECT_EQ(o.out, c.status == 2 ? "Incorrect arguments\n" : "") << shown;
    // An empty service name is said to be the fault.
    const bool unnamed = c.args.size() >= 2 && c.args[0].empty();
    EXPECT_EQ(o.err.find("service name") != std::string::npos, unnamed) << shown << o.err;
  }
}

TEST_F(SvcSetup, ValuesArriveUnchangedAsSingleArguments) {
  if (!rootPrefix()) GTEST_SKIP() << kNoRootRights;
  const Args hostile{"my svc\" & touch pwned ; echo",
                     "C:\\Program Files\\app.exe\" \"--flag",
                     "dom\\user $(id) `id`",
                     "p\"a ss&w;o|r>d\n%PATH%'"};
  const auto o = run(hostile);
  EXPECT_EQ(o.status, 0) << o.err;
  const std::vector<Args> expected{{"install", hostile[0], hostile[1]},
                                   {"set", hostile[0], "ObjectName", hostile[2], hostile[3]}};
  EXPECT_EQ(runs(), expected);
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));
  EXPECT_FALSE(fs::exists(tool_ / "pwned"));

  ASSERT_EQ(run({hostile[0], "uninstall"}).status, 0);
  EXPECT_EQ(runs().size(), 4u);
  EXPECT_EQ(runs()[2], (Args{"stop", hostile[0]}));
}

TEST_F(SvcSetup, AFailingStepEndsTheChainWithAFailureStatus) {
  if (!rootPrefix()) GTEST_SKIP() << kNoRootRights;
  const struct {
    Args args;
    std::string failing;
    size_t stepsRun;
    std::string message;
    std::string leftAs;  // what the steps that succeeded left, "" when nothing
  } cases[] = {
      {{"svc", "uninstall"}, "stop", 1, "nssm.exe stop failed with exit status 3", ""},
      {{"svc", "uninstall"}, "remove", 2, "nssm.exe remove failed with exit status 3",
       "the service svc is stopped but not removed"},
      {{"svc", "prog", "acct", "secret-pw"}, "install", 1, "nssm.exe install failed with exit status 3", ""},
      {{"svc", "prog", "acct", "secret-pw"}, "set", 2, "nssm.exe set failed with exit status 3",
       "the service svc is installed, but not under its account; remove it"},
  };
  for (const auto& c : cases) {
    fs::remove_all(runs_);
    fs::create_directories(runs_);
    const auto o = run(c.args, c.failing);
    EXPECT_EQ(o.status, 1) << c.failing;
    EXPECT_EQ(runs().size(), c.stepsRun) << c.failing;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    if (c.leftAs.empty())
      EXPECT_EQ(o.err.find("the service svc is "), std::string::npos) << o.err;
    else
      EXPECT_NE(o.err.find(c.leftAs), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("manager: " + c.failing + " refused"), std::string::npos) << "the manager's own words pass";
    EXPECT_EQ(o.err.find("secret-pw"), std::string::npos) << "the password is never shown";
    EXPECT_EQ(o.out.find("secret-pw"), std::string::npos);
  }
}

TEST_F(SvcSetup, AManagerThatCannotBeStartedIsAFailure) {
  if (!rootPrefix()) GTEST_SKIP() << kNoRootRights;
  fs::remove(tool_ / "nssm.exe");
  auto o = run({"svc", "uninstall"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("cannot start"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("the service manager nssm.exe must lie beside the tool"), std::string::npos) << o.err;

  installManager();
  fs::permissions(tool_ / "nssm.exe", fs::perms::all, fs::perm_options::remove);
  fs::permissions(tool_ / "nssm.exe", fs::perms::owner_read, fs::perm_options::add);
  o = run({"svc", "prog", "acct", "pw"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("the service manager must be a program the tool may run"), std::string::npos) << o.err;
  EXPECT_TRUE(runs().empty());
}

// Without root rights there is no prompt to raise them: the tool says so and runs nothing. A
// test run by a plain user runs the tool as it is; one run as root runs it as another user.
TEST_F(SvcSetup, WithoutAdministratorRightsNothingRuns) {
  Args argv{(tool_ / "svcsetup").string(), "svc", "uninstall"};
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to run the tool as another user";
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
    fs::permissions(dir_.path(), open);
    fs::permissions(tool_, open);
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const auto o = ostp::test::runProgram(argv, dir_.path().string(),
                                        {"SVCSETUP_FAKE_RUNS=" + runs_.string(), "PATH=/usr/bin:/bin"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("administrator rights"), std::string::npos) << o.err;
  EXPECT_TRUE(runs().empty());
}

}  // namespace
