// What the resolution step offers the scans and the state code: the interruptible pause,
// file times, the lock test, folder rename ids and the rename candidate maps.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "foundation/log.h"
#include "foundation/md5.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/winfile.h"
#include "ostplatform/utf.h"
#include "foundation/pathinfo.h"
#include "foundation/rawfile.h"
#include "state/synclinks.h"
#include "state/syncpair.h"

namespace Ostrel {

namespace {

constexpr size_t kRenameIdLength = 32;

bool isRenameId(const std::string& text) {
  if (text.size() != kRenameIdLength) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::u16string ridPathOf(const std::u16string& folder) { return PathInfo::addTrailingSlash(folder) + u".rid"; }

// A folder reached through a link lies outside the pair: its ".rid" is neither read nor
// written. The trailing "/" is dropped first, since it would make the query follow the link.
bool isLinkedFolder(const std::u16string& generic) {
  std::u16string entry = generic;
  while (entry.size() > 1 && entry.back() == u'/') entry.pop_back();
  const auto own = ostp::symlinkStatus(entry);
  return own && own->isSymlink;
}

}  // namespace

void SyncPair::sleepWithCheck(int32_t interval, int32_t ms) {
  OST_LOG_OBJ(Log::syncPair(), 3, "sleepWithCheck() interval=%d, ms=%lu", interval, ms);
  for (int32_t i = 0; i < interval; ++i) {
    sleeper_->interruptionPoint();
    sleeper_->sleepMs(ms);
  }
}

int64_t SyncPair::mtime(const std::u16string& path) {
  if (path.empty()) {
    OST_LOG_OBJ(Log::syncPair(), 0, "path is empty");
    return -1;
  }
  return ostp::lastWriteSeconds(path);
}

int64_t SyncPair::lastWriteTime(const std::u16string& path) { return ostp::lastWriteSeconds(path); }

bool SyncPair::isFileLocked(std::u16string path) {
  OST_LOG_OBJ(Log::syncPair(), 3, "isFileLocked() %ls", path);
  const std::u16string p = ostp::absolute(path);
  // A folder never opens as a file: it is asked about only when the open is refused.
  if (canOpenForRead(p)) return false;
  if (ostp::isDirectory(p)) return false;
  OST_LOG_OBJ(Log::syncPair(), 3, "File locked: %ls", PathInfo::slashForm(p));
  return true;
}

bool SyncPair::isNonFolderLocked(const std::u16string& absolutePath, std::u16string* failure) {
  if (failure != nullptr) failure->clear();
  if (!canOpenForRead(absolutePath)) {
    if (failure != nullptr) *failure = openFailureText(ostp::lastError());
    OST_LOG_OBJ(Log::syncPair(), 3, "File locked: %ls", PathInfo::slashForm(absolutePath));
    return true;
  }
  return false;
}

std::optional<std::u16string> SyncPair::unlockedFileHash(const std::u16string& absolutePath) {
  return noteLocked(hashIfUnlocked(absolutePath), absolutePath);
}

std::optional<std::u16string> SyncPair::noteLocked(std::optional<std::u16string> hash,
                                                   const std::u16string& absolutePath) {
  if (!hash) OST_LOG_OBJ(Log::syncPair(), 3, "File locked: %ls", PathInfo::slashForm(absolutePath));
  return hash;
}

std::optional<std::u16string> SyncPair::hashIfUnlocked(const std::u16string& absolutePath) {
  return hashThroughOpen(absolutePath, true, nullptr);
}

std::optional<std::u16string> SyncPair::hashIfUnlocked(const std::u16string& absolutePath,
                                                       std::optional<ostp::FileStatus>& opened,
                                                       std::optional<SourceIdentity>* identity) {
  // The status stands for the entry itself: a link under the name (put there since the
  // caller listed it) is not opened.
  return hashThroughOpen(absolutePath, false, &opened, identity);
}

std::optional<std::u16string> SyncPair::hashThroughOpen(const std::u16string& absolutePath, bool followLink,
                                                        std::optional<ostp::FileStatus>* opened,
                                                        std::optional<SourceIdentity>* identity) {
  if (opened != nullptr) opened->reset();
  if (identity != nullptr) identity->reset();
  struct ::stat st {};
  const int fd = openForReadIfUnlocked(absolutePath, &st, followLink);
  if (fd < 0) return std::nullopt;
  // Taken before the bytes are read: a write while they are read moves the file's times.
  if (identity != nullptr) *identity = SourceIdentity::ofStatus(st);
  if (opened != nullptr && S_ISREG(st.st_mode)) {
    ostp::FileStatus& found = opened->emplace();
    found.isRegular = true;
    found.mode = st.st_mode;
    found.size = static_cast<uint64_t>(st.st_size);
    found.mtimeSec = st.st_mtim.tv_sec;
    found.mtimeNsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    found.inode = st.st_ino;
    found.device = (static_cast<uint64_t>(major(st.st_dev)) << 32) | minor(st.st_dev);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // What generateFileHash gives a file that is no longer a plain file, or an empty one.
  if (!S_ISREG(st.st_mode)) return std::u16string();
  if (st.st_size == 0) return std::u16string(u"0");
  const std::string hash = computeOpenFileHash(fd, static_cast<uint64_t>(st.st_size), absolutePath);
  return std::u16string(hash.begin(), hash.end());
}

std::u16string SyncPair::getFolderRenameId(const std::u16string& folder) {
  const std::u16string generic = PathInfo::slashForm(folder);
  if (generic.empty() || !isSrcFolder(generic)) return u"";
  if (!ostp::isDirectory(generic) || isLinkedFolder(generic)) return u"";
  const std::u16string ridPath = ridPathOf(generic);
  const auto st = ostp::symlinkStatus(ridPath);
  if (!st) return u"";
  OST_LOG_OBJ(Log::syncPair(), 3, "ridPath=%ls", ridPath);
  // Only a plain file of our own counts; a link named ".rid" is never followed.
  if (!st->isRegular || st->isSymlink) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Not a rename id file: %ls", ridPath);
    return u"";
  }
  const std::string native = ostp::toNative(ridPath);
  // Enough to tell an id from anything else; a link named ".rid" is never followed.
  const std::string content = readNativeFile(native, O_NOFOLLOW | O_NONBLOCK, kRenameIdLength);
  // The id goes into state lines: anything but 32 lowercase hex digits is no id.
  if (!isRenameId(content)) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Bad rename id in %ls", ridPath);
    return u"";
  }
  std::u16string id(content.begin(), content.end());
  OST_LOG_OBJ(Log::syncPair(), 3, "rethash=%ls", id);
  return id;
}

bool SyncPair::setFolderRenameId(const std::u16string& folder) { return setFolderRenameId(folder, nullptr); }

std::u16string SyncPair::renewFolderRenameId(const std::u16string& folder) {
  std::u16string id;
  // What the file holds once set is the id set; only a failure asks the file again.
  if (setFolderRenameId(folder, &id)) return id;
  return getFolderRenameId(folder);
}

bool SyncPair::setFolderRenameId(const std::u16string& folder, std::u16string* id) {
  if (folder.empty()) return false;
  const std::u16string generic = PathInfo::slashForm(folder);
  if (!isSrcFolder(generic)) return false;
  // One status query of the entry itself: a folder (a link to one lies outside the pair) and
  // its time. Every state write of the inside asks it for each folder.
  std::u16string entry = generic;
  while (entry.size() > 1 && entry.back() == u'/') entry.pop_back();
  const auto own = ostp::symlinkStatus(entry);
  if (!own || own->isSymlink || !own->isDirectory) return false;
  const std::u16string ridPath = ridPathOf(generic);
  OST_LOG_OBJ(Log::syncPair(), 3, "ridPath = %ls", ridPath);
  const std::u16string ridval = toDecimalText(own->mtimeSec) + generic;
  OST_LOG_OBJ(Log::syncPair(), 3, "ridval= %ls", ridval);
  const std::u16string hash = md5HexWide(ridval);
  OST_LOG_OBJ(Log::syncPair(), 3, "hash= %ls", hash);

  const std::string native = ostp::toNative(ridPath);
  const std::string bytes(hash.begin(), hash.end());
  // The file that held the id when last looked at, unchanged since, holds it still.
  {
    const std::lock_guard<std::mutex> guard(renameIdFilesLock);
    const auto known = renameIdFiles.find(generic);
    struct ::stat st {};
    if (known != renameIdFiles.end() && known->second.id == hash && ::lstat(native.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && identityOf(st) == known->second.file) {
      known->second.round = renameIdRound;
      setFileHidden(ridPath);
      if (id) *id = hash;
      return true;
    }
  }
  // The id depends only on the folder's time and path, so it is mostly the one the file
  // already holds: rewriting it then would change nothing but cost a truncation (and with
  // it a block freed and allocated again) per folder at every state write.
  try {
    if (readNativeFile(native, O_NOFOLLOW | O_NONBLOCK, kRenameIdLength) == bytes) {
      rememberRenameIdFile(generic, native, hash);
      setFileHidden(ridPath);
      if (id) *id = hash;
      return true;
    }
  } catch (const std::exception&) {
    // Unreadable or missing: written below, which reports what goes wrong.
  }
  if (ostp::exists(ridPath)) setFileNormal(ridPath);
  const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  bool written = fd >= 0;
  if (written) {
    written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (::close(fd) != 0) written = false;
  }
  if (!written) {
    // Reported, not papered over: the caller then treats the folder as having no id.
    OST_LOG_OBJ(Log::syncPair(), 0, "Could not write rename id file %ls: %s", ridPath,
                std::system_category().message(errno));
    return false;
  }
  rememberRenameIdFile(generic, native, hash);
  setFileHidden(ridPath);
  if (id) *id = hash;
  return true;
}

void SyncPair::rememberRenameIdFile(const std::u16string& folder, const std::string& native, const std::u16string& id) {
  struct ::stat st {};
  const std::lock_guard<std::mutex> guard(renameIdFilesLock);
  if (::lstat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    renameIdFiles.erase(folder);
    return;
  }
  RenameIdFile& known = renameIdFiles[folder];
  known.id = id;
  known.file = identityOf(st);
  known.round = renameIdRound;
}

void SyncPair::forgetUnrefreshedRenameIdFiles() {
  const std::lock_guard<std::mutex> guard(renameIdFilesLock);
  for (auto it = renameIdFiles.begin(); it != renameIdFiles.end();)
    it = it->second.round < renameIdRound ? renameIdFiles.erase(it) : std::next(it);
  ++renameIdRound;
}

void SyncPair::putRenameHash(bool isFile, std::u16string& hash, std::u16string& path, bool addition) {
  if (hash.empty() || path.empty()) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Parameter empty: [%ls] [%ls]", hash, path);
    return;
  }
  const bool source = isSrcFolder(path);
  RenameMap* map = nullptr;
  if (isFile) map = source ? (addition ? &renameHashAddSrc : &renameHashDelSrc) : (addition ? &renameHashAddDest : &renameHashDelDest);
  else if (source) map = addition ? &folderRenameHashAddSrc : &folderRenameHashDelSrc;
  if (map != nullptr) (*map)[hash] = path;
}

void SyncPair::putRenameHashAdd(bool isFile, std::u16string hash, std::u16string path) {
  OST_LOG_OBJ(Log::syncPair(), 3, "putRenameHashAdd() path = %ls, fileHash = %ls", path, hash);
  putRenameHash(isFile, hash, path, true);
}

void SyncPair::putRenameHashDel(bool isFile, std::u16string hash, std::u16string path) {
  OST_LOG_OBJ(Log::syncPair(), 3, "putRenameHashDel() path = %ls, fileHash = %ls", path, hash);
  putRenameHash(isFile, hash, path, false);
}

}  // namespace Ostrel
