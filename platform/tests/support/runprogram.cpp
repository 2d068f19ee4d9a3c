/*
 * Starts a program with its output and error streams sent to two files in a fresh temporary
 * folder, waits for it, then reads both files and removes the folder. With files instead of pipes,
 * a program that writes much cannot stall on a full pipe while the parent waits.
 */
#include "runprogram.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace ostp::test {

namespace {
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& workDir,
                         const std::vector<std::string>& env) {
  ProgramResult result;
  std::string tmpl = (std::filesystem::temp_directory_path() / "ostp-run-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return result;
  const std::string out = tmpl + "/out", err = tmpl + "/err";

  // The spawn call wants pointers to writable text, so it gets copies, which must stay unchanged
  // while argp and envp point into them.
  std::vector<std::string> args = argv, envs = env;
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  pid_t pid = 0;
  // This call does not search PATH, and it returns an error number instead of setting errno.
  const int rc = posix_spawn(&pid, args.at(0).c_str(), &actions, nullptr, argp.data(),
                             env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    int status = 0;
    // A signal may interrupt the wait; giving up then would leave the child uncollected.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(out);
    result.err = slurp(err);
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return result;
}

}  // namespace ostp::test
