#pragma once
// The reader of LHA archives (header levels 0 to 2): every header is listed as an
// LhaArchiveItem; extraction checks the CRC-16 of the written data.
#include <cstdint>

#include "archive/ExtractArchive.h"

class LhaExtractArchive : public ExtractArchive {
 public:
  LhaExtractArchive();

  void* getInterface(uint32_t id) override;
  uint32_t getArchiveType() override { return 9; }
  // Lists headers until the end mark or one that cannot be read; false when none was listed.
  bool readDirectory(MxObject* context) override;
  void openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                      uint32_t openFlags) override;
  // The walk of every item: the directory is read first when sequential access kept it
  // from being read at open.
  uint32_t enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                          uint32_t openFlags) override;
  // Writes the member's data; a CRC-16 that differs is reported as 1002 of operation 18.
  uint64_t copyItemData(MxObject* context, MxArchiveItem* item, MxStream* itemStream,
                        MxStream* output) override;
};

MxPtr<LhaExtractArchive> createLhaExtractArchive();
