#pragma once
// An existing archive opened for change. Opening moves the reader's items into this archive's
// own tree; adds, replacements, moves, marks and the comment only edit that tree. commit writes
// a complete new archive through the format's writer (stored items copied as they are stored,
// pending items written from their data links) into a temporary file beside the old one,
// flushes it to the disk and renames it over the old file; any failure before that leaves the
// old file as it was. Afterwards the tree is read again from the new archive.
#include <array>
#include <cstdint>
#include <vector>

#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxDelayArchive.h"
#include "MxArchive/MxItemFilter.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxString.h"
#include "archive/ArchiveRootFolder.h"
#include "core/CriticalSection.h"

class ArchiveContext;
class ArchiveFolder;
class ArchiveFolderItem;
class DelayArchiveItem;
class MxFileSelection;
class MxZipCentralEndCompress;

// Statuses of the update.
namespace DelayStatus {
inline constexpr uint32_t NotAllowed = 1008;     // the update flags forbid the change or target
inline constexpr uint32_t BadName = 1010;        // empty name, wildcards or a control character in it
inline constexpr uint32_t TooManyItems = 1011;   // more items than the options' item limit
inline constexpr uint32_t NameTaken = 1005;      // a move onto the name of another item
}  // namespace DelayStatus

// True when both paths name one file: the same volume and the same file index (a link or
// another spelling of a path to the same file counts; the path texts are never compared).
bool sameFileOnDisk(const char16_t* a, const char16_t* b);

class DelayArchive final : public MxObjectImpl<MxDelayArchive, MxArchiveAddFile> {
 public:
  static MxPtr<DelayArchive> create(MxObject* session, uint32_t archiveType,
                                    MxExtractArchive* reader, MxArchiveOptions* options);
  ~DelayArchive() override;

  void* getInterface(uint32_t id) override;
  MxArchiveAddFile* addFileFace() { return static_cast<MxArchiveAddFile*>(this); }
  MxDelayArchive* face() { return static_cast<MxDelayArchive*>(this); }

  // MxArchiveFolder (the tree).
  void createIterator(MxPtr<MxIterator>& out, uint32_t flags, bool recursive, uint32_t sortKey,
                      uint32_t excluded) override;
  uint32_t getItemCount(uint32_t kindMask, bool recursive) override;
  MxArchiveItem* getItem(uint32_t index, uint32_t kindMask) override;
  MxArchiveItem* findItem(const char16_t* path, uint32_t flags) override;

