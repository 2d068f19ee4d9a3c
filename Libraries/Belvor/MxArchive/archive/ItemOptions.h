/*
 * Holds one item's archive options and offers them through three interfaces: the options
 * themselves, their saved form and a list of signatures. Inline setters take a value as it is,
 * while those defined elsewhere check, convert or forward it first. The profile and the attached
 * object are references shared with whoever set them; the method and the signatures are members
 * and live exactly as long as the object.
 */
#pragma once
// The toolkit's item options (see MxItemOptions.h). Setters check their ranges and fail with
// 104 without changing the field; a loaded blob is taken as stored.
#include <cstdint>

#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxString.h"
#include "archive/EncryptionRule.h"
#include "archive/TextOf.h"
#include "crypto/SignatureList.h"

class ItemOptions : public MxObjectImpl<MxItemOptions, MxPersistMemory> {
 public:
  // Options reset for the archive type.
  static MxPtr<ItemOptions> create(uint32_t archiveType);
  // A copy of another object's values, read through its getters and written through this
  // object's setters (an out-of-range source value fails with 104).
  static MxPtr<ItemOptions> createCopy(MxItemOptions* source);

  void* getInterface(uint32_t id) override;

  uint32_t sizeMax(uint32_t flags) override;
  // Returns the bytes read, so a caller can go on behind the blob. save returns the bytes written,
  // which can be fewer than sizeMax gave.
  uint32_t load(const void* data, uint32_t size, uint32_t flags) override;
  uint32_t save(void* buffer, uint32_t size, uint32_t flags) override;

  uint8_t getStoreFlags() override { return storeFlags_; }
  void setStoreFlags(uint8_t flags) override { storeFlags_ = flags; }
  int32_t getAttributeKeepMask() override { return keepMask_; }
  void setAttributeKeepMask(int32_t mask) override { keepMask_ = mask; }
  // Hands out the stored method itself, so a change made through the reference alters these
  // options without passing a setter.
  MxCompressMethod& getCompressMethod() override { return method_; }
  uint32_t getCompressMethod(uint16_t* level, uint16_t* options) override;
  void setCompressMethod(const MxCompressMethod& method) override;
  void setCompressMethod(uint32_t id, uint16_t level, uint16_t options) override;
  void getCompressProfile(MxPtr<MxCompressProfile>& out) override { out = profile_; }
  // Null removes the profile.
  void setCompressProfile(MxCompressProfile* profile) override { profile_ = profile; }
  uint8_t getModeByte() override { return modeByte_; }
  void setModeByte(uint8_t mode) override;
  uint16_t getEncryption(uint16_t* bits, uint16_t* flags) override;
  void setEncryption(uint16_t algorithm, uint16_t bits, uint16_t flags) override;
  uint8_t getStreamLevel() override { return streamLevel_; }
  void setStreamLevel(uint8_t level) override;
  uint8_t getNameForm() override { return nameForm_; }
  void setNameForm(uint8_t form) override;
  uint16_t getItemFlags() override { return itemFlags_; }
  void setItemFlags(uint16_t flags) override { itemFlags_ = flags; }
  uint8_t getOverwriteMode() override { return overwriteMode_; }
  void setOverwriteMode(uint8_t mode) override;
  uint8_t getDateCheck() override { return dateCheck_; }
  void setDateCheck(uint8_t check) override;
  uint8_t getSourceAction() override { return sourceAction_; }
  void setSourceAction(uint8_t action) override { sourceAction_ = action; }
  uint8_t getDateRestoreMask() override { return dateRestoreMask_; }
  void setDateRestoreMask(uint8_t mask) override { dateRestoreMask_ = mask; }
  uint8_t getPathMode() override { return pathMode_; }
  void setPathMode(uint8_t mode) override;
  const char16_t* getBaseFolder() override { return textOf(baseFolder_); }
  void setBaseFolder(const char16_t* path) override;
  void getAttachedObject(MxPtr<MxOptionsAttachment>& out) override { out = attached_; }
  // Null detaches the object, after which callAttached fails with NotReady.
  void setAttachedObject(MxOptionsAttachment* object) override { attached_ = object; }
  int32_t callAttached(const char16_t* text, int32_t value) override;
  void reset(uint32_t archiveType) override;
  uint32_t getAttributeSetMask() override { return setMask_; }
  void setAttributeSetMask(uint32_t mask) override { setMask_ = mask; }

  // The signers of the item (interface id 44); not persisted.
  SignatureList& signatures() { return signatures_; }

 private:
  // Private, because a bare object has no base folder yet and no method chosen for an archive
  // type; create adds both by calling reset.
  ItemOptions() = default;

  // The initial values from here to dateRestoreMask_ equal those that reset assigns, so change
  // both places together.
  uint8_t storeFlags_ = 0;
  // -1 has all 32 bits set.
  int32_t keepMask_ = -1;
  uint32_t setMask_ = 0;
  uint8_t modeByte_ = 2;
  EncryptionSetting encryption_;
  uint16_t itemFlags_ = 3;
  uint8_t streamLevel_ = 0;
  uint8_t nameForm_ = 0;
  uint8_t overwriteMode_ = 4;
  uint8_t dateCheck_ = 0;
  uint8_t sourceAction_ = 0;
  uint8_t pathMode_ = 1;
  uint8_t dateRestoreMask_ = 7;
  MxCompressMethod method_;
  MxPtr<MxCompressProfile> profile_;
  // Empty, or ending in a backslash when it came through setBaseFolder; load stores the text as
  // read.
  MxString baseFolder_;
  MxPtr<MxOptionsAttachment> attached_;
  SignatureList signatures_;
};
