#pragma once
// A folder entry of the item tree: an item (the archive's own record of the folder when there
// is one, else an implicit folder that exists because items lie below it) and the folder that
// holds the entries below it.
#include <cstdint>

#include "MxArchive/MxArchiveFolder.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxString.h"
#include "archive/ArchiveFolder.h"

class ArchiveFolderItem : public MxObjectImpl<MxArchiveFolderItem, MxArchiveFolder> {
 public:
  friend MxPtr<ArchiveFolderItem> createArchiveFolderItem(const char16_t* name, uint32_t length);
  friend MxPtr<ArchiveFolderItem> createArchiveFolderItemForItem(MxArchiveItemUpdate* item);
  ~ArchiveFolderItem() override;

  void* getInterface(uint32_t id) override;
  MxArchiveFolder* folderFace() { return static_cast<MxArchiveFolder*>(this); }
  MxArchiveItem* itemFace() { return static_cast<MxArchiveFolderItem*>(this); }

  // MxArchiveFolderItem
  MxArchiveFolder* getFolder() override { return &folder_; }
  MxArchiveItem* getLinkedItem() override { return linked_.get(); }
  ArchiveFolder& folder() { return folder_; }
  MxArchiveItemUpdate* linkedItem() { return linked_.get(); }

  // The folder face: slots 3 to 6 are the embedded folder's.
  void createIterator(MxPtr<MxIterator>& out, uint32_t flags, bool recursive, uint32_t sortKey,
                      uint32_t excluded) override;
  uint32_t getItemCount(uint32_t kindMask, bool recursive) override;
  MxArchiveItem* getItem(uint32_t index, uint32_t kindMask) override;
  MxArchiveItem* findItem(const char16_t* path, uint32_t flags) override;

  // The item face.
  void* getArchive() override;
  uint32_t getAttributes() override;
  uint32_t getCrc() override;
  const char16_t* getComment() override;
  uint32_t getMethod() override { return 0; }
  const char16_t* getMethodName(MxString& out) override;
  float getRatio() override;
  uint64_t getCompressedSize() override;
  MxDate& getDate(MxDate& out, uint32_t kind) override;
  uint16_t getEncryption(uint16_t* bits, uint16_t* flags) override;
  const char16_t* getEncryptionName(MxString& out) override;
  uint16_t getFlags() override;
  bool getPath(MxString& out, MxArchiveFolder* stopAt, bool reset) override;
  const char16_t* getName() override;
  MxArchiveFolder* getParent() override { return parent_; }
  uint64_t getSize() override;
  void getStat(MxStat& stat, uint32_t options, MxArchiveFolder* stopAt) override;
  uint64_t getDataOffset(uint32_t selector) override;
  uint32_t getVolume(uint32_t selector) override;
  uint32_t getInfoMask() override;

  void setAttributes(uint32_t attributes) override;
  void setMethod(uint32_t method) override;
  void setCompressedSize(uint64_t size) override;
  void setComment(const char16_t* comment) override;
  void setDate(const MxDate& date, uint32_t kind) override;
  void setEncryption(uint16_t algorithm, uint16_t bits, uint16_t flags) override;
  uint16_t setFlags(uint16_t bits, uint16_t mask) override;
  void setName(const char16_t* name) override;
  void applyOptions(MxItemOptions* options) override;
  void setParent(MxArchiveFolder* parent) override;
  void setSize(uint64_t size) override;
  void setStat(const MxStat& stat, uint32_t options) override;
  void setDataOffset(uint64_t offset, uint32_t volume, uint32_t selector) override;

  // The item becomes the entry's record: the own name is emptied, the item gets the parent.
  void attachItem(MxArchiveItemUpdate* item);
  void setLinkedItem(MxArchiveItemUpdate* item);
  // The record's name becomes the own name and the link is dropped.
  void detachItem();

 private:
  ArchiveFolderItem();

  MxArchiveFolder* parent_ = nullptr;
  ArchiveFolder folder_;
  MxString name_;
  MxPtr<MxArchiveItemUpdate> linked_;
  uint32_t ownFlags_ = 0;
};

// An implicit folder (null name or length 0: 104).
MxPtr<ArchiveFolderItem> createArchiveFolderItem(const char16_t* name, uint32_t length);
// An entry linked to the item, which becomes a folder (null: 104).
MxPtr<ArchiveFolderItem> createArchiveFolderItemForItem(MxArchiveItemUpdate* item);
