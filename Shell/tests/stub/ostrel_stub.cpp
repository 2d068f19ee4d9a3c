// Stands in for the desktop application: notes its start in "starts" beside itself and the
// descriptors it was started with in "descriptors" (one line per start: the process id, then
// the open descriptors), then runs until it is ended.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

bool append(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == ssize_t(line.size());
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

int main() {
  std::string descriptors = std::to_string(::getpid());
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(fds))
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(fds)) descriptors += std::string(" ") + e->d_name;
    ::closedir(fds);
  }
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  std::string dir(self, size_t(n));
  dir.resize(dir.rfind('/'));
  if (!append(dir + "/descriptors", descriptors + "\n")) return 1;
  if (!append(dir + "/starts", std::to_string(::getpid()) + "\n")) return 1;
  for (;;) ::pause();
}
