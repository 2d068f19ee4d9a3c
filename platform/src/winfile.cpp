#include "ostplatform/winfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"
#include "ostplatform/winpipe.h"
#include "winfs_internal.h"

namespace ostp {

namespace {

thread_local uint32_t tlsLastError = 0;

uint32_t fail(uint32_t err) {
  tlsLastError = err;
  return err;
}

// Share modes live as OFD read locks on bytes far beyond any real data, one byte per fact:
// "someone reads", "someone refuses writers", "someone writes", "someone refuses readers".
// A read lock held by another open file description is seen by probing with a write lock.
// The order puts the facts the usual opens test and hold next to each other, so that one
// call covers each run of them.
constexpr off_t kShareBase = 0x7FFFFFFF00000000LL;
constexpr unsigned kHasRead = 1u << 0;
constexpr unsigned kDeniesWrite = 1u << 1;
constexpr unsigned kHasWrite = 1u << 2;
constexpr unsigned kDeniesRead = 1u << 3;

struct HandleEntry {
  int lockFd = -1;  // a second descriptor for the share locks when the data one cannot read
  std::string path;
  bool deleteOnClose = false;
  // What the descriptor was opened on: a descriptor closed behind our back and reused for
  // another file must not inherit this entry (and its delete on close).
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;  // the file type bits, 0 when unknown
};

std::mutex tableMutex;
std::unordered_map<int, HandleEntry>& handleTable() {
  static auto* table = new std::unordered_map<int, HandleEntry>();
  return *table;
}

std::atomic<int64_t> diskFullAfter{-1};

// Calls apply(first byte, count) for every run of adjacent facts in the set; stops at the
// first that answers false.
template <typename Apply>
bool forEachRun(unsigned facts, Apply apply) {
  for (unsigned bit = 0; bit < 4;) {
    if (!(facts & (1u << bit))) {
      ++bit;
      continue;
    }
    unsigned end = bit;
    while (end < 4 && (facts & (1u << end))) ++end;
    if (!apply(kShareBase + bit, static_cast<off_t>(end - bit))) return false;
    bit = end;
  }
  return true;
}

// Whether another open file description holds any of the facts.
bool othersHold(int fd, unsigned facts) {
  return !forEachRun(facts, [fd](off_t start, off_t length) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type == F_UNLCK;
  });
}

void holdShared(int fd, unsigned facts) {
  forEachRun(facts, [fd](off_t start, off_t length) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    ::fcntl(fd, F_OFD_SETLK, &fl);
    return true;
  });
}

// The facts of other opens that refuse an open with this access and share mode.
unsigned conflictsOf(uint32_t access, uint32_t share) {
  unsigned conflicts = 0;
  if (access & kGenericRead) conflicts |= kDeniesRead;
  if (access & kGenericWrite) conflicts |= kDeniesWrite;
  if (!(share & kShareRead)) conflicts |= kHasRead;
  if (!(share & kShareWrite)) conflicts |= kHasWrite;
  return conflicts;
}

// Checks the new open against every other open of the file and records its own access and
// share mode, under a short exclusive flock so that two opens cannot pass the check together.
// A file someone holds an exclusive flock on for longer counts as in use.
bool acquireShare(int lockFd, uint32_t access, uint32_t share) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return true;  // no flock here: no emulation
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool wantsRead = access & kGenericRead;
  const bool wantsWrite = access & kGenericWrite;
  const bool ok = !othersHold(lockFd, conflictsOf(access, share));
  if (ok) {
    unsigned mine = 0;
    if (wantsRead) mine |= kHasRead;
    if (wantsWrite) mine |= kHasWrite;
    if (!(share & kShareRead)) mine |= kDeniesRead;
    if (!(share & kShareWrite)) mine |= kDeniesWrite;
    holdShared(lockFd, mine);
  }
  ::flock(lockFd, LOCK_UN);
  return ok;
}

// What acquireShare checks, without recording anything: no other open refuses this one, and
// this one would refuse no other. The flock that serialises the opens is released by the
// caller's close. Neighbouring bytes are asked about in one query.
bool shareAllows(int lockFd, uint32_t access, uint32_t share) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return true;  // no flock here: no emulation
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return !othersHold(lockFd, conflictsOf(access, share));
}

