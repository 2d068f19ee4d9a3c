#pragma once
// The reader of gzip files: one member, named by its stored name or after the archive file.
// Extraction decodes every member that follows the first and checks each member's trailer.
#include <cstdint>

#include "archive/ExtractArchive.h"

class GZipExtractArchive : public ExtractArchive {
 public:
  GZipExtractArchive();

  void* getInterface(uint32_t id) override;
  uint32_t getArchiveType() override { return 3; }
  bool readDirectory(MxObject* context) override;
  void openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                      uint32_t openFlags) override;
  // Decodes the member and every member after it into output; a CRC or size that does not
  // match its trailer is reported as status 1002 of operation 18, not thrown.
  uint64_t copyItemData(MxObject* context, MxArchiveItem* item, MxStream* itemStream,
                        MxStream* output) override;
  uint32_t enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                          uint32_t openFlags) override;
};

MxPtr<GZipExtractArchive> createGZipExtractArchive();
