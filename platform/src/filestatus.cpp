/*
 * Looks up file status by UTF-16 path through statx. Path lookups run through query, which returns
 * nullopt for an item that does not exist and throws filesystem_error for other failures; require
 * throws for the missing item too, for getters that have to return a value. statusAt does the same
 * lookup relative to an open folder descriptor. The remaining functions read links, set
 * modification times, convert between Unix and Windows file times and build absolute paths.
 */
#include "ostplatform/filestatus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"

namespace ostp {

namespace {

FileStatus fromStatx(const struct statx& sx) {
  FileStatus st;
  st.mode = sx.stx_mode;
  st.isDirectory = S_ISDIR(sx.stx_mode);
  st.isRegular = S_ISREG(sx.stx_mode);
  st.isSymlink = S_ISLNK(sx.stx_mode);
  st.size = sx.stx_size;
  st.mtimeSec = sx.stx_mtime.tv_sec;
  st.mtimeNsec = sx.stx_mtime.tv_nsec;
  st.ctimeSec = sx.stx_ctime.tv_sec;
  st.ctimeNsec = sx.stx_ctime.tv_nsec;
  st.inode = sx.stx_ino;
  // The major number fills the upper 32 bits, so device 8:1 becomes 0x800000001.
  // FolderHandle::open reports the raw st_dev, which is packed differently, so the two values
  // cannot be compared.
  st.device = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  return st;
}

constexpr unsigned kStatusMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_INO;

std::optional<FileStatus> query(std::u16string_view path, bool follow) {
  const std::string native = toNative(path);
  struct statx sx {};
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::statx(AT_FDCWD, native.c_str(), flags, kStatusMask, &sx) != 0) {
    const int err = errno;
    // A path longer than the system takes (or with a name longer than it takes) names
    // nothing: no such item can exist.
    if (isNotFoundErrno(err) || err == ENAMETOOLONG || (native.empty() && err == ENOENT)) return std::nullopt;
    throwFsError(err, path, "statx");
  }
  return fromStatx(sx);
}

FileStatus require(std::u16string_view path) {
  auto st = query(path, true);
  if (!st) throwFsError(ENOENT, path, "statx");
  return *st;
}

}  // namespace

void throwFsError(int err, std::u16string_view path, const char* op) {
  std::string native;
  // A path that cannot be encoded gets a placeholder, so the original error still reaches the
  // caller.
  if (!encodeUtf8(path, native)) native = "<invalid name>";
  throw std::filesystem::filesystem_error(op, std::filesystem::path(native),
                                          std::error_code(err, std::generic_category()));
}

std::optional<FileStatus> status(std::u16string_view path) { return query(path, true); }
std::optional<FileStatus> symlinkStatus(std::u16string_view path) { return query(path, false); }

// name is what gets looked up; folder and wideName serve only to build the path shown in an error.
std::optional<FileStatus> statusAt(int folderFd, const std::string& name, bool follow, std::u16string_view folder,
                                   std::u16string_view wideName) {
  struct statx sx {};
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::statx(folderFd, name.c_str(), flags, kStatusMask, &sx) != 0) {
    const int err = errno;
    if (isNotFoundErrno(err) || err == ENAMETOOLONG) return std::nullopt;
    std::u16string path(folder);
    // "/a" and "b" give "/a/b", while "/" and "b" give "/b" without a doubled slash.
    if (!path.empty() && path.back() != u'/') path += u'/';
    path += wideName;
    throwFsError(err, path, "statx");
  }
  return fromStatx(sx);
}

bool exists(std::u16string_view path) { return query(path, true).has_value(); }

bool isDirectory(std::u16string_view path) {
  auto st = query(path, true);
  return st && st->isDirectory;
}

// The link itself must be queried, since a followed one would report its target's type.
bool isSymlink(std::u16string_view path) {
  auto st = query(path, false);
  return st && st->isSymlink;
}

// Every failure gives nullopt, whether the item is missing, is no link or has a target that is not
// valid UTF-8.
std::optional<std::u16string> readSymlink(std::u16string_view path) {
  std::string native;
  if (!encodeUtf8(path, native)) return std::nullopt;
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink(native.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target silently and adds no terminating zero. A result that fills the
    // buffer may therefore be cut, and the loop retries with twice the room.
    if (static_cast<size_t>(n) < buf.size()) {
      std::u16string target;
      if (!decodeUtf8(std::string_view(buf.data(), static_cast<size_t>(n)), target)) return std::nullopt;
      return target;
    }
    buf.resize(buf.size() * 2);
  }
}

uint64_t fileSize(std::u16string_view path) { return require(path).size; }
int64_t lastWriteSeconds(std::u16string_view path) { return require(path).mtimeSec; }
uint64_t lastWriteFileTime(std::u16string_view path) {
  const auto st = require(path);
  return unixToFileTime(st.mtimeSec, st.mtimeNsec);
}

int setModifiedTime(int fd, const struct timespec& modified) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  // futimens sets both times at once, so the access time just read is written back to keep it.
  const struct timespec times[2] = {st.st_atim, modified};
  return ::futimens(fd, times);
}

// Follows a link at path in both calls, so the target's times are read and changed. Returns -1
// with errno set on failure.
int setModifiedTimeAt(const char* path, const struct timespec& modified) {
  struct stat st {};
  if (::stat(path, &st) != 0) return -1;
  const struct timespec times[2] = {st.st_atim, modified};
  return ::utimensat(AT_FDCWD, path, times, 0);
}

uint64_t unixToFileTime(int64_t sec, uint32_t nsec) {
  // File time counts 100-nanosecond ticks: 1 second and 500 nanoseconds add 10000005 ticks to the
  // epoch offset, and anything below 100 nanoseconds is dropped.
  return static_cast<uint64_t>(sec * 10000000LL + nsec / 100 + kFileTimeUnixEpoch);
}

// One tick before 1970 gives -1, as do 10000000 ticks before it; 10000001 ticks before it give -2.
int64_t fileTimeToUnix(uint64_t fileTime) {
  const int64_t t = static_cast<int64_t>(fileTime) - kFileTimeUnixEpoch;
  // Floor division, so times before 1970 round towards the past as whole seconds do.
  return t >= 0 ? t / 10000000LL : -((-t + 9999999LL) / 10000000LL);
}

std::u16string currentFolder() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return fromNative(buf.data());
    if (errno != ERANGE) throwFsError(errno, u".", "getcwd");
    buf.resize(buf.size() * 2);
  }
}

// Works on the text alone: "." and ".." stay as they are, and the result need not exist. In /home,
// "a\b" becomes "/home/a/b", and an empty path gives the current folder.
std::u16string absolute(std::u16string_view path) {
  std::u16string out;
  if (!path.empty() && (path[0] == u'/' || path[0] == u'\\')) {
    out.assign(path);
  } else {
    out = currentFolder();
    if (!path.empty()) {
      // The root folder already ends in a slash, so none is added there.
      if (out.empty() || out.back() != u'/') out.push_back(u'/');
      out.append(path);
    }
  }
  for (auto& c : out) {
    if (c == u'\\') c = u'/';
  }
  return out;
}

}  // namespace ostp
