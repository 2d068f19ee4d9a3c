#include "copy/placefile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "foundation/durability.h"
#include "ostplatform/fdwrite.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"

namespace Ostrel {

namespace {

// Copies go through buffers of this size: below the size from which the host has the C library
// map every block afresh (each then zeroed page by page and unmapped again, across all threads),
// which made a copy across file systems pay about 14 ms of processor time per file.
constexpr size_t kChunk = 1 << 16;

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

// Eight hex digits naming this boot of this machine: a process id in a staging name means
// something only to the machine, and the boot, that wrote it. Empty when the system has no
// boot id (then no staging name counts as this boot's).
const std::string& bootTag() {
  static const std::string tag = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id, hex;
    std::getline(in, id);
    for (char c : id) {
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (hex.size() == 8) break;
    }
    return hex.size() == 8 ? hex : std::string();
  }();
  return tag;
}

bool allDigits(const std::string& s) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isHexTag(const std::string& s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// On a file system without hard links (FAT, exFAT, many network and user-space ones), the
// file at from takes the name to only when it is free: by a rename that replaces nothing
// where the system has one, else by a rename just after a look found the name free. False,
// with from left, when the name is taken.
bool renameIfFree(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return false;
    err = errno;
    if (err == ENOENT) {
      if (::rename(from.c_str(), to.c_str()) == 0) return true;
      err = errno;
    }
  }
  ostp::throwFsError(err, ostp::fromNative(to), "rename");
}

// Gives the file open at fd (one without a name, or any other) the name to as a new link;
// 0, or the errno (EEXIST when the name is taken: nothing is replaced).
int linkDescriptor(int fd, const std::string& to) { return ostp::linkDescriptorAt(fd, AT_FDCWD, to.c_str()); }

std::string hiddenNameFor(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  return folderOf(target) + "/" + stagingName(nameOf(target), ::getpid(), counter.fetch_add(1));
}

// Gives the file open at fd the name to, replacing what is there in one step: the file takes
// a hidden staging name beside to first (what a kill leaves between the two steps is such a
// file, which the next scan removes), then is renamed over to.
void linkOver(int fd, const std::string& to) {
  const std::string hidden = hiddenNameFor(to);
  if (const int err = linkDescriptor(fd, hidden)) ostp::throwFsError(err, ostp::fromNative(to), "linkat");
  if (::rename(hidden.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(hidden.c_str());
    ostp::throwFsError(err, ostp::fromNative(to), "rename");
  }
}

// The file at ours (a name of ours on to's file system) takes the name to, which held a file
// the caller decided to replace, only while to still holds that file: the two exchange names
// in one step and the file that left to is looked at then (unchanged, asked of the path it
// lies at), so that a save into it up to the exchange is seen too; such a file takes its name
// back. Where the file system exchanges no names, to is looked at just before ours takes it.
// True: ours has the name, what was there is gone. False: nothing replaced, ours is gone.
bool replaceIfUnchanged(const std::string& ours, const std::string& to,
                        const std::function<bool(const std::string&)>& unchanged) {
  if (::renameat2(AT_FDCWD, ours.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    // Nothing at to any more: what the caller decided over went.
    if (err == ENOENT || ((err == EINVAL || err == ENOSYS) && !unchanged(to))) {
      ::unlink(ours.c_str());
      return false;
    }
    if (err != EINVAL && err != ENOSYS) ostp::throwFsError(err, ostp::fromNative(to), "rename");
    if (::rename(ours.c_str(), to.c_str()) != 0) ostp::throwFsError(errno, ostp::fromNative(to), "rename");
    return true;
  }
  if (!unchanged(ours)) {
    if (::rename(ours.c_str(), to.c_str()) != 0) ostp::throwFsError(errno, ostp::fromNative(to), "rename");
    return false;
  }
  ::unlink(ours.c_str());
  return true;
}

// The bytes on their way to the target: an unnamed file in the target's folder, or a hidden
// named one there. Whatever is left of it goes when the object goes.
class Staged {
 public:
  explicit Staged(const std::string& target) : target_(target), folder_(folderOf(target)) {
    // Held until the object goes: a locked staging file is one being written (see
    // removeAbandonedStaging). The unnamed file is locked before it ever has a name.
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_EX | LOCK_NB);
      return;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      ostp::throwFsError(errno, ostp::fromNative(folder_), "open");
    }
    named_ = hiddenName(target);
    fd_ = ::open(named_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      const int err = errno;
      named_.clear();
      ostp::throwFsError(err, ostp::fromNative(target), "open");
    }
    ::flock(fd_, LOCK_EX | LOCK_NB);
  }
  ~Staged() {
    if (fd_ >= 0) ::close(fd_);
    if (!named_.empty()) ::unlink(named_.c_str());
  }
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;

  int fd() const { return fd_; }
  const std::string& target() const { return target_; }

  // Gives the finished bytes the name to: replacing what is there, or (noReplace) only when
  // the name is free. False when noReplace found the name taken.
  bool publish(const std::string& to, bool noReplace, NameSync sync = NameSync::Now) {
    if (::fsync(fd_) != 0) ostp::throwFsError(errno, ostp::fromNative(to), "fsync");
    return takeName(to, noReplace, sync);
  }

  // As publish over a name that held a file when the caller decided to replace it (or
  // nothing: nameWasFree), for as long as the name still holds that file (unchanged, asked
  // of the path it lies at). With its bytes on the disk, this file takes a hidden name and
  // exchanges names with the file at to; that file is looked at once it has left the name, so
  // that a save into it up to the exchange is seen too, and then takes its name back. False,
  // with nothing replaced, when the name held something else.
  bool publishOver(const std::string& to, bool nameWasFree, const std::function<bool(const std::string&)>& unchanged,
                   const std::function<void()>& beforeTaken, NameSync sync) {
    if (::fsync(fd_) != 0) ostp::throwFsError(errno, ostp::fromNative(to), "fsync");
    if (beforeTaken) beforeTaken();
    if (nameWasFree) return takeName(to, true, sync);
    if (named_.empty()) {
      const std::string hidden = hiddenNameFor(to);
      if (const int err = linkDescriptor(fd_, hidden)) ostp::throwFsError(err, ostp::fromNative(to), "linkat");
      named_ = hidden;
    }
    const bool placed = replaceIfUnchanged(named_, to, unchanged);
    named_.clear();
    if (placed) syncName(folder_, sync);
    return placed;
  }

 private:
  // Gives the file, on the disk already, the name to (see publish).
  bool takeName(const std::string& to, bool noReplace, NameSync sync) {
    if (named_.empty()) {
      if (noReplace) {
        if (const int err = linkDescriptor(fd_, to)) {
          if (err == EEXIST) return false;
          ostp::throwFsError(err, ostp::fromNative(to), "linkat");
        }
      } else {
        linkOver(fd_, to);
      }
    } else if (noReplace) {
      if (::link(named_.c_str(), to.c_str()) != 0) {
        const int err = errno;
        if (err == EEXIST) return false;
        if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) ostp::throwFsError(err, ostp::fromNative(to), "link");
        if (!renameIfFree(named_, to)) return false;
      } else {
        ::unlink(named_.c_str());
      }
      named_.clear();
    } else {
      if (::rename(named_.c_str(), to.c_str()) != 0) ostp::throwFsError(errno, ostp::fromNative(to), "rename");
      named_.clear();
    }
    syncName(folder_, sync);
    return true;
  }

