#pragma once
// The folder tree of an archive and the ways to walk it: folders (MxArchiveFolder), folder
// entries that are both an item and a folder (MxArchiveFolderItem), iterators (MxIterator)
// and item sets (MxArchiveItemSet), which answer the folder interface too.
#include <cstdint>

#include "MxArchive/MxArchiveItem.h"
#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPtr.h"

// Walks items; next hands out pointers the tree owns (no reference is added).
class MX_EXPORT MxIterator : public MxObject {
 public:
  virtual void reset() = 0;
  virtual bool hasNext() = 0;
  virtual MxArchiveItem* next() = 0;

 protected:
  ~MxIterator() = default;
};

// Sort keys of createIterator; 0x8000 reverses the order.
namespace MxSortKey {
inline constexpr uint32_t None = 0;
inline constexpr uint32_t Name = 0x0001;
inline constexpr uint32_t NameNoCase = 0x4001;
inline constexpr uint32_t NameCollate = 0x2001;
inline constexpr uint32_t Path = 0x1001;
inline constexpr uint32_t PathNoCase = 0x5001;
inline constexpr uint32_t PathCollate = 0x3001;
inline constexpr uint32_t Extension = 0x0002;
inline constexpr uint32_t ExtensionNoCase = 0x4002;
inline constexpr uint32_t ExtensionCollate = 0x2002;
inline constexpr uint32_t Size = 0x0003;
inline constexpr uint32_t ModifyDate = 0x0004;
inline constexpr uint32_t CompressedSize = 0x0005;
inline constexpr uint32_t Ratio = 0x0006;
inline constexpr uint32_t Method = 0x0007;
inline constexpr uint32_t Crc = 0x0008;
inline constexpr uint32_t Comment = 0x0009;
inline constexpr uint32_t CommentNoCase = 0x4009;
inline constexpr uint32_t CommentCollate = 0x2009;
inline constexpr uint32_t Position = 0x000A;
inline constexpr uint32_t Reverse = 0x8000;
}  // namespace MxSortKey

class MX_EXPORT MxArchiveFolder : public MxObject {
 public:
  // flags: kind bits (0x10, 0x80) and required flag bits; 0 gives no iterator (on a folder).
  // A non-zero sort key gives a sorted iterator.
  virtual void createIterator(MxPtr<MxIterator>& out, uint32_t flags, bool recursive,
                              uint32_t sortKey, uint32_t excluded) = 0;
  virtual uint32_t getItemCount(uint32_t kindMask, bool recursive) = 0;
  // Folders first (with 0x10 in the mask), then files; null out of range.
  virtual MxArchiveItem* getItem(uint32_t index, uint32_t kindMask) = 0;
  virtual MxArchiveItem* findItem(const char16_t* path, uint32_t flags) = 0;

 protected:
  ~MxArchiveFolder() = default;
};

// The top of an archive's item tree as the archive itself answers it (interface id 6): every
// reader, writer and update in place is one, so an item finds its archive by walking up.
class MX_EXPORT MxArchiveRootFolder : public MxArchiveFolder {
 protected:
  ~MxArchiveRootFolder() = default;
};

// A folder entry of a tree (interface id 2): an item whose folder holds the entries below it.
class MX_EXPORT MxArchiveFolderItem : public MxArchiveItemUpdate {
 public:
  virtual MxArchiveFolder* getFolder() = 0;
  // The archive's own record of the folder, or null for an implicit folder.
  virtual MxArchiveItem* getLinkedItem() = 0;

 protected:
  ~MxArchiveFolderItem() = default;
};

// Visits the members of an item set: answers 0 go on (and descend into a folder), 4 cancel,
// anything else skips a folder's contents.
using MxItemVisitor = int32_t (*)(void* argument, MxArchiveItem* item, void* userData);

// Totals of getStatistics.
struct MxItemStatistics {
  uint32_t files;
  uint32_t folders;
  uint64_t size;
  uint64_t compressedSize;
  uint32_t attributesOr;
  uint32_t attributesAnd;
};

// Chosen items and folders, handed to an operation in place of a folder (interface id 37).
class MX_EXPORT MxArchiveItemSet : public MxArchiveFolder {
 public:
  virtual void add(MxArchiveItem* item) = 0;
  // A folder entry is added itself; any other folder adds its direct entries.
  virtual void addContents(MxArchiveFolder* folder) = 0;
  virtual bool contains(MxArchiveItem* item, uint32_t depth) = 0;
  virtual void clear() = 0;
  // Answers the deepest level reached (1 for the set itself).
  virtual uint32_t getStatistics(MxItemStatistics* out, uint32_t kindMask, uint32_t excluded,
                                 uint32_t depth) = 0;
  // 0, or 4 when the visitor cancelled.
  virtual int32_t forEach(void* argument, MxItemVisitor visitor, void* userData,
                          uint32_t kindMask, uint32_t excluded, uint32_t depth) = 0;

 protected:
  ~MxArchiveItemSet() = default;
};

MX_EXPORT void mxCreateArchiveItemSet(MxPtr<MxArchiveItemSet>& out);
