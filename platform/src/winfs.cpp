/*
 * Carries out Windows-style file operations on Linux. A UTF-16 path is first converted to a native
 * one, then looked at with lstat or statx where the entry's kind matters, and then handed to the
 * system call that does the work. Outcomes go through fail, failErrno and ok, which share the
 * last-error slot, so a bool result and its error code are set together. Attributes have two
 * homes: read-only lives in the mode's write bits, while hidden, system, archive and the like live
 * in an extended attribute. Moves across file systems, temporary names and unnamed files are built
 * from several steps, and their order decides what is left after a failure.
 */
#include "ostplatform/winfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "ostplatform/dirlist.h"
#include "ostplatform/fdwrite.h"
#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"
#include "winfs_internal.h"

namespace ostp {

namespace {

// Linux takes "user." attributes on regular files and folders only, so attributesOf asks for this
// one on no other kind of entry.
constexpr const char* kAttrXattr = "user.ostattr";
// The bits that the mode cannot carry and the extended attribute keeps.
constexpr uint32_t kKeptBits =
    kAttrHidden | kAttrSystem | kAttrArchive | kAttrTemporary | kAttrNotContentIndexed;
// Marks a stored value, so that a file with all kept bits cleared still differs from a file
// that never had any stored.
constexpr uint32_t kStoredMark = 0x80000000u;

// Returning false lets a caller set the code and leave in one statement.
bool fail(uint32_t err) {
  setLastError(err);
  return false;
}
// The errno value comes in as an argument, so it is read before the mapping or setLastError can
// disturb it.
bool failErrno(int err) { return fail(win32FromErrno(err)); }
// Success clears the slot, so a code from an earlier call does not linger.
bool ok() {
  setLastError(0);
  return true;
}

// nativePath reports a path it cannot convert by throwing. The exception stops here and becomes an
// invalid-name error, with *out left as it was.
bool toNativeChecked(std::u16string_view path, std::string* out) {
  try {
    *out = nativePath(path);
    return true;
  } catch (const std::exception&) {
    return fail(kErrorInvalidName);
  }
}

// Reads through the descriptor when there is one, else by path, which follows links. *bits may be
// written even when the result is false, so it counts only on true.
bool readKeptBits(int fd, const std::string& path, uint32_t* bits) {
  unsigned char v[4];
  const ssize_t n = fd >= 0 ? ::fgetxattr(fd, kAttrXattr, v, sizeof v)
                            : ::getxattr(path.c_str(), kAttrXattr, v, sizeof v);
  // A failed call gives -1, and so does a value longer than the buffer; a shorter one gives its
  // own length. None of these is taken as a stored value.
  if (n != 4) return false;
  *bits = v[0] | (v[1] << 8) | (v[2] << 16) | (static_cast<uint32_t>(v[3]) << 24);
  // Four bytes without the mark are treated as if nothing had been stored.
  return (*bits & kStoredMark) != 0;
}

}  // namespace

namespace detail {

// The result is a view into the argument and must not outlive it. "/a/b/" gives "b", "b" gives
// "b", and "/" gives an empty view.
std::string_view leafOf(std::string_view nativePath) {
  while (nativePath.size() > 1 && nativePath.back() == '/') nativePath.remove_suffix(1);
  const size_t slash = nativePath.rfind('/');
  return slash == std::string_view::npos ? nativePath : nativePath.substr(slash + 1);
}

// Counts 100-nanosecond steps since 1601, the Windows file time; the constant is the distance from
// there to 1970. 1 s and 250 ns give 10000000 + 2 + the constant = 116444736010000002.
uint64_t fileTimeOf(const struct timespec& ts) {
  return static_cast<uint64_t>(static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 +
                               116444736000000000LL);
}

uint32_t volumeSerialOf(uint64_t dev) {
  // A stable mix of the device number: the same volume always gives the same serial.
  uint64_t x = dev * 0x9E3779B97F4A7C15ull;
  // Folding the upper half into the lower lets all 64 bits of the product count. Two devices can
  // still share a serial, as 64 bits become 32.
  return static_cast<uint32_t>(x >> 32) ^ static_cast<uint32_t>(x);
}

// Joins three sources: the mode, the stored bits and the leaf name. With fd below 0 and an empty
// path the stored bits are not looked up. A regular file of mode 0444 with nothing stored reads as
// read-only plus archive.
uint32_t attributesOf(const struct stat& st, std::string_view leafName, int fd,
                      const std::string& nativePath) {
  uint32_t attrs = 0;
  if (S_ISDIR(st.st_mode)) attrs |= kAttrDirectory;
  // Read-only means that nobody has a write bit: 0444 counts, 0464 does not. Folders never get it
  // from their mode.
  if (S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) attrs |= kAttrReadOnly;
  // Stored bits replace the archive default rather than add to it, so a file whose archive bit was
  // cleared on purpose stays without it.
  uint32_t kept = 0;
  if ((S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && (fd >= 0 || !nativePath.empty()) &&
      readKeptBits(fd, nativePath, &kept))
    attrs |= kept & kKeptBits;
  else if (S_ISREG(st.st_mode))
    attrs |= kAttrArchive;
  // A dot name is hidden whatever the stored bits say; "." and ".." are left out.
  if (leafName.size() > 1 && leafName[0] == '.' && leafName != "..") attrs |= kAttrHidden;
  // Zero is reached by a writable file whose kept bits are all cleared, or by an entry such as a
  // socket. Windows gives such a file the normal attribute, not 0.
  if (attrs == 0) attrs = S_ISDIR(st.st_mode) ? kAttrDirectory : kAttrNormal;
  return attrs;
}

void storeExtraAttributes(int fd, const std::string& nativePath, uint32_t attributes) {
  // Bits outside kKeptBits are dropped here; read-only, for one, is a matter of the mode. The mark
  // makes the value nonzero even when no kept bit is set.
  const uint32_t v = (attributes & kKeptBits) | kStoredMark;
  // Lowest byte first, the order in which readKeptBits puts them together again.
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 24)};
  // Volumes without user extended attributes simply lose these bits, as FAT loses others.
  if (fd >= 0)
    ::fsetxattr(fd, kAttrXattr, b, sizeof b, 0);
  else
    ::setxattr(nativePath.c_str(), kAttrXattr, b, sizeof b, 0);
}

// ENOENT does not tell a missing entry from a missing folder above it, but Windows has a code for
// each, so the parent is looked at. "/a/b" gives file-not-found while "/a" is a folder, else
// path-not-found. The stat may change errno, so callers save theirs first.
uint32_t notFoundError(const std::string& nativePath) {
  std::string parent(nativePath);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  // A bare name lies in the current folder, which is taken to exist.
  if (slash == std::string::npos) return kErrorFileNotFound;
  // For "/x" the slash is at 0 and the parent must stay "/", not become empty.
  parent.resize(slash == 0 ? 1 : slash);
  struct stat st {};
  return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? kErrorFileNotFound
                                                                   : kErrorPathNotFound;
}

}  // namespace detail

