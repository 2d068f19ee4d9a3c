#pragma once
// The reader of gzip files: one member, named by its stored name or after the archive file.
// Extraction decodes every member that follows the first and checks each member's trailer.
#include <cstdint>

#include "formats/SingleMemberExtractArchive.h"

class GZipExtractArchive : public SingleMemberExtractArchive {
 public:
  void* getInterface(uint32_t id) override;
  uint32_t getArchiveType() override { return 3; }
  // Decodes the member and every member after it into output; a CRC or size that does not
  // match its trailer is reported as status 1002 of operation 18, not thrown.
  uint64_t copyItemData(MxObject* context, MxArchiveItem* item, MxStream* itemStream,
                        MxStream* output) override;
  // A reader that can seek walks its listed member; a sequential one reads the header afresh.
  uint32_t enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                          uint32_t openFlags) override;

 protected:
  // The member's header (1301 and the like when it is none).
  uint32_t readMember(MxStream* source, bool listing, MxPtr<BaseArchiveItem>& out) override;
  MxPtr<MxStream> createDecoder(MxStream* source, MxArchiveItem*, MxPtr<MxStream>& buffered) override;
};

MxPtr<GZipExtractArchive> createGZipExtractArchive();
