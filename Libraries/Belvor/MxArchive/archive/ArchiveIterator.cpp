/*
 * Steps through a folder's entries by index, filtered by kind, required flags and excluded flags,
 * and goes down into sub-folders on request. hasNext and next share lookAhead_ and get their
 * entries from fetch, which moves position_ on. In a recursive walk, fetch first drains the nested
 * iterator in sub_, which belongs to the folder last met. createArchiveIterator turns to a sorting
 * iterator instead when a sort key is given.
 */
#include "archive/ArchiveIterator.h"

#include <new>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveSortIterator.h"
#include "core/MxThrow.h"

// Flags without a kind bit mean both kinds. The remaining bits go to required_, where one match is
// enough.
ArchiveIterator::ArchiveIterator(MxArchiveFolder* folder, uint32_t flags, bool recursive,
                                 uint32_t excluded)
    : folder_(folder),
      kindMask_(flags & MxItemKind::Both ? flags & MxItemKind::Both : MxItemKind::Both),
      recursive_(recursive),
      required_(flags & ~MxItemKind::Both),
      excluded_(excluded) {}

void* ArchiveIterator::getInterface(uint32_t id) {
  return id == MxIid::Iterator || id == MxClsid::ArchiveIterator ? static_cast<MxIterator*>(this)
                                                                  : nullptr;
}

void ArchiveIterator::reset() {
  position_ = 0;
  lookAhead_ = nullptr;
  sub_.reset();
}

bool ArchiveIterator::accepts(MxArchiveItem* item) const {
  const uint32_t flags = item->getFlags();
  if (!(flags & kindMask_)) return false;
  if (required_ && !(flags & required_)) return false;
  return !(flags & excluded_);
}

MxArchiveItem* ArchiveIterator::fetch() {
  if (!recursive_) {
    while (MxArchiveItem* item = folder_->getItem(position_++, kindMask_)) {
      const uint32_t flags = item->getFlags();
      if ((!required_ || (flags & required_)) && !(flags & excluded_)) return item;
    }
    return nullptr;
  }
  for (;;) {
    if (sub_) {
      if (MxArchiveItem* item = sub_->next()) return item;
      sub_.reset();
    }
    // Folders are fetched even if only files are wanted, and sub_ is set before accepts is asked,
    // so a filtered-out folder is still walked. Folder a with file x gives a, then x for both
    // kinds, and just x for files.
    MxArchiveItem* entry = folder_->getItem(position_++, kindMask_ | MxItemKind::Folders);
    if (!entry) return nullptr;
    if (auto* folder = static_cast<MxArchiveFolder*>(entry->getInterface(MxIid::ArchiveFolder))) {
      auto* sub = new (std::nothrow)
          ArchiveIterator(folder, required_ | kindMask_, true, excluded_);
      if (!sub) MX_THROW(MxStatus::NoMemory);
      sub_ = sub;
    }
    if (accepts(entry)) return entry;
  }
}

bool ArchiveIterator::hasNext() {
  if (!lookAhead_) lookAhead_ = fetch();
  return lookAhead_ != nullptr;
}

// Once hasNext has fetched ahead, next hands out that entry and refills lookAhead_, so mixing the
// two calls neither skips nor repeats an entry.
MxArchiveItem* ArchiveIterator::next() {
  if (!lookAhead_) return fetch();
  MxArchiveItem* item = lookAhead_;
  lookAhead_ = fetch();
  return item;
}

void createArchiveIterator(MxPtr<MxIterator>& out, MxArchiveFolder* folder, uint32_t flags,
                           bool recursive, uint32_t sortKey, uint32_t excluded) {
  if (!folder) MX_THROW(MxStatus::InvalidArgument);
  if (sortKey != 0) {
    out = ArchiveSortIterator::create(folder, flags, recursive, sortKey, excluded).get();
    return;
  }
  auto* it = new (std::nothrow) ArchiveIterator(folder, flags, recursive, excluded);
  if (!it) MX_THROW(MxStatus::NoMemory);
  out = it;
}