namespace {

// Expects an lstat result, as only that shows a link as a link. Links are handled here and never
// reach attributesOf, so their target's stored bits and mode do not show.
uint32_t attributesOfPath(const std::string& native, const struct stat& lst) {
  if (S_ISLNK(lst.st_mode)) {
    struct stat target {};
    uint32_t attrs = kAttrReparsePoint;
    // stat follows the link, so a link to a folder also reads as a folder; a dangling one falls to
    // the archive branch.
    if (::stat(native.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) attrs |= kAttrDirectory;
    else attrs |= kAttrArchive;
    const std::string_view leaf = detail::leafOf(native);
    if (leaf.size() > 1 && leaf[0] == '.') attrs |= kAttrHidden;
    return attrs;
  }
  return detail::attributesOf(lst, detail::leafOf(native), -1, native);
}

uint64_t creationTimeOf(const std::string& native, const struct stat& st) {
  struct statx sx {};
  // statx can succeed on a file system that keeps no birth time, so the mask has to be tested as
  // well. Without it the time of the last status change stands in.
  if (::statx(AT_FDCWD, native.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME))
    return detail::fileTimeOf(timespec{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec});
  return detail::fileTimeOf(st.st_ctim);
}

// Common first step of the calls that need the entry itself and not a link's target. On false the
// last error is already set, so callers just return.
bool lstatPath(std::u16string_view path, std::string* native, struct stat* st) {
  if (!toNativeChecked(path, native)) return false;
  if (::lstat(native->c_str(), st) != 0) {
    // Saved at once, because notFoundError makes a system call of its own.
    const int err = errno;
    return fail(err == ENOENT ? detail::notFoundError(*native) : win32PathFromErrno(err));
  }
  return true;
}

}  // namespace

// Follows links, so a link to a folder is a Folder. An lstat failure of any cause reads as Missing
// and leaves the last error alone.
PathKind pathKind(std::u16string_view path) {
  std::string native;
  if (!toNativeChecked(path, &native)) return PathKind::Missing;
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) return PathKind::Missing;
  // This second query overwrites st with the target's status, which the next line then judges.
  if (S_ISLNK(st.st_mode) && ::stat(native.c_str(), &st) != 0) return PathKind::File;  // dangling
  return S_ISDIR(st.st_mode) ? PathKind::Folder : PathKind::File;
}

// Unlike pathKind this does not follow links: a link is a Link, and the device and inode are its
// own. Both outputs stay untouched on Missing, and either may be null.
EntryKind entryKind(std::u16string_view path, uint64_t* device, uint64_t* inode) {
  std::string native;
  if (!toNativeChecked(path, &native)) return EntryKind::Missing;
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) return EntryKind::Missing;
  if (device) *device = st.st_dev;
  if (inode) *inode = st.st_ino;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  return S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::File;
}

