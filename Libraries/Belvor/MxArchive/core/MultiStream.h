#pragma once
// The base of the volume-set streams: reading runs on into the next volume when one ends,
// writing moves on when a volume reaches the size limit, and the disk argument of seek picks
// the volume. Finding, opening and creating a volume is each subclass's selectVolume.
#include <cstdint>
#include <vector>

#include "MxArchive/MxMultiStream.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxString.h"
#include "core/StreamBase.h"

class MultiStream : public MxStreamBase<MxMultiStream> {
 public:
  MultiStream();
  ~MultiStream() override;

  void* getInterface(uint32_t id) override;
  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  void flush() override;
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  int32_t getDisk() override { return currentIndex_; }
  int32_t getDiskCount() override { return volumeCount_; }
  bool isOpen() override { return static_cast<bool>(current_); }
  void close() override;
  bool setSize(uint64_t size) override;
  uint32_t getStat(MxStat* stat) override;
  bool reserve(uint32_t count, uint32_t flags) override;

  uint64_t getVolumeSizeLimit() override { return volumeSizeLimit_; }
  void setFlags(uint16_t flags) override { flags_ = flags; }
  uint16_t getFlags() const { return flags_; }
  const char16_t* getBaseName() override { return baseName_.str(); }
  const char16_t* getVolumeName(int32_t index) override;
  void setVolumeName(int32_t index, const char16_t* name) override;
  void clearVolumes() override { volumeNames_.clear(); }

  void setVolumeSizeLimit(uint64_t size) { volumeSizeLimit_ = size; }
  // Keeps a counted reference to an object for the subclass (null throws 104).
  void setContext(MxObject* context);

 protected:
  // Opens the file named by folder, name and extension joined in order (each may be null),
  // for reading: out holds the stream, or is empty when it cannot be opened; a sharing
  // violation is thrown (308), since a volume that is in use will not turn up by asking again.
  MxPtr<MxStream>& openVolumeFile(MxPtr<MxStream>& out, const char16_t* folder,
                                  const char16_t* name, const char16_t* extension);

  MxPtr<MxStream> current_;
  int32_t currentIndex_ = 0;
  uint64_t volumeSizeLimit_ = ~0ull;
  int32_t volumeCount_ = 1;
  MxString baseName_;
  MxString lastPath_;
  MxObject* context_ = nullptr;
  uint16_t flags_ = 0;
  MxStat volumeStat_;
  std::vector<MxString> volumeNames_;
};
