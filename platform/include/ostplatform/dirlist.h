#pragma once
// Folder listings with UTF-16 names in a fixed order (upper-cased UTF-16 units, as NTFS
// lists a folder), so that scans, digests and logs come out the same on every run.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// The order of listFolder: compares the upper-cased UTF-16 units of the two names.
bool nameLess(std::u16string_view a, std::u16string_view b);
char16_t upperUnit(char16_t c);

}  // namespace ostp