bool isSymbolicLink(std::u16string_view path) {
  std::string native;
  if (!toNativeChecked(path, &native)) return false;
  struct stat st {};
  return ::lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A failure gives kInvalidAttributes, with the reason in the last error.
uint32_t getAttributes(std::u16string_view path) {
  std::string native;
  struct stat st {};
  if (!lstatPath(path, &native, &st)) return kInvalidAttributes;
  ok();
  return attributesOfPath(native, st);
}

bool setAttributes(std::u16string_view path, uint32_t attributes) {
  std::string native;
  struct stat st {};
  if (!lstatPath(path, &native, &st)) return false;
  if (S_ISLNK(st.st_mode)) return ok();  // links carry no attributes of their own here
  // Only regular files map read-only to their mode. Setting it takes all write bits; clearing it
  // on a file with none gives back the owner's alone, so 0444 becomes 0644 while 0664 stays as it
  // is.
  if (S_ISREG(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    if (attributes & kAttrReadOnly)
      mode &= ~0222;
    else if ((mode & 0222) == 0)
      mode |= S_IWUSR;
    // chmod needs the file's owner or privilege, so it is left out when the mode would not change.
    if (mode != (st.st_mode & 07777) && ::chmod(native.c_str(), mode) != 0)
      return failErrno(errno);
  }
  detail::storeExtraAttributes(-1, native, attributes);
  return ok();
}

// Read once, on the first call, and kept for the life of the process: a later umask() does not
// show here.
uint32_t currentUmask() {
  // umask() can only be read by setting it, which races with other threads creating files;
  // the kernel shows it in the process status instead.
  static const uint32_t mask = [] {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    // Used when the status file cannot be opened or has no such line.
    uint32_t value = 022;
    if (f) {
      char line[256];
      while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "Umask:", 6) == 0) {
          // The number is octal: "Umask:" followed by a tab and 0022 gives 022, as strtoul skips
          // the blank.
          value = static_cast<uint32_t>(std::strtoul(line + 6, nullptr, 8)) & 0777;
          break;
        }
      std::fclose(f);
    }
    return value;
  }();
  return mask;
}

// A unixMode of 0 asks for the default, 0666 less the umask: 0644 under 022. Entries other than
// regular files, links among them, are left alone and count as success.
bool setFilePermissions(std::u16string_view path, uint32_t unixMode) {
  std::string native;
  struct stat st {};
  if (!lstatPath(path, &native, &st)) return false;
  if (!S_ISREG(st.st_mode)) return ok();
  const mode_t mode = static_cast<mode_t>(unixMode ? (unixMode & 0777) : (0666 & ~currentUmask()));
  // The comparison takes in the set-id and sticky bits, so a file at 04755 set to 0755 does get
  // its chmod and loses them.
  if (mode != (st.st_mode & 07777) && ::chmod(native.c_str(), mode) != 0) return failErrno(errno);
  return ok();
}

// As in setFilePermissions, 0 stands for the default. 0755 with readOnly gives 0555.
uint32_t permissionsFor(uint32_t unixMode, bool readOnly) {
  uint32_t mode = unixMode ? (unixMode & 0777) : (0666 & ~currentUmask());
  // The read-only attribute takes the write bits away; a mode without them stays so.
  if (readOnly) mode &= ~0222u;
  return mode;
}

// Tells whether a file created with the mode "made" already ends up at "mode" once the kernel has
// taken the umask off. Under 022, made 0666 gives 0644, so a chmod to 0644 would change nothing.
bool madeWithPermissions(uint32_t made, uint32_t mode) { return (made & 0777 & ~currentUmask()) == mode; }

bool setOpenFilePermissions(int h, uint32_t unixMode, bool withAttributes, uint32_t attributes,
                            bool newFile, bool modeSet) {
  // A new file is a regular one this process made: its mode is set without asking what it is.
  struct stat st {};
  // For a new file st stays zeroed and must not be compared with; the newFile tests below see to
  // that.
  if (!newFile && ::fstat(h, &st) != 0) return failErrno(errno);
  if (!newFile && !S_ISREG(st.st_mode)) return ok();
  const mode_t mode =
      static_cast<mode_t>(permissionsFor(unixMode, withAttributes && (attributes & kAttrReadOnly)));
  // A new file is skipped only if its mode was right from creation (modeSet); an existing one only
  // if its mode already matches.
  if (!(newFile && modeSet) && (newFile || mode != (st.st_mode & 07777)) && ::fchmod(h, mode) != 0)
    return failErrno(errno);
  // A file without stored attributes reads as archive alone already.
  if (withAttributes && !(newFile && (attributes & kKeptBits) == kAttrArchive))
    detail::storeExtraAttributes(h, std::string(), attributes);
  return ok();
}

