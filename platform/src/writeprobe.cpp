#include "ostplatform/writeprobe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ostplatform/winfile.h"

namespace ostp {

WriteUse fileOpenForWriting(std::u16string_view path) {
  // O_NONBLOCK: a file under someone else's write lease answers at once instead of waiting
  // for that lease to be broken; a FIFO does not wait for a writer.
  const int fd = ::open(nativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == EWOULDBLOCK ? WriteUse::InUse : WriteUse::Unknown;
  WriteUse answer = WriteUse::Unknown;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
      answer = WriteUse::Idle;
    } else if (errno == EAGAIN) {
      answer = WriteUse::InUse;
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace ostp
