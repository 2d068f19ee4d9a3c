#pragma once
// The reader of bzip2 files: one member, named after the archive file. Every bzip2 stream of
// the file belongs to the member (parallel compressors and concatenated files write several).
#include <cstdint>

#include "formats/SingleMemberExtractArchive.h"

class BZip2ExtractArchive : public SingleMemberExtractArchive {
 public:
  void* getInterface(uint32_t id) override;
  uint32_t getArchiveType() override { return 1; }

 protected:
  // Listing, the file must start with "BZ" (else 1009); the stream is left at its start.
  uint32_t readMember(MxStream* source, bool listing, MxPtr<BaseArchiveItem>& out) override;
  MxPtr<MxStream> createDecoder(MxStream* source, MxArchiveItem*, MxPtr<MxStream>& buffered) override;
};

MxPtr<BZip2ExtractArchive> createBZip2ExtractArchive();
