#pragma once
// A folder of an archive's item tree: its sub-folder entries and its file items, each list
// kept sorted by name (ordinally when the folder compares case-sensitively, else by the fixed
// fold of NameFold.h) unless entries were appended. A folder lives inside a root or a folder
// entry and is not counted itself.
#include <cstdint>
#include <vector>

#include "MxArchive/MxArchiveFolder.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxString.h"

class ArchiveFolderItem;

// Flags of the add operations.
namespace MxAddFlags {
inline constexpr uint32_t Append = 0x1;           // at the end, no search
inline constexpr uint32_t RenameOnClash = 0x2;    // "name(0)", "name(1)", ...
inline constexpr uint32_t Replace = 0x4;          // an equal name replaces the entry
inline constexpr uint32_t NameAsGiven = 0x8;      // no renaming of characters
}  // namespace MxAddFlags

// Lookup mask bit: only real folders, never a link to one.
inline constexpr uint32_t MX_FIND_REAL_FOLDERS = 0x8000000;

class ArchiveFolder : public MxArchiveFolder {
 public:
  // Bits of the flags byte.
  static constexpr uint8_t CaseSensitive = 0x1;
  static constexpr uint8_t FollowLinks = 0x2;

  ArchiveFolder();
  ArchiveFolder(const ArchiveFolder&) = delete;
  ArchiveFolder& operator=(const ArchiveFolder&) = delete;
  virtual ~ArchiveFolder();

  int32_t addRef() override { return 0; }
  int32_t release() override { return 0; }
  void* getInterface(uint32_t id) override;

  void createIterator(MxPtr<MxIterator>& out, uint32_t flags, bool recursive, uint32_t sortKey,
                      uint32_t excluded) override;
  uint32_t getItemCount(uint32_t kindMask, bool recursive) override;
  MxArchiveItem* getItem(uint32_t index, uint32_t kindMask) override;
  MxArchiveItem* findItem(const char16_t* path, uint32_t flags) override;

  // Insertion; each answers the entry placed, or null when the name is taken.
  MxArchiveItem* addItem(MxArchiveItemUpdate* item, uint32_t flags);
  ArchiveFolderItem* addFolderItem(ArchiveFolderItem* entry, uint32_t flags);
  // Places an item by its stored name (its path). The tree drops ".", ".." and leading
  // separators for every way of adding, so no entry can point outside an extraction folder.
  MxArchiveItem* addItemByPath(MxArchiveItemUpdate* item, uint32_t flags);
  void removeItem(MxArchiveItem* item);
  void removeFolderItem(ArchiveFolderItem* entry);
  void clear();
  void reserve(uint32_t count, uint32_t kindMask);

  MxArchiveItem* findByName(const char16_t* name, uint32_t kindMask);
  MxArchiveItem* findSameName(MxArchiveItem* item, uint32_t kindMask);
  // True when an entry here or below carries a pending update state or the changed flag.
  bool hasChanges();

  bool hasSubFolders() const { return !folders_.empty(); }
  uint8_t getFlags() const { return flags_; }
  void setFlags(uint8_t flags) {
    // Entries placed in one name order are not in order by another.
    if ((flags ^ flags_) & CaseSensitive && (!items_.empty() || !folders_.empty())) unordered_ = true;
    flags_ = flags;
  }
  MxArchiveFolder* getOwner() const { return owner_; }
  void setOwner(MxArchiveFolder* owner) { owner_ = owner; }
  MxObject* getRoot() const { return root_; }
  void setRoot(MxObject* root) { root_ = root; }
  // <0, 0, >0 by this folder's name order.
  int compareNames(const char16_t* a, const char16_t* b) const;

 protected:
  // Removes empty implicit folders below this one, innermost first.
  void pruneImplicitFolders();

 private:
  // A component of a path split in place: its text ends with a NUL.
  struct Component {
    const char16_t* text;
    uint32_t length;
  };
  // Where the path's leaf lives; null when a folder on the way is missing and create is off.
  ArchiveFolder* walkPath(const std::vector<Component>& components, bool create, bool realOnly);
  ArchiveFolder* resolvePath(MxString& leaf, const char16_t* path, bool create,
                             uint32_t& report, bool realOnly, bool forAdding);
  MxArchiveItem* followLink(const char16_t* name);
  size_t lowerBoundItem(const char16_t* name) const;
  size_t lowerBoundFolder(const char16_t* name) const;
  MxArchiveItem* placeByName(MxArchiveItemUpdate* item, ArchiveFolderItem* entry,
                             const MxString& leaf, uint32_t flags);
  MxArchiveItem* tryPlace(MxArchiveItemUpdate* item, ArchiveFolderItem* entry, uint32_t flags);

  std::vector<MxPtr<MxArchiveItemUpdate>> items_;
  std::vector<MxPtr<ArchiveFolderItem>> folders_;
  MxArchiveFolder* owner_ = nullptr;
  MxObject* root_ = nullptr;
  uint8_t flags_ = CaseSensitive;
  // The entries of an archive's folder come mostly in order, one folder's together: a lookup
  // tries the place the last one found before it searches. The places are only tried while
  // the entries are in name order (nothing appended out of order, no change of the order).
  mutable size_t itemHint_ = 0;
  mutable size_t folderHint_ = 0;
  bool unordered_ = false;
};
