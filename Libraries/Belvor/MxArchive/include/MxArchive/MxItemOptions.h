#pragma once
// Item options: how one file is added to or extracted from an archive (compression method and
// profile, encryption, how its stored name is formed, which attributes and dates are kept,
// what happens to an existing target) and the base folder relative names start from. One
// object serves both directions; each writer and extractor reads what it needs.
#include <cstdint>

#include "MxArchive/MxCompressMethod.h"
#include "MxArchive/MxCompressProfile.h"
#include "MxArchive/MxArchiveType.h"
#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPersistMemory.h"
#include "MxArchive/MxPtr.h"


// Bits of the item flag word.
namespace MxItemOptionFlags {
inline constexpr uint16_t FolderRecord = 0x1;
inline constexpr uint16_t StatForm = 0x2;
inline constexpr uint16_t LowerCaseNames = 0x4;
inline constexpr uint16_t UpperCaseNames = 0x8;
inline constexpr uint16_t FollowSymbolicLinks = 0x10;
inline constexpr uint16_t FollowHardLinks = 0x20;
inline constexpr uint16_t KeepUserId = 0x40;
inline constexpr uint16_t KeepGroupId = 0x80;
inline constexpr uint16_t KeepSourceSignatures = 0x800;
inline constexpr uint16_t CopyModeMask = 0xF800;
}  // namespace MxItemOptionFlags

// Encryption flags that a non-zero algorithm gets when given 0.
inline constexpr uint16_t MX_ITEM_ENCRYPTION_DEFAULT_FLAGS = 0x4101;

// The object item options can carry for a client; callAttached reaches it.
class MX_EXPORT MxOptionsAttachment : public MxObject {
 public:
  virtual int32_t call(const char16_t* text, int32_t value) = 0;

 protected:
  ~MxOptionsAttachment() = default;
};

class MX_EXPORT MxItemOptions : public MxObject {
 public:
  virtual uint8_t getStoreFlags() = 0;
  virtual void setStoreFlags(uint8_t flags) = 0;
  virtual int32_t getAttributeKeepMask() = 0;
  virtual void setAttributeKeepMask(int32_t mask) = 0;
  virtual MxCompressMethod& getCompressMethod() = 0;
  // Either out may be null.
  virtual uint32_t getCompressMethod(uint16_t* level, uint16_t* options) = 0;
  virtual void setCompressMethod(const MxCompressMethod& method) = 0;
  virtual void setCompressMethod(uint32_t id, uint16_t level, uint16_t options) = 0;
  virtual void getCompressProfile(MxPtr<MxCompressProfile>& out) = 0;
  virtual void setCompressProfile(MxCompressProfile* profile) = 0;
  virtual uint8_t getModeByte() = 0;
  virtual void setModeByte(uint8_t mode) = 0;  // 0..2
  // Either out may be null.
  virtual uint16_t getEncryption(uint16_t* bits, uint16_t* flags) = 0;
  virtual void setEncryption(uint16_t algorithm, uint16_t bits, uint16_t flags) = 0;
  virtual uint8_t getStreamLevel() = 0;
  virtual void setStreamLevel(uint8_t level) = 0;  // 0..9
  virtual uint8_t getNameForm() = 0;
  virtual void setNameForm(uint8_t form) = 0;  // 0..2
  virtual uint16_t getItemFlags() = 0;
  virtual void setItemFlags(uint16_t flags) = 0;
  virtual uint8_t getOverwriteMode() = 0;
  virtual void setOverwriteMode(uint8_t mode) = 0;  // 0..4
  virtual uint8_t getDateCheck() = 0;
  virtual void setDateCheck(uint8_t check) = 0;  // 0..2
  virtual uint8_t getSourceAction() = 0;
  virtual void setSourceAction(uint8_t action) = 0;
  virtual uint8_t getDateRestoreMask() = 0;
  virtual void setDateRestoreMask(uint8_t mask) = 0;
  virtual uint8_t getPathMode() = 0;
  virtual void setPathMode(uint8_t mode) = 0;  // 0..3
  virtual const char16_t* getBaseFolder() = 0;
  // A full path with '\' separators and one trailing '\'; null empties it.
  virtual void setBaseFolder(const char16_t* path) = 0;
  virtual void getAttachedObject(MxPtr<MxOptionsAttachment>& out) = 0;
  virtual void setAttachedObject(MxOptionsAttachment* object) = 0;
  // 104 for a null text, 103 without an attached object.
  virtual int32_t callAttached(const char16_t* text, int32_t value) = 0;
  virtual void reset(uint32_t archiveType) = 0;
  virtual uint32_t getAttributeSetMask() = 0;
  virtual void setAttributeSetMask(uint32_t mask) = 0;

 protected:
  ~MxItemOptions() = default;
};

// New options reset for the archive type (101 when they cannot be allocated).
MX_EXPORT void mxCreateItemOptions(MxPtr<MxItemOptions>& out, uint32_t archiveType);
