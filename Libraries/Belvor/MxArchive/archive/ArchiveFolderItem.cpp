/*
 * Lets one object act both as an item and as the folder below it. Folder calls go to the embedded
 * folder_, while item data comes from the linked record when there is one and from fixed answers
 * otherwise; without a record, name and flags live in name_ and ownFlags_. attachItem,
 * setLinkedItem and detachItem switch between the two states, and setParent hands the record the
 * same parent as the entry. getPath climbs those parents to build the full path, which getStat
 * uses on request.
 */
#include "archive/ArchiveFolderItem.h"

#include <new>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "archive/BaseArchiveItem.h"
#include "core/MxThrow.h"
#include "archive/TextOf.h"

namespace {

// Asked of a folder entry, answers it as an entry of this tree (other entries answer null).
constexpr uint32_t kTreeEntry = 0x7E5F0A11;
// Entries climbed at once when a path is made; a deeper path goes on in another round.
constexpr size_t kClimb = 32;

}  // namespace

ArchiveFolderItem::ArchiveFolderItem() { folder_.setOwner(folderFace()); }

// Clears the folder while name_ and linked_ still exist. Members are destroyed in reverse order of
// declaration, so both would otherwise be gone before folder_.
ArchiveFolderItem::~ArchiveFolderItem() { folder_.clear(); }

MxPtr<ArchiveFolderItem> createArchiveFolderItem(const char16_t* name, uint32_t length) {
  if (!name || length == 0) MX_THROW(MxStatus::InvalidArgument);
  auto* entry = new (std::nothrow) ArchiveFolderItem();
  if (!entry) MX_THROW(MxStatus::NoMemory);
  MxPtr<ArchiveFolderItem> held(entry);
  entry->name_.append(name, length);
  return held;
}

MxPtr<ArchiveFolderItem> createArchiveFolderItemForItem(MxArchiveItemUpdate* item) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  auto* entry = new (std::nothrow) ArchiveFolderItem();
  if (!entry) MX_THROW(MxStatus::NoMemory);
  MxPtr<ArchiveFolderItem> held(entry);
  item->setFlags(MxItemFlags::Folder, 0);
  entry->linked_ = item;
  return held;
}

// Each case must return the exact pointer type its caller casts the void* back to, because the two
// bases sit at different addresses. An id unknown here goes to the linked record, so the entry
// also answers for what its record supports.
void* ArchiveFolderItem::getInterface(uint32_t id) {
  switch (id) {
    case MxIid::ArchiveFolder:
      return folderFace();
    case MxIid::ArchiveFolderItem:
    case MxIid::ArchiveItem:
    case MxClsid::ArchiveFolderItem:
      return static_cast<MxArchiveFolderItem*>(this);
    case MxClsid::ArchiveFolder:
      return &folder_;
    case kTreeEntry:
      return this;
    default:
      return linked_ ? linked_->getInterface(id) : nullptr;
  }
}

void ArchiveFolderItem::createIterator(MxPtr<MxIterator>& out, uint32_t flags, bool recursive,
                                       uint32_t sortKey, uint32_t excluded) {
  folder_.createIterator(out, flags, recursive, sortKey, excluded);
}
uint32_t ArchiveFolderItem::getItemCount(uint32_t kindMask, bool recursive) {
  return folder_.getItemCount(kindMask, recursive);
}
MxArchiveItem* ArchiveFolderItem::getItem(uint32_t index, uint32_t kindMask) {
  return folder_.getItem(index, kindMask);
}
MxArchiveItem* ArchiveFolderItem::findItem(const char16_t* path, uint32_t flags) {
  return folder_.findItem(path, flags);
}

