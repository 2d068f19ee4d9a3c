#pragma once
// Processes: elevation, starting a program from an argument vector (never through a shell),
// and finding a running program by its file name in the process table.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace ostp {

// True when the process already has the rights an elevated ("run as administrator") start would
// give it: here, an effective user id of root. There is no prompt to raise the rights.
bool isElevated();

// The full path of the running program (the target of /proc/self/exe), or empty.
std::string currentProgramPath();

// How a started program ended.
struct ExitStatus {
  int startError = 0;   // errno when the program could not be started; 0 when it ran
  int exitCode = 0;     // its exit code, or 128 + signal number when a signal ended it
  bool signaled = false;
  bool ok() const { return startError == 0 && exitCode == 0 && !signaled; }
};

// Starts program (a path, not looked up in PATH) with exactly the arguments of argv (argv[0]
// included) in folder workDir (empty: the current one), the caller's environment and standard
// streams, and waits for it to end.
ExitStatus runAndWait(const std::string& program, const std::vector<std::string>& argv,
                      const std::string& workDir = {});

// Starts program with argv so that it runs on its own: it is not a child of the caller, so it
// never lingers as a zombie and outlives the caller. It inherits the caller's standard input,
// output and error and no other descriptor. Returns 0 and its process id, or the errno of the
// failed start.
int spawnDetached(const std::string& program, const std::vector<std::string>& argv, pid_t* pid = nullptr);

// Walks the process table in ascending process id order and returns the position in that walk
// of the first live process whose program file name equals name without regard to ASCII case,
// or -1. A process matches when the last component of its executable's path equals name, or,
// for a name of at most 15 bytes, when the kernel's command name (the first 15 bytes of the
// file name it was started from) equals it: that covers another user's processes, whose
// executable link cannot be read, and scripts, whose executable is their interpreter.
// Zombies (ended, not yet reaped) are not running and never match.
long findProcessByName(std::string_view name);

}  // namespace ostp
