#pragma once
// The reader of bzip2 files: one member, named after the archive file. Every bzip2 stream of
// the file belongs to the member (parallel compressors and concatenated files write several).
#include <cstdint>

#include "archive/ExtractArchive.h"

class BZip2ArchiveItem;

class BZip2ExtractArchive : public ExtractArchive {
 public:
  BZip2ExtractArchive();

  void* getInterface(uint32_t id) override;
  uint32_t getArchiveType() override { return 1; }
  // Lists the one member of a file that starts with "BZ"; false for anything else.
  bool readDirectory(MxObject* context) override;
  void openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                      uint32_t openFlags) override;
  uint64_t copyItemData(MxObject* context, MxArchiveItem* item, MxStream* itemStream,
                        MxStream* output) override;
  uint32_t enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                          uint32_t openFlags) override;

};

MxPtr<BZip2ExtractArchive> createBZip2ExtractArchive();
