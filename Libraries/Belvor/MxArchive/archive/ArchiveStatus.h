#pragma once
// Statuses of the archive writers and readers (1002 to 1013).
#include <cstdint>

namespace ArchiveStatus {
inline constexpr uint32_t NoOutput = 1003;      // an item operation or commit without output stream
inline constexpr uint32_t NameExists = 1005;    // the tree refused the item's name
inline constexpr uint32_t BadSourcePath = 1010; // no path, or wildcards where one file is meant
inline constexpr uint32_t BadItemName = 1010;   // a name no extraction takes (a control character)
inline constexpr uint32_t TooManyItems = 1011;  // a reader met more items than the item limit allows
inline constexpr uint32_t EmptyArchive = 1012;  // an empty archive was refused by the options
}  // namespace ArchiveStatus
