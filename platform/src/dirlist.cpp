/*
 * Reads a folder into a list of typed entries sorted by name without regard to case. Both
 * listFolder and OpenFolder turn the folder into its native path, open it with openDir and let
 * readFolder collect and sort. listFolder closes the directory on return, while OpenFolder keeps
 * it open together with the native names, so that status can look up an entry relative to that
 * descriptor. Failures to open or read are thrown through throwFsError.
 */
#include "ostplatform/dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <memory>

#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"

namespace ostp {

namespace {

// Upper-casing is pinned to the C.UTF-8 tables so the order never depends on the
// process locale.
locale_t upperLocale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

// Maps one UTF-16 unit at a time, so surrogates stay as they are. A non-ASCII unit also stays
// unchanged when the locale could not be created or its upper case does not fit in 16 bits.
char16_t upperUnit(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  locale_t loc = upperLocale();
  if (loc == static_cast<locale_t>(0)) return c;
  const wint_t up = ::towupper_l(static_cast<wint_t>(c), loc);
  return up <= 0xFFFF ? static_cast<char16_t>(up) : c;
}

// Compares upper-cased units first, then length, then the raw units: "ab" precedes "B", "a"
// precedes "AB", and "A" precedes "a" only through the last step.
bool nameLess(std::u16string_view a, std::u16string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = upperUnit(a[i]);
    const char16_t y = upperUnit(b[i]);
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // names that differ only in case: a fixed order all the same
}

namespace {

// Lists the folder open on fd (which the listing takes over and closes): the entries in
// listFolder's order with, in native when given, their names as the folder holds them.
using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

DirPtr openDir(const std::string& native, std::u16string_view folder) {
  const int fd = ::open(native.empty() ? "." : native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throwFsError(errno, folder, "opendir");
  DirPtr dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    throwFsError(err, folder, "fdopendir");
  }
  return dir;
}

std::vector<DirEntry> readFolder(DirPtr& dir, std::u16string_view folder, const std::string& native,
                                 const BadNameCallback& onBadName, std::vector<std::string>* names) {
  std::vector<DirEntry> out;
  std::vector<std::string> raws;
  for (;;) {
    // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
    errno = 0;
    const dirent* de = ::readdir(dir.get());
    if (de == nullptr) {
      if (errno != 0) throwFsError(errno, folder, "readdir");
      break;
    }
    const std::string_view raw(de->d_name);
    if (raw == "." || raw == "..") continue;
    DirEntry e;
    if (!decodeUtf8(raw, e.name)) {
      if (onBadName) onBadName(native, std::string(raw));
      continue;
    }
    unsigned char t = de->d_type;
    // Some file systems give no type here. The link itself is examined, not its target, and if
    // that fails the entry stays Other.
    if (t == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    e.type = t == DT_DIR ? EntryType::Directory
           : t == DT_LNK ? EntryType::Symlink
           : t == DT_REG ? EntryType::File
                         : EntryType::Other;
    out.push_back(std::move(e));
    // Pushed together with out, and not for skipped names, so index i means the same entry in
    // both.
    if (names) raws.emplace_back(raw);
  }
  if (!names) {
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return nameLess(a.name, b.name); });
    return out;
  }
  // Sorting indices lets one order rearrange both lists: order {2, 0, 1} puts the third entry and
  // its native name first.
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return nameLess(out[a].name, out[b].name); });
  std::vector<DirEntry> sorted;
  sorted.reserve(out.size());
  names->clear();
  names->reserve(out.size());
  for (const size_t i : order) {
    sorted.push_back(std::move(out[i]));
    names->push_back(std::move(raws[i]));
  }
  return sorted;
}

}  // namespace

std::vector<DirEntry> listFolder(std::u16string_view folder, const BadNameCallback& onBadName) {
  const std::string native = toNative(folder);
  DirPtr dir = openDir(native, folder);
  return readFolder(dir, folder, native, onBadName, nullptr);
}

OpenFolder::OpenFolder(std::u16string_view folder, const BadNameCallback& onBadName) : folder_(folder) {
  const std::string native = toNative(folder);
  DirPtr dir = openDir(native, folder);
  entries_ = readFolder(dir, folder, native, onBadName, &native_);
  // Released only after reading succeeded: if readFolder throws, the destructor does not run, and
  // dir still closes the folder.
  dir_ = dir.release();
}

OpenFolder::~OpenFolder() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

std::optional<FileStatus> OpenFolder::status(size_t i, bool follow) const {
  return statusAt(::dirfd(static_cast<DIR*>(dir_)), native_.at(i), follow, folder_, entries_[i].name);
}

}  // namespace ostp
