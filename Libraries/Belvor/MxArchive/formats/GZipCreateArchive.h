#pragma once
// The writer of gzip files: one member, deflated, with a header that carries its name and
// modification time and a trailer with its CRC-32 and size.
#include <cstdint>

#include "MxArchive/MxHash.h"
#include "formats/CompressedFileCreateArchive.h"

class GZipCreateArchive : public CompressedFileCreateArchive {
 public:
  void* getInterface(uint32_t id) override;
  uint32_t getArchiveType() override { return 3; }

 protected:
  MxPtr<BaseArchiveItem> newItem(const MxStat& stat) override;
  void writeHeader(BaseArchiveItem& item) override;
  MxPtr<MxStream> openCompressor(MxStream* output, MxItemOptions* options) override;
  MxPtr<MxStream> openCheck(MxStream* below) override;
  void finishItem(BaseArchiveItem& item, MxStream& encoder) override;
  MxPtr<ExtractArchive> newReader() override;
  uint32_t storedCopyFlags(MxExtractArchive& reader, MxArchiveItem& item, uint16_t copyModes) override;
  void takeStoredFields(BaseArchiveItem& item, MxArchiveItem& source) override;
  void finishStoredCopy(BaseArchiveItem& item, uint32_t copyFlags) override;

 private:
  MxPtr<MxHashStream> hash_;
};

MxPtr<GZipCreateArchive> createGZipCreateArchive();
