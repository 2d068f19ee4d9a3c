#pragma once
// The base of every archive reader: session, options, the archive stream and the item tree,
// the generic reader operations, and three operations each format supplies (its type, the
// stream of one item's data and the reading of its directory).
#include <atomic>
#include <cstdint>

#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxPtr.h"
#include "archive/ArchiveRootFolder.h"
#include "core/CriticalSection.h"

class ArchiveContext;

class ExtractArchive : public MxExtractArchive, public MxObjBaseMT {
 public:
  ExtractArchive();
  ~ExtractArchive() override;

  int32_t addRef() override { return incrementRefs(); }
  int32_t release() override { return decrementRefs(); }
  void* getInterface(uint32_t id) override;

  // MxArchiveFolder, forwarded to the root folder.
  void createIterator(MxPtr<MxIterator>& out, uint32_t flags, bool recursive, uint32_t sortKey,
                      uint32_t excluded) override;
  uint32_t getItemCount(uint32_t kindMask, bool recursive) override;
  MxArchiveItem* getItem(uint32_t index, uint32_t kindMask) override;
  MxArchiveItem* findItem(const char16_t* path, uint32_t flags) override;

  uint32_t getFlags() override;
  void setFlags(uint32_t flags) override { flags_ = flags; }
  MxArchiveOptions* getArchiveOptions() override { return options_.get(); }
  const char16_t* getComment() override;
  uint64_t getArchiveSize() override;
  MxItemOptions* getDefaultItemOptions() override { return itemOptions_.get(); }
  uint32_t getVolumeCount() override;
  MxObject* getSession() override { return session_.get(); }
  uint64_t getTotalSize() override;
  uint32_t getArchiveStat(MxStat* stat) override;
  uint64_t extractItemToStream(MxObject* context, MxArchiveItem* item, MxStream* output,
                         uint32_t openFlags) override;
  uint64_t copyItemData(MxObject* context, MxArchiveItem* item, MxStream* itemStream,
                        MxStream* output) override;
  uint32_t enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                          uint32_t openFlags) override;
  void getPrefixStream(MxPtr<MxStream>& out) override;
  bool attachUser(MxObject* context, uint32_t kind) override;
  bool detachUser(MxObject* context, uint32_t kind) override;
  int32_t getUserCount(uint32_t kind) override;

  // Answers the archive options' flags. With a stream a root must be given; without one an
  // empty root is made and the stream comes through setStream.
  virtual uint32_t open(MxObject* session, MxArchiveOptions* options, MxStream* stream,
                        ArchiveRootFolder* root);
  virtual bool setStream(MxStream* stream);
  // False when the stream is not an archive of this format.
  virtual bool readDirectory(MxObject* context) = 0;

  ArchiveRootFolder* getRoot() const { return root_.get(); }
  MxStream* getStream() const { return stream_.get(); }
  // Marks the targets of link items (flag 0x8000) once a directory with links is read.
  void resolveLinks(uint32_t linkCount);
  // The stream itself, or a line-end translation over it for a mode in bits 8 to 11.
  static void wrapEolStream(MxPtr<MxStream>& out, MxStream* stream, uint32_t openFlags);
  // The context object's archive context (class id 101), or null.
  static ArchiveContext* contextOf(MxObject* object);

  // Adds count plain bytes to what this reader has written out; false (nothing added) when
  // that would pass the options' total-output limit.
  bool chargeOutput(uint64_t count);
  // The options' limits (no limit without options).
  uint64_t sizeLimit() const;
  uint64_t itemLimit() const;
  // For the count-th item a listing or an extraction meets: more than the item limit throws
  // 1011, whatever a header announced.
  void countItem(uint64_t count) const;

 protected:
  uint32_t flags_ = 0;
  MxPtr<ArchiveRootFolder> root_;
  MxPtr<MxObject> session_;
  MxPtr<MxArchiveOptions> options_;
  MxPtr<MxItemOptions> itemOptions_;
  MxPtr<MxStream> stream_;

 private:
  ArchiveRootFolder& root();
  std::atomic<uint64_t> outputTotal_{0};
  int32_t userCount0_ = 0;
  int32_t userCount1_ = 0;
  CriticalSection lock_;
};
