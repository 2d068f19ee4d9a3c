/*
 * Turns the command line into a short list of service manager runs and carries them out in order.
 * wmain picks the action from the argument count, the action builds its steps, and RunCommand runs
 * them in the folder GetExeDir finds, stopping at the first failure. The count of finished steps
 * travels back through a pointer, and the actions use it to tell the user what a half-done change
 * left behind. Nothing is rolled back.
 */
#include "svcsetup.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include "ostplatform/process.h"

namespace svcsetup {

namespace {
constexpr const char* kServiceManager = "nssm.exe";
}

std::string GetExeDir() {
  std::string path = ostp::currentProgramPath();
  // For "/opt/tool/svcsetup" the last separator is at index 9, which leaves "/opt/tool"; a path
  // without a separator is returned whole.
  const auto cut = path.find_last_of("/\\");
  if (cut != std::string::npos) path.resize(cut);
  return path;
}

int RunCommand(const std::string& folder, const std::vector<Step>& steps, bool elevated, size_t* done) {
  // Zeroed before the rights check, so a caller reading the count after a refusal finds 0 and
  // reports no half-done change.
  if (done) *done = 0;
  if (elevated && !ostp::isElevated()) {
    std::cerr << "svcsetup: this needs administrator rights; run it as root\n";
    return kStepFailed;
  }
  const std::string manager = folder + "/" + kServiceManager;
  for (const Step& step : steps) {
    std::vector<std::string> argv{kServiceManager};
    argv.insert(argv.end(), step.begin(), step.end());
    const ostp::ExitStatus status = ostp::runAndWait(manager, argv, folder);
    // Only the sub-command is named: the values may hold the account's password.
    const std::string what = std::string(kServiceManager) + " " + (step.empty() ? "" : step.front());
    // Tested first, since a program that never started has no signal or exit status to report.
    if (status.startError != 0) {
      std::cerr << "svcsetup: cannot start " << manager << ": " << std::strerror(status.startError);
      if (status.startError == ENOENT) std::cerr << "; the service manager " << kServiceManager << " must lie beside the tool";
      if (status.startError == EACCES) std::cerr << "; the service manager must be a program the tool may run";
      std::cerr << "\n";
      return kStepFailed;
    }
    if (status.signaled) {
      // A death by signal arrives as 128 plus the signal number: 137 is shown as signal 9.
      std::cerr << "svcsetup: " << what << " was ended by signal " << (status.exitCode - 128) << "\n";
      return kStepFailed;
    }
    if (status.exitCode != 0) {
      std::cerr << "svcsetup: " << what << " failed with exit status " << status.exitCode << "\n";
      return kStepFailed;
    }
    // Reached only by a step that succeeded, so after a failure the count is also the index of the
    // failing step.
    if (done) ++*done;
  }
  return kDone;
}

int UninstallService(const std::string& service) {
  size_t done = 0;
  const int status = RunCommand(GetExeDir(), {{"stop", service}, {"remove", service, "confirm"}}, true, &done);
  // A failure with a count of 1 means stop succeeded and remove did not; with 0 the stop itself
  // failed and remove was never tried.
  if (status != kDone && done == 1) std::cerr << "svcsetup: the service " << service << " is stopped but not removed\n";
  return status;
}

int InstallService(const std::string& service, const std::string& program, const std::string& account,
                   const std::string& password) {
  size_t done = 0;
  const int status = RunCommand(
      GetExeDir(), {{"install", service, program}, {"set", service, "ObjectName", account, password}}, true, &done);
  // The service is there without its account: another install of it fails until it is removed.
  if (status != kDone && done == 1) {
    std::cerr << "svcsetup: the service " << service
              << " is installed, but not under its account; remove it (svcsetup <service> uninstall) before "
                 "installing it again\n";
  }
  return status;
}

int wmain(int argc, const char* const* argv) {
  // A service without a name is none: the manager would be asked to act on "" and the user
  // left to read its answer.
  if ((argc == 3 || argc >= 5) && argv[1][0] == '\0') {
    std::cerr << "svcsetup: the service name (the first argument) is empty; give the service's name\n";
    std::cout << "Incorrect arguments" << std::endl;
    return kBadArguments;
  }
  // The comparison is case-sensitive: "Uninstall" falls through to the bad-arguments answer, as
  // does a call with argc 4.
  if (argc == 3 && std::strcmp(argv[2], "uninstall") == 0) return UninstallService(argv[1]);
  // Arguments after the password are ignored.
  if (argc >= 5) return InstallService(argv[1], argv[2], argv[3], argv[4]);
  std::cout << "Incorrect arguments" << std::endl;
  return kBadArguments;
}

}  // namespace svcsetup
