#pragma once
// What the file factory hands out for a new archive: the format writer, passed through, plus
// adding files and folders from disk (the stored name, the attributes kept, walking folders,
// and which failures skip one file and which stop the archive).
#include <array>
#include <cstdint>
#include <vector>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxCreateArchive.h"
#include "MxArchive/MxItemFilter.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxString.h"

class CreateArchiveFile : public MxObjectImpl<MxCreateArchiveFile, MxArchiveAddFile> {
 public:
  explicit CreateArchiveFile(MxCreateArchive* writer);
  ~CreateArchiveFile() override;

  // 11 answers the writer face, class id 119 the adding face (MxArchiveAddFile); any other id
  // is the writer's answer.
  void* getInterface(uint32_t id) override;
  MxArchiveAddFile* addFileFace() { return static_cast<MxArchiveAddFile*>(this); }

  void createIterator(MxPtr<MxIterator>& out, uint32_t flags, bool recursive, uint32_t sortKey,
                      uint32_t excluded) override;
  uint32_t getItemCount(uint32_t kindMask, bool recursive) override;
  MxArchiveItem* getItem(uint32_t index, uint32_t kindMask) override;
  MxArchiveItem* findItem(const char16_t* path, uint32_t flags) override;
  uint32_t getFlags() override;
  void setFlags(uint32_t flags) override;
  MxArchiveOptions* getArchiveOptions() override;
  uint32_t getArchiveType() override;
  const char16_t* getComment() override;
  uint64_t getArchiveSize() override;
  MxItemOptions* getDefaultItemOptions() override;
  int32_t getVolumeCount() override;
  MxObject* getSession() override;
  uint64_t getTotalSize() override;
  uint32_t getArchiveStat(MxStat& stat) override;
  void setComment(const char16_t* text) override;
  MxArchiveItem* createItemStream(MxArchiveContext* context, const MxStat& stat,
                                  MxArchiveFolder* parent, MxPtr<MxStream>& out,
                                  MxItemOptions* options) override;
  int32_t closeItemStream(MxArchiveContext* context, bool done) override;
  MxArchiveItem* addItem(MxArchiveContext* context, const MxStat& stat, MxArchiveFolder* parent,
                         MxStream* data, MxItemOptions* options) override;
  MxArchiveItem* addFolder(MxArchiveContext* context, const MxStat& stat,
                           MxArchiveFolder* parent, MxItemOptions* options) override;
  MxArchiveItem* addItemFrom(MxArchiveContext* context, MxObject* sourceArchive,
                             MxArchiveItem* sourceItem, MxArchiveFolder* parent,
                             const MxStat* stat, MxItemOptions* options) override;
  int32_t abort(MxArchiveContext* context) override;
  void commit(MxPtr<MxObject>& out, MxArchiveContext* context) override;
  void create(MxObject* session, MxArchiveContext* context, MxStream* output,
              MxArchiveOptions* options, uint32_t flags) override;
  void commitToFile(MxPtr<MxObject>& out, MxArchiveContext* context, void* reserved) override;

  MxArchiveItem* addFile(MxArchiveContext* context, const char16_t* path, MxArchiveFolder* parent,
                         const char16_t* storedName, MxItemOptions* options,
                         MxItemFilter* filter, uint32_t flags) override;
  uint32_t addFiles(MxArchiveContext* context, const char16_t* pattern, MxArchiveFolder* parent,
                    MxItemOptions* options, MxItemFilter* filter, uint32_t flags) override;

 private:
  MxCreateArchive& writer() const;
  MxItemOptions* optionsOr(MxItemOptions* options) const;
  void storedNameFor(MxString& out, const MxString& fileName, const MxString& fullPath,
                     MxItemOptions* options, uint32_t flags) const;
  MxArchiveItem* addOneFile(MxArchiveContext* context, const MxString& path, MxStat& stat,
                            MxArchiveFolder* parent, MxItemOptions* options,
                            MxStream* linkData = nullptr);
  // One object found on disk: a symbolic link as the link or as what it names (item flag
  // 0x10), a folder walked when walk is set, anything else as one file.
  MxArchiveItem* addEntry(MxArchiveContext* context, const MxString& path, MxStat& stat,
                          MxArchiveFolder* parent, MxItemOptions* options, MxItemFilter* filter,
                          uint32_t flags, bool walk);
  MxArchiveItem* addLink(MxArchiveContext* context, const MxString& path, MxStat& stat,
                         MxArchiveFolder* parent, MxItemOptions* options);
  MxArchiveItem* addOneFolder(MxArchiveContext* context, const MxString& path, MxStat& stat,
                              MxArchiveFolder* parent, MxItemOptions* options,
                              MxItemFilter* filter, uint32_t flags);
  // The failure of one object: an abort status stops the archive, anything else skips it.
  void failed(MxArchiveContext* context, const MxString& path, uint32_t status, bool abortAll);

  MxPtr<MxCreateArchive> writer_;
  // The folders being walked (device, inode), outermost first: a followed link to one of
  // them would walk in a circle, so it is stored as a link.
  std::vector<std::array<uint64_t, 2>> walking_;
};

// The name an item from disk is stored under: the file's name, or a path by the options' path
// mode (with add flag 0x4) and name form; fileNamesOnly keeps the plain name.
void formStoredName(MxString& out, const MxString& fileName, const MxString& fullPath,
                    MxItemOptions* options, uint32_t flags, bool fileNamesOnly);

// The object the file factory returns for a writer (null: 104).
MxPtr<MxCreateArchiveFile> createCreateArchiveFile(MxCreateArchive* writer);