void* ArchiveFolderItem::getArchive() { return BaseArchiveItem::archiveOf(parent_); }
uint32_t ArchiveFolderItem::getAttributes() { return linked_ ? linked_->getAttributes() : 0x10; }
uint32_t ArchiveFolderItem::getCrc() { return linked_ ? linked_->getCrc() : 0; }
const char16_t* ArchiveFolderItem::getComment() {
  return linked_ ? linked_->getComment() : nullptr;
}
const char16_t* ArchiveFolderItem::getMethodName(MxString& out) {
  out.empty();
  return out.str();
}
float ArchiveFolderItem::getRatio() { return linked_ ? linked_->getRatio() : 0.0f; }
uint64_t ArchiveFolderItem::getCompressedSize() {
  return linked_ ? linked_->getCompressedSize() : 0;
}
MxDate& ArchiveFolderItem::getDate(MxDate& out, uint32_t kind) {
  if (linked_) return linked_->getDate(out, kind);
  out = MxDate();
  return out;
}
uint16_t ArchiveFolderItem::getEncryption(uint16_t* bits, uint16_t* flags) {
  if (bits) *bits = 0;
  if (flags) *flags = 0;
  return 0;
}
const char16_t* ArchiveFolderItem::getEncryptionName(MxString& out) {
  out.empty();
  return out.str();
}

// HasSubFolders is worked out from folder_ at each call rather than stored, so it appears as soon
// as a sub-folder has been added.
uint16_t ArchiveFolderItem::getFlags() {
  uint16_t flags = linked_ ? linked_->getFlags()
                           : static_cast<uint16_t>(ownFlags_ | MxItemFlags::Constructed |
                                                   MxItemFlags::ImplicitFolder);
  flags |= MxItemFlags::Folder;
  if (folder_.hasSubFolders()) flags |= MxItemFlags::HasSubFolders;
  return flags;
}

// Returns true when the climb ran out of folder entries and false when it met stopAt, whose own
// name is left out. For folder b inside a, the path is "a/b/" with true; with a as stopAt it is
// "b/" with false.
bool ArchiveFolderItem::getPath(MxString& out, MxArchiveFolder* stopAt, bool reset) {
  if (reset) out.empty();
  // The entries of this tree above are climbed here, and their names go in, outermost first,
  // into room made once: every extracted item's path passes through its folders.
  // The path stops at an entry by either of its faces: the entry's own, or the embedded
  // folder that getFolder hands out (the one a folder's contents are extracted from).
  ArchiveFolderItem* chain[kClimb];
  size_t depth = 0;
  bool result = true;
  for (ArchiveFolderItem* entry = this;;) {
    if (stopAt == entry->folderFace() || stopAt == &entry->folder_) {
      result = false;
      break;
    }
    chain[depth++] = entry;
    MxArchiveFolder* parent = entry->parent_;
    auto* above = parent ? static_cast<MxArchiveFolderItem*>(parent->getInterface(MxIid::ArchiveFolderItem)) : nullptr;
    if (!above) break;
    auto* next = static_cast<ArchiveFolderItem*>(above->getInterface(kTreeEntry));
    // With 40 nested entries, the inner 32 are in chain here and the entry above them writes the
    // outer 8. That has to happen with reset off and before out.length() is read below, so that
    // this round's names land behind its text.
    if (!next || depth == kClimb) {
      // Another kind of entry, or a deep path: that entry makes the path down to it.
      result = above->getPath(out, stopAt, false);
      break;
    }
    entry = next;
  }
  if (depth == 0) return result;
  const char16_t* names[kClimb];
  uint32_t lengths[kClimb];
  uint64_t added = 0;
  for (size_t i = 0; i < depth; ++i) {
    names[i] = chain[i]->getName();
    lengths[i] = MxString::length(names[i]);
    // One more for the slash behind each name. The 64-bit sum lets the check against MxNpos see
    // the true length before it is narrowed to 32 bits.
    added += lengths[i] + 1;
  }
  const uint32_t length = out.length();
  if (length + added >= MxNpos) MX_THROW(MxStatus::InvalidArgument);
  out.reallocate(static_cast<uint32_t>(length + added));
  char16_t* at = out.str() + length;
  // The innermost entry is at index 0, so chain is read backwards: for a depth of 2, i is 1 and
  // then 0.
  for (size_t i = depth; i-- > 0;) {
    for (uint32_t k = 0; k < lengths[i]; ++k) *at++ = names[i][k];
    *at++ = u'/';
  }
  *at = 0;
  return result;
}

const char16_t* ArchiveFolderItem::getName() { return linked_ ? linked_->getName() : textOf(name_); }
uint64_t ArchiveFolderItem::getSize() { return linked_ ? linked_->getSize() : 0; }

