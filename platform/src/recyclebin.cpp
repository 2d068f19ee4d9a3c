#include "ostplatform/recyclebin.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

#include "ostplatform/fdwrite.h"
#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"

namespace ostp {

namespace fs = std::filesystem;

namespace {

// Longest name a folder entry may have on the volumes we meet.
constexpr size_t kNameMax = 255;
constexpr char kInfoSuffix[] = ".trashinfo";
// Names are numbered up to this count; past it (a trash full of one name) a random number
// picks the name, so deleting never runs out of names and never walks the whole trash.
constexpr int kNumberedNames = 1000;
constexpr int kMaxNameTries = kNumberedNames + 64;

// The absolute form of a native path with "." and ".." applied and no trailing "/".
std::string absoluteNormal(const std::string& path) {
  fs::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    p = fs::current_path(ec) / p;
  }
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string parentOf(const std::string& abs) {
  const size_t slash = abs.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : abs.substr(0, slash);
}

// The device of the nearest existing folder at or above path.
bool deviceOf(std::string path, dev_t* dev) {
  while (true) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      *dev = st.st_dev;
      return true;
    }
    if (path == "/" || path.empty()) return false;
    path = parentOf(path);
  }
}

// The top folder of the volume that holds folder (whose device is dev).
std::string volumeTop(std::string folder, dev_t dev) {
  while (folder != "/") {
    const std::string up = parentOf(folder);
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    folder = up;
  }
  return folder;
}

// A folder of ours: made (mode 0700) when missing, then it must be a real folder owned by us.
// The trash folders this process knows to be on the disk, and the lock under which they are
// made: a deletion on another thread must not move a file into a folder another one has just
// made and not yet synced.
std::mutex trashFoldersLock;
std::set<std::string> durableTrashFolders;

int ensureOwnFolder(const std::string& path) {
  // A folder made here reaches the disk before anything is moved into it: a deleted file
  // renamed into a trash folder the disk lost would be gone after a power cut. One found
  // there (made by another process, which may not have synced it) is synced once as well.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  if (!durableTrashFolders.count(path)) {
    if (const int err = syncFolder(parentOf(path)); err != 0) return err;
    durableTrashFolders.insert(path);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != ::geteuid()) return EPERM;
  return 0;
}

// The home trash and the folders above it.
int ensureHomeTrash(const std::string& trash) {
  if (const int err = makeFoldersDurably(fs::path(trash).parent_path().string(), 0777); err != 0) return err;
  return ensureOwnFolder(trash);
}

// The name cut to at most max bytes, never inside a UTF-8 sequence.
std::string cutName(const std::string& name, size_t max) {
  if (name.size() <= max) return name;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

// The n-th candidate name in the trash for an item called base: base itself, then
// "stem_2.ext", "stem_3.ext" and so on, then "stem_<16 random hex digits>.ext".
std::string candidateName(const std::string& base, int n) {
  const size_t room = kNameMax - (sizeof(kInfoSuffix) - 1) - 8;
  if (n == 1) return cutName(base, room);
  const size_t dot = base.rfind('.');
  const bool hasExt = dot != std::string::npos && dot > 0 && base.size() - dot <= 16;
  const std::string ext = hasExt ? base.substr(dot) : std::string();
  const std::string stem = hasExt ? base.substr(0, dot) : base;
  if (n <= kNumberedNames) return cutName(stem, room - ext.size()) + "_" + std::to_string(n) + ext;
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    r = (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r));
  return cutName(stem, room - 9 - ext.size()) + "_" + hex + ext;
}

std::string localDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tmv {};
  ::localtime_r(&now, &tmv);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv);
  return buf;
}

}  // namespace

std::string homeTrashFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/Trash";
  const char* home = std::getenv("HOME");
  std::string h = home != nullptr ? home : "";
  if (h.empty() || h[0] != '/') {
    const struct passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') return {};
    h = pw->pw_dir;
  }
  return h + "/.local/share/Trash";
}

std::string trashPercentEncode(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int moveToTrash(std::u16string_view path, TrashedItem* out) {
  if (path.empty()) return ENOENT;
  const std::string abs = absoluteNormal(toNative(path));
  if (abs == "/") return EINVAL;
  struct stat item {};
  if (::lstat(abs.c_str(), &item) != 0) return errno;
  const std::string parent = parentOf(abs);
  struct stat pst {};
  if (::stat(parent.c_str(), &pst) != 0) return errno;

  // The home trash when it lies on the item's volume, else the volume's own trash.
  std::string trash = homeTrashFolder();
  std::string infoPath = abs;
  dev_t homeDev {};
  int err = 0;
  std::unique_lock<std::mutex> folders(trashFoldersLock);
  if (!trash.empty() && deviceOf(trash, &homeDev) && homeDev == pst.st_dev) {
    err = ensureHomeTrash(trash);
  } else {
    const std::string top = volumeTop(parent, pst.st_dev);
    trash = (top == "/" ? std::string() : top) + "/.Trash-" + std::to_string(::geteuid());
    // Paths in a volume's trash are kept relative to the volume's top.
    infoPath = abs.substr(top == "/" ? 1 : top.size() + 1);
    err = ensureOwnFolder(trash);
  }
  if (err == 0) err = ensureOwnFolder(trash + "/files");
  if (err == 0) err = ensureOwnFolder(trash + "/info");
  folders.unlock();
  if (err != 0) return err;
  if (abs == trash || abs.starts_with(trash + "/")) return EINVAL;

  const std::string base = abs.substr(abs.rfind('/') + 1);
  const std::string content =
      "[Trash Info]\nPath=" + trashPercentEncode(infoPath) + "\nDeletionDate=" + localDate() + "\n";
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const std::string name = candidateName(base, n);
    const std::string info = trash + "/info/" + name + kInfoSuffix;
    const std::string file = trash + "/files/" + name;
    // The info file claims the name: whoever creates it first owns it.
    const int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    struct stat taken {};
    if (::lstat(file.c_str(), &taken) == 0) {
      // A leftover without its info file keeps its name.
      ::close(fd);
      ::unlink(info.c_str());
      continue;
    }
    const bool written = ostp::writeAll(fd, content);
    const int writeErr = errno;
    if (::close(fd) != 0 || !written) {
      ::unlink(info.c_str());
      return written ? EIO : writeErr;
    }
    if (::rename(abs.c_str(), file.c_str()) != 0) {
      const int renameErr = errno;
      ::unlink(info.c_str());
      return renameErr;
    }
    if (out != nullptr) {
      out->file = file;
      out->infoFile = info;
    }
    return 0;
  }
  return EEXIST;
}

int shFileOperation(ShFileOpStruct& op) {
  if (op.wFunc != FO_DELETE) return static_cast<int>(kErrorInvalidParameter);
  size_t start = 0;
  while (start < op.pFrom.size() && op.pFrom[start] != u'\0') {
    size_t end = op.pFrom.find(u'\0', start);
    if (end == std::u16string::npos) end = op.pFrom.size();
    const std::u16string one = op.pFrom.substr(start, end - start);
    start = end + 1;
    if ((op.fFlags & FOF_ALLOWUNDO) != 0) {
      const int err = moveToTrash(one);
      if (err != 0) return static_cast<int>(win32FromErrno(err));
    } else {
      std::error_code ec;
      const fs::path p(toNative(one));
      if (!fs::exists(fs::symlink_status(p, ec))) return static_cast<int>(kErrorFileNotFound);
      fs::remove_all(p, ec);
      if (ec) return static_cast<int>(win32FromErrno(ec.value()));
    }
  }
  return 0;
}

}  // namespace ostp
