#pragma once
// The fixed rules that keep an item out of the sync whatever the user's filter says: links,
// over-long paths, office lock and temp files, the engine's own marker, key and lock files,
// desktop and cloud-client metadata, and names the engine's own formats cannot carry.
#include <climits>
#include <cstddef>
#include <functional>
#include <string>

#include "ostplatform/filestatus.h"

namespace Ostrel {

// The longest path the system takes, in bytes of its UTF-8 form (PATH_MAX less the
// terminating zero: 4095 on Linux). A longer path is skipped; every path the system can
// hold is synced.
inline constexpr size_t kPlatformPathLimit = PATH_MAX - 1;
// The longest name (one path component) the system takes, in bytes: 255 on Linux.
inline constexpr size_t kPlatformNameLimit = NAME_MAX;

// The path's UTF-8 form is longer than kPlatformPathLimit, or one of its names longer than
// kPlatformNameLimit: no such path can exist here.
bool exceedsPathLimit(const std::u16string& path);

// name followed by tail, name cut short by whole characters from its end (to one character
// at the least) until fits holds for the result. A name made from another (a conflict copy's)
// can otherwise be longer than a side takes: its encrypted form is longer than the plain one.
std::u16string fittedName(const std::u16string& name, const std::u16string& tail,
                          const std::function<bool(const std::u16string&)>& fits);

// Why an item that shouldSkipPath skips is not synced, when the user would expect it to
// be: a symbolic link, or a path longer than the system takes. Empty for what is skipped on
// purpose (office lock files, desktop and cloud-client metadata, the engine's own files).
std::u16string unsyncedReason(const std::u16string& path);

// True when the item must not be synchronised. A path that does not exist answers false
// (after the link and length rules), so only its name's suffix and the filter can exclude
// it. Status failures other than not-found raise std::filesystem::filesystem_error.
bool shouldSkipPath(const std::u16string& path);
// The same for an existing entry whose own status (links not followed) the caller has just
// taken: no status query is made.
bool shouldSkipPath(const std::u16string& path, const ostp::FileStatus& own);

// Ends-with test on the whole lower-cased text (a name ending in "adoc" counts).
bool isOfficeExtension(const std::u16string& text);
// An office lock or temp file ("~$Report.docx", ".~lock.Plan.ods#"); folders never are.
bool isOfficeTempFile(const std::u16string& path);
// The path's name equals name (A-Z folded) and the item is not a folder.
bool isNamedFile(const std::u16string& path, const std::u16string& name);
// A link, or the cloud client's own metadata names.
bool isCloudClientFile(const std::u16string& path);
// "Icon" followed by a carriage return: the folder icon file of the other desktop.
bool isMacIconFile(const std::u16string& name);
// A name the engine can never carry to the other side: a control character, "|" or
// "\\" in it (the desktop's own icon file excepted, which the rules skip quietly).
bool isUnsyncableName(const std::u16string& name);

}  // namespace Ostrel