// known: the descriptor's status when the caller already has it.
void registerHandle(int fd, HandleEntry entry, const struct stat* known = nullptr) {
  struct stat st {};
  if (known != nullptr || ::fstat(fd, &st) == 0) {
    entry.device = known != nullptr ? known->st_dev : st.st_dev;
    entry.inode = known != nullptr ? known->st_ino : st.st_ino;
    entry.mode = (known != nullptr ? known->st_mode : st.st_mode) & S_IFMT;
  }
  std::lock_guard<std::mutex> lock(tableMutex);
  handleTable()[fd] = std::move(entry);
}

// Takes the entry of a descriptor out of the table (erase) or copies it; false when there is
// none for the file the descriptor is open on now.
bool lookupHandle(int fd, HandleEntry* out, bool erase) {
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  std::lock_guard<std::mutex> lock(tableMutex);
  auto it = handleTable().find(fd);
  if (it == handleTable().end()) return false;
  const bool same = known && it->second.device == st.st_dev && it->second.inode == st.st_ino;
  if (same) *out = erase ? std::move(it->second) : it->second;
  if (erase || !same) {
    if (!same && it->second.lockFd >= 0) ::close(it->second.lockFd);
    handleTable().erase(it);
  }
  return same;
}

FileHandle openPipe(std::u16string_view name) {
  const std::string sockPath = pipeSocketPath(name);
  if (sockPath.empty()) return fail(kErrorAccessDenied), kInvalidHandle;  // untrusted folder
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (sockPath.size() >= sizeof(addr.sun_path)) return fail(kErrorFilenameExcedRange), kInvalidHandle;
  sockPath.copy(addr.sun_path, sockPath.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(win32FromErrno(errno)), kInvalidHandle;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    ::close(fd);
    fail(err == ENOENT || err == ECONNREFUSED ? kErrorFileNotFound : win32FromErrno(err));
    return kInvalidHandle;
  }
  tlsLastError = 0;
  return fd;
}

bool isSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

namespace detail {

int adoptDescriptor(int fd, const std::string& nativePath, uint32_t access, uint32_t share) {
  if (!acquireShare(fd, access, share)) {
    ::close(fd);
    return fail(kErrorSharingViolation), -1;
  }
  registerHandle(fd, HandleEntry{-1, nativePath, false});
  tlsLastError = 0;
  return fd;
}

// A file the caller has just made under a name of its own (O_EXCL): no earlier open of it
// waits to be checked, so its access and share mode are recorded without the check and its
// serialising flock. Later opens check against them as against any other.
int adoptCreatedDescriptor(int fd, const std::string& nativePath, uint32_t access, uint32_t share) {
  unsigned mine = 0;
  if (access & kGenericRead) mine |= kHasRead;
  if (access & kGenericWrite) mine |= kHasWrite;
  if (!(share & kShareRead)) mine |= kDeniesRead;
  if (!(share & kShareWrite)) mine |= kDeniesWrite;
  holdShared(fd, mine);
  registerHandle(fd, HandleEntry{-1, nativePath, false});
  tlsLastError = 0;
  return fd;
}

int adoptUnnamedDescriptor(int fd) {
  struct stat known {};
  known.st_mode = S_IFREG;
  registerHandle(fd, HandleEntry{-1, std::string(), false}, &known);
  tlsLastError = 0;
  return fd;
}

}  // namespace detail

uint32_t lastError() { return tlsLastError; }
void setLastError(uint32_t err) { tlsLastError = err; }

