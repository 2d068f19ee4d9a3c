/*
 * Supplies the default behaviour of an archive item: it stores the common values and answers with
 * neutral results for what it has no field for, such as encryption. Paths and the owning archive
 * are not stored but found through the chain of parent folders, so they follow a change of parent.
 * The attributes decide the folder and file flags, and the folder flag in turn decides whether a
 * path ends in a slash. getStat and setStat go through the virtual getters and setters, so a
 * derived format's overrides take effect there too.
 */
#include "archive/BaseArchiveItem.h"

#include "MxArchive/MxArchiveFolder.h"
#include "MxArchive/MxCompressMethod.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStat.h"

namespace {

bool isFolderAttributes(uint32_t attributes) {
  // Accepts the DOS directory bit or a Unix mode of type directory in the high half: 0x41ED0000
  // (mode 0755) is a folder, 0x81A40000 (a regular file, 0644) is not.
  return (attributes & 0x10) != 0 || (attributes >= 0x40000000u && attributes <= 0x4FFFFFFFu);
}

}  // namespace

BaseArchiveItem::BaseArchiveItem() = default;
BaseArchiveItem::~BaseArchiveItem() = default;

void* BaseArchiveItem::getInterface(uint32_t id) {
  switch (id) {
    case MxIid::ArchiveItem:
    case MxIid::ArchiveItemUpdate:
    case MxClsid::BaseArchiveItem:
      return static_cast<MxArchiveItemUpdate*>(this);
    default:
      return nullptr;
  }
}

// Climbs until a folder has no folder item interface, which marks the top of the tree, and asks
// that one for the root interface. Without a parent the result is null.
void* BaseArchiveItem::archiveOf(MxArchiveFolder* parent) {
  while (parent) {
    auto* entry = static_cast<MxArchiveFolderItem*>(parent->getInterface(MxIid::ArchiveFolderItem));
    if (!entry) return parent->getInterface(MxIid::ArchiveRootFolder);
    parent = entry->getParent();
  }
  return nullptr;
}

void* BaseArchiveItem::getArchive() { return archiveOf(parent_); }

bool BaseArchiveItem::appendParentPath(MxArchiveFolder* parent, MxString& out,
                                       MxArchiveFolder* stopAt) {
  if (!parent) return true;
  auto* entry = static_cast<MxArchiveFolderItem*>(parent->getInterface(MxIid::ArchiveFolderItem));
  if (!entry) return true;
  // Passes false for reset, so the parent's path is added to out instead of clearing it.
  return entry->getPath(out, stopAt, false);
}

const char16_t* BaseArchiveItem::getMethodName(MxString& out) {
  out = MxCompressMethod::getName(MX_CM_STORE);
  return out.str();
}

// The saving in percent: 200 bytes packed to 50 give 75, and data that grew from 200 to 300 gives
// -50. Size 0 is answered first to avoid dividing by zero.
float BaseArchiveItem::getRatio() {
  if (size_ == 0) return 0.0f;
  const double size = static_cast<double>(size_);
  const double packed = static_cast<double>(compressedSize_);
  return static_cast<float>((size - packed) / size * 100.0);
}

// Returns the modify date whatever kind is asked for, as it is the only date kept here.
MxDate& BaseArchiveItem::getDate(MxDate& out, uint32_t) {
  out = modifyDate_;
  return out;
}

uint16_t BaseArchiveItem::getEncryption(uint16_t* bits, uint16_t* flags) {
  if (bits) *bits = 0;
  if (flags) *flags = 0;
  return 0;
}

const char16_t* BaseArchiveItem::getEncryptionName(MxString& out) {
  out.empty();
  return out.str();
}

bool BaseArchiveItem::getPath(MxString& out, MxArchiveFolder* stopAt, bool reset) {
  if (reset) {
    out.empty();
    out.reallocate(260);
  }
  // The parents have to come first, since each step appends. A folder "docs" without a parent
  // gives "docs/".
  const bool result = appendParentPath(parent_, out, stopAt);
  out += name_;
  if (flags_ & MxItemFlags::Folder) out += u"/";
  return result;
}

void BaseArchiveItem::getStat(MxStat& stat, uint32_t options, MxArchiveFolder* stopAt) {
  // Read before the mask is narrowed to the name; afterwards the tests below could no longer see
  // what the caller asked for. The name is filled in any case.
  const uint16_t wanted = stat.getUsageMask();
  stat.setUsageMask(MX_STAT_NAME);
  if (options & 1) {
    MxString path;
    getPath(path, stopAt, true);
    stat.setName(path.str());
  } else {
    stat.setName(getName());
  }
  if (wanted & MX_STAT_ATTRIBUTES) stat.setAttributes(getAttributes());
  if (wanted & MX_STAT_MODIFY_DATE) {
    MxDate modified;
    getDate(modified, MX_DATE_MODIFY);
    if (!modified.isEmpty()) stat.setModifyDate(modified);
  }
  if (wanted & MX_STAT_SIZE) stat.setSize(getSize());
  if (wanted & MX_STAT_COMMENT) {
    const char16_t* comment = getComment();
    if (comment) stat.setComment(comment);
  }
}

// Both kind bits are cleared before one is set, so an item is never folder and file at once; the
// other flags stay.
void BaseArchiveItem::setAttributes(uint32_t attributes) {
  attributes_ = attributes;
  const bool folder = isFolderAttributes(attributes);
  flags_ = static_cast<uint16_t>((flags_ & ~(MxItemFlags::Folder | MxItemFlags::File)) |
                                 (folder ? MxItemFlags::Folder : MxItemFlags::File));
}

void BaseArchiveItem::setDate(const MxDate& date, uint32_t kind) {
  if (kind == MX_DATE_MODIFY) modifyDate_ = date;
}

uint16_t BaseArchiveItem::setFlags(uint16_t bits, uint16_t mask) {
  // The mask names the old bits to drop, then bits are added: flags 5 with mask 1 and bits 2 give
  // 6.
  flags_ = static_cast<uint16_t>(bits | (flags_ & ~mask));
  return flags_;
}

void BaseArchiveItem::setName(const char16_t* name) {
  name_.empty();
  if (name) name_ = name;
}

void BaseArchiveItem::setStat(const MxStat& stat, uint32_t) {
  const uint16_t mask = stat.getUsageMask();
  if (mask & MX_STAT_ATTRIBUTES) setAttributes(stat.getAttributes());
  if (mask & MX_STAT_COMMENT) setComment(stat.getComment().str());
  if (mask & MX_STAT_MODIFY_DATE) setDate(stat.getModifyDate(), MX_DATE_MODIFY);
  // Stored as it comes, so a full path from getStat would become the name.
  if (mask & MX_STAT_NAME) setName(stat.getName().str());
  if (mask & MX_STAT_SIZE) setSize(stat.getSize());
}

void BaseArchiveItem::setDataOffset(uint64_t offset, uint32_t volume, uint32_t) {
  dataOffset_ = offset;
  volume_ = volume;
}

void BaseArchiveItem::copyFrom(const BaseArchiveItem& other) {
  attributes_ = other.attributes_;
  compressedSize_ = other.compressedSize_;
  modifyDate_ = other.modifyDate_;
  flags_ = other.flags_;
  name_ = other.name_;
  // The copy points to the same parent but is not entered in that folder here.
  parent_ = other.parent_;
  size_ = other.size_;
  dataOffset_ = other.dataOffset_;
  volume_ = other.volume_;
}
