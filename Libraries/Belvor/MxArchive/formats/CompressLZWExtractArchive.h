#pragma once
// The reader of .Z (compress) files: one member, named after the archive file, whose data the
// LZW decoder expands. It never writes them.
#include <cstdint>

#include "archive/ExtractArchive.h"

class CompressLZWArchiveItem;

class CompressLZWExtractArchive : public ExtractArchive {
 public:
  CompressLZWExtractArchive();

  void* getInterface(uint32_t id) override;
  uint32_t getArchiveType() override { return 19; }
  // Lists the one member; the data are not examined (a stream that is no compress data fails
  // when it is expanded).
  bool readDirectory(MxObject* context) override;
  void openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                      uint32_t openFlags) override;
  uint64_t copyItemData(MxObject* context, MxArchiveItem* item, MxStream* itemStream,
                        MxStream* output) override;
  uint32_t enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                          uint32_t openFlags) override;

  // Name, compressed size, attributes and dates of the member from the archive stream.
  static void itemFromStream(MxStream* stream, CompressLZWArchiveItem& item);
};

MxPtr<CompressLZWExtractArchive> createCompressLZWExtractArchive();
