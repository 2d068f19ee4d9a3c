#pragma once
// How file-system paths become archive item names and back, and how names match wildcard
// patterns. Both '/' and '\' separate components; item names use '/'. Null arguments throw
// MxException 104.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "MxArchive/MxString.h"
#include "ostplatform/folderhandle.h"
#include "ostplatform/winfs.h"

// Options of normalizeItemPath, and the bits of its result (the high 16 bits of the result
// count the ".." components that went above the start).
namespace MxItemPath {
inline constexpr uint32_t DropLeadingSeparator = 0x01;
inline constexpr uint32_t WentAboveStart = 0x02;  // result only
inline constexpr uint32_t DropTrailingSeparator = 0x04;
inline constexpr uint32_t DropDrive = 0x08;
inline constexpr uint32_t ReplaceInvalid = 0x10;
inline constexpr uint32_t LimitComponents = 0x20;
inline constexpr uint32_t MaxComponents = 260;
}  // namespace MxItemPath

// Exact (case-sensitive) match; '*' any run, '?' one character but never a '.', and a name
// without an extension matches "name." and "name.*". Mode 0 and 1 behave alike.
bool matchWildcard(const char16_t* name, const char16_t* pattern, int mode);
// out = folder '/' name (a trailing separator of the folder is not doubled).
const char16_t* joinPath(MxString& out, const char16_t* folder, const char16_t* name);
// The last component; a single trailing separator stays part of it ("a/b/" gives "b/").
const char16_t* getFileNamePart(const char16_t* path, uint32_t length = MxNpos);
uint32_t countPathComponents(const char16_t* path);
bool firstPathComponents(MxString& out, const char16_t* path, uint32_t n);
bool nthPathComponent(MxString& out, const char16_t* path, uint32_t n);
// Replaces '"' '*' ':' '<' '>' '?' '|' by '_' when the character set (bits 0x000F) asks.
uint32_t replaceInvalidChars(char16_t* text, uint32_t count, uint32_t charset);
// Separators, ".", "..", drive, invalid characters and component length, by the options
// above. A path of more than MaxComponents components throws 104: two long paths that
// differed only beyond the limit would otherwise become the same name.
uint32_t normalizeItemPath(MxString& out, const char16_t* path, uint32_t charset,
                           uint32_t options);
// Path mode 0: the last component; 1 and 2: the path relative to the base folder; then
// normalised without a leading separator or a drive.
void makeItemName(MxString& out, uint32_t pathMode, const char16_t* baseFolder,
                  const char16_t* path);
// Removes a "[digits]" copy marker at the end or before the extension.
void stripNumberSuffix(MxString& name);
// Kind 1 the upper-cased short form from the file system, kind 2 the DOS form without a
// drive; '\' becomes '/' in every case.
void convertItemPath(MxString& path, uint32_t kind);
// The 8.3 alias of a single name ("My Long File Name.text" -> "MYLONG~1.TEX").
void makeShortName(MxString& out, const char16_t* name);
// Every component in DOS form, no alias marker ("My File.text" -> "MY_FILE.TEX").
void makeDosName(MxString& out, const char16_t* path);
bool isAbsolutePath(uint32_t length, const char16_t* path);
// 2 for a path that begins with two '\', 1 for a drive letter and ':', otherwise 0.
uint32_t getPathKind(const char16_t* path);

// True when the name holds a control character (a unit below 0x20, or 0x7F): such a name is
// never extracted, so the writers do not store one either.
bool hasControlCharacter(std::u16string_view name);

// The one way an archive item name becomes a path on disk during extraction. Archive item
// names are outside input: an empty name, "." or ".." in any position, a leading separator
// (absolute or UNC), a drive ("C:" or "C:name") and control characters are refused with
// MxException 104 (carrying the item name). The result is targetFolder '/' the name's
// components joined by '/', checked to lie under the folder, and no folder on the way (nor
// the entry itself) may be an existing symbolic link, which could lead outside.
//
// memo (optional, kept by one extraction from item to item): the folder of the last path made,
// found free of links then, with its device and inode, held open. The next path into the same
// folder asks for the folder alone: still a folder and the same one, no part of its path can
// have become a link leading elsewhere; the entry itself is then looked up through the open
// folder. And the path made last with what was at it, so that its writer need not ask again,
// and whether it lies in the held folder, so that the writer makes and names its file there.
// lookAtEntry false: an entry in the held folder is not looked up (lastKnown false); its
// writer then names its file only where the name is free and looks at what is there when it
// is not, with the same refusals.
struct ExtractPathMemo {
  std::u16string target;      // the target folder as given last
  std::u16string targetFull;  // and as a full path without a trailing separator
  std::u16string folder;
  uint64_t device = 0;
  uint64_t inode = 0;
  ostp::FolderHandle handle;  // open on folder when that is not empty
  std::u16string last;
  ostp::EntryKind lastKind = ostp::EntryKind::Missing;
  bool lastHeld = false;   // last lies in the held folder
  bool lastKnown = true;   // lastKind was looked up
  // Room the next path is made in, kept from item to item so that making one allocates
  // nothing once the first few are made.
  std::vector<std::u16string_view> parts;
  std::u16string joined;
};
void makeExtractPath(MxString& out, const char16_t* targetFolder, const char16_t* itemName,
                     ExtractPathMemo* memo = nullptr, bool lookAtEntry = true);
