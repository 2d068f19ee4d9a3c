#pragma once
// What the readers of files holding one compressed member (gzip, bzip2, .Z) share: the
// directory of that member, its data (raw or through the format's decoder), and the walk that
// names the member afresh from the source and extracts it straight through, as a stream that
// cannot seek needs.
#include <cstdint>

#include "archive/BaseArchiveItem.h"
#include "archive/ExtractArchive.h"

class SingleMemberExtractArchive : public ExtractArchive {
 public:
  // Lists the member; false (the format's status ends operation 10) when the stream is not of
  // the format.
  bool readDirectory(MxObject* context) override;
  // With an item: its data from the reader's source (sought to the item's data offset unless
  // the reader is sequential), raw with flag 0x01, else decoded. Without one: the archive
  // stream itself, for flags 1 only.
  void openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                      uint32_t openFlags) override;
  uint64_t copyItemData(MxObject* context, MxArchiveItem* item, MxStream* itemStream,
                        MxStream* output) override;
  // Names a new member from the source (not the listed one), asks the callback (phases 0, 1,
  // 2; 4 cancels), extracts it with the line-ending bits of openFlags, and on a sequential
  // reader reads the rest of the stream. Answers 1 when the member was extracted.
  uint32_t enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                          uint32_t openFlags) override;

 protected:
  SingleMemberExtractArchive();

  // The member, read from source at its current position (the start of the archive). listing
  // is true for the directory read. Answers 0 with the member in out, or the status that ends
  // the directory read (out empty).
  virtual uint32_t readMember(MxStream* source, bool listing, MxPtr<BaseArchiveItem>& out) = 0;
  // The decoder of the item's data over source, which stands at the member's data (or, on a
  // sequential reader, just after what readMember read). A stream below the decoder that the
  // copy reads on from (gzip's trailers, the BinHex data CRC) goes into buffered.
  virtual MxPtr<MxStream> createDecoder(MxStream* source, MxArchiveItem* item, MxPtr<MxStream>& buffered) = 0;

 private:
  void openMemberData(MxPtr<MxStream>& out, MxStream* source, MxArchiveItem* item, uint32_t openFlags);
};
