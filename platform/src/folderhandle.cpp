/*
 * Holds a descriptor on a folder and works on its entries relative to it, so the work stays in
 * that folder even if its path is renamed meanwhile. A successful open has to come first. New
 * files start without a name from createUnnamedFile and get one through linkUnnamedFile, which
 * never replaces an entry, or placeUnnamedFile, which may. Methods returning a success flag leave
 * the reason for a failure in the last error, except pathNames, which only answers a question.
 */
#include "ostplatform/folderhandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include "ostplatform/fdwrite.h"
#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"
#include "winfs_internal.h"

namespace ostp {

namespace {

bool fail(uint32_t err) {
  setLastError(err);
  return false;
}

bool failErrno(int err) { return fail(win32FromErrno(err)); }

// Sets the last error itself, so callers just return. A slash is refused because it would make the
// calls relative to the descriptor walk into another folder.
bool nativeName(std::u16string_view name, std::string* out) {
  if (!encodeUtf8(name, *out) || out->empty() || out->find('/') != std::string::npos)
    return fail(kErrorInvalidName);
  return true;
}

}  // namespace

bool FolderHandle::open(std::u16string_view path, uint64_t* device, uint64_t* inode) {
  // Whatever was open is given up first, so a failed open leaves the handle closed.
  close();
  std::string native;
  try {
    native = nativePath(path);
  } catch (const std::exception&) {
    return fail(kErrorInvalidName);
  }
  // An empty path stands for the current folder.
  if (native.empty()) native.push_back('.');
  // An O_PATH descriptor serves for fstat and as the base of the *at calls, but not for reading
  // the folder.
  const int fd = ::open(native.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failErrno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return failErrno(err);
  }
  // The members change only once nothing can fail any more, so fd_ and path_ stay in step.
  fd_ = fd;
  path_ = std::move(native);
  if (device) *device = st.st_dev;
  if (inode) *inode = st.st_ino;
  setLastError(0);
  return true;
}

void FolderHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

// Tells whether the path used in open still leads to the folder with this identity. lstat makes a
// link put in its place count as a no, even one that points to the same folder.
bool FolderHandle::pathNames(uint64_t device, uint64_t inode) const {
  struct stat st {};
  return fd_ >= 0 && ::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device &&
         st.st_ino == inode;
}

// Any failure counts as Missing, an invalid name included. Whatever is neither link nor folder,
// such as a device or a socket, counts as File.
EntryKind FolderHandle::entryKind(std::u16string_view name) const {
  std::string native;
  if (fd_ < 0 || !nativeName(name, &native)) return EntryKind::Missing;
  struct stat st {};
  if (::fstatat(fd_, native.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Missing;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  return S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::File;
}

bool FolderHandle::createUnnamedFile(FileHandle* handle, uint32_t mode) const {
  *handle = kInvalidHandle;
  if (fd_ < 0) return fail(kErrorInvalidHandle);
  return detail::openUnnamedAt(fd_, ".", handle, mode);
}

bool FolderHandle::linkUnnamedFile(FileHandle h, std::u16string_view name) const {
  if (h < 0 || fd_ < 0) return fail(kErrorInvalidHandle);
  std::string native;
  if (!nativeName(name, &native)) return false;
  const int err = linkDescriptorAt(h, fd_, native.c_str());
  if (err == EEXIST) return fail(kErrorFileExists);
  return err == 0 ? (setLastError(0), true) : failErrno(err);
}

bool FolderHandle::placeUnnamedFile(FileHandle h, std::u16string_view name) const {
  if (h < 0 || fd_ < 0) return fail(kErrorInvalidHandle);
  std::string native;
  if (!nativeName(name, &native)) return false;
  int err = linkDescriptorAt(h, fd_, native.c_str());
  if (err == 0) return setLastError(0), true;
  if (err != EEXIST) return failErrno(err);
  // Something is there already: a name of our own beside it, then one rename over it.
  std::mt19937 rng(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   static_cast<uint32_t>(h));
  for (int attempt = 0; attempt < 100; ++attempt) {
    char temporary[24];
    // Setting the lowest bit makes the number odd: 0x12AE gives "Mx12AF.tmp".
    std::snprintf(temporary, sizeof temporary, "Mx%04X.tmp", static_cast<unsigned>(rng() & 0xFFFF) | 1u);
    err = linkDescriptorAt(h, fd_, temporary);
    // Only a taken name is worth another try; other errors would come again.
    if (err == EEXIST) continue;
    if (err != 0) return failErrno(err);
    // Both names lie in the same folder, so the rename replaces the old entry in one step and
    // nobody finds the name absent in between.
    if (::renameat(fd_, temporary, fd_, native.c_str()) == 0) return setLastError(0), true;
    // Kept now, because the unlinkat that removes the temporary name may change errno.
    err = errno;
    ::unlinkat(fd_, temporary, 0);
    return failErrno(err);
  }
  return fail(kErrorFileExists);
}

}  // namespace ostp