// The name is set last and from this entry, so it replaces one the record may have put there.
// Option 1 asks for the whole path, which carries getPath's trailing slash.
void ArchiveFolderItem::getStat(MxStat& stat, uint32_t options, MxArchiveFolder* stopAt) {
  const uint16_t wanted = stat.getUsageMask();
  if (linked_) {
    linked_->getStat(stat, 0, stopAt);
  } else {
    stat.setUsageMask(0);
    if (wanted & MX_STAT_ATTRIBUTES) stat.setAttributes(0x10);
  }
  if (options & 1) {
    MxString path;
    getPath(path, stopAt, true);
    stat.setName(path.str());
  } else {
    stat.setName(getName());
  }
}

uint64_t ArchiveFolderItem::getDataOffset(uint32_t selector) {
  return linked_ ? linked_->getDataOffset(selector) : 0;
}
uint32_t ArchiveFolderItem::getVolume(uint32_t selector) {
  return linked_ ? linked_->getVolume(selector) : 0;
}
uint32_t ArchiveFolderItem::getInfoMask() { return linked_ ? linked_->getInfoMask() : 0x000E0023; }

// An implicit folder has nowhere to keep this value, so it is dropped. The same holds for the
// other setters that do nothing without linked_.
void ArchiveFolderItem::setAttributes(uint32_t attributes) {
  if (linked_) linked_->setAttributes(attributes);
}
void ArchiveFolderItem::setMethod(uint32_t method) {
  if (linked_) linked_->setMethod(method);
}
void ArchiveFolderItem::setCompressedSize(uint64_t size) {
  if (linked_) linked_->setCompressedSize(size);
}
void ArchiveFolderItem::setComment(const char16_t* comment) {
  if (linked_) linked_->setComment(comment);
}
void ArchiveFolderItem::setDate(const MxDate& date, uint32_t kind) {
  if (linked_) linked_->setDate(date, kind);
}
void ArchiveFolderItem::setEncryption(uint16_t algorithm, uint16_t bits, uint16_t flags) {
  if (linked_) linked_->setEncryption(algorithm, bits, flags);
}

// Mask bits are cleared before the new ones are set, so a mask of 0 only adds. Own flags 0x3 with
// bits 0x4 and mask 0x1 become 0x6. The answer also holds the flags that getFlags computes.
uint16_t ArchiveFolderItem::setFlags(uint16_t bits, uint16_t mask) {
  if (linked_) return linked_->setFlags(bits, mask);
  ownFlags_ = (ownFlags_ & ~static_cast<uint32_t>(mask)) | bits;
  return getFlags();
}

void ArchiveFolderItem::setName(const char16_t* name) {
  if (!name) MX_THROW(MxStatus::InvalidArgument);
  if (linked_)
    linked_->setName(name);
  else
    name_ = name;
}

void ArchiveFolderItem::applyOptions(MxItemOptions* options) {
  if (linked_) linked_->applyOptions(options);
}

void ArchiveFolderItem::setParent(MxArchiveFolder* parent) {
  parent_ = parent;
  if (linked_) linked_->setParent(parent);
}

void ArchiveFolderItem::setSize(uint64_t size) {
  if (linked_) linked_->setSize(size);
}
void ArchiveFolderItem::setStat(const MxStat& stat, uint32_t options) {
  if (linked_) linked_->setStat(stat, options);
}
void ArchiveFolderItem::setDataOffset(uint64_t offset, uint32_t volume, uint32_t selector) {
  if (linked_) linked_->setDataOffset(offset, volume, selector);
}

void ArchiveFolderItem::attachItem(MxArchiveItemUpdate* item) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  name_.empty();
  setLinkedItem(item);
}

// Null is allowed and drops the link, but the record's name is then not kept; detachItem does
// that.
void ArchiveFolderItem::setLinkedItem(MxArchiveItemUpdate* item) {
  linked_ = item;
  if (linked_) {
    linked_->setFlags(MxItemFlags::Folder, 0);
    linked_->setParent(parent_);
  }
}

// The name is taken while the record is still held, since dropping the link may destroy the record
// and its text. Later calls get the implicit folder's answers, such as size 0.
void ArchiveFolderItem::detachItem() {
  if (!linked_) return;
  name_ = linked_->getName();
  linked_.reset();
}
