#include "foundation/rawfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace Ostrel {

std::string readNativeFile(const std::string& native, int extraFlags, size_t limit) {
  const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | extraFlags);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + native);
  // Read straight into the text, sized by the file's own size (a file that grows meanwhile
  // is read on to its end).
  std::string data;
  struct stat st {};
  size_t room = limit > 0 ? limit + 1 : 65536;
  if (limit == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    room = static_cast<size_t>(st.st_size) + 1;
  size_t used = 0;
  for (;;) {
    // Grown only when full: a file read whole at its known size ends with a read of 0 bytes
    // into the one spare byte, not with a second buffer of its size.
    if (data.size() == used) data.resize(used + std::max<size_t>(room, data.size()));
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "read " + native);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (limit > 0 && used > limit) break;
  }
  data.resize(used);
  ::close(fd);
  return data;
}

}  // namespace Ostrel
