#pragma once
// One file of a cabinet set. Its data offset holds its sequence number: its position (from 0)
// in the set, in the order the decompression layer reports the files.
#include <cstdint>

#include "MxArchive/MxPtr.h"
#include "archive/BaseArchiveItem.h"

class CabArchiveItem : public BaseArchiveItem {
 public:
  CabArchiveItem();

  uint32_t getMethod() override { return 255; }
  const char16_t* getMethodName(MxString& out) override;
  // No CRC and no compressed size.
  uint32_t getInfoMask() override { return 0x1A006B; }
  void setModifyDate(uint16_t dosDate, uint16_t dosTime);
};

// A new item, marked compressed (0x100).
MxPtr<CabArchiveItem> createCabArchiveItem();
