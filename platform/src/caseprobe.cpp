#include "ostplatform/caseprobe.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace ostp {

namespace {

std::atomic<int> g_override{kNoOverride};

#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

bool foldsByType(int64_t type) {
  switch (static_cast<uint32_t>(type)) {
    case 0x4d44u:      // vfat / msdos
    case 0x2011BAB0u:  // exfat
    case 0x5346544eu:  // ntfs (fuse or legacy)
    case 0x7366746eu:  // ntfs3
    case 0xFF534D42u:  // cifs
    case 0xFE534D42u:  // smb2
    case 0x517Bu:      // smb
    case 0x9660u:      // iso9660 without Rock Ridge folds too
      return true;
    default:
      return false;
  }
}

// The nearest existing folder at or above the path, so a path about to be created can be
// probed through its parent. A file is probed through its folder too: the folding is a
// property of the folder that holds the name (ext4 never sets it on a regular file), and
// opening a device node or a FIFO just to read flags is not something a probe may do.
std::string existingAncestor(std::string path) {
  while (!path.empty()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    path = slash == 0 ? "/" : path.substr(0, slash);
    if (path == "/") return path;
  }
  return ".";
}

}  // namespace

void setCaseSensitivityOverride(int answer) { g_override.store(answer); }
int caseSensitivityOverride() { return g_override.load(); }

int volumeCaseSensitivity(const std::string& nativePath) {
  const int ov = g_override.load();
  if (ov != kNoOverride) return ov;
  const std::string at = existingAncestor(nativePath.empty() ? std::string(".") : nativePath);
  struct statfs sf {};
  if (::statfs(at.c_str(), &sf) != 0) return -1;
  if (foldsByType(sf.f_type)) return 0;
  const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    int flags = 0;
    const bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    if (ok && (flags & FS_CASEFOLD_FL)) return 0;
  }
  return 1;
}

}  // namespace ostp
