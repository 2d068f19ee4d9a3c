/*
 * Forks a child, lowers its address space limit, optionally uses up its heap, and runs the body
 * there. The body's answer travels back as the exit code.
 */
#include "addresslimit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace ostp::test {

ChildEnd runWithAddressRoom(size_t room, bool fill, const std::function<int()>& body) {
  ChildEnd end;
  const pid_t child = ::fork();
  if (child < 0) return end;
  if (child == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    // The first number in statm is the total size in pages, so it is multiplied up to bytes.
    limit.rlim_cur = pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + room;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    if (fill) {
      // Large blocks go first; each smaller size then fills gaps the last one left.
      for (size_t size = 1u << 20; size >= 24; size /= 2) {
        // The volatile store keeps the compiler from dropping the unused allocations.
        [[maybe_unused]] static void* volatile taken;
        for (void* block = std::malloc(size); block != nullptr; block = std::malloc(size)) taken = block;
      }
    }
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return end;
  end.exited = WIFEXITED(status);
  end.status = end.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return end;
}

}  // namespace ostp::test
