#pragma once
// The item interfaces every archive format implements: MxArchiveItem reads an entry's values,
// MxArchiveItemUpdate (which extends it) also changes them. Items live in the folder tree of
// their archive (MxArchiveFolder.h); a folder tree's own folder entries implement them too.
#include <cstdint>

#include "MxArchive/MxDate.h"
#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxString.h"

class MxArchiveFolder;
class MxItemOptions;
class MxStat;

// Bits of the item flag word.
namespace MxItemFlags {
inline constexpr uint16_t Constructed = 0x0001;
inline constexpr uint16_t Folder = 0x0010;
inline constexpr uint16_t ImplicitFolder = 0x0020;
inline constexpr uint16_t HasSubFolders = 0x0040;
inline constexpr uint16_t File = 0x0080;
inline constexpr uint16_t Changed = 0x2000;
inline constexpr uint16_t Link = 0x4000;
// While an archive is updated in place: the item's state.
inline constexpr uint16_t StateNew = 0x2;
inline constexpr uint16_t StateRewritten = 0x4;
inline constexpr uint16_t StateDeleted = 0x8;
}  // namespace MxItemFlags

// Item kind masks of folder, set and iterator operations.
namespace MxItemKind {
inline constexpr uint32_t Folders = 0x10;
inline constexpr uint32_t Files = 0x80;
inline constexpr uint32_t Both = 0x90;
}  // namespace MxItemKind

class MX_EXPORT MxArchiveItem : public MxObject {
 public:
  // The archive's root interface (id 6), or null for an item outside a tree.
  virtual void* getArchive() = 0;
  // Windows attribute bits low, a Unix mode in the high 16 bits for items from Unix hosts.
  virtual uint32_t getAttributes() = 0;
  virtual uint32_t getCrc() = 0;
  virtual const char16_t* getComment() = 0;
  virtual uint32_t getMethod() = 0;
  virtual const char16_t* getMethodName(MxString& out) = 0;
  // Percent saved: (size - compressed size) / size * 100; 0 for an empty item.
  virtual float getRatio() = 0;
  virtual uint64_t getCompressedSize() = 0;
  // kind: 1 access, 2 modify, 4 create.
  virtual MxDate& getDate(MxDate& out, uint32_t kind) = 0;
  // Either out may be null.
  virtual uint16_t getEncryption(uint16_t* bits, uint16_t* flags) = 0;
  virtual const char16_t* getEncryptionName(MxString& out) = 0;
  virtual uint16_t getFlags() = 0;
  // The item's path in its tree with '/' separators (folders end in '/'). reset empties out
  // first; the walk up stops at stopAt.
  virtual bool getPath(MxString& out, MxArchiveFolder* stopAt, bool reset) = 0;
  virtual const char16_t* getName() = 0;
  virtual MxArchiveFolder* getParent() = 0;
  virtual uint64_t getSize() = 0;
  // Fills what the stat's usage mask asks for; options bit 0 names it by its path.
  virtual void getStat(MxStat& stat, uint32_t options, MxArchiveFolder* stopAt) = 0;
  virtual uint64_t getDataOffset(uint32_t selector) = 0;
  virtual uint32_t getVolume(uint32_t selector) = 0;
  // Low half: the MxStat usage bits getStat can fill; high half: which values are meaningful
  // (0x10000 the CRC, 0x40000 the compressed size, ...).
  virtual uint32_t getInfoMask() = 0;

 protected:
  ~MxArchiveItem() = default;
};

class MX_EXPORT MxArchiveItemUpdate : public MxArchiveItem {
 public:
  virtual void setAttributes(uint32_t attributes) = 0;
  virtual void setMethod(uint32_t method) = 0;
  virtual void setCompressedSize(uint64_t size) = 0;
  virtual void setComment(const char16_t* comment) = 0;
  virtual void setDate(const MxDate& date, uint32_t kind) = 0;
  virtual void setEncryption(uint16_t algorithm, uint16_t bits, uint16_t flags) = 0;
  // flags = bits | (flags & ~mask); answers the new flags.
  virtual uint16_t setFlags(uint16_t bits, uint16_t mask) = 0;
  virtual void setName(const char16_t* name) = 0;
  virtual void applyOptions(MxItemOptions* options) = 0;
  // A plain back pointer: the folder takes no reference through it.
  virtual void setParent(MxArchiveFolder* parent) = 0;
  virtual void setSize(uint64_t size) = 0;
  virtual void setStat(const MxStat& stat, uint32_t options) = 0;
  virtual void setDataOffset(uint64_t offset, uint32_t volume, uint32_t selector) = 0;

 protected:
  ~MxArchiveItemUpdate() = default;
};
