#include "ostplatform/writeprobe.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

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

namespace {

std::mutex probeLock;
OverwriteProbe& probeOverride() {
  static OverwriteProbe probe;
  return probe;
}

// True when some extent of the open file is shared with another file; false when none is or
// the file system cannot say.
bool hasSharedExtents(int fd) {
  constexpr unsigned kBatch = 64;
  std::vector<unsigned char> space(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(space.data());
  uint64_t start = 0;
  for (;;) {
    std::fill(space.begin(), space.end(), 0);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_extent_count = kBatch;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return false;
    const fiemap_extent* last = nullptr;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      last = &map->fm_extents[i];
      if (last->fe_flags & FIEMAP_EXTENT_SHARED) return true;
    }
    if (last->fe_flags & FIEMAP_EXTENT_LAST) return false;
    start = last->fe_logical + last->fe_length;
  }
}

}  // namespace

bool fileSystemWritesElsewhere(unsigned long type) {
  switch (type) {
    case 0x9123683EUL:  // btrfs
    case 0x2FC12FC1UL:  // ZFS
    case 0xCA451A4EUL:  // bcachefs
    case 0xF2F52010UL:  // F2FS
    case 0x3434UL:      // NILFS
    case 0x72B6UL:      // JFFS2
    case 0x24051905UL:  // UBIFS
      return true;
    default:
      return false;
  }
}

OverwriteReach overwriteReach(std::u16string_view path) {
  {
    std::lock_guard<std::mutex> hold(probeLock);
    if (probeOverride()) return probeOverride()(path);
  }
  const int fd = ::open(nativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return OverwriteReach::Unknown;
  OverwriteReach answer = OverwriteReach::Unknown;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0) {
    answer = fileSystemWritesElsewhere(static_cast<unsigned long>(fs.f_type)) || hasSharedExtents(fd)
                 ? OverwriteReach::NewBlocks
                 : OverwriteReach::SameBlocks;
  }
  ::close(fd);
  return answer;
}

OverwriteProbe setOverwriteProbe(OverwriteProbe probe) {
  std::lock_guard<std::mutex> hold(probeLock);
  OverwriteProbe previous = std::move(probeOverride());
  probeOverride() = std::move(probe);
  return previous;
}

}  // namespace ostp
