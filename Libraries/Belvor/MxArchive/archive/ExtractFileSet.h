#pragma once
// Extracts many items in one call: those whose path matches a pattern, an item set, or the
// whole archive, reported to the listeners as one operation with per-item progress.
#include <cstdint>

#include "MxArchive/MxArchiveFolder.h"
#include "archive/ExtractFile.h"

class ExtractFileSet : public ExtractFile {
 public:
  ExtractFileSet(MxObject* context, MxExtractArchive* reader, MxItemOptions* options)
      : ExtractFile(context, reader, options) {}

  int32_t itemDone(MxArchiveItem* item, const char16_t* target, uint32_t flags) override;

  uint32_t extractFiles(const char16_t* pattern, const char16_t* destination,
                        MxArchiveFolder* baseFolder, MxItemFilter* filter, uint32_t flags);
  uint32_t extractSet(MxArchiveItemSet* set, const char16_t* destination,
                      MxArchiveFolder* baseFolder, MxItemFilter* filter, uint32_t flags,
                      uint32_t kindMask, uint32_t excluded, int32_t recursive);

 private:
  uint32_t extractRandom(MxArchiveItemSet* set, uint32_t kindMask, uint32_t excluded,
                         int32_t recursive);

  MxString destination_;
  MxArchiveFolder* baseFolder_ = nullptr;
  MxPtr<MxItemFilter> filter_;
  uint32_t flags_ = 0;
  uint32_t total_ = 0;
  uint32_t processed_ = 0;
};
