#pragma once
// The one entry of a text-encoded file (uuencode, xxencode, Base64): its name and Unix mode
// come from the "begin" line; its size is known once the body has been decoded.
#include <cstdint>

#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStat.h"
#include "archive/BaseArchiveItem.h"

class UUArchiveItem : public BaseArchiveItem {
 public:
  uint32_t getInfoMask() override { return knownFields_; }
  void setSize(uint64_t size) override;

  // Name, attributes, modification date and size (stored and plain) of the stat, each marked
  // known.
  void takeStat(const MxStat& stat);

 private:
  uint32_t knownFields_ = 0x1A0042;
};

MxPtr<UUArchiveItem> createUUArchiveItem();
