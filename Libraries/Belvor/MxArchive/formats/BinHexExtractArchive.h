#pragma once
// The reader of BinHex 4.0 files: the one Macintosh file they carry, as one item whose data
// are its data fork (the resource fork is never delivered). It never writes them.
#include <cstdint>

#include "formats/BinHexDecodeStream.h"
#include "formats/SingleMemberExtractArchive.h"

class BinHexExtractArchive : public SingleMemberExtractArchive {
 public:
  uint32_t getArchiveType() override { return 14; }
  // Copies the data fork, then compares its stored CRC: a mismatch is reported as status 1002
  // of operation 18, not thrown.
  uint64_t copyItemData(MxObject* context, MxArchiveItem* item, MxStream* itemStream,
                        MxStream* output) override;

  // Finds the marker line and the ":" after it on a line stream; false without them.
  static bool findStart(MxStream* lines);

 protected:
  // The header: 1402 when the marker, the ":" or header bytes are missing; a header CRC that
  // does not match throws 1401.
  uint32_t readMember(MxStream* source, bool listing, MxPtr<BaseArchiveItem>& out) override;
  // A window of the data fork's length over the BinHex decoder (which goes into buffered).
  MxPtr<MxStream> createDecoder(MxStream* source, MxArchiveItem* item, MxPtr<MxStream>& buffered) override;

 private:
  uint32_t headerLength_ = 0;
  // A sequential reader's decoder, already past the header.
  MxPtr<BinHexDecodeStream> pending_;
};

MxPtr<BinHexExtractArchive> createBinHexExtractArchive();
