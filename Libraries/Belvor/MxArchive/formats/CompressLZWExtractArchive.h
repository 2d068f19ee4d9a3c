#pragma once
// The reader of .Z (compress) files: one member, named after the archive file, whose data the
// LZW decoder expands. It never writes them.
#include <cstdint>

#include "formats/SingleMemberExtractArchive.h"

class CompressLZWArchiveItem;

class CompressLZWExtractArchive : public SingleMemberExtractArchive {
 public:
  void* getInterface(uint32_t id) override;
  uint32_t getArchiveType() override { return 19; }

  // Name, compressed size, attributes and dates of the member from the archive stream.
  static void itemFromStream(MxStream* stream, CompressLZWArchiveItem& item);

 protected:
  // Always lists the member; the data are not examined (a stream that is no compress data
  // fails when it is expanded).
  uint32_t readMember(MxStream* source, bool listing, MxPtr<BaseArchiveItem>& out) override;
  MxPtr<MxStream> createDecoder(MxStream* source, MxArchiveItem*, MxPtr<MxStream>& buffered) override;
};

MxPtr<CompressLZWExtractArchive> createCompressLZWExtractArchive();
