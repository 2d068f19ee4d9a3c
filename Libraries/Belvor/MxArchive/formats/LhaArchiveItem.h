#pragma once
// One member of an LHA archive: its header (levels 0, 1 and 2 with their extended headers),
// the method id, the CRC-16 of its data and the extra dates and Unix ids a header may carry.
#include <cstdint>
#include <string>

#include "MxArchive/MxDate.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStream.h"
#include "archive/BaseArchiveItem.h"

class LhaArchiveItem : public BaseArchiveItem {
 public:
  LhaArchiveItem();

  void* getInterface(uint32_t id) override;
  uint32_t getCrc() override { return crc_; }
  uint32_t getMethod() override { return method_; }
  const char16_t* getMethodName(MxString& out) override;
  MxDate& getDate(MxDate& out, uint32_t kind) override;
  void getStat(MxStat& stat, uint32_t options, MxArchiveFolder* stopAt) override;
  uint32_t getInfoMask() override;

  // Reads one header from the stream's position and leaves the stream at the member's data.
  // False at the end of the archive and for a header that cannot be read (short, an unknown
  // method id, a level above 2, sizes that do not add up).
  bool readHeader(MxStream* stream);
  // One extended header, type byte first.
  void applyExtendedHeader(const uint8_t* data, uint32_t length);
  // The 12-byte Unix extension of level 0 and 1 headers (osId 'U').
  void applyUnixExtension(uint8_t osId, const uint8_t* data, uint32_t length);
  // Kind 2 (modification): Unix seconds, which count from 1970-01-01 UTC.
  void setUnixTime(uint32_t t, uint32_t kind);

  const char* getMethodId() const { return methodId_; }

 private:
  uint32_t method_ = 255;
  uint16_t crc_ = 0;
  char methodId_[6] = {};
  MxDate createDate_;
  MxDate accessDate_;
  uint16_t groupId_ = 0;
  uint16_t userId_ = 0;
  std::string nameBytes_;  // the name as stored, "/" between its parts
};

MxPtr<LhaArchiveItem> createLhaArchiveItem();
