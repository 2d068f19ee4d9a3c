/*
 * Sends reader calls through the private reader() check straight to the wrapped object, with
 * arguments and results unchanged. The one thing it stores is the reference to that reader, so
 * flags, user counts and items seen here are the reader's own.
 */
#pragma once
// A reader opened from a file name: forwards the reader interface to the wrapped reader and
// adds the extraction of items to disk.
#include <cstdint>

#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxPtr.h"

class ExtractArchiveFile : public MxObjectImpl<MxExtractArchiveFile> {
 public:
  // Null is accepted at this point; createExtractArchiveFile rejects it beforehand, and otherwise
  // reader() throws at the first use.
  explicit ExtractArchiveFile(MxExtractArchive* reader) : reader_(reader) {}
  void* getInterface(uint32_t id) override;

  void createIterator(MxPtr<MxIterator>& out, uint32_t flags, bool recursive, uint32_t sortKey,
                      uint32_t excluded) override {
    reader().createIterator(out, flags, recursive, sortKey, excluded);
  }
  uint32_t getItemCount(uint32_t kindMask, bool recursive) override {
    return reader().getItemCount(kindMask, recursive);
  }
  // The item belongs to the reader's tree, so it can be passed to the reader's own methods as well
  // as to the extraction calls below.
  MxArchiveItem* getItem(uint32_t index, uint32_t kindMask) override {
    return reader().getItem(index, kindMask);
  }
  MxArchiveItem* findItem(const char16_t* path, uint32_t flags) override {
    return reader().findItem(path, flags);
  }
  uint32_t getFlags() override { return reader().getFlags(); }
  // Changes the wrapped reader itself, so other holders of that reader see the new flags too.
  void setFlags(uint32_t flags) override { reader().setFlags(flags); }
  MxArchiveOptions* getArchiveOptions() override { return reader().getArchiveOptions(); }
  uint32_t getArchiveType() override { return reader().getArchiveType(); }
  const char16_t* getComment() override { return reader().getComment(); }
  uint64_t getArchiveSize() override { return reader().getArchiveSize(); }
  MxItemOptions* getDefaultItemOptions() override { return reader().getDefaultItemOptions(); }
  uint32_t getVolumeCount() override { return reader().getVolumeCount(); }
  MxObject* getSession() override { return reader().getSession(); }
  uint64_t getTotalSize() override { return reader().getTotalSize(); }
  uint32_t getArchiveStat(MxStat* stat) override { return reader().getArchiveStat(stat); }
  void openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                      uint32_t openFlags) override {
    reader().openItemStream(out, context, item, openFlags);
  }
  uint64_t extractItemToStream(MxObject* context, MxArchiveItem* item, MxStream* output,
                         uint32_t openFlags) override {
    return reader().extractItemToStream(context, item, output, openFlags);
  }
  // With an ExtractArchive behind it, this closes output after the copy, and does so even when
  // itemStream is null.
  uint64_t copyItemData(MxObject* context, MxArchiveItem* item, MxStream* itemStream,
                        MxStream* output) override {
    return reader().copyItemData(context, item, itemStream, output);
  }
  uint32_t enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                          uint32_t openFlags) override {
    return reader().enumerateItems(context, callback, userData, openFlags);
  }
  void getPrefixStream(MxPtr<MxStream>& out) override { reader().getPrefixStream(out); }
  // The count is kept by the reader, so users attached here and users attached to the reader
  // directly share it. A cloned stream is likewise stored in the context under the reader, not
  // under this object.
  bool attachUser(MxObject* context, uint32_t kind) override {
    return reader().attachUser(context, kind);
  }
  bool detachUser(MxObject* context, uint32_t kind) override {
    return reader().detachUser(context, kind);
  }
  int32_t getUserCount(uint32_t kind) override { return reader().getUserCount(kind); }

  // Answers how many files and folders were extracted, 0 when the item was skipped or refused. A
  // null filter refuses nothing, and a null or empty destination means the current folder.
  uint32_t extractItem(MxObject* context, MxArchiveItem* item, const char16_t* destination,
                       MxArchiveFolder* baseFolder, MxItemOptions* options, MxItemFilter* filter,
                       uint32_t flags) override;
  uint32_t extractFiles(MxObject* context, const char16_t* pattern, const char16_t* destination,
                        MxArchiveFolder* baseFolder, MxItemOptions* options, MxItemFilter* filter,
                        uint32_t flags) override;
  uint32_t extractSet(MxObject* context, MxArchiveItemSet* set, const char16_t* destination,
                      MxArchiveFolder* baseFolder, MxItemOptions* options, MxItemFilter* filter,
                      uint32_t flags, uint32_t kindMask, uint32_t excluded,
                      int32_t recursive) override;

  // A borrowed pointer: the caller who keeps it longer than this object must hold a reference of
  // its own.
  MxExtractArchive* getReader() const { return reader_.get(); }

 private:
  // The forwarding methods use this instead of reader_, so that a missing reader gives NullObject
  // rather than a null access.
  MxExtractArchive& reader() const;
  MxPtr<MxExtractArchive> reader_;
};

// A new ExtractArchiveFile over the reader (null: 104).
void createExtractArchiveFile(MxPtr<MxExtractArchiveFile>& out, MxExtractArchive* reader);
