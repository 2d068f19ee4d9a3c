#pragma once
// The reader of TAR archives in every dialect (V7, ustar, GNU, PAX). Entries are stored
// without compression: an entry's data are a window of the archive stream.
#include <cstdint>

#include "archive/ExtractArchive.h"

class TarExtractArchive : public ExtractArchive {
 public:
  TarExtractArchive();

  void* getInterface(uint32_t id) override;
  uint32_t getArchiveType() override { return 4; }
  // Reads the entries up to the end blocks; a damaged entry ends the listing quietly with the
  // entries read before it (a cancel is thrown).
  bool readDirectory(MxObject* context) override;
  void openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                      uint32_t openFlags) override;
  // Copies exactly the entry's size; a shorter copy throws 1207.
  uint64_t copyItemData(MxObject* context, MxArchiveItem* item, MxStream* itemStream,
                        MxStream* output) override;
  uint32_t enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                          uint32_t openFlags) override;
};

MxPtr<TarExtractArchive> createTarExtractArchive();
