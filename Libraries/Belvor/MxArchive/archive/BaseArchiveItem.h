#pragma once
// The common implementation of the item interfaces: the values every archive format has
// (parent folder, attributes, modify date, name, sizes, where the data lies, flags). Formats
// derive from it and override single operations.
#include <cstdint>

#include "MxArchive/MxArchiveItem.h"
#include "MxArchive/MxString.h"
#include "archive/TextOf.h"

class BaseArchiveItem : public MxObjectImpl<MxArchiveItemUpdate> {
 public:
  BaseArchiveItem();
  ~BaseArchiveItem() override;

  void* getInterface(uint32_t id) override;

  void* getArchive() override;
  uint32_t getAttributes() override { return attributes_; }
  uint32_t getCrc() override { return 0; }
  const char16_t* getComment() override { return nullptr; }
  uint32_t getMethod() override { return 0; }
  const char16_t* getMethodName(MxString& out) override;
  float getRatio() override;
  uint64_t getCompressedSize() override { return compressedSize_; }
  MxDate& getDate(MxDate& out, uint32_t kind) override;
  uint16_t getEncryption(uint16_t* bits, uint16_t* flags) override;
  const char16_t* getEncryptionName(MxString& out) override;
  uint16_t getFlags() override { return flags_; }
  bool getPath(MxString& out, MxArchiveFolder* stopAt, bool reset) override;
  const char16_t* getName() override { return textOf(name_); }
  MxArchiveFolder* getParent() override { return parent_; }
  uint64_t getSize() override { return size_; }
  void getStat(MxStat& stat, uint32_t options, MxArchiveFolder* stopAt) override;
  uint64_t getDataOffset(uint32_t) override { return dataOffset_; }
  uint32_t getVolume(uint32_t) override { return volume_; }
  uint32_t getInfoMask() override { return 0x001E006B; }

  // Keeps the folder and file flags in step: folder for attribute 0x10 or a Unix directory
  // mode in the high half, file otherwise.
  void setAttributes(uint32_t attributes) override;
  void setMethod(uint32_t) override {}
  void setCompressedSize(uint64_t size) override { compressedSize_ = size; }
  void setComment(const char16_t*) override {}
  void setDate(const MxDate& date, uint32_t kind) override;
  void setEncryption(uint16_t, uint16_t, uint16_t) override {}
  uint16_t setFlags(uint16_t bits, uint16_t mask) override;
  void setName(const char16_t* name) override;
  void applyOptions(MxItemOptions*) override {}
  void setParent(MxArchiveFolder* parent) override { parent_ = parent; }
  void setSize(uint64_t size) override { size_ = size; }
  void setStat(const MxStat& stat, uint32_t options) override;
  void setDataOffset(uint64_t offset, uint32_t volume, uint32_t) override;

  // The values a format's copy constructor takes over from another item.
  void copyFrom(const BaseArchiveItem& other);

  // The getPath and getArchive walks, shared with the tree's folder entries.
  static bool appendParentPath(MxArchiveFolder* parent, MxString& out, MxArchiveFolder* stopAt);
  static void* archiveOf(MxArchiveFolder* parent);

 protected:
  MxArchiveFolder* parent_ = nullptr;
  uint32_t attributes_ = 0;
  MxDate modifyDate_;
  MxString name_;
  uint64_t compressedSize_ = 0;
  uint64_t size_ = 0;
  uint64_t dataOffset_ = 0;
  uint32_t volume_ = 0;
  uint16_t flags_ = MxItemFlags::Constructed | MxItemFlags::File;
};
