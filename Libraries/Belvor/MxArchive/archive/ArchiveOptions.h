/*
 * Declares one options object that can be reached through several interfaces: the archive options
 * with their central-directory part, the persistence calls and the list of signers. Simple values
 * are read and stored inline, while setters that check or replace their input are defined in the
 * source file. The persistence calls work as a group: sizeMax gives the buffer size that save
 * demands, and load reads the result back.
 */
#pragma once
// The toolkit's archive options (see MxArchiveOptions.h).
#include <cstdint>

#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxCompressMethod.h"
#include "MxArchive/MxString.h"
#include "archive/EncryptionRule.h"
#include "archive/TextOf.h"
#include "crypto/SignatureList.h"

// Mixes two interface bases, so code holding only one of them has to ask getInterface for the
// other instead of casting the raw pointer.
class ArchiveOptions : public MxObjectImpl<MxArchiveOptionsCD, MxPersistMemory> {
 public:
  // The way to get a new object with defaults; it throws when memory runs out or no file system
  // instance exists.
  static MxPtr<ArchiveOptions> create();
  // A copy read through the source's getters; the temp folder is taken as it is. Without the
  // central-directory interface the central values get their defaults.
  static MxPtr<ArchiveOptions> createCopy(MxArchiveOptions* source);

  void* getInterface(uint32_t id) override;
  // Depends on the current temp folder and central method, so ask again after changing either and
  // before calling save with the same flags.
  uint32_t sizeMax(uint32_t flags) override;
  uint32_t load(const void* data, uint32_t size, uint32_t flags) override;
  uint32_t save(void* buffer, uint32_t size, uint32_t flags) override;

  uint8_t getArchiveDateMode() override { return archiveDateMode_; }
  // Stored unchecked, like the other inline setters; a range rule for such a value has to be kept
  // by the caller.
  void setArchiveDateMode(uint8_t mode) override { archiveDateMode_ = mode; }
  uint8_t getSigningFlags() override { return signingFlags_; }
  void setSigningFlags(uint8_t flags) override { signingFlags_ = flags; }
  uint8_t getHeaderParts() override { return headerParts_; }
  void setHeaderParts(uint8_t parts) override { headerParts_ = parts; }
  uint8_t getWipeMode() override { return wipeMode_; }
  void setWipeMode(uint8_t mode) override;
  uint64_t getItemLimit() override { return itemLimit_; }
  void setItemLimit(uint64_t limit) override { itemLimit_ = limit; }
  uint64_t getSizeLimit() override { return sizeLimit_; }
  void setSizeLimit(uint64_t limit) override { sizeLimit_ = limit; }
  void getSfxEngine(MxPtr<MxObject>& out) override { out = sfxEngine_; }
  void getSfxOptions(MxPtr<MxObject>& out) override { out = sfxOptions_; }
  void setSfx(MxObject* engine, MxObject* options) override;
  uint64_t getVolumeSize() override { return volumeSize_; }
  void setVolumeSize(uint64_t size) override { volumeSize_ = size; }
  // The text belongs to this object, so do not keep the pointer across setTempFolder, reset or
  // load, which replace the folder.
  const char16_t* getTempFolder() override { return textOf(tempFolder_); }
  void setTempFolder(const char16_t* path) override;
  uint8_t getDiskMode() override { return diskMode_; }
  void setDiskMode(int32_t mode) override;
  void reset() override;
  uint32_t getFlags() override { return flags_; }
  void setFlags(uint32_t flags) override { flags_ = flags; }

  // Either out pointer may be null when the caller wants only the id; getCentralEncryption works
  // the same way.
  uint32_t getCentralCompressMethod(uint16_t* level, uint16_t* options) override;
  void setCentralCompressMethod(uint32_t id, uint16_t level, uint16_t options) override;
  uint16_t getCentralEncryption(uint16_t* bits, uint16_t* flags) override;
  void setCentralEncryption(uint16_t algorithm, uint16_t bits, uint16_t flags) override;
  uint16_t getCentralHash() override { return centralHash_; }
  void setCentralHash(uint16_t algorithm) override;
  uint64_t getOutputLimit() override { return outputLimit_; }
  void setOutputLimit(uint64_t limit) override { outputLimit_ = limit; }

  // The signers of the archive (interface id 44); the first signs the central directory.
  // Not persisted.
  SignatureList& signatures() { return signatures_; }

 private:
  // Private because the initializers alone leave the temp folder empty; create fills it through
  // reset.
  ArchiveOptions() = default;

  uint32_t flags_ = 1;
  MxString tempFolder_;
  uint8_t archiveDateMode_ = 0;
  uint8_t signingFlags_ = 0;
  uint8_t headerParts_ = 5;
  uint8_t wipeMode_ = 0;
  uint8_t diskMode_ = 0;
  uint64_t itemLimit_ = 0xFFFFFFFFull;
  uint64_t sizeLimit_ = ~0ull;
  uint64_t volumeSize_ = ~0ull;
  // Neither reset nor load touches these two, and save does not write them.
  MxPtr<MxObject> sfxEngine_;
  MxPtr<MxObject> sfxOptions_;
  MxCompressMethod centralMethod_{MX_CM_STORE};
  EncryptionSetting centralEncryption_;
  uint16_t centralHash_ = 1;
  uint64_t outputLimit_ = MX_DEFAULT_OUTPUT_LIMIT;
  // Held by value: the pointer getInterface returns for it points into this object and must not be
  // used after the object is gone.
  SignatureList signatures_;
};
