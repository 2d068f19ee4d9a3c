// Stands in for the desktop application: notes its start in "starts" beside itself, then runs
// until it is ended.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string>

int main() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  std::string dir(self, size_t(n));
  dir.resize(dir.rfind('/'));
  const std::string line = std::to_string(::getpid()) + "\n";
  const int fd = ::open((dir + "/starts").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != ssize_t(line.size())) return 1;
  ::close(fd);
  for (;;) ::pause();
}