namespace {

// For callers that already hold an lstat result. The creation time takes a further statx inside
// creationTimeOf; anything but a regular file reports size 0.
void fillAttributeData(const std::string& native, const struct stat& st, AttributeData* out) {
  out->attributes = attributesOfPath(native, st);
  out->creationTime = creationTimeOf(native, st);
  out->lastAccessTime = detail::fileTimeOf(st.st_atim);
  out->lastWriteTime = detail::fileTimeOf(st.st_mtim);
  out->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

// The fields of one status query; attributesOf gives the attributes from the status it makes.
template <typename Attributes>
bool fillFromStatx(const struct statx& sx, const Attributes& attributesOf, AttributeData* out) {
  // Only mode, size and the access and write times are carried over. An attributesOf callable that
  // reads another field, such as the owner, would see 0.
  struct stat st {};
  st.st_mode = sx.stx_mode;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_atim = timespec{sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
  st.st_mtim = timespec{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  out->attributes = attributesOf(st);
  // Same fallback as creationTimeOf, but from the status already at hand.
  out->creationTime = (sx.stx_mask & STATX_BTIME) ? detail::fileTimeOf(timespec{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec})
                                                  : detail::fileTimeOf(timespec{sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec});
  out->lastAccessTime = detail::fileTimeOf(st.st_atim);
  out->lastWriteTime = detail::fileTimeOf(st.st_mtim);
  out->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return ok();
}

}  // namespace

bool getAttributeData(std::u16string_view path, AttributeData* out) {
  // One status query gives both the entry's status and its birth time.
  std::string native;
  if (!toNativeChecked(path, &native)) return false;
  struct statx sx {};
  // Without following links the mode shows a link as such, which attributesOfPath depends on.
  if (::statx(AT_FDCWD, native.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    const int err = errno;
    return fail(err == ENOENT ? detail::notFoundError(native) : win32PathFromErrno(err));
  }
  return fillFromStatx(sx, [&](const struct stat& st) { return attributesOfPath(native, st); }, out);
}

// Status and stored bits come from the descriptor, so they belong to the open file even if its
// name has moved on. The path only supplies the leaf for the dot-name rule.
bool getAttributeDataOf(int fd, std::u16string_view path, AttributeData* out) {
  std::string native;
  if (!toNativeChecked(path, &native)) return false;
  struct statx sx {};
  // AT_EMPTY_PATH with an empty name makes statx describe fd itself.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return failErrno(errno);
  return fillFromStatx(
      sx, [&](const struct stat& st) { return detail::attributesOf(st, detail::leafOf(native), fd, native); }, out);
}

bool createDirectory(std::u16string_view path) {
  std::string native;
  if (!toNativeChecked(path, &native)) return false;
  if (::mkdir(native.c_str(), 0777) != 0) {
    const int err = errno;
    // mkdir gives ENOENT when a folder above is missing, not for the new name itself, so no look
    // at the parent is needed.
    if (err == ENOENT) return fail(kErrorPathNotFound);
    return failErrno(err);
  }
  return ok();
}

bool removeDirectory(std::u16string_view path) {
  std::string native;
  struct stat st {};
  if (!lstatPath(path, &native, &st)) return false;
  // The link goes and its target stays, whatever kind the target is.
  if (S_ISLNK(st.st_mode)) return ::unlink(native.c_str()) == 0 ? ok() : failErrno(errno);
  if (!S_ISDIR(st.st_mode)) return fail(kErrorDirectory);
  if (::rmdir(native.c_str()) != 0) return failErrno(errno);
  return ok();
}

bool deleteFile(std::u16string_view path) {
  std::string native;
  struct stat st {};
  if (!lstatPath(path, &native, &st)) return false;
  if (S_ISDIR(st.st_mode)) return fail(kErrorAccessDenied);
  // Linux lets a read-only file be unlinked, since only the folder's permission counts there; the
  // Windows rule that it cannot be deleted has to be applied by hand.
  if (S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) return fail(kErrorAccessDenied);
  if (::unlink(native.c_str()) != 0) return failErrno(errno);
  return ok();
}

namespace {

bool copyTimes(const std::string& to, const struct stat& st) {
  // utimensat expects the access time first and the modification time second.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  return ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Returns 0 or an errno value. O_EXCL refuses an existing target, and after that point a failed
// copy removes the file it made. Owner, stored attributes and times are best effort and do not
// fail the copy.
int copyFileData(const std::string& from, const std::string& to, const struct stat& st) {
  // If the source was swapped for a link since the caller's lstat, O_NOFOLLOW makes the open fail.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return errno;
  // Set-id bits only come back once the copy has the source's owner (below): a copy made by
  // root of somebody's set-user-id file must not become a root one.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         st.st_mode & 0777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  char buf[65536];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    // One write may take only part of the buffer, so put moves on until all n bytes are out. The
    // break on an error leaves this inner loop only; err is tested again after it.
    for (ssize_t put = 0; put < n;) {
      const ssize_t w = ::write(out, buf + put, static_cast<size_t>(n - put));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      put += w;
    }
    if (err) break;
  }
  // The order matters: changing the owner clears set-id bits, so the full mode has to follow it.
  // If fchown fails the bits stay off.
  if (err == 0 && ::fchown(out, st.st_uid, st.st_gid) == 0 && (st.st_mode & 07000))
    ::fchmod(out, st.st_mode & 07777);
  // close can report a write error that came late; it counts only if no earlier one is held.
  if (::close(out) != 0 && err == 0) err = errno;
  ::close(in);
  if (err) {
    ::unlink(to.c_str());
    return err;
  }
  char value[4];
  // The value is passed on as raw bytes, mark included; a source without one leaves the copy
  // without one.
  const ssize_t n = ::getxattr(from.c_str(), kAttrXattr, value, sizeof value);
  if (n == 4) ::setxattr(to.c_str(), kAttrXattr, value, 4, 0);
  // Comes after all writing, which would move the modification time again.
  copyTimes(to, st);
  return 0;
}

// Copies an entry (a link as a link, a folder with everything below it) to a new name.
// *made tells whether the entry "to" itself was created here (and so may be cleaned up).
int copyTree(const std::string& from, const std::string& to, bool* made = nullptr) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    // readlink adds no terminator; its result is the length of the target text.
    target.resize(static_cast<size_t>(n));
    if (::symlink(target.c_str(), to.c_str()) != 0) return errno;
    if (made) *made = true;
    ::lchown(to.c_str(), st.st_uid, st.st_gid);
    return 0;
  }
  if (S_ISREG(st.st_mode)) {
    // A failed file copy removes what it made itself.
    const int err = copyFileData(from, to, st);
    // False after a failure, so moveFile does not remove a file that somebody else has at that
    // name.
    if (made) *made = err == 0;
    return err;
  }
  // Sockets, pipes and devices are not copied, and one of them anywhere below makes the whole copy
  // fail.
  if (!S_ISDIR(st.st_mode)) return ENOTSUP;
  // The owner needs write and search permission to fill the folder, even if the source lacks them:
  // 0555 is made as 0755 at first. The source's own mode is set once the entries are in.
  if (::mkdir(to.c_str(), (st.st_mode & 0777) | S_IWUSR | S_IXUSR) != 0) return errno;
  // Set before the walk, so a failure further down still tells the caller that there is something
  // to clear away.
  if (made) *made = true;
  DIR* dir = ::opendir(from.c_str());
  if (dir == nullptr) return errno;
  int err = 0;
  while (const dirent* de = ::readdir(dir)) {
    const std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    // Nested calls pass no made: clearing the top folder takes everything below it along.
    err = copyTree(from + "/" + de->d_name, to + "/" + de->d_name);
    if (err) break;
  }
  ::closedir(dir);
  // Entries first, then owner, mode and times: adding entries changes the folder's time, and a
  // mode without write permission would block them. Set-id and sticky bits come along only if the
  // owner could be set.
  const bool owned = ::lchown(to.c_str(), st.st_uid, st.st_gid) == 0;
  ::chmod(to.c_str(), st.st_mode & (owned ? 07777 : 0777));
  copyTimes(to, st);
  return err;
}

// Removes an entry and, for a folder, everything below it; links are removed as links.
int removeTree(const std::string& path) {
  struct stat st {};
  // An entry that is already gone counts as removed.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 ? 0 : errno;
  // A folder swapped for a link after the lstat must not be walked: O_NOFOLLOW refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  // From here the stream owns fd and closedir closes it; only when fdopendir fails must it be
  // closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  while (const dirent* de = ::readdir(dir)) {
    const std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    // A failure does not stop the walk: the rest is still removed, and the last error seen is
    // returned. The folder itself is then kept.
    if (int e = removeTree(path + "/" + de->d_name)) err = e;
  }
  ::closedir(dir);
  if (err) return err;
  return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace

bool moveFile(std::u16string_view from, std::u16string_view to, bool allowCopy) {
  std::string src, dst;
  if (!toNativeChecked(from, &src) || !toNativeChecked(to, &dst)) return false;
  // Refusing an existing target is part of the rename itself, so no file can appear between a test
  // and the move.
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0)
    return ok();
  const int err = errno;
  // ENOENT may mean the source or the target's folder. If the source is there, the target's path
  // must be at fault.
  if (err == ENOENT) {
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return fail(detail::notFoundError(src));
    return fail(kErrorPathNotFound);
  }
  if (err == EEXIST) return fail(kErrorAlreadyExists);
  if (err != EXDEV) return failErrno(err);
  if (!allowCopy) return fail(kErrorNotSameDevice);
  struct stat st {};
  // EXDEV says nothing about whether the target exists. This test spares a copy that must fail;
  // copyTree refuses an existing name as well, should one appear later.
  if (::lstat(dst.c_str(), &st) == 0) return fail(kErrorAlreadyExists);
  bool made = false;
  if (const int copyErr = copyTree(src, dst, &made)) {
    // A target that somebody else put there meanwhile is theirs: only our own copy goes.
    if (made) removeTree(dst);
    return fail(copyErr == EEXIST ? kErrorAlreadyExists : win32PathFromErrno(copyErr));
  }
  // The source goes only after a complete copy. If its removal fails, the call reports that, and
  // the finished copy stays beside what is left of the source.
  if (const int rmErr = removeTree(src)) return failErrno(rmErr);
  return ok();
}

bool getFileSecurity(std::u16string_view path, FileSecurity* out) {
  std::string native;
  if (!out || !toNativeChecked(path, &native)) return false;
  struct stat st {};
  // Follows links, so the target's owner and mode are given, whereas getSecurityBlob describes a
  // link itself.
  if (::stat(native.c_str(), &st) != 0) return failErrno(errno);
  out->mode = st.st_mode & 07777;
  out->owner = st.st_uid;
  out->group = st.st_gid;
  return ok();
}

bool setFileSecurity(std::u16string_view path, const FileSecurity& security) {
  std::string native;
  if (!toNativeChecked(path, &native)) return false;
  // Only a privileged process may give a file away, so EPERM is passed over and the mode is still
  // applied. The mode comes second because a change of owner clears set-id bits.
  if (::chown(native.c_str(), security.owner, security.group) != 0 && errno != EPERM)
    return failErrno(errno);
  if (::chmod(native.c_str(), security.mode) != 0) return failErrno(errno);
  return ok();
}

// Same steps as setFileSecurity, but on the open file, so a rename of its path in between makes no
// difference.
bool setOpenFileSecurity(int h, const FileSecurity& security) {
  if (h < 0) return fail(kErrorInvalidHandle);
  if (::fchown(h, security.owner, security.group) != 0 && errno != EPERM) return failErrno(errno);
  if (::fchmod(h, security.mode) != 0) return failErrno(errno);
  return ok();
}

bool replaceFile(std::u16string_view from, std::u16string_view to) {
  std::string src, dst;
  if (!toNativeChecked(from, &src) || !toNativeChecked(to, &dst)) return false;
  // rename puts the source in the target's place in one step, so an existing target is replaced
  // without a moment when the name is absent.
  if (::rename(src.c_str(), dst.c_str()) == 0) return ok();
  const int err = errno;
  if (err == ENOENT) return fail(detail::notFoundError(src));
  if (err == EXDEV) return fail(kErrorNotSameDevice);
  return failErrno(err);
}

// Creates an empty file and returns its name: folder, up to three units of the prefix, four hex
// digits and ".tmp". Prefix "abcd" with number 0x1A2B gives "abc1A2B.tmp". The file stays on disk
// and is the caller's to remove.
bool createTempName(std::u16string_view folder, std::u16string_view prefix, std::u16string* out,
                    bool keepOpen, FileHandle* handle) {
  if (handle) *handle = kInvalidHandle;
  std::string dir;
  if (!toNativeChecked(folder, &dir)) return false;
  std::string pre;
  if (!toNativeChecked(prefix.substr(0, std::min<size_t>(prefix.size(), 3)), &pre)) return false;
  if (dir.empty()) dir = ".";
  if (dir.back() != '/') dir += '/';
  // One counter serves all threads. The clock and process id only vary where it starts, so that
  // processes rarely try the same names.
  static std::atomic<uint32_t> counter{static_cast<uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid())};
  // 65536 numbers in a row go once through the 16-bit range, if no other thread draws from the
  // counter meanwhile.
  for (int attempt = 0; attempt < 0x10000; ++attempt) {
    const uint32_t unique = (counter.fetch_add(1) & 0xFFFF);
    if (unique == 0) continue;  // 0 asks Windows for a fresh number; never a name here
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", unique);
    const std::string name = dir + pre + hex + ".tmp";
    // O_EXCL makes the test for the name and its creation one step; a taken name just leads to the
    // next number.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(errno == ENOENT ? kErrorPathNotFound : win32FromErrno(errno));
    }
    *out = fromNative(name);
    if (keepOpen && handle) {
      // The very descriptor that created the name is kept: nobody can put another file or a
      // link under the name in between.
      *handle = detail::adoptCreatedDescriptor(fd, name, kGenericRead | kGenericWrite, 0);
      if (*handle == kInvalidHandle) {
        // Read before the unlink and set again after it, so the caller sees why the adoption
        // failed.
        const uint32_t e = lastError();
        ::unlink(name.c_str());
        return fail(e);
      }
    } else {
      ::close(fd);
    }
    return ok();
  }
  return fail(kErrorFileExists);
}

