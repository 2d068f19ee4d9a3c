#include "foundation/rawfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Ostrel {

std::string readNativeFile(const std::string& native, int extraFlags, size_t limit) {
  const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | extraFlags);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + native);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "read " + native);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (limit > 0 && data.size() > limit) break;
  }
  ::close(fd);
  return data;
}

}  // namespace Ostrel
