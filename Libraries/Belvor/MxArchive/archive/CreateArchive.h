#pragma once
// The common base of the archive writers: it owns the output stream, the session, the archive
// options, the default item options and the folder tree of the items written so far, starts an
// archive (create), reopens it for reading after a commit and throws a half-written one away.
// The format writers add the item operations and the commit.
#include <cstdint>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxCreateArchive.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxMultiStream.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxString.h"
#include "archive/ArchiveRootFolder.h"

class CreateArchive : public MxObjectImpl<MxCreateArchive> {
 public:
  // The flags a new writer starts with. Names on this platform are case-sensitive, so the tree
  // keeps names that differ only in case apart (Index.html beside index.html): both are
  // written. A client may still ask for the folded order with setFlags before the first item.
  static constexpr uint32_t kNewWriterFlags = MxWriterFlags::CaseSensitive;

  CreateArchive();
  ~CreateArchive() override;

  // What a writer stores, extraction must take: a name with a control character is refused
  // with ArchiveStatus::BadItemName, carrying the name, and nothing of the item is written.
  static void requireExtractableName(const char16_t* name);

  void* getInterface(uint32_t id) override;

  void createIterator(MxPtr<MxIterator>& out, uint32_t flags, bool recursive, uint32_t sortKey,
                      uint32_t excluded) override;
  uint32_t getItemCount(uint32_t kindMask, bool recursive) override;
  MxArchiveItem* getItem(uint32_t index, uint32_t kindMask) override;
  MxArchiveItem* findItem(const char16_t* path, uint32_t flags) override;
  uint32_t getFlags() override { return flags_; }
  void setFlags(uint32_t flags) override;
  MxArchiveOptions* getArchiveOptions() override { return options_.get(); }
  const char16_t* getComment() override;
  uint64_t getArchiveSize() override;
  MxItemOptions* getDefaultItemOptions() override { return defaultItemOptions(); }
  int32_t getVolumeCount() override;
  MxObject* getSession() override { return session_.get(); }
  uint64_t getTotalSize() override;
  uint32_t getArchiveStat(MxStat& stat) override;
  void setComment(const char16_t* text) override;
  void create(MxObject* session, MxArchiveContext* context, MxStream* output,
              MxArchiveOptions* options, uint32_t flags) override;

  void setArchiveStat(const MxStat& stat) { archiveStat_ = stat; }
  uint32_t getInsertFlags() const { return insertFlags_; }
  void setInsertFlags(uint32_t flags) { insertFlags_ = flags; }
  ArchiveRootFolder* getRootFolder() const { return root_.get(); }
  MxStream* getOutput() const { return output_.get(); }

  // The output is a temporary file beside target: commit makes it the target (flushed to the
  // disk, then renamed over it), abort deletes only the temporary file.
  void setReplaceTarget(const char16_t* target) { target_ = target; }
  // A new temporary file in the folder of target, open for reading and writing, for a writer
  // whose replace target is target. Where the file system can, the file has no name until it
  // replaces the target (a process killed before leaves nothing behind) and tempPath stays
  // empty; otherwise its path goes to tempPath.
  static MxPtr<MxStream> createTargetTemp(const char16_t* target, MxString& tempPath);

  // Closes the output and opens the finished archive for reading (null with NoReopen, for a
  // stream that is no file, or a file opened from a handle).
  MxPtr<MxStream> reopenOutput(MxArchiveContext* context, const MxStat* stat);
  // Closes the output and deletes what was written: 0, or 5 when the file stays.
  int32_t discardOutput();
  // The stream itself, or a line-ending translation over it as the item options ask.
  MxPtr<MxStream> wrapEolStream(MxArchiveContext* context, MxStream* stream,
                                MxItemOptions* options);
  // Statuses that stop a whole operation rather than skip one item.
  static bool isAbortStatus(uint32_t status);

 protected:
  // The format's multi-volume streams: reopened for reading over the same base name, and
  // deleted. The base knows none.
  virtual MxPtr<MxStream> reopenVolumes(MxMultiStream* volumes, MxArchiveContext* context);
  virtual int32_t deleteVolumes(MxMultiStream* volumes);
  ArchiveRootFolder& root() const;
  // The writer's default item options, made when first asked for after create: a writer
  // given options for every item never needs them (making them reads the current folder).
  MxItemOptions* defaultItemOptions();

  uint32_t flags_ = 0;
  uint32_t insertFlags_ = 0;
  MxStat archiveStat_;
  MxPtr<ArchiveRootFolder> root_;
  MxPtr<MxObject> session_;
  MxPtr<MxStream> output_;
  MxPtr<MxArchiveOptionsCD> options_;
  MxString target_;

 private:
  MxPtr<MxItemOptions> itemOptions_;
  bool defaultsDue_ = false;  // created, and the default item options not made yet
};