namespace detail {

// O_TMPFILE makes a file with no name in the given folder, which vanishes on close unless it is
// linked in. Success does not touch the last error; createUnnamedFile clears it.
bool openUnnamedAt(int folder, const char* path, FileHandle* handle, uint32_t mode) {
#ifdef O_TMPFILE
  // Tested once per process. Without this folder the call reports not-supported before it opens
  // anything.
  static const bool canName = ::access("/proc/self/fd", X_OK) == 0;
  if (!canName) return fail(kErrorNotSupported);
  const int fd = ::openat(folder, path, O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode & 0777));
  if (fd >= 0) {
    *handle = adoptUnnamedDescriptor(fd);
    return true;
  }
  const int err = errno;
  // These are the answers of a kernel or file system that has no O_TMPFILE; they share one code,
  // apart from real failures such as a missing folder.
  if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) return fail(kErrorNotSupported);
  return fail(err == ENOENT ? kErrorPathNotFound : win32FromErrno(err));
#else
  (void)folder;
  (void)path;
  (void)handle;
  (void)mode;
  return fail(kErrorNotSupported);
#endif
}

}  // namespace detail

namespace {

// Gives 0 or an errno value; a relative name counts from the current folder.
int linkDescriptor(int fd, const std::string& name) { return linkDescriptorAt(fd, AT_FDCWD, name.c_str()); }

}  // namespace

