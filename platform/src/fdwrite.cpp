#include "ostplatform/fdwrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstddef>

namespace ostp {

namespace {

// Set once naming a descriptor by itself was refused where its /proc entry served: that
// system lets only the privileged do it, and it is not tried again.
std::atomic<bool> emptyPathRefused{false};

}  // namespace

bool writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int linkDescriptorAt(int fd, int folder, const char* path) {
  // The descriptor named by itself spares the walk through /proc; a refusal leaves nothing
  // done, and the /proc entry is tried. A taken name or another file system is the answer.
  const bool direct = !emptyPathRefused.load(std::memory_order_relaxed);
  if (direct) {
    if (::linkat(fd, "", folder, path, AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST || errno == EXDEV) return errno;
  }
  char source[40];
  std::snprintf(source, sizeof source, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, source, folder, path, AT_SYMLINK_FOLLOW) != 0) return errno;
  if (direct) emptyPathRefused.store(true, std::memory_order_relaxed);
  return 0;
}

}  // namespace ostp
