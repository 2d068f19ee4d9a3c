#include "ostplatform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace ostp {

namespace {

// Pointers into argv (which must outlive them), ending in null.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawn with the given folder; returns 0 or the errno of the failed start.
int spawnIn(const std::string& program, const std::vector<std::string>& argv, const std::string& workDir,
            pid_t* pid) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
  int rc = 0;
  if (!workDir.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  if (rc == 0) {
    const std::vector<std::string> owned = argv.empty() ? std::vector<std::string>{program} : argv;
    auto args = argvPointers(owned);
    rc = posix_spawn(pid, program.c_str(), &actions, nullptr, args.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The state letter of /proc/<pid>/stat: the field after the command name in parentheses.
char processState(const std::string& dir) {
  const std::string stat = readFirstLine(dir + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

}  // namespace

bool isElevated() { return ::geteuid() == 0; }

std::string currentProgramPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf) return {};
  return std::string(buf, size_t(n));
}

ExitStatus runAndWait(const std::string& program, const std::vector<std::string>& argv,
                      const std::string& workDir) {
  ExitStatus result;
  pid_t pid = 0;
  result.startError = spawnIn(program, argv, workDir, &pid);
  if (result.startError != 0) return result;
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    result.startError = errno;
    return result;
  }
  if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.exitCode = 128 + WTERMSIG(status);
  } else {
    result.exitCode = WEXITSTATUS(status);
  }
  return result;
}

int spawnDetached(const std::string& program, const std::vector<std::string>& argv, pid_t* pid) {
  // An intermediate child starts the program and ends at once, so the program is handed to
  // the system's reaper and the caller (a long-lived host) collects no zombie. The pipe carries
  // the start's errno and the program's id back.
  // Everything the intermediate child needs is prepared before the fork: after it, a threaded
  // caller's child may only make plain system calls.
  // The program gets the standard input, output and error and no other descriptor: whatever the
  // caller (a host that loaded us, with its own files and sockets) holds open stays its own.
  const std::vector<std::string> owned = argv.empty() ? std::vector<std::string>{program} : argv;
  auto args = argvPointers(owned);
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1)) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  if (middle == 0) {
    ::close(fds[0]);
    ::setsid();
    pid_t child = 0;
    const int rc = posix_spawn(&child, program.c_str(), &actions, nullptr, args.data(), environ);
    const int report[2] = {rc, int(child)};
    [[maybe_unused]] ssize_t w = ::write(fds[1], report, sizeof report);
    ::_exit(0);
  }
  ::close(fds[1]);
  posix_spawn_file_actions_destroy(&actions);
  int report[2] = {EIO, 0};
  ssize_t got;
  do {
    got = ::read(fds[0], report, sizeof report);
  } while (got < 0 && errno == EINTR);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != ssize_t(sizeof report)) return EIO;
  if (report[0] == 0 && pid) *pid = pid_t(report[1]);
  return report[0];
}

long findProcessByName(std::string_view name) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  std::vector<long> pids;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && end && *end == '\0') pids.push_back(pid);
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());

  // The kernel keeps the first 15 bytes of a program's name: only a name that fits is known
  // by it alone.
  constexpr size_t kCommLength = 15;
  long position = 0;
  for (const long pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const char state = processState(dir);
    if (state == '?') continue;  // gone meanwhile
    const long here = position++;
    if (state == 'Z' || state == 'X') continue;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
    if (n > 0 && size_t(n) < sizeof buf) {
      std::string_view exe(buf, size_t(n));
      // A program replaced after its start shows " (deleted)"; it still runs under its name.
      constexpr std::string_view deleted = " (deleted)";
      if (exe.size() > deleted.size() && exe.substr(exe.size() - deleted.size()) == deleted)
        exe.remove_suffix(deleted.size());
      const auto slash = exe.rfind('/');
      if (equalsNoCase(slash == std::string_view::npos ? exe : exe.substr(slash + 1), name)) return here;
    }
    if (name.size() <= kCommLength && equalsNoCase(readFirstLine(dir + "/comm"), name)) return here;
  }
  return -1;
}

}  // namespace ostp