bool createUnnamedFile(std::u16string_view folder, FileHandle* handle, uint32_t mode) {
  *handle = kInvalidHandle;
  std::string dir;
  if (!toNativeChecked(folder, &dir)) return false;
  if (dir.empty()) dir = ".";
  return detail::openUnnamedAt(AT_FDCWD, dir.c_str(), handle, mode) && ok();
}

// A link never replaces an existing name. If the target is taken, the file is linked under a
// temporary name and renamed over it, so the target name holds either the old file or the complete
// new one.
bool placeUnnamedFile(FileHandle h, std::u16string_view to) {
  if (h < 0) return fail(kErrorInvalidHandle);
  std::string dst;
  if (!toNativeChecked(to, &dst)) return false;
  int err = linkDescriptor(h, dst);
  if (err == 0) return ok();
  if (err != EEXIST) return failErrno(err);
  // Something is there already: a name of our own beside it, then one rename over it.
  const size_t slash = dst.rfind('/');
  // The slash is kept: "a/b.txt" gives "a/" and "b.txt" gives an empty string. Staying in the same
  // folder keeps the rename within one file system.
  const std::string dir = slash == std::string::npos ? std::string() : dst.substr(0, slash + 1);
  std::mt19937 rng(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   static_cast<uint32_t>(h));
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[24];
    // Setting the lowest bit rules out 0000 and leaves only odd numbers: 0x1A2A gives
    // "Mx1A2B.tmp".
    std::snprintf(name, sizeof name, "Mx%04X.tmp", static_cast<unsigned>(rng() & 0xFFFF) | 1u);
    const std::string temporary = dir + name;
    err = linkDescriptor(h, temporary);
    if (err == EEXIST) continue;
    if (err != 0) return failErrno(err);
    if (::rename(temporary.c_str(), dst.c_str()) == 0) return ok();
    // Saved before the unlink, which removes only the extra name; the file lives on through h.
    err = errno;
    ::unlink(temporary.c_str());
    return failErrno(err);
  }
  return fail(kErrorFileExists);
}

