#pragma once
// The one member of a bzip2 file: named after the archive file, its plain size known only once
// it has been expanded.
#include <cstdint>

#include "MxArchive/MxStream.h"
#include "MxArchive/MxPtr.h"
#include "archive/BaseArchiveItem.h"

class BZip2ArchiveItem : public BaseArchiveItem {
 public:
  BZip2ArchiveItem();

  void* getInterface(uint32_t id) override;
  uint32_t getMethod() override { return 12; }
  const char16_t* getMethodName(MxString& out) override;
  uint32_t getInfoMask() override { return knownFields_; }
  void setSize(uint64_t size) override;

  // Name, stored size, attributes and dates from the archive stream's stat.
  static void nameFromArchive(MxStream* stream, BZip2ArchiveItem& item);

 private:
  uint32_t knownFields_ = 0x1E004B;
};

MxPtr<BZip2ArchiveItem> createBZip2ArchiveItem();
