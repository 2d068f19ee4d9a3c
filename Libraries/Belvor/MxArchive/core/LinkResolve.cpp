/*
 * Finds the item a link stands for by walking the archive's folder tree. followLinks reads a
 * link's path and has resolveLinkPath look it up; resolveLinkPath calls followLinks in turn when a
 * folder on the way is itself a link. Both count in the same hops variable, passed by reference,
 * and that shared count is what ends the recursion.
 */
#include "core/LinkResolve.h"

#include <string>

#include "MxArchive/MxArchiveFolder.h"
#include "MxArchive/MxArchiveItem.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxString.h"
#include "MxArchive/MxSHLink.h"

namespace {

MxArchiveFolder* folderOf(MxArchiveItem* item) {
  return item ? static_cast<MxArchiveFolder*>(item->getInterface(MxIid::ArchiveFolder)) : nullptr;
}

MxArchiveItem* itemOf(MxArchiveFolder* folder) {
  return folder ? static_cast<MxArchiveItem*>(folder->getInterface(MxIid::ArchiveItem)) : nullptr;
}

// The folder above folder, or null at the root.
MxArchiveFolder* parentFolder(MxArchiveFolder* folder) {
  MxArchiveItem* item = itemOf(folder);
  return item ? item->getParent() : nullptr;
}

// The root folder of the tree that holds item.
MxArchiveFolder* rootFolder(MxArchiveItem* item) {
  // An item without a parent gives null here, which resolveLinkPath answers with null.
  MxArchiveFolder* folder = item->getParent();
  while (MxArchiveFolder* up = parentFolder(folder)) folder = up;
  return folder;
}

// The found item when the hop budget allows it.
MxArchiveItem* withinHops(MxArchiveItem* item, uint32_t hops) {
  return hops <= MaxLinkHops ? item : nullptr;
}

}  // namespace

MxArchiveItem* resolveLinkPath(const char16_t* path, MxArchiveFolder* start, uint32_t& hops) {
  if (!path || !start) return nullptr;
  // The walk below is needed only when findItem cannot place the whole path in one go.
  if (MxArchiveItem* whole = start->findItem(path, LinkLookupFlags)) return withinHops(whole, hops);

  // Every segment but the last names a folder to walk through; the last is looked up there.
  const std::u16string whole(path);
  MxArchiveFolder* current = start;
  size_t from = 0;
  // For "a/../b" the loop enters a, steps back to its parent, and leaves "b" for the lookup after
  // the loop.
  for (size_t slash; (slash = whole.find(u'/', from)) != std::u16string::npos; from = slash + 1) {
    const std::u16string segment = whole.substr(from, slash - from);
    if (segment == u".") continue;
    if (segment == u"..") {
      current = parentFolder(current);
      if (!current) return nullptr;
      continue;
    }
    MxArchiveItem* found = current->findItem(segment.c_str(), LinkLookupFlags);
    if (!found) return nullptr;
    MxArchiveFolder* next = folderOf(found);
    // followLinks hands back an item that is no link unchanged, so a plain file in the middle of a
    // path ends in null.
    if (!next) next = folderOf(followLinks(hops, found));
    if (!next) return nullptr;
    current = next;
  }
  // A link found here is returned as it is; the loop in followLinks goes on from it.
  return withinHops(current->findItem(whole.c_str() + from, LinkLookupFlags), hops);
}

MxArchiveItem* followLinks(uint32_t& hops, MxArchiveItem* item) {
  while (item) {
    auto* link = static_cast<MxSHLink*>(item->getInterface(MxIid::SHLink));
    if (!link) return item;
    MxString target;
    const uint32_t kind = link->getLinkPath(target);
    if (kind == 0) return item;
    // Checked before counting, so hops stops at MaxLinkHops: a link that names itself is followed
    // 32 times and then gives null.
    if (hops >= MaxLinkHops) return nullptr;
    ++hops;
    // Kind 2 paths start at the root of the tree, the others at the folder that holds the link.
    MxArchiveFolder* base = kind == 2 ? rootFolder(item) : item->getParent();
    item = resolveLinkPath(target.str(), base, hops);
  }
  return nullptr;
}

MxArchiveItem* getLinkTarget(MxArchiveItem* item) {
  uint32_t hops = 0;
  return item ? followLinks(hops, item) : nullptr;
}

bool isItemInFolder(MxArchiveItem* folderItem, MxArchiveItem* item) {
  if (!item) return false;
  if (!folderItem) return true;
  MxArchiveFolder* folder = folderOf(folderItem);
  if (!folder) return false;
  for (MxArchiveFolder* parent = item->getParent(); parent; parent = parentFolder(parent))
    if (parent == folder) return true;
  return false;
}

MxArchiveItem* linkedItemOf(MxArchiveItem* linkItem, bool allowInside) {
  MxArchiveItem* target = getLinkTarget(linkItem);
  // Both tests are needed, since isItemInFolder starts at the parent and does not count an item as
  // inside itself. An item that is no link is its own target, so it gives null here too.
  if (!allowInside && target &&
      (target == linkItem || isItemInFolder(linkItem, target)))
    return nullptr;
  return target;
}
