#pragma once
// The writer of bzip2 files: one member, its data one bzip2 stream with no header of its own.
#include <cstdint>

#include "formats/CompressedFileCreateArchive.h"

class BZip2CreateArchive : public CompressedFileCreateArchive {
 public:
  void* getInterface(uint32_t id) override;
  uint32_t getArchiveType() override { return 1; }

 protected:
  MxPtr<BaseArchiveItem> newItem(const MxStat& stat) override;
  MxPtr<MxStream> openCompressor(MxStream* output, MxItemOptions* options) override;
  void finishItem(BaseArchiveItem& item, MxStream& encoder) override;
  MxPtr<ExtractArchive> newReader() override;
  uint32_t storedCopyFlags(MxExtractArchive& reader, MxArchiveItem& item, uint16_t copyModes) override;
  void takeStoredFields(BaseArchiveItem& item, MxArchiveItem& source) override;
  uint64_t storedCopyTotal(BaseArchiveItem& item) override;
};

MxPtr<BZip2CreateArchive> createBZip2CreateArchive();
