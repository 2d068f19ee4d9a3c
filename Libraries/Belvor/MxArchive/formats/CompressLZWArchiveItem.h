#pragma once
// The one member of a .Z (compress) file: named after the archive file, its plain size known
// only once it has been expanded.
#include <cstdint>

#include "MxArchive/MxPtr.h"
#include "archive/BaseArchiveItem.h"

class CompressLZWArchiveItem : public BaseArchiveItem {
 public:
  CompressLZWArchiveItem();

  void* getInterface(uint32_t id) override;
  uint32_t getMethod() override { return 0x10000; }
  const char16_t* getMethodName(MxString& out) override;
  uint32_t getInfoMask() override { return knownFields_; }
  void setSize(uint64_t size) override;

 private:
  uint32_t knownFields_ = 0x1E004B;
};

MxPtr<CompressLZWArchiveItem> createCompressLZWArchiveItem();
