#pragma once
// Folder listings with UTF-16 names in a fixed order (upper-cased UTF-16 units, as NTFS
// lists a folder), so that scans, digests and logs come out the same on every run.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostplatform/filestatus.h"

namespace ostp {

enum class EntryType { File, Directory, Symlink, Other };

struct DirEntry {
  std::u16string name;
  EntryType type = EntryType::Other;  // of the entry itself; links are not followed
};

// Called with the raw bytes of a name that is not valid UTF-8; such names are left out.
using BadNameCallback = std::function<void(const std::string& folder, const std::string& rawName)>;

// Lists a folder without "." and "..". Raises the file-system error when it cannot be read
// (a missing folder included: the caller asked for this folder by name).
std::vector<DirEntry> listFolder(std::u16string_view folder, const BadNameCallback& onBadName = {});

// A folder listed as listFolder lists it and kept open while its entries are looked at: an
// entry's status is asked relative to the folder, without walking its whole path again.
class OpenFolder {
 public:
  // Raises as listFolder.
  explicit OpenFolder(std::u16string_view folder, const BadNameCallback& onBadName = {});
  ~OpenFolder();
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  const std::vector<DirEntry>& entries() const { return entries_; }
  // The status of entries()[i] as status() (follow) or symlinkStatus() gives it for the
  // entry's path; empty when it is gone. Other failures raise as they do.
  std::optional<FileStatus> status(size_t i, bool follow) const;

 private:
  std::u16string folder_;
  void* dir_ = nullptr;  // the listing's DIR, open until the end
  std::vector<DirEntry> entries_;
  std::vector<std::string> native_;  // the names as the folder holds them, in entries_' order
};

// The order of listFolder: compares the upper-cased UTF-16 units of the two names.
bool nameLess(std::u16string_view a, std::u16string_view b);
char16_t upperUnit(char16_t c);

}  // namespace ostp
