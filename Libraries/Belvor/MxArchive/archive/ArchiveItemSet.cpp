/*
 * Keeps chosen entries in two lists, folders and files, and presents them as if they were one
 * folder. add picks the list by the interface an entry offers, and addContents either takes a
 * folder entry whole or copies a folder's entries singly. getStatistics, forEach and contains
 * treat the chosen entries as the top level, then go down through recursive helpers that open
 * iterators folder by folder, limited by depth. folderOf gives the helpers the folder to walk and
 * throws when an entry has none.
 */
#include "archive/ArchiveItemSet.h"

#include <algorithm>
#include <new>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveIterator.h"
#include "core/MxThrow.h"

namespace {

MxArchiveFolder* folderOf(MxArchiveItem* entry) {
  auto* folder = static_cast<MxArchiveFolder*>(entry->getInterface(MxIid::ArchiveFolder));
  if (!folder) MX_THROW(MxStatus::NullObject);
  return folder;
}

bool meets(MxArchiveItem* item, uint32_t kindMask, uint32_t excluded) {
  const uint32_t flags = item->getFlags();
  return (flags & kindMask) && !(flags & excluded);
}

// attributesAnd has to start with all bits set, as getStatistics arranges, or it would stay 0.
// Attributes 0x21 and 0x20 give 0x21 for the or and 0x20 for the and.
void count(MxItemStatistics& s, MxArchiveItem* item, bool folder) {
  if (folder)
    ++s.folders;
  else
    ++s.files;
  s.size += item->getSize();
  s.compressedSize += item->getCompressedSize();
  s.attributesOr |= item->getAttributes();
  s.attributesAnd &= item->getAttributes();
}

// Counts a folder's contents down to depth levels; answers the deepest level reached.
uint32_t countContents(MxItemStatistics& s, MxArchiveFolder* folder, uint32_t kindMask,
                       uint32_t excluded, uint32_t level, uint32_t depth) {
  uint32_t deepest = level;
  MxPtr<MxIterator> it;
  if (kindMask & MxItemKind::Files) {
    createArchiveIterator(it, folder, MxItemKind::Files, false, 0, excluded);
    while (MxArchiveItem* item = it->next()) count(s, item, false);
  }
  // Folders are counted without testing kindMask, because getStatistics returns before coming here
  // when folders are not asked for.
  createArchiveIterator(it, folder, MxItemKind::Folders, false, 0, excluded);
  while (MxArchiveItem* sub = it->next()) {
    count(s, sub, true);
    if (level < depth)
      deepest = std::max(deepest, countContents(s, folderOf(sub), kindMask, excluded, level + 1,
                                                depth));
  }
  return deepest;
}

// Visits a folder's files, then its folders (descending on answer 0); 4 cancels.
int32_t visitContents(MxArchiveFolder* folder, void* argument, MxItemVisitor visitor,
                      void* userData, uint32_t kindMask, uint32_t excluded, uint32_t level,
                      uint32_t depth) {
  MxPtr<MxIterator> it;
  if (kindMask & MxItemKind::Files) {
    createArchiveIterator(it, folder, MxItemKind::Files, false, 0, excluded);
    while (MxArchiveItem* item = it->next())
      if (visitor(argument, item, userData) == 4) return 4;
  }
  if (!(kindMask & MxItemKind::Folders)) return 0;
  createArchiveIterator(it, folder, MxItemKind::Folders, false, 0, excluded);
  while (MxArchiveItem* sub = it->next()) {
    const int32_t answer = visitor(argument, sub, userData);
    if (answer == 4) return 4;
    // Only answer 0 opens the folder; another value, except 4, skips its contents and goes on with
    // the next one. A cancel from below is passed up level by level.
    if (answer == 0 && level < depth &&
        visitContents(folderOf(sub), argument, visitor, userData, kindMask, excluded, level + 1,
                      depth) == 4)
      return 4;
  }
  return 0;
}

// Looks for the same object, not for an equal name. Level 1 is the folder's direct contents, so a
// depth of 1 opens no sub-folders.
bool inFolder(MxArchiveFolder* folder, MxArchiveItem* item, uint32_t level, uint32_t depth) {
  MxPtr<MxIterator> it;
  createArchiveIterator(it, folder, MxItemKind::Files, false, 0, 0);
  while (MxArchiveItem* f = it->next())
    if (f == item) return true;
  createArchiveIterator(it, folder, MxItemKind::Folders, false, 0, 0);
  while (MxArchiveItem* sub = it->next()) {
    if (sub == item) return true;
    if (level < depth && inFolder(folderOf(sub), item, level + 1, depth)) return true;
  }
  return false;
}

}  // namespace

MxPtr<ArchiveItemSet> ArchiveItemSet::create() {
  auto* set = new (std::nothrow) ArchiveItemSet();
  if (!set) MX_THROW(MxStatus::NoMemory);
  return MxPtr<ArchiveItemSet>(set);
}

void* ArchiveItemSet::getInterface(uint32_t id) {
  if (id == MxIid::ArchiveFolder || id == MxIid::ArchiveItemSet)
    return static_cast<MxArchiveItemSet*>(this);
  return nullptr;
}

void ArchiveItemSet::createIterator(MxPtr<MxIterator>& out, uint32_t flags, bool recursive,
                                    uint32_t sortKey, uint32_t excluded) {
  createArchiveIterator(out, this, flags ? flags : MxItemKind::Both, recursive, sortKey, excluded);
}

