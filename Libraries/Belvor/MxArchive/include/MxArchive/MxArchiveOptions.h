#pragma once
// Archive options: what applies to a whole archive being created or rewritten (temporary
// folder, flags, volume size and limits, self-extractor, and how the central directory is
// compressed, encrypted and hashed). Every writer and reader owns one.
#include <cstdint>

#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPersistMemory.h"
#include "MxArchive/MxPtr.h"

namespace MxArchiveOptionFlags {
inline constexpr uint32_t Sequential = 0x2;
inline constexpr uint32_t Utf8Names = 0x10;
inline constexpr uint32_t Reopen = 0x20;
}  // namespace MxArchiveOptionFlags

// The default total-output limit of a reader: 1 TiB.
inline constexpr uint64_t MX_DEFAULT_OUTPUT_LIMIT = 1ull << 40;

// Encryption flags that a non-zero central-directory algorithm gets when given 0.
inline constexpr uint16_t MX_CENTRAL_ENCRYPTION_DEFAULT_FLAGS = 0x0101;

class MX_EXPORT MxArchiveOptions : public MxObject {
 public:
  virtual uint8_t getArchiveDateMode() = 0;
  virtual void setArchiveDateMode(uint8_t mode) = 0;
  virtual uint8_t getSigningFlags() = 0;
  virtual void setSigningFlags(uint8_t flags) = 0;
  virtual uint8_t getHeaderParts() = 0;
  virtual void setHeaderParts(uint8_t parts) = 0;
  virtual uint8_t getWipeMode() = 0;
  virtual void setWipeMode(uint8_t mode) = 0;  // 0..3
  virtual uint64_t getItemLimit() = 0;
  virtual void setItemLimit(uint64_t limit) = 0;
  virtual uint64_t getSizeLimit() = 0;
  virtual void setSizeLimit(uint64_t limit) = 0;
  virtual void getSfxEngine(MxPtr<MxObject>& out) = 0;
  virtual void getSfxOptions(MxPtr<MxObject>& out) = 0;
  virtual void setSfx(MxObject* engine, MxObject* options) = 0;
  virtual uint64_t getVolumeSize() = 0;
  virtual void setVolumeSize(uint64_t size) = 0;
  virtual const char16_t* getTempFolder() = 0;
  // An existing folder is stored as given; anything else stores the system temp folder.
  virtual void setTempFolder(const char16_t* path) = 0;
  virtual uint8_t getDiskMode() = 0;
  virtual void setDiskMode(int32_t mode) = 0;  // 0..3, others store 0
  virtual void reset() = 0;
  virtual uint32_t getFlags() = 0;
  virtual void setFlags(uint32_t flags) = 0;

 protected:
  ~MxArchiveOptions() = default;
};

// The central-directory settings (interface id 53).
class MX_EXPORT MxArchiveOptionsCD : public MxArchiveOptions {
 public:
  // Either out may be null.
  virtual uint32_t getCentralCompressMethod(uint16_t* level, uint16_t* options) = 0;
  virtual void setCentralCompressMethod(uint32_t id, uint16_t level, uint16_t options) = 0;
  virtual uint16_t getCentralEncryption(uint16_t* bits, uint16_t* flags) = 0;
  virtual void setCentralEncryption(uint16_t algorithm, uint16_t bits, uint16_t flags) = 0;
  virtual uint16_t getCentralHash() = 0;
  // 0, 1, 0x8003, 0x8004, 0x800C, 0x800D or 0x800E; else 104.
  virtual void setCentralHash(uint16_t algorithm) = 0;
  // The most plain bytes one reader writes out over all its extractions (every item, every
  // copy); passing it fails the copy that passes it. Not persisted.
  virtual uint64_t getOutputLimit() = 0;
  virtual void setOutputLimit(uint64_t limit) = 0;

 protected:
  ~MxArchiveOptionsCD() = default;
};

// New options with their defaults (101 when they cannot be allocated); value is unused.
MX_EXPORT void mxCreateArchiveOptions(MxPtr<MxArchiveOptionsCD>& out, uint32_t value);