std::string nativePath(std::u16string_view path) {
  if (path.size() >= 4 && path[0] == u'\\' && path[1] == u'\\' && path[2] == u'?' &&
      path[3] == u'\\')
    path.remove_prefix(4);
  std::string out = toNative(path);
  // No multi-byte UTF-8 sequence holds a byte below 0x80: each '\\' byte is a '\\'.
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

void injectDiskFullAfter(int64_t bytes) { diskFullAfter = bytes; }

FileHandle openFile(std::u16string_view path, uint32_t access, uint32_t share,
                    uint32_t disposition, uint32_t flagsAndAttributes) {
  if (path.empty()) return fail(kErrorPathNotFound), kInvalidHandle;
  if (isPipeName(path)) return openPipe(path);
  std::string native;
  try {
    native = nativePath(path);
  } catch (const std::exception&) {
    return fail(kErrorInvalidName), kInvalidHandle;
  }
  if (disposition < kCreateNew || disposition > kTruncateExisting)
    return fail(kErrorInvalidParameter), kInvalidHandle;
  if (disposition == kTruncateExisting && !(access & kGenericWrite))
    return fail(kErrorInvalidParameter), kInvalidHandle;

  const bool wantsRead = access & kGenericRead;
  const bool wantsWrite = access & kGenericWrite;
  int mode = wantsWrite ? (wantsRead ? O_RDWR : O_WRONLY) : O_RDONLY;
  // O_NONBLOCK only for the open itself: a FIFO under the name would otherwise hold the open
  // until some other process came to the far end. Cleared again once the file is open.
  int base = mode | O_CLOEXEC | O_NONBLOCK;
  if (flagsAndAttributes & kFlagWriteThrough) base |= O_DSYNC;

  // A folder opens only for its metadata, and only when asked for with backup semantics.
  const auto openFolder = [&](int already) -> FileHandle {
    if (!(flagsAndAttributes & kFlagBackupSemantics) || disposition == kCreateNew ||
        disposition == kCreateAlways || disposition == kTruncateExisting) {
      if (already >= 0) ::close(already);
      return fail(disposition == kCreateNew ? kErrorFileExists : kErrorAccessDenied), kInvalidHandle;
    }
    const int fd = already >= 0 ? already : ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(win32FromErrno(errno)), kInvalidHandle;
    if (already >= 0) {
      const int folderFlags = ::fcntl(fd, F_GETFL);
      if (folderFlags >= 0) ::fcntl(fd, F_SETFL, folderFlags & ~O_NONBLOCK);
    }
    registerHandle(fd, HandleEntry{-1, native, false});
    tlsLastError = 0;
    return fd;
  };

  const uint32_t attrs = flagsAndAttributes & 0xFFFF;
  const mode_t createMode = (attrs & 0x1) ? 0444 : 0666;
  const bool mayCreate = disposition == kCreateNew || disposition == kCreateAlways ||
                         disposition == kOpenAlways;
  int fd = -1;
  bool created = false;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    if (mayCreate) {
      fd = ::open(native.c_str(), base | O_CREAT | O_EXCL, createMode);
      if (fd >= 0) {
        created = true;
        break;
      }
      if (errno != EEXIST || disposition == kCreateNew) break;
    }
    fd = ::open(native.c_str(), base);
    if (fd < 0 && errno == ENOENT && mayCreate) continue;  // removed meanwhile: create it
    break;
  }
  if (fd < 0) {
    const int err = errno;
    struct stat pre {};
    // A folder under the name (an open for writing or a new file met it).
    if ((err == EISDIR || err == EEXIST) && ::stat(native.c_str(), &pre) == 0 && S_ISDIR(pre.st_mode))
      return openFolder(-1);
    if (err == ENOENT) return fail(detail::notFoundError(native)), kInvalidHandle;
    if (err == EEXIST) return fail(kErrorFileExists), kInvalidHandle;
    if (err == EISDIR) return fail(kErrorAccessDenied), kInvalidHandle;
    return fail(win32PathFromErrno(err)), kInvalidHandle;
  }

  struct stat st {};
  const bool statted = ::fstat(fd, &st) == 0;
  if (statted && S_ISDIR(st.st_mode)) return openFolder(fd);
  // O_NONBLOCK changes nothing for a regular file's reads and writes; anything else (a FIFO,
  // a device) gets its usual blocking descriptor back.
  if (!statted || !S_ISREG(st.st_mode)) {
    const int fileFlags = ::fcntl(fd, F_GETFL);
    if (fileFlags >= 0) ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
  }
  if (!created && wantsWrite && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) {
    ::close(fd);
    return fail(kErrorAccessDenied), kInvalidHandle;
  }

  HandleEntry entry;
  entry.path = native;
  entry.deleteOnClose = flagsAndAttributes & kFlagDeleteOnClose;
  // An open for metadata only takes part in no sharing, as on Windows.
  if (S_ISREG(st.st_mode) && (wantsRead || wantsWrite)) {
    int lockFd = fd;
    if (!wantsRead && wantsWrite) {
      // OFD read locks need a readable description; a write-only open gets a second one.
      lockFd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
      entry.lockFd = lockFd;
    }
    if (lockFd >= 0 && !acquireShare(lockFd, access, share)) {
      if (entry.lockFd >= 0) ::close(entry.lockFd);
      ::close(fd);
      if (created) ::unlink(native.c_str());
      return fail(kErrorSharingViolation), kInvalidHandle;
    }
  }
  const bool existed = !created;
  if (existed && (disposition == kCreateAlways || disposition == kTruncateExisting) &&
      S_ISREG(st.st_mode)) {
    if (::ftruncate(fd, 0) != 0) {
      const int err = errno;
      if (entry.lockFd >= 0) ::close(entry.lockFd);
      ::close(fd);
      return fail(win32FromErrno(err)), kInvalidHandle;
    }
  }
  // Only bits beyond read-only and archive need keeping; a new file is always "archive".
  if ((created || disposition == kCreateAlways) && (attrs & 0x2106))
    detail::storeExtraAttributes(fd, native, attrs | 0x20);
  registerHandle(fd, std::move(entry), statted ? &st : nullptr);
  const bool metExisting = existed && (disposition == kCreateAlways || disposition == kOpenAlways);
  tlsLastError = metExisting ? uint32_t{kErrorAlreadyExists} : uint32_t{0};
  return fd;
}

