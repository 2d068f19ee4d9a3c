/*
 * Takes a file's identity from a stat call and condenses it into one number. The four ways in
 * differ only in how the status is obtained; fromStat then applies the same rules to each.
 */
#include "foundation/fileidentity.h"

#include <sys/stat.h>

#include "ostplatform/utf.h"

namespace Ostrel {

namespace {

std::optional<SourceIdentity> fromStat(int result, const struct stat& st) {
  // A failed call and anything but a regular file give no identity, folders and devices included.
  // With lstat this also rules out links.
  if (result != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  SourceIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = static_cast<int64_t>(st.st_size);
  id.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
  id.mtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  id.ctimeSec = static_cast<int64_t>(st.st_ctim.tv_sec);
  id.ctimeNsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  // Keeps the permission, set-id and sticky bits and drops the file type, which is regular by now.
  id.mode = static_cast<uint32_t>(st.st_mode & 07777);
  return id;
}

}  // namespace

std::optional<SourceIdentity> SourceIdentity::of(const std::u16string& path) {
  struct stat st {};
  const int r = ::stat(ostp::toNative(path).c_str(), &st);
  return fromStat(r, st);
}

std::optional<SourceIdentity> SourceIdentity::ofEntry(const std::u16string& path) {
  struct stat st {};
  const int r = ::lstat(ostp::toNative(path).c_str(), &st);
  return fromStat(r, st);
}

uint64_t SourceIdentity::fingerprint() const {
  // Each field folded in through a 64-bit mixer, so that a change of any one of them moves
  // every bit of the result.
  const auto mix = [](uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  };
  const uint64_t fields[] = {static_cast<uint64_t>(device),   static_cast<uint64_t>(inode),
                             static_cast<uint64_t>(size),     static_cast<uint64_t>(mtimeSec),
                             static_cast<uint64_t>(mtimeNsec), static_cast<uint64_t>(ctimeSec),
                             static_cast<uint64_t>(ctimeNsec), mode};
  uint64_t h = 0x9e3779b97f4a7c15ull;
  // The mixer maps 0 to 0, so the added constant keeps a zero field from folding in as nothing.
  // Each step builds on the last, so the order of the fields is part of the result.
  for (const uint64_t f : fields) h = mix(h ^ mix(f + 0x9e3779b97f4a7c15ull));
  return h;
}

std::optional<SourceIdentity> SourceIdentity::ofStatus(const struct ::stat& st) { return fromStat(0, st); }

// Describes the file behind the descriptor, even if its path has since been renamed or given to
// another file.
std::optional<SourceIdentity> SourceIdentity::ofOpen(int fd) {
  struct stat st {};
  const int r = ::fstat(fd, &st);
  return fromStat(r, st);
}

}  // namespace Ostrel