  static std::string hiddenName(const std::string& target) { return hiddenNameFor(target); }
  std::string target_;
  std::string folder_;
  std::string named_;
  int fd_ = -1;
};

// Fills the staged file with the source's bytes and stamps it; mode: the permission bits to
// give it, or -1 to keep what the umask gave. With followLink false, a link under from is
// not read.
void fill(Staged& staged, const std::string& from, int mode, bool followLink = true) {
  const Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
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
    // A write that fails is the target's trouble (its file system full, say), not the source's.
    if (!ostp::writeAll(staged.fd(), std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      ostp::throwFsError(errno, ostp::fromNative(staged.target()), "write");
    }
  }
  if (mode >= 0) ::fchmod(staged.fd(), static_cast<mode_t>(mode));
  if (ostp::setModifiedTime(staged.fd(), st.st_mtim) != 0)
    ostp::throwFsError(errno, ostp::fromNative(staged.target()), "futimens");
}

// The bytes of two open files, each from its start, are the same.
bool sameBytes(int fa, int fb) {
  struct stat sa {}, sb {};
  if (::fstat(fa, &sa) != 0 || ::fstat(fb, &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  std::vector<char> ba(kChunk), bb(kChunk);
  off_t at = 0;
  for (;;) {
    const ssize_t na = ::pread(fa, ba.data(), ba.size(), at);
    if (na < 0) return false;
    if (na == 0) return ::pread(fb, bb.data(), 1, at) == 0;
    size_t got = 0;
    while (got < static_cast<size_t>(na)) {
      const ssize_t nb = ::pread(fb, bb.data() + got, static_cast<size_t>(na) - got, at + static_cast<off_t>(got));
      if (nb <= 0) return false;
      got += static_cast<size_t>(nb);
    }
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
    at += na;
  }
}

}  // namespace

StagedFile::StagedFile(const std::u16string& to) : target_(ostp::toNative(to)), staged_(new Staged(target_)) {}

StagedFile::~StagedFile() { delete static_cast<Staged*>(staged_); }

int StagedFile::fd() const { return static_cast<Staged*>(staged_)->fd(); }

bool StagedFile::sameAs(const std::u16string& path) const {
  const Fd other(::open(ostp::toNative(path).c_str(), O_RDONLY | O_CLOEXEC));
  return other.fd >= 0 && sameBytes(fd(), other.fd);
}

std::string StagedFile::writeTrouble() const {
  struct stat st {};
  if (::fstat(fd(), &st) != 0) return std::strerror(errno);
  const char byte = 0;
  if (::pwrite(fd(), &byte, 1, st.st_size) == 1) return {};
  return std::strerror(errno);
}

void StagedFile::stamp(int64_t modifiedNs) {
  Staged& staged = *static_cast<Staged*>(staged_);
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(staged.fd(), st.st_mode & 07777);
  if (modifiedNs != 0) {
    struct timespec modified;
    modified.tv_sec = static_cast<time_t>(modifiedNs / 1000000000);
    modified.tv_nsec = static_cast<long>(modifiedNs % 1000000000);
    if (modified.tv_nsec < 0) {
      modified.tv_nsec += 1000000000;
      --modified.tv_sec;
    }
    if (ostp::setModifiedTime(staged.fd(), modified) != 0)
      ostp::throwFsError(errno, ostp::fromNative(target_), "futimens");
  }
}

void StagedFile::publish(int64_t modifiedNs, NameSync sync) {
  stamp(modifiedNs);
  static_cast<Staged*>(staged_)->publish(target_, false, sync);
}

bool StagedFile::publishOver(int64_t modifiedNs, NameSync sync, bool nameWasFree,
                             const std::function<bool(const std::u16string& there)>& unchanged,
                             const std::function<void()>& beforeTaken) {
  stamp(modifiedNs);
  return static_cast<Staged*>(staged_)->publishOver(
      target_, nameWasFree, [&](const std::string& there) { return unchanged(ostp::fromNative(there)); },
      beforeTaken, sync);
}

void placeCopy(const std::u16string& from, const std::u16string& to, NameSync sync) {
  const std::string target = ostp::toNative(to);
  int mode = -1;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = static_cast<int>(st.st_mode & 07777);
  Staged staged(target);
  fill(staged, ostp::toNative(from), mode);
  staged.publish(target, false, sync);
}

uint32_t newFileMode() {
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

namespace {

// The permission bits a file placed at target gets (see placeFinished).
mode_t placedMode(const std::string& target, const PlaceKnown& known) {
  int targetMode = known.targetMode;
  if (targetMode == -2) {
    struct stat st {};
    targetMode = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  return targetMode >= 0 ? static_cast<mode_t>(targetMode)
                         : static_cast<mode_t>(known.newMode >= 0 ? known.newMode : newFileMode());
}

// The same for the file open at fd.
void setPlacedMode(int fd, const std::u16string& to, const std::string& target, const PlaceKnown& known) {
  const mode_t mode = placedMode(target, known);
  if (known.fromMode >= 0 && static_cast<mode_t>(known.fromMode) == mode) return;
  struct stat own {};
  if (::fstat(fd, &own) != 0) ostp::throwFsError(errno, to, "fstat");
  if ((own.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) ostp::throwFsError(errno, to, "fchmod");
}

// Gives from the permission bits a file at target gets (see placeFinished).
void setPlacedMode(const std::u16string& from, const std::string& source, const std::string& target,
                   const PlaceKnown& known) {
  const mode_t mode = placedMode(target, known);
  // A file whose writer told its bits needs no look when they are already the right ones.
  if (known.fromMode < 0 || static_cast<mode_t>(known.fromMode) != mode) {
    const Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) ostp::throwFsError(errno, from, "open");
    struct stat own {};
    if (::fstat(in.fd, &own) != 0) ostp::throwFsError(errno, from, "fstat");
    if (!S_ISREG(own.st_mode)) ostp::throwFsError(EINVAL, from, "open");
    if ((own.st_mode & 07777) != mode && ::fchmod(in.fd, mode) != 0) ostp::throwFsError(errno, from, "fchmod");
  }
}

}  // namespace

bool placeFinished(const std::u16string& from, const std::u16string& to, NameSync sync, const PlaceKnown& known) {
  const std::string source = ostp::toNative(from);
  const std::string target = ostp::toNative(to);
  setPlacedMode(from, source, target, known);
  if (::rename(source.c_str(), target.c_str()) != 0) {
    if (errno != EXDEV) ostp::throwFsError(errno, to, "rename");
    placeCopy(from, to, sync);
    return false;
  }
  syncName(folderOf(target), sync);
  return true;
}

std::optional<bool> placeFinishedOver(const std::u16string& from, const std::u16string& to, NameSync sync,
                                      const PlaceKnown& known, const StillThere& unchanged) {
  const std::string source = ostp::toNative(from);
  const std::string target = ostp::toNative(to);
  setPlacedMode(from, source, target, known);
  const auto still = [&](const std::string& there) { return unchanged(ostp::fromNative(there)); };
  struct stat own {}, folder {};
  if (::stat(source.c_str(), &own) != 0) ostp::throwFsError(errno, from, "stat");
  if (::stat(folderOf(target).c_str(), &folder) == 0 && folder.st_dev != own.st_dev) {
    Staged staged(target);
    fill(staged, source, static_cast<int>(own.st_mode & 07777));
    if (!staged.publishOver(target, false, still, {}, sync)) return std::nullopt;
    return false;
  }
  if (!replaceIfUnchanged(source, target, still)) return std::nullopt;
  syncName(folderOf(target), sync);
  return true;
}

bool placeFinishedIfFree(const std::u16string& from, const std::u16string& to, NameSync sync,
                         const PlaceKnown& known) {
  const std::string source = ostp::toNative(from);
  const std::string target = ostp::toNative(to);
  setPlacedMode(from, source, target, known);
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST || errno == EXDEV || errno == EINVAL || errno == ENOSYS) return false;
    ostp::throwFsError(errno, to, "rename");
  }
  syncName(folderOf(target), sync);
  return true;
}

int openUnnamedIn(const std::u16string& folder) {
  // Without /proc no name could ever be given to it.
  static const bool canName = ::access("/proc/self/fd", X_OK) == 0;
  if (!canName) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::open(ostp::toNative(folder).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

bool placeUnnamedIfFree(int fd, const std::u16string& to, NameSync sync, const PlaceKnown& known) {
  const std::string target = ostp::toNative(to);
  setPlacedMode(fd, to, target, known);
  if (const int err = linkDescriptor(fd, target)) {
    // Another file system below the folder the file was made in: placeUnnamed copies it.
    if (err == EEXIST || err == EXDEV) return false;
    ostp::throwFsError(err, to, "linkat");
  }
  syncName(folderOf(target), sync);
  return true;
}

void placeUnnamed(int fd, const std::u16string& to, NameSync sync, const PlaceKnown& known) {
  const std::string target = ostp::toNative(to);
  setPlacedMode(fd, to, target, known);
  struct stat own {};
  if (::fstat(fd, &own) != 0) ostp::throwFsError(errno, to, "fstat");
  // On the target's file system the file itself takes the name; on another its bytes are
  // copied there as placeCopy copies them (the same bytes, time and permission bits).
  struct stat folder {};
  if (::stat(folderOf(target).c_str(), &folder) == 0 && folder.st_dev == own.st_dev) {
    linkOver(fd, target);
    syncName(folderOf(target), sync);
    return;
  }
  Staged staged(target);
  fill(staged, "/proc/self/fd/" + std::to_string(fd), static_cast<int>(own.st_mode & 07777));
  staged.publish(target, false, sync);
}

bool placeUnnamedOver(int fd, const std::u16string& to, NameSync sync, const PlaceKnown& known,
                      const StillThere& unchanged) {
  const std::string target = ostp::toNative(to);
  setPlacedMode(fd, to, target, known);
  const auto still = [&](const std::string& there) { return unchanged(ostp::fromNative(there)); };
  struct stat own {};
  if (::fstat(fd, &own) != 0) ostp::throwFsError(errno, to, "fstat");
  struct stat folder {};
  if (::stat(folderOf(target).c_str(), &folder) == 0 && folder.st_dev == own.st_dev) {
    const std::string hidden = hiddenNameFor(target);
    if (const int err = linkDescriptor(fd, hidden)) ostp::throwFsError(err, to, "linkat");
    if (!replaceIfUnchanged(hidden, target, still)) return false;
    syncName(folderOf(target), sync);
    return true;
  }
  Staged staged(target);
  fill(staged, "/proc/self/fd/" + std::to_string(fd), static_cast<int>(own.st_mode & 07777));
  return staged.publishOver(target, false, still, {}, sync);
}

bool placeCopyNew(const std::u16string& from, const std::u16string& to) {
  const std::string target = ostp::toNative(to);
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return false;
  Staged staged(target);
  // A file put into the outside folder that became a link is not copied as what it points to.
  fill(staged, ostp::toNative(from), -1, false);
  return staged.publish(target, true);
}

void renameNoReplace(const std::u16string& from, const std::u16string& to, std::error_code& ec) {
  ec.clear();
  const std::string a = ostp::toNative(from);
  const std::string b = ostp::toNative(to);
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return;
  ec.assign(errno, std::generic_category());
}

StagingName parseStagingName(const std::string& name) {
  StagingName r;
  // ".<target>.part-[<tag>-]<pid>-<n>": read from the end, the target may hold anything.
  if (name.size() < 2 || name[0] != '.') return r;
  const size_t part = name.rfind(".part-");
  if (part == std::string::npos || part < 2) return r;
  std::vector<std::string> fields;
  size_t from = part + 6;
  for (;;) {
    const size_t dash = name.find('-', from);
    fields.push_back(name.substr(from, dash == std::string::npos ? std::string::npos : dash - from));
    if (dash == std::string::npos) break;
    from = dash + 1;
  }
  std::string tag;
  if (fields.size() == 3 && isHexTag(fields[0])) {
    tag = fields[0];
    fields.erase(fields.begin());
  }
  if (fields.size() != 2 || !allDigits(fields[0]) || !allDigits(fields[1])) return r;
  r.matches = true;
  r.target = name.substr(1, part - 1);
  r.pid = std::stol(fields[0]);
  r.tagged = !tag.empty();
  r.thisBoot = r.tagged && tag == bootTag();
  return r;
}

std::string stagingName(const std::string& targetName, long pid, unsigned n) {
  const std::string tag = bootTag().empty() ? std::string("00000000") : bootTag();
  const std::string tail = ".part-" + tag + "-" + std::to_string(pid) + "-" + std::to_string(n);
  // A name that fits the folder leaves no room for the staging marks: the target is cut from
  // the front (at a character's start), so the staging name fits too and keeps the target's
  // end, its ".ostrel" outside.
  size_t from = 0;
  if (1 + targetName.size() + tail.size() > NAME_MAX) {
    from = 1 + targetName.size() + tail.size() - NAME_MAX;
    while (from < targetName.size() && (static_cast<unsigned char>(targetName[from]) & 0xC0) == 0x80) ++from;
  }
  return "." + targetName.substr(from) + tail;
}

bool removeAbandonedStaging(const std::u16string& path, int64_t now, int64_t maxAgeSeconds, bool containerOnly) {
  const std::string native = ostp::toNative(path);
  const StagingName name = parseStagingName(nameOf(native));
  if (!name.matches) return false;
  const Fd fd(::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return false;
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Whoever writes it holds its lock (this process too, through another open file).
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) return false;
  // Only a writer of this boot can be known dead; anything else has to be old. The change
  // time is this machine's own: when the file was last written or arrived here.
  bool writerGone = false;
  if (name.thisBoot && name.pid > 0 && name.pid <= INT32_MAX) {
    writerGone = ::kill(static_cast<pid_t>(name.pid), 0) != 0 && errno == ESRCH;
  }
  if (!writerGone && now - static_cast<int64_t>(st.st_ctim.tv_sec) < maxAgeSeconds) return false;
  if (containerOnly) {
    // A container is written from its first byte on: empty, or the start of a ZIP header.
    static constexpr char kZip[] = {'P', 'K', 3, 4};
    char head[4];
    const ssize_t n = ::pread(fd.fd, head, sizeof head, 0);
    if (n < 0 || std::memcmp(head, kZip, static_cast<size_t>(n)) != 0) return false;
  }
  // Still the file that was judged.
  struct stat now_st {};
  if (::lstat(native.c_str(), &now_st) != 0 || now_st.st_ino != st.st_ino || now_st.st_dev != st.st_dev) return false;
  return ::unlink(native.c_str()) == 0;
}

bool sameContent(const std::u16string& a, const std::u16string& b) {
  const Fd fa(::open(ostp::toNative(a).c_str(), O_RDONLY | O_CLOEXEC));
  const Fd fb(::open(ostp::toNative(b).c_str(), O_RDONLY | O_CLOEXEC));
  if (fa.fd < 0 || fb.fd < 0) return false;
  return sameBytes(fa.fd, fb.fd);
}

}  // namespace Ostrel
