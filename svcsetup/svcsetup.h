#pragma once
// The service setup tool: installs a program as a service, or stops and removes a service,
// through the service manager program "nssm.exe" that lies in the tool's own folder.
#include <string>
#include <vector>

namespace svcsetup {

// The exit statuses of the tool.
enum Status : int {
  kDone = 0,          // every step of the action succeeded
  kStepFailed = 1,    // a step could not be started, was refused elevation or failed
  kBadArguments = 2,  // "Incorrect arguments"
};

// One run of the service manager: its arguments after the program name, each passed as it is.
using Step = std::vector<std::string>;

// The folder of the running program, without a trailing separator.
std::string GetExeDir();

// Runs the steps one after another with the service manager of folder, from that folder,
// stopping at the first that fails; with elevated, only when the process has the rights.
// Failures are reported on standard error, naming the step's sub-command but never its values.
// done, when given, receives the number of steps that succeeded.
int RunCommand(const std::string& folder, const std::vector<Step>& steps, bool elevated, size_t* done = nullptr);

int UninstallService(const std::string& service);
int InstallService(const std::string& service, const std::string& program, const std::string& account,
                   const std::string& password);

// The entry point: chooses the action by the arguments (argv[0] is the program).
int wmain(int argc, const char* const* argv);

}  // namespace svcsetup
