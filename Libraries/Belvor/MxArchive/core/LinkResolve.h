#pragma once
// Following link items (MxSHLink) through an archive's folder tree. Paths use '/'; "." and ".."
// are walked like folders, so a target never leads above the root of the tree. A resolution
// follows at most MaxLinkHops links, so a loop of links ends with null.
#include <cstdint>

class MxArchiveFolder;
class MxArchiveItem;

inline constexpr uint32_t MaxLinkHops = 32;
// Lookup flags of every step: files and folders, real folders only.
inline constexpr uint32_t LinkLookupFlags = 0x8000090;

// The item that path names from start, or null. hops counts the links followed so far and is
// shared by nested calls.
MxArchiveItem* resolveLinkPath(const char16_t* path, MxArchiveFolder* start, uint32_t& hops);
// The first item of the chain that is no link, or null.
MxArchiveItem* followLinks(uint32_t& hops, MxArchiveItem* item);
// followLinks from a fresh count; null for a null item.
MxArchiveItem* getLinkTarget(MxArchiveItem* item);
// True when item lies somewhere below folderItem (a null folderItem holds everything; one that
// is no folder holds nothing).
bool isItemInFolder(MxArchiveItem* folderItem, MxArchiveItem* item);
// What MxSHLink::resolveLink answers for linkItem: its target, or null when the target is the
// link item itself or lies below it and allowInside is false.
MxArchiveItem* linkedItemOf(MxArchiveItem* linkItem, bool allowInside);