std::u16string tempPath() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The folder is not checked for existence, and the result ends
  // in a slash.
  std::string dir = (env && *env) ? env : "/tmp";
  if (dir.back() != '/') dir += '/';
  return fromNative(dir);
}

std::u16string currentDirectory() {
  std::string buf(4096, '\0');
  // ERANGE means that the buffer is too short, so it doubles, 4096 to 8192 and on. Any other error
  // gives an empty string with the last error set.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      failErrno(errno);
      return {};
    }
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  ok();
  return fromNative(buf);
}

// Works on the text alone: links are not resolved and the path need not exist. With the current
// folder /home, "a\..\b\" becomes "/home/a/../b/", then the parts home and b, and so "/home/b/".
std::u16string fullPathName(std::u16string_view path) {
  std::u16string text(path);
  // Matched with backslashes, so it must come before they are turned into slashes.
  if (text.size() >= 4 && text.compare(0, 4, u"\\\\?\\") == 0) text.erase(0, 4);
  for (char16_t& c : text)
    if (c == u'\\') c = u'/';
  if (text.empty() || text[0] != u'/') {
    std::u16string cwd = currentDirectory();
    if (cwd.empty() || cwd.back() != u'/') cwd += u'/';
    text = cwd + text;
  }
  const bool trailing = text.size() > 1 && text.back() == u'/';
  std::vector<std::u16string> parts;
  size_t i = 0;
  // At i equal to the size the part is empty and i moves past the end, which stops the loop.
  while (i <= text.size()) {
    size_t j = text.find(u'/', i);
    if (j == std::u16string::npos) j = text.size();
    std::u16string part = text.substr(i, j - i);
    if (part == u"..") {
      // At the root there is nothing to go up from: "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::u16string out;
  for (const auto& p : parts) out += u'/' + p;
  if (out.empty()) out = u"/";
  else if (trailing) out += u'/';
  ok();
  return out;
}

namespace {

// Only A to Z are folded; other letters have to match exactly.
char16_t lowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + 32 : c; }

// Walks name and pattern together and remembers the last star. On a mismatch that star takes one
// more character and matching restarts after it. For "abcb" and "*b", the first b fits but leaves
// "cb" over, so the star grows to "abc" and the last b matches.
bool matchName(std::u16string_view name, std::u16string_view pat) {
  // As on Windows, "*.*" also takes names without a dot.
  if (pat == u"*" || pat == u"*.*") return true;
  size_t n = 0, p = 0, star = std::u16string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == u'?' || lowerAscii(pat[p]) == lowerAscii(name[n]))) {
      ++n;
      ++p;
    } else if (p < pat.size() && pat[p] == u'*') {
      star = p++;
      mark = n;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && (pat[p] == u'*' || pat[p] == u'.')) ++p;
  // Stars and dots left over match nothing at all, so "abc" fits both "abc*.*" and "abc.".
  return p == pat.size();
}

}  // namespace