namespace {

// canOpenExisting's test of a name that is no pipe: the descriptor it opened (with the
// status of the open) when the answer is yes, kInvalidHandle (and lastError) when it is no.
// With keep set, the flock of the share test is released: the descriptor then holds nothing
// others respect (otherwise the caller's close releases it).
int openExistingChecked(std::u16string_view path, uint32_t access, uint32_t share, struct stat* out, bool keep,
                        bool followLink = true) {
  std::string native;
  try {
    native = nativePath(path);
  } catch (const std::exception&) {
    return fail(kErrorInvalidName), kInvalidHandle;
  }
  const bool wantsRead = access & kGenericRead;
  const bool wantsWrite = access & kGenericWrite;
  const int mode = wantsWrite ? (wantsRead ? O_RDWR : O_WRONLY) : O_RDONLY;
  // Non-blocking: a FIFO under the name answers at once, as openFile's open does.
  const int fd = ::open(native.c_str(), mode | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return fail(detail::notFoundError(native)), kInvalidHandle;
    if (err == EISDIR) return fail(kErrorAccessDenied), kInvalidHandle;
    return fail(win32PathFromErrno(err)), kInvalidHandle;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) fail(win32FromErrno(errno));
  // A folder opens only with backup semantics; a file nobody may write is read-only.
  if (ok && (S_ISDIR(st.st_mode) || (wantsWrite && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0)))
    ok = false, fail(kErrorAccessDenied);
  if (ok && S_ISREG(st.st_mode) && (wantsRead || wantsWrite)) {
    int lockFd = fd;
    if (!wantsRead) lockFd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (lockFd >= 0 && !shareAllows(lockFd, access, share)) ok = false, fail(kErrorSharingViolation);
    if (lockFd >= 0 && lockFd != fd) ::close(lockFd);
    if (ok && keep && lockFd == fd) ::flock(fd, LOCK_UN);
  }
  if (!ok) {
    ::close(fd);
    return kInvalidHandle;
  }
  tlsLastError = 0;
  if (out != nullptr) *out = st;
  return fd;
}

}  // namespace

