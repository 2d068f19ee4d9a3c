#pragma once
// The reader of ARJ archives (self-extracting ones too): every file header is listed as an
// ArjArchiveItem; extraction checks the CRC-32 of the written data. Garbled items are listed
// but not extracted.
#include <cstdint>

#include "archive/ExtractArchive.h"

class ArjExtractArchive : public ExtractArchive {
 public:
  ArjExtractArchive();

  void* getInterface(uint32_t id) override;
  uint32_t getArchiveType() override { return 10; }
  // False when no main header is found; a damaged file header ends the listing quietly, a
  // header cut short throws 1251.
  bool readDirectory(MxObject* context) override;
  void openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                      uint32_t openFlags) override;
  // The walk of every item: the directory is read first when sequential access kept it
  // from being read at open.
  uint32_t enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                          uint32_t openFlags) override;
  // Writes the item's data; a CRC-32 or size that differs is reported as 1002 of operation 18.
  uint64_t copyItemData(MxObject* context, MxArchiveItem* item, MxStream* itemStream,
                        MxStream* output) override;
};

MxPtr<ArjExtractArchive> createArjExtractArchive();