// One chosen folder with three files in it, beside two chosen files, counts 6 for both kinds and 5
// for files alone when recursive. An entry added twice counts twice, since add does not check for
// duplicates.
uint32_t ArchiveItemSet::getItemCount(uint32_t kindMask, bool recursive) {
  uint32_t n = 0;
  if (recursive)
    for (const MxPtr<MxArchiveItem>& f : folders_) n += folderOf(f.get())->getItemCount(kindMask, true);
  if (kindMask & MxItemKind::Folders) n += static_cast<uint32_t>(folders_.size());
  if (kindMask & MxItemKind::Files) n += static_cast<uint32_t>(items_.size());
  return n;
}

// Folders come first in the numbering when they are asked for. With 2 folders and 3 files, index 3
// is the second file for both kinds but past the end for files alone. The null past the end is
// what stops an iterator over the set.
MxArchiveItem* ArchiveItemSet::getItem(uint32_t index, uint32_t kindMask) {
  size_t i = index;
  if (kindMask & MxItemKind::Folders) {
    if (i < folders_.size()) return folders_[i].get();
    i -= folders_.size();
  }
  if ((kindMask & MxItemKind::Files) && i < items_.size()) return items_[i].get();
  return nullptr;
}

MxArchiveItem* ArchiveItemSet::findItem(const char16_t* name, uint32_t kindMask) {
  if (!name) MX_THROW(MxStatus::InvalidArgument);
  if (kindMask & MxItemKind::Folders)
    for (const MxPtr<MxArchiveItem>& f : folders_)
      if (MxString::compare(f->getName(), name) == 0) return f.get();
  if (kindMask & MxItemKind::Files)
    for (const MxPtr<MxArchiveItem>& i : items_)
      if (MxString::compare(i->getName(), name) == 0) return i.get();
  return nullptr;
}

void ArchiveItemSet::add(MxArchiveItem* item) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  if (item->getInterface(MxIid::ArchiveFolderItem))
    folders_.emplace_back(item);
  else
    items_.emplace_back(item);
}

void ArchiveItemSet::addContents(MxArchiveFolder* folder) {
  if (!folder) MX_THROW(MxStatus::InvalidArgument);
  // Another set answers null here, because its getInterface does not know this id, and so its
  // entries are copied one by one.
  if (auto* entry = static_cast<MxArchiveItem*>(folder->getInterface(MxIid::ArchiveFolderItem))) {
    add(entry);
    return;
  }
  for (uint32_t i = 0; MxArchiveItem* sub = folder->getItem(i, MxItemKind::Folders); ++i)
    folders_.emplace_back(sub);
  for (uint32_t i = 0; MxArchiveItem* file = folder->getItem(i, MxItemKind::Files); ++i)
    items_.emplace_back(file);
}

bool ArchiveItemSet::contains(MxArchiveItem* item, uint32_t depth) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  for (const MxPtr<MxArchiveItem>& i : items_)
    if (i.get() == item) return true;
  for (const MxPtr<MxArchiveItem>& f : folders_)
    if (f.get() == item) return true;
  if (depth == 0) return false;
  for (const MxPtr<MxArchiveItem>& f : folders_)
    if (inFolder(folderOf(f.get()), item, 1, depth)) return true;
  return false;
}

void ArchiveItemSet::clear() {
  items_.clear();
  folders_.clear();
}

uint32_t ArchiveItemSet::getStatistics(MxItemStatistics* out, uint32_t kindMask,
                                       uint32_t excluded, uint32_t depth) {
  if (!out) MX_THROW(MxStatus::InvalidArgument);
  *out = MxItemStatistics{0, 0, 0, 0, 0, 0xFFFFFFFFu};
  uint32_t deepest = 1;
  for (const MxPtr<MxArchiveItem>& i : items_)
    if (meets(i.get(), kindMask, excluded)) count(*out, i.get(), false);
  // Without the folder kind, files inside the chosen folders are left out too, and the answer is
  // 1.
  if (!(kindMask & MxItemKind::Folders)) return deepest;
  for (const MxPtr<MxArchiveItem>& f : folders_) {
    if (!meets(f.get(), kindMask, excluded)) continue;
    count(*out, f.get(), true);
    // Chosen entries are level 1, so their contents start at 2 and the limit moves up by one. With
    // depth 1 the direct contents are counted and the answer is 2; with depth 2 their sub-folders
    // are opened too.
    if (depth > 0)
      deepest = std::max(deepest, countContents(*out, folderOf(f.get()), kindMask, excluded, 2,
                                                depth + 1));
  }
  return deepest;
}

// Visits the chosen files first, then each folder followed by its contents. Answer 4 ends the
// whole walk and is returned. The visitor must not add to or clear this set, because that would
// invalidate the loops over its lists.
int32_t ArchiveItemSet::forEach(void* argument, MxItemVisitor visitor, void* userData,
                                uint32_t kindMask, uint32_t excluded, uint32_t depth) {
  if (!visitor) MX_THROW(MxStatus::InvalidArgument);
  for (const MxPtr<MxArchiveItem>& i : items_)
    if (meets(i.get(), kindMask, excluded) && visitor(argument, i.get(), userData) == 4) return 4;
  for (const MxPtr<MxArchiveItem>& f : folders_) {
    if (!meets(f.get(), kindMask, excluded)) continue;
    const int32_t answer = visitor(argument, f.get(), userData);
    if (answer == 4) return 4;
    if (answer == 0 && depth > 0 &&
        visitContents(folderOf(f.get()), argument, visitor, userData, kindMask, excluded, 1,
                      depth) == 4)
      return 4;
  }
  return 0;
}

void mxCreateArchiveItemSet(MxPtr<MxArchiveItemSet>& out) {
  // The temporary pointer keeps the set alive until the statement ends, by which time out holds
  // it.
  out = ArchiveItemSet::create().get();
}