bool canOpenExisting(std::u16string_view path, uint32_t access, uint32_t share) {
  if (path.empty()) return fail(kErrorPathNotFound), false;
  if (isPipeName(path)) {
    const FileHandle h = openFile(path, access, share, kOpenExisting, 0);
    if (h == kInvalidHandle) return false;
    closeFile(h);
    return true;
  }
  // The close releases the flock of the share test.
  const int fd = openExistingChecked(path, access, share, nullptr, false);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int openExistingForRead(std::u16string_view path, uint32_t share, struct stat* st, bool followLink) {
  if (path.empty()) return fail(kErrorPathNotFound), kInvalidHandle;
  if (isPipeName(path)) return fail(kErrorAccessDenied), kInvalidHandle;
  return openExistingChecked(path, kGenericRead, share, st, true, followLink);
}

bool closeFile(FileHandle h) {
  if (h < 0) return fail(kErrorInvalidHandle), false;
  HandleEntry entry;
  bool known = false;
  {
    // An entry with no second descriptor and no delete on close leaves nothing to do: it goes
    // without asking which file the descriptor is open on.
    std::lock_guard<std::mutex> lock(tableMutex);
    auto it = handleTable().find(h);
    if (it != handleTable().end() && it->second.lockFd < 0 && !it->second.deleteOnClose) {
      handleTable().erase(it);
    } else if (it != handleTable().end()) {
      known = true;
    }
  }
  if (known) known = lookupHandle(h, &entry, true);
  if (known && entry.lockFd >= 0) ::close(entry.lockFd);
  if (::close(h) != 0 && errno != EINTR) return fail(win32FromErrno(errno)), false;
  if (known && entry.deleteOnClose) {
    // Only the file this handle was open on: a file moved there since under the same name
    // is somebody else's.
    struct stat st {};
    if (::lstat(entry.path.c_str(), &st) == 0 && st.st_dev == entry.device &&
        st.st_ino == entry.inode)
      ::unlink(entry.path.c_str());
  }
  tlsLastError = 0;
  return true;
}

bool readFile(FileHandle h, void* buf, uint32_t n, uint32_t* done) {
  *done = 0;
  for (;;) {
    const ssize_t got = ::read(h, buf, n);
    if (got >= 0) {
      *done = static_cast<uint32_t>(got);
      tlsLastError = 0;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return fail(kErrorBrokenPipe), false;
    if (errno == ENOTCONN) return fail(kErrorPipeNotConnected), false;
    return fail(errno == EISDIR ? kErrorAccessDenied : win32FromErrno(errno)), false;
  }
}

bool readFileAt(FileHandle h, void* buf, uint32_t n, uint64_t offset, uint32_t* done) {
  *done = 0;
  for (;;) {
    const ssize_t got = ::pread(h, buf, n, static_cast<off_t>(offset));
    if (got >= 0) {
      *done = static_cast<uint32_t>(got);
      tlsLastError = 0;
      return true;
    }
    if (errno == EINTR) continue;
    return fail(errno == EISDIR ? kErrorAccessDenied : win32FromErrno(errno)), false;
  }
}

bool writeFile(FileHandle h, const void* buf, uint32_t n, uint32_t* done) {
  return writeFileKnown(h, buf, n, done, isSocket(h));
}

bool writeFileKnown(FileHandle h, const void* buf, uint32_t n, uint32_t* done, bool socket) {
  *done = 0;
  const char* p = static_cast<const char*>(buf);
  uint32_t allowed = n;
  bool injectedFull = false;
  if (!socket) {
    int64_t budget = diskFullAfter.load();
    if (budget >= 0) {
      struct stat st {};
      if (::fstat(h, &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<int64_t>(n) > budget) {
          allowed = static_cast<uint32_t>(budget);
          injectedFull = true;
        }
        diskFullAfter = budget - allowed;
      }
    }
  }
  while (*done < allowed) {
    const ssize_t put = socket ? ::send(h, p + *done, allowed - *done, MSG_NOSIGNAL)
                               : ::write(h, p + *done, allowed - *done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(errno == EPIPE || errno == ECONNRESET ? kErrorBrokenPipe : win32FromErrno(errno)),
             false;
    }
    *done += static_cast<uint32_t>(put);
  }
  if (injectedFull) return fail(kErrorDiskFull), false;
  tlsLastError = 0;
  return true;
}

bool seekFile(FileHandle h, int64_t offset, int origin, uint64_t* newPos) {
  const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(h, offset, whence);
  if (pos < 0) {
    const int err = errno;
    return fail(err == EINVAL ? uint32_t{kErrorNegativeSeek} : win32FromErrno(err)), false;
  }
  if (newPos) *newPos = static_cast<uint64_t>(pos);
  tlsLastError = 0;
  return true;
}

bool setEndOfFile(FileHandle h) {
  const off_t pos = ::lseek(h, 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(h, pos) != 0) return fail(win32FromErrno(errno)), false;
  tlsLastError = 0;
  return true;
}

bool flushFile(FileHandle h) {
  if (::fsync(h) != 0 && errno != EINVAL && errno != EROFS)
    return fail(win32FromErrno(errno)), false;
  tlsLastError = 0;
  return true;
}

FileType openedFileType(FileHandle h, bool* socket) {
  mode_t mode = 0;
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    auto it = handleTable().find(h);
    if (it != handleTable().end()) mode = it->second.mode;
  }
  if (mode == 0) return fileType(h, socket);
  if (socket) *socket = false;
  tlsLastError = 0;
  if (S_ISREG(mode) || S_ISDIR(mode)) return FileType::Disk;
  if (S_ISCHR(mode)) return FileType::Char;
  if (S_ISFIFO(mode)) return FileType::Pipe;
  if (S_ISSOCK(mode)) {
    if (socket) *socket = true;
    return FileType::Pipe;
  }
  return FileType::Unknown;
}

FileType fileType(FileHandle h, bool* socket) {
  struct stat st {};
  if (socket) *socket = false;
  if (::fstat(h, &st) != 0) return fail(win32FromErrno(errno)), FileType::Unknown;
  if (socket) *socket = S_ISSOCK(st.st_mode);
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return FileType::Disk;
  if (S_ISCHR(st.st_mode)) return FileType::Char;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FileType::Pipe;
  return FileType::Unknown;
}

bool fileInfo(FileHandle h, FileInfo* out) {
  struct stat st {};
  if (::fstat(h, &st) != 0) return fail(win32FromErrno(errno)), false;
  HandleEntry entry;
  const std::string path = lookupHandle(h, &entry, false) ? entry.path : std::string();
  out->attributes = detail::attributesOf(st, detail::leafOf(path), h, path);
  struct statx sx {};
  if (::statx(h, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    out->creationTime = detail::fileTimeOf(timespec{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec});
  else
    out->creationTime = detail::fileTimeOf(st.st_ctim);
  out->lastAccessTime = detail::fileTimeOf(st.st_atim);
  out->lastWriteTime = detail::fileTimeOf(st.st_mtim);
  out->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  out->fileIndex = st.st_ino;
  out->volumeSerial = detail::volumeSerialOf(st.st_dev);
  out->links = static_cast<uint32_t>(st.st_nlink);
  tlsLastError = 0;
  return true;
}

bool setFileTimes(FileHandle h, const uint64_t* /*creation*/, const uint64_t* lastAccess,
                  const uint64_t* lastWrite) {
  auto toSpec = [](const uint64_t* ft) {
    timespec ts {};
    if (ft == nullptr) {
      ts.tv_nsec = UTIME_OMIT;
      return ts;
    }
    const int64_t since1970 = static_cast<int64_t>(*ft) - 116444736000000000LL;
    int64_t sec = since1970 / 10000000;
    int64_t rem = since1970 % 10000000;
    if (rem < 0) {
      rem += 10000000;
      --sec;
    }
    ts.tv_sec = sec;
    ts.tv_nsec = rem * 100;
    return ts;
  };
  timespec times[2] = {toSpec(lastAccess), toSpec(lastWrite)};
  // A time left out is given as it stands: exFAT through FUSE sets the modification time to
  // the present when the access time is left out.
  if (lastAccess == nullptr && lastWrite != nullptr) {
    struct stat st {};
    if (::fstat(h, &st) != 0) return fail(win32FromErrno(errno)), false;
    times[0] = st.st_atim;
  }
  if (::futimens(h, times) != 0) return fail(win32FromErrno(errno)), false;
  tlsLastError = 0;
  return true;
}

bool setCompression(FileHandle, uint16_t) { return fail(kErrorNotSupported), false; }

}  // namespace ostp
