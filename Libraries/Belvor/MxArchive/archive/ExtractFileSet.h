#pragma once
// Extracts many items in one call: those whose path matches a pattern, an item set, or the
// whole archive, reported to the listeners as one operation with per-item progress.
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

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
  // Readers that deliver items only in archive order: the reader's enumeration drives the
  // walk through the three phases below.
  uint32_t extractStreaming(MxArchiveItemSet* set, uint32_t kindMask, uint32_t excluded,
                            int32_t recursive);
  static int32_t enumerated(MxObject* context, MxArchiveItem* item, uint32_t phase,
                            MxPtr<MxStream>* output, uint32_t status, void* self);
  static int32_t addPending(void* self, MxArchiveItem* item, void*);
  int32_t selectItem(MxArchiveItem* item);
  // The target path of item, the filter and the checks of what is there; the stat, and
  // whether a file or a folder is made, come from source (the item, or what a link names).
  int32_t prepareItem(MxArchiveItem* item, MxArchiveItem* source);
  // After the walk: the links it passed, each written as what it names (a file with the bytes
  // its target was written with, or a folder); one whose target is not in the archive or went
  // by unwritten is skipped. Answers the count written.
  uint32_t extractLinks();
  // Phase 3 of the walk: an item written as a file turned out to be a link once the reader
  // saw more of the archive. The reader may read its data again from the stream handed back.
  int32_t itemIsLink(MxArchiveItem* item, MxPtr<MxStream>* output);
  // After the walk: each such item's file is taken away again and the item is treated as the
  // link it is (written as what it names, or skipped). Answers the count taken away.
  uint32_t unwriteLinks();
  int32_t openItemOutput(MxArchiveItem* item, MxPtr<MxStream>* output);
  int32_t finishItem(MxArchiveItem* item, MxPtr<MxStream>* output, uint32_t status);
  // A per-item status to the listeners as an event, with itemDone; 4 when either cancels.
  int32_t reportItem(MxArchiveItem* item, uint32_t status);
  void dropCurrentOutput(bool keep);
  void clearPending();
  // After a set: a ZIP reader (interface id 34) reports its central signature to the
  // context's listeners.
  void verifyArchiveSignature();

  MxString destination_;
  MxArchiveFolder* baseFolder_ = nullptr;
  MxPtr<MxItemFilter> filter_;
  uint32_t flags_ = 0;
  uint32_t total_ = 0;
  uint32_t processed_ = 0;

  bool selectAll_ = false;
  std::vector<MxPtr<MxArchiveItem>> pending_;  // sorted by pointer value
  MxString currentTarget_;
  MxArchiveItem* currentItem_ = nullptr;
  MxPtr<MxStream> currentOutput_;  // the temporary file the data go to
  MxFileHandle currentHandle_ = MxInvalidFileHandle;  // its descriptor, owned by currentOutput_
  MxString currentTemporary_;
  MxStat currentStat_;
  bool currentIsFolder_ = false;
  bool beginSent_ = false;
  // The links met in the walk (extractLinks writes them), and where the files written in it
  // went, by item (the item held so the key stays its own).
  std::vector<MxPtr<MxArchiveItem>> links_;
  std::vector<MxPtr<MxArchiveItem>> writtenLinks_;  // written as files, links after all
  std::map<MxArchiveItem*, std::pair<MxPtr<MxArchiveItem>, MxString>> written_;

 public:
  ~ExtractFileSet() override;
};