  // MxExtractArchive.
  uint32_t getFlags() override { return readerFlags_; }
  void setFlags(uint32_t flags) override { readerFlags_ = flags; }
  MxArchiveOptions* getArchiveOptions() override { return options_.get(); }
  uint32_t getArchiveType() override { return type_; }
  const char16_t* getComment() override;
  uint64_t getArchiveSize() override;
  MxItemOptions* getDefaultItemOptions() override { return itemOptions_.get(); }
  uint32_t getVolumeCount() override;
  MxObject* getSession() override { return session_.get(); }
  uint64_t getTotalSize() override;
  uint32_t getArchiveStat(MxStat* stat) override;
  void openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                      uint32_t openFlags) override;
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

  // MxExtractArchiveFile.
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

  // MxDelayArchive.
  uint32_t getUpdateFlags(bool refresh) override;
  void setComment(const char16_t* text) override;
  MxArchiveItem* addFolder(MxArchiveContext* context, const MxStat& stat, MxArchiveFolder* folder,
                           MxItemOptions* options) override;
  MxArchiveItem* addLink(MxArchiveContext* context, const MxStat& stat, MxDataLink* link,
                         MxArchiveFolder* folder, MxItemOptions* options,
                         uint32_t flags) override;
  void getItemLink(MxPtr<MxDataLink>& out, MxArchiveItem* item) override;
  void getItemMoniker(MxPtr<MxDataLink>& out, MxArchiveItem* item) override;
  MxArchiveItem* replaceItem(MxArchiveContext* context, MxArchiveItem* item, const MxStat* stat,
                             MxArchiveFolder* folder, MxDataLink* link,
                             MxItemOptions* options) override;
  uint32_t changeItemFlags(MxArchiveContext* context, MxArchiveItem* item, uint32_t set,
                           uint32_t clear, bool recursive) override;
  MxArchiveItem* moveItem(MxArchiveContext* context, MxArchiveItem* item, MxArchiveFolder* folder,
                          const char16_t* path) override;
  void commit(MxArchiveContext* context, const char16_t* path, const MxStat* stat,
              MxArchiveOptions* options, void* reserved, uint32_t sortOrder) override;
  void saveAs(MxPtr<MxDelayArchive>& out, MxArchiveContext* context, const char16_t* path,
              const MxStat* stat, uint32_t archiveType, MxArchiveOptions* options, void* reserved,
              uint32_t sortOrder) override;
  void saveToStream(MxPtr<MxDelayArchive>& out, MxArchiveContext* context, MxStream* stream,
                    uint32_t archiveType, MxArchiveOptions* options, void* reserved,
                    uint32_t sortOrder) override;

  // MxArchiveAddFile.
  MxArchiveItem* addFile(MxArchiveContext* context, const char16_t* path, MxArchiveFolder* folder,
                         const char16_t* name, MxItemOptions* options, MxItemFilter* filter,
                         uint32_t flags) override;
  uint32_t addFiles(MxArchiveContext* context, const char16_t* pattern, MxArchiveFolder* folder,
                    MxItemOptions* options, MxItemFilter* filter, uint32_t flags) override;

  MxExtractArchive* getReader() const { return reader_.get(); }
  const MxString& getArchivePath() const { return archivePath_; }
  ArchiveRootFolder& root() { return *root_; }

 private:
  DelayArchive(MxObject* session, uint32_t archiveType);

  // Opening (and reloading after a commit).
  void load(MxExtractArchive* reader);
  void copyTree(ArchiveFolder& source, ArchiveFolder& target);
  void setArchiveOptions(MxArchiveOptions* options);
  bool isModified();
  uint16_t centralEncryption(uint16_t* bits, uint16_t* flags);

  // Adding, replacing, moving.
  MxItemOptions* optionsOr(MxItemOptions* options);
  ArchiveFolder& targetFolder(MxArchiveFolder* folder);
  MxArchiveItem* insertItem(MxArchiveContext* context, MxStat& stat, MxDataLink* link,
                            MxArchiveFolder* folder, MxItemOptions* options, uint32_t addFlags);
  MxArchiveItem* placeNew(MxStat& stat, MxDataLink* link, ArchiveFolder& target,
                          MxItemOptions* options);
  MxArchiveItem* askNewName(MxArchiveContext* context, MxFileSelection* check,
                            MxArchiveItem* existing, MxStat& stat, MxDataLink* link,
                            MxArchiveFolder* folder, MxItemOptions* options);
  MxArchiveItem* replaceFound(MxArchiveContext* context, MxArchiveItem* existing, MxStat& stat,
                              MxArchiveFolder* folder, MxDataLink* link, MxItemOptions* options);
  MxArchiveItem* addDiskPath(MxArchiveContext* context, const MxString& path, MxStat& stat,
                             MxArchiveFolder* folder, MxItemOptions* options,
                             MxItemFilter* filter, uint32_t flags);
  MxArchiveItem* makePending(MxArchiveItem* item, MxPtr<DelayArchiveItem>& out);
  void requireChanges() const;
  // The archive's own file, by its path or by its identity on the disk.
  bool isSameFile(const MxString& fullPath);

  // Commit.
  struct Update;
  void carryCentralMethod(MxArchiveContext* context, MxArchiveOptions* options, uint32_t targetType);
  void beginUpdate(MxArchiveContext* context, const char16_t* path, MxArchiveOptions* options);
  void stepUpdate(MxArchiveContext* context, MxArchiveItem* item);
  void endUpdate(MxArchiveContext* context, uint32_t status);
  MxStat buildArchiveStat(const MxStat* stat, MxArchiveOptions* options);
  // The old ZIP archive's signature state the ZIP writer takes over (recipient store).
  void handOverSignatureState(MxCreateArchive* writer);
  void writeItems(MxArchiveContext* context, MxCreateArchive* writer, uint32_t sortOrder);
  void writeTree(MxArchiveContext* context, MxCreateArchive* writer, ArchiveFolder& folder,
                 MxArchiveFolder* target);
  void writeSorted(MxArchiveContext* context, MxCreateArchive* writer, uint32_t sortOrder);
  MxArchiveFolder* writeOne(MxArchiveContext* context, MxCreateArchive* writer,
                            MxArchiveItem* item, MxArchiveFolder* target, const MxStat* named);
  void finishSources(MxArchiveContext* context, MxArchiveOptions* options);
  // The sources of moved items are deleted (or wiped), sub-folders first and a folder after
  // its contents.
  void deleteMovedSources(MxArchiveContext* context, ArchiveFolder& folder, MxArchiveOptions* options);
  // The archive attribute of the sources added with "clear archive bit" is cleared.
  void clearArchiveBits(MxArchiveContext* context, ArchiveFolder& folder);
  void sourceWalk(MxArchiveContext* context, ArchiveFolder& folder, uint32_t flag, int32_t op,
                  MxArchiveOptions* options);
  uint32_t sourceAction(MxArchiveContext* context, DelayArchiveItem* item, uint32_t flag,
                        int32_t op, MxArchiveOptions* options);
  void contextFor(MxPtr<MxArchiveContext>& out, MxArchiveContext* given);

  MxPtr<MxArchiveOptions> options_;
  MxPtr<MxItemOptions> itemOptions_;
  MxPtr<ArchiveRootFolder> root_;
  MxPtr<MxExtractArchive> reader_;
  MxZipCentralEndCompress* centralEnd_ = nullptr;
  MxString archivePath_;
  MxString longArchivePath_;
  uint32_t readerFlags_ = 0;
  uint32_t type_ = 0;
  uint32_t updateFlags_ = 0;
  uint32_t capabilityFlags_ = 0;
  MxString comment_;
  MxPtr<MxObject> session_;
  uint32_t progressDone_ = 0;
  uint32_t progressTotal_ = 0;
  bool oldCentralEncryption_ = false;
  uint64_t sourceStepTotal_ = 0;
  uint64_t sourceStepDone_ = 0;
  uint32_t users0_ = 0;
  uint32_t users1_ = 0;
  uint32_t exclusive_ = 0;
  CriticalSection lock_;
  // The folders being walked by an add from disk (device, inode): a followed link to one of
  // them would walk in a circle, so it is stored as a link.
  std::vector<std::array<uint64_t, 2>> walking_;
};
