#pragma once
// The writer of text-encoded files: one entry, framed by a "begin" line with its Unix mode
// and name and a closing "end" ("====" for Base64), its data encoded by the mode's encoder.
#include <cstdint>

#include "formats/CompressedFileCreateArchive.h"

class UUEncodeArchive : public CompressedFileCreateArchive {
 public:
  // mode: 0 or 1 uuencode (backquote for zero with 1), 2 Base64, 3 xxencode.
  explicit UUEncodeArchive(uint32_t mode);

  void* getInterface(uint32_t id) override;
  uint32_t getArchiveType() override { return mode_ == 3 ? 12 : 11; }

 protected:
  MxPtr<BaseArchiveItem> newItem(const MxStat& stat) override;
  // "begin[-base64] <mode> <name>": the entry's permission bits, 644 when it has none.
  void writeHeader(BaseArchiveItem& item) override;
  MxPtr<MxStream> openCompressor(MxStream* output, MxItemOptions* options) override;
  MxPtr<MxStream> openCheck(MxStream* below) override;
  void finishItem(BaseArchiveItem& item, MxStream& encoder) override;
  MxPtr<ExtractArchive> newReader() override;

 private:
  uint32_t mode_;
};

MxPtr<UUEncodeArchive> createUUEncodeArchive(uint32_t mode);
