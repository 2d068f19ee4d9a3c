#pragma once
// A ZIP reader that lists an archive from its local headers, front to back, for archives whose
// central directory is lost or cannot be reached; central records met on the way take the
// place of the local entries they describe. Extraction then works as in the ZIP reader.
#include <cstdint>
#include <map>
#include <utility>

#include "zip/ZipExtractArchive.h"

class ZipLocalExtractArchive : public ZipExtractArchive {
 public:
  // Mode bit 0: pass over each item's compressed data after its local header (without it the
  // scan reads on through the data).
  static constexpr uint32_t kSkipData = 0x1;

  explicit ZipLocalExtractArchive(uint32_t mode) : mode_(mode) {}

  void* getInterface(uint32_t id) override;
  // True when the tree holds at least one entry afterwards.
  bool readDirectory(MxObject* context) override;

 private:
  void scanLocalHeaders(ArchiveContext* context, ZipScanStream& scan, MxStream* input);
  void placeCentralRecord(ZipScanStream& scan);

  // A file placed from its local header, under the name it was stored with (the tree may
  // have renamed it on a clash), by the volume and offset of that header.
  struct LocalEntry {
    MxArchiveItem* node;
    MxString storedName;
  };
  using EntryAt = std::pair<uint32_t, uint64_t>;

  uint32_t mode_;
  uint64_t itemCount_ = 0;
  std::map<EntryAt, LocalEntry> localEntries_;  // during readDirectory only
};

MxPtr<ZipLocalExtractArchive> createZipLocalExtractArchive(uint32_t mode);
