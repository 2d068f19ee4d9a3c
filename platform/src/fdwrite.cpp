#include "ostplatform/fdwrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <string>
#include <vector>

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

int syncFolder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return err;
}

int makeFoldersDurably(const std::string& path, unsigned mode, bool* made) {
  if (made != nullptr) *made = false;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ENOENT;
  // The folders to make, deepest first: up to the first that is there.
  std::vector<std::string> missing;
  for (std::string at = p;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return EEXIST;
      break;
    }
    if (errno != ENOENT) return errno;
    missing.push_back(at);
    const size_t slash = at.find_last_of('/');
    if (slash == std::string::npos) break;
    at = slash == 0 ? std::string("/") : at.substr(0, slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno != EEXIST) return errno;
      struct stat st {};
      if (::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return EEXIST;
      continue;  // made by another meanwhile
    }
    if (made != nullptr && *it == p) *made = true;
    const size_t slash = it->find_last_of('/');
    const std::string holder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/")
                                                                                            : it->substr(0, slash);
    if (const int err = syncFolder(holder); err != 0) return err;
  }
  return 0;
}

}  // namespace ostp