bool findFiles(std::u16string_view pattern, std::vector<FindData>* out) {
  out->clear();
  std::u16string text(pattern);
  for (char16_t& c : text)
    if (c == u'\\') c = u'/';
  if (text.size() >= 4 && text.compare(0, 4, u"//?/") == 0) text.erase(0, 4);
  const size_t slash = text.rfind(u'/');
  const std::u16string folder = slash == std::u16string::npos ? u"." : slash == 0 ? u"/" : text.substr(0, slash);
  const std::u16string pat = slash == std::u16string::npos ? text : text.substr(slash + 1);
  const bool wild = pat.find_first_of(u"*?") != std::u16string::npos;
  std::string nativeFolder;
  if (!toNativeChecked(folder, &nativeFolder)) return false;
  struct stat dst {};
  if (::stat(nativeFolder.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
    return fail(kErrorPathNotFound);
  std::vector<DirEntry> entries;
  try {
    if (wild) {
      entries = listFolder(folder);
    } else {
      // A plain name needs no listing; the lstat below decides whether it exists. So it follows
      // the file system's own rule on case, while a wildcard ignores ASCII case.
      entries.push_back(DirEntry{pat, EntryType::Other});
    }
  } catch (const std::exception&) {
    return fail(kErrorAccessDenied);
  }
  for (const DirEntry& e : entries) {
    if (wild && !matchName(e.name, pat)) continue;
    // The entry itself, by its native name: a name holding '\' must not turn into a path
    // through other folders (as "..\x" would) when it is converted back.
    std::string nativeName;
    try {
      nativeName = toNative(e.name);
    } catch (const std::exception&) {
      // One name that cannot be converted does not spoil the search for the others.
      continue;
    }
    const std::string full =
        nativeFolder == "/" ? "/" + nativeName : nativeFolder + "/" + nativeName;
    struct stat st {};
    // Drops an entry that vanished after the listing, and also a plain name that does not exist,
    // which then ends as file-not-found.
    if (::lstat(full.c_str(), &st) != 0) continue;
    FindData fd;
    fillAttributeData(full, st, &fd);
    fd.name = e.name;
    out->push_back(std::move(fd));
  }
  if (out->empty()) return fail(kErrorFileNotFound);
  return ok();
}

namespace {

// The path itself when it exists, else its nearest existing ancestor.
std::string existingAncestor(std::u16string_view path) {
  // With only "/a" present, "/a/b/c" is cut to "/a/b" and then "/a". A relative path with no slash
  // left ends at ".". An empty result means that the conversion failed and has set the last error.
  std::string native;
  if (!toNativeChecked(path, &native)) return {};
  if (native.empty()) native = ".";
  struct stat st {};
  while (::stat(native.c_str(), &st) != 0) {
    const size_t slash = native.rfind('/');
    if (slash == std::string::npos) return ".";
    native.resize(slash == 0 ? 1 : slash);
  }
  return native;
}

}  // namespace

bool diskFreeSpace(std::u16string_view path, uint64_t* freeToCaller, uint64_t* total,
                   uint64_t* totalFree) {
  const std::string native = existingAncestor(path);
  if (native.empty()) return false;
  struct statvfs vfs {};
  if (::statvfs(native.c_str(), &vfs) != 0) return failErrno(errno);
  // Block counts are in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. f_bavail is
  // what an unprivileged user may still take, while f_bfree includes the reserve. Each output may
  // be null.
  if (freeToCaller) *freeToCaller = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (total) *total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  if (totalFree) *totalFree = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  return ok();
}

uint32_t driveType(std::u16string_view path) {
  const std::string native = existingAncestor(path);
  if (native.empty()) return kDriveNoRootDir;
  struct statfs fs {};
  // The comma sets the last error first and then yields the drive type to return.
  if (::statfs(native.c_str(), &fs) != 0) return failErrno(errno), kDriveNoRootDir;
  ok();
  switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42ul:  // cifs
    case 0xFE534D42ul:  // smb2
    // User-space file systems count as remote, even one that serves a local disk.
    case 0x65735546ul:  // fuse
      return kDriveRemote;
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
      return kDriveRamdisk;
    case ISOFS_SUPER_MAGIC:
      return kDriveCdrom;
    // A type not listed above is taken for a fixed disk.
    default:
      return kDriveFixed;
  }
}

bool volumeInformation(std::u16string_view path, std::u16string* label, uint32_t* serial,
                       std::u16string* fileSystemName) {
  const std::string native = existingAncestor(path);
  if (native.empty()) return false;
  struct stat st {};
  struct statfs fs {};
  if (::stat(native.c_str(), &st) != 0 || ::statfs(native.c_str(), &fs) != 0)
    return failErrno(errno);
  // No label is read from the volume; it comes back empty.
  if (label) label->clear();
  if (serial) *serial = detail::volumeSerialOf(st.st_dev);
  if (fileSystemName) {
    switch (static_cast<unsigned long>(fs.f_type)) {
      // ext2 and ext3 share this magic number, so they are named ext4 too.
      case EXT4_SUPER_MAGIC: *fileSystemName = u"ext4"; break;
      case TMPFS_MAGIC: *fileSystemName = u"tmpfs"; break;
      case BTRFS_SUPER_MAGIC: *fileSystemName = u"btrfs"; break;
      case XFS_SUPER_MAGIC: *fileSystemName = u"xfs"; break;
      case MSDOS_SUPER_MAGIC: *fileSystemName = u"FAT"; break;
      default: *fileSystemName = u"unknown"; break;
    }
  }
  return ok();
}

bool setVolumeLabel(std::u16string_view, std::u16string_view) { return fail(kErrorNotSupported); }

namespace {
// Opens each blob that getSecurityBlob makes; setSecurityBlob refuses one that starts otherwise.
constexpr uint8_t kBlobMagic[4] = {'O', 'S', 'D', '1'};
void putU32(std::vector<uint8_t>& b, uint32_t v) {
  // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t getU32(const uint8_t* p) {
  // The top byte is widened to unsigned first, as a value from 0x80 up shifted by 24 would not fit
  // an int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

bool getSecurityBlob(std::u16string_view path, std::vector<uint8_t>* blob) {
  std::string native;
  struct stat st {};
  if (!lstatPath(path, &native, &st)) return false;
  // The layout is 16 bytes: the magic at 0, the owner at 4, the group at 8 and the mode at 12.
  // setSecurityBlob reads these same offsets, so both must change together.
  blob->assign(kBlobMagic, kBlobMagic + 4);
  putU32(*blob, st.st_uid);
  putU32(*blob, st.st_gid);
  putU32(*blob, st.st_mode & 07777);
  return ok();
}

bool setSecurityBlob(std::u16string_view path, const std::vector<uint8_t>& blob) {
  // Checked before the path is even looked at, so a malformed blob changes nothing.
  if (blob.size() != 16 || std::memcmp(blob.data(), kBlobMagic, 4) != 0) return fail(kErrorInvalidSecurityDescr);
  std::string native;
  struct stat st {};
  if (!lstatPath(path, &native, &st)) return false;
  // chown and chmod would reach through the link to its target, so a link is left alone and counts
  // as success.
  if (S_ISLNK(st.st_mode)) return ok();
  const uid_t uid = getU32(blob.data() + 4);
  const gid_t gid = getU32(blob.data() + 8);
  const mode_t mode = getU32(blob.data() + 12) & 07777;
  // An unchanged owner needs no chown, so a file's own user can restore its mode. Unlike in
  // setFileSecurity, EPERM ends the call here, before the mode is touched.
  if ((uid != st.st_uid || gid != st.st_gid) && ::chown(native.c_str(), uid, gid) != 0)
    return failErrno(errno);
  if (::chmod(native.c_str(), mode) != 0) return failErrno(errno);
  return ok();
}

bool encryptFile(std::u16string_view) { return fail(kErrorNotSupported); }

}  // namespace ostp
