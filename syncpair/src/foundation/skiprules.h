#pragma once
// The fixed rules that keep an item out of the sync whatever the user's filter says: links,
// over-long paths, office lock and temp files, the engine's own marker, key and lock files,
// desktop and cloud-client metadata, and names the engine's own formats cannot carry.
#include <cstddef>
#include <string>

namespace Ostrel {

// A path of this many characters (16-bit units, "/" form) or more is skipped.
inline constexpr size_t kSkipPathLength = 261;

// True when the item must not be synchronised. A path that does not exist answers false
// (after the link and length rules), so only its name's suffix and the filter can exclude
// it. Status failures other than not-found raise std::filesystem::filesystem_error.
bool shouldSkipPath(const std::u16string& path);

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
