#include "copy/placefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/durability.h"
#include "ostplatform/fdwrite.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"

namespace Ostrel {

namespace {

constexpr size_t kChunk = 1 << 20;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void syncName(const std::string& folder, NameSync sync) {
  if (sync == NameSync::BeforeStateWrite) deferFolderSync(folder);
  else syncFolderNow(folder);
}

// The permission bits a file created now with 0666 gets: the process's umask applied.
mode_t newFileMode() {
  mode_t mask = 022;
  if (FILE* f = ::fopen("/proc/self/status", "re")) {
    char line[256];
    while (::fgets(line, sizeof line, f)) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        break;
      }
    }
    ::fclose(f);
  }
  return 0666 & ~mask;
}

// The bytes on their way to the target: an unnamed file in the target's folder, or a hidden
// named one there. Whatever is left of it goes when the object goes.
class Staged {
 public:
  explicit Staged(const std::string& target) : folder_(folderOf(target)) {
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) return;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      ostp::throwFsError(errno, ostp::fromNative(folder_), "open");
    }
    named_ = hiddenName(target);
    fd_ = ::open(named_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      const int err = errno;
      named_.clear();
      ostp::throwFsError(err, ostp::fromNative(target), "open");
    }
  }
  ~Staged() {
    if (fd_ >= 0) ::close(fd_);
    if (!named_.empty()) ::unlink(named_.c_str());
  }
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;

  int fd() const { return fd_; }

  // Gives the finished bytes the name to: replacing what is there, or (noReplace) only when
  // the name is free. False when noReplace found the name taken.
  bool publish(const std::string& to, bool noReplace, NameSync sync = NameSync::Now) {
    if (::fsync(fd_) != 0) ostp::throwFsError(errno, ostp::fromNative(to), "fsync");
    if (named_.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      if (noReplace) {
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) != 0) {
          if (errno == EEXIST) return false;
          ostp::throwFsError(errno, ostp::fromNative(to), "linkat");
        }
      } else {
        // A name of its own for the instant between the link and the rename.
        const std::string hidden = hiddenName(to);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) != 0) {
          ostp::throwFsError(errno, ostp::fromNative(to), "linkat");
        }
        if (::rename(hidden.c_str(), to.c_str()) != 0) {
          const int err = errno;
          ::unlink(hidden.c_str());
          ostp::throwFsError(err, ostp::fromNative(to), "rename");
        }
      }
    } else if (noReplace) {
      if (::link(named_.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        ostp::throwFsError(errno, ostp::fromNative(to), "link");
      }
      ::unlink(named_.c_str());
      named_.clear();
    } else {
      if (::rename(named_.c_str(), to.c_str()) != 0) ostp::throwFsError(errno, ostp::fromNative(to), "rename");
      named_.clear();
    }
    syncName(folder_, sync);
    return true;
  }

 private:
  static std::string hiddenName(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    return folderOf(target) + "/." + nameOf(target) + ".part-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1));
  }
  std::string folder_;
  std::string named_;
  int fd_ = -1;
};

// Fills the staged file with the source's bytes and stamps it; mode: the permission bits to
// give it, or -1 to keep what the umask gave.
void fill(Staged& staged, const std::string& from, int mode) {
  const Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) ostp::throwFsError(errno, ostp::fromNative(from), "open");
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) ostp::throwFsError(errno, ostp::fromNative(from), "fstat");
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ostp::throwFsError(errno, ostp::fromNative(from), "read");
    }
    if (n == 0) break;
    if (!ostp::writeAll(staged.fd(), std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      ostp::throwFsError(errno, ostp::fromNative(from), "write");
    }
  }
  if (mode >= 0) ::fchmod(staged.fd(), static_cast<mode_t>(mode));
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = st.st_mtim;
  if (::futimens(staged.fd(), times) != 0) ostp::throwFsError(errno, ostp::fromNative(from), "futimens");
}

}  // namespace

void placeCopy(const std::u16string& from, const std::u16string& to, NameSync sync) {
  const std::string target = ostp::toNative(to);
  int mode = -1;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = static_cast<int>(st.st_mode & 07777);
  Staged staged(target);
  fill(staged, ostp::toNative(from), mode);
  staged.publish(target, false, sync);
}

void placeFinished(const std::u16string& from, const std::u16string& to, NameSync sync) {
  const std::string source = ostp::toNative(from);
  const std::string target = ostp::toNative(to);
  struct stat st {};
  const mode_t mode = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : newFileMode();
  {
    const Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) ostp::throwFsError(errno, from, "open");
    struct stat own {};
    if (::fstat(in.fd, &own) != 0) ostp::throwFsError(errno, from, "fstat");
    if (!S_ISREG(own.st_mode)) ostp::throwFsError(EINVAL, from, "open");
    if ((own.st_mode & 07777) != mode && ::fchmod(in.fd, mode) != 0) ostp::throwFsError(errno, from, "fchmod");
  }
  if (::rename(source.c_str(), target.c_str()) != 0) {
    if (errno != EXDEV) ostp::throwFsError(errno, to, "rename");
    placeCopy(from, to, sync);
    return;
  }
  syncName(folderOf(target), sync);
}

bool placeCopyNew(const std::u16string& from, const std::u16string& to) {
  const std::string target = ostp::toNative(to);
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return false;
  Staged staged(target);
  fill(staged, ostp::toNative(from), -1);
  return staged.publish(target, true);
}

void renameNoReplace(const std::u16string& from, const std::u16string& to, std::error_code& ec) {
  ec.clear();
  const std::string a = ostp::toNative(from);
  const std::string b = ostp::toNative(to);
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return;
  ec.assign(errno, std::generic_category());
}

bool sameContent(const std::u16string& a, const std::u16string& b) {
  const Fd fa(::open(ostp::toNative(a).c_str(), O_RDONLY | O_CLOEXEC));
  const Fd fb(::open(ostp::toNative(b).c_str(), O_RDONLY | O_CLOEXEC));
  if (fa.fd < 0 || fb.fd < 0) return false;
  struct stat sa {}, sb {};
  if (::fstat(fa.fd, &sa) != 0 || ::fstat(fb.fd, &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  std::vector<char> ba(kChunk), bb(kChunk);
  for (;;) {
    const ssize_t na = ::read(fa.fd, ba.data(), ba.size());
    if (na < 0) return false;
    if (na == 0) return ::read(fb.fd, bb.data(), 1) == 0;
    size_t got = 0;
    while (got < static_cast<size_t>(na)) {
      const ssize_t nb = ::read(fb.fd, bb.data() + got, static_cast<size_t>(na) - got);
      if (nb <= 0) return false;
      got += static_cast<size_t>(nb);
    }
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
  }
}

}  // namespace Ostrel
