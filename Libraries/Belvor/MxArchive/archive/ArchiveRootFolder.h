#pragma once
// The root of an archive's item tree, counted on its own, with the archive comment, the
// number of volumes and the length of data in front of the archive.
#include <cstdint>

#include "MxArchive/MxString.h"
#include "archive/ArchiveFolder.h"
#include "archive/TextOf.h"

class ArchiveRootFolder : public ArchiveFolder, public MxObjBaseMT {
 public:
  friend MxPtr<ArchiveRootFolder> createArchiveRootFolder();

  int32_t addRef() override { return incrementRefs(); }
  int32_t release() override { return decrementRefs(); }
  void* getInterface(uint32_t id) override;

  const char16_t* getComment() const { return textOf(comment_); }
  void setComment(const char16_t* text);
  int32_t getVolumeCount() const { return volumeCount_; }
  void setVolumeCount(int32_t n) { volumeCount_ = n; }
  int32_t getPrefixLength() const { return prefixLength_; }
  void setPrefixLength(int32_t n) { prefixLength_ = n; }
  // The archive becomes owner and root; names compare as its flags say; link following is
  // off again and empty implicit folders are removed.
  void attachToArchive(MxObject* archive, MxArchiveFolder* archiveFolder, uint32_t archiveFlags);

 private:
  ArchiveRootFolder() = default;

  MxString comment_;
  int32_t volumeCount_ = 1;
  int32_t prefixLength_ = 0;
};

// A new root: one volume, no comment, no prefix (101 without memory).
MxPtr<ArchiveRootFolder> createArchiveRootFolder();
