#pragma once
// One member of a RAR archive: the header flags, method and CRC-32 its header gives, and a
// comment. Its data offset holds its position in the archive (from 0).
#include <cstdint>

#include "MxArchive/MxPtr.h"
#include "archive/BaseArchiveItem.h"

class RarArchiveItem : public BaseArchiveItem {
 public:
  RarArchiveItem();

  void* getInterface(uint32_t id) override;
  uint32_t getCrc() override { return crc_; }
  const char16_t* getComment() override { return comment_.isEmpty() ? nullptr : comment_.str(); }
  void setComment(const char16_t* comment) override;
  // 0 for stored data (method 0x30), 255 for every RAR method.
  uint32_t getMethod() override { return method_ == 0x30 ? 0 : 255; }
  // "RAR " and the method's digit.
  const char16_t* getMethodName(MxString& out) override;
  uint32_t getInfoMask() override { return 0x17006B; }

  void setHeader(uint32_t headerFlags, uint32_t method, uint32_t crc);
  void setModifyDate(uint16_t dosDate, uint16_t dosTime);
  uint32_t getHeaderFlags() const { return headerFlags_; }

 private:
  uint32_t headerFlags_ = 0;
  uint32_t method_ = 0x30;
  uint32_t crc_ = 0;
  MxString comment_;
};

MxPtr<RarArchiveItem> createRarArchiveItem();
