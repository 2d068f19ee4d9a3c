#pragma once
// The writer interfaces of every archive format: MxCreateArchive writes a new archive item by
// item onto an output stream and ends it with commit (or throws it away with abort);
// MxArchiveAddFile puts files and folders from disk into it; MxCreateArchiveFile is what the
// file factory hands out (both in one object).
#include <cstdint>

#include "MxArchive/MxArchiveFolder.h"
#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPtr.h"

class MxArchiveContext;
class MxArchiveOptions;
class MxItemFilter;
class MxItemOptions;
class MxStat;
class MxStream;

// Writer flags.
namespace MxWriterFlags {
inline constexpr uint32_t CaseSensitive = 0x01;   // names compare case-sensitively in the tree
inline constexpr uint32_t SizeFromOutput = 0x04;  // getArchiveSize may answer the output's size
inline constexpr uint32_t Sequential = 0x08;      // the output is never positioned backwards
inline constexpr uint32_t FileNamesOnly = 0x20;   // items from disk keep no folder path
inline constexpr uint32_t NoReopen = 0x40;        // commit reopens nothing
}  // namespace MxWriterFlags

// Flags of addFile and addFiles.
namespace MxAddFileFlags {
inline constexpr uint32_t Recurse = 0x01;
inline constexpr uint32_t Reserved = 0x02;
inline constexpr uint32_t PathMode = 0x04;  // the stored name follows the options' path mode
}  // namespace MxAddFileFlags

// The writer (interface id 10); its folder operations answer for the items written so far.
class MX_EXPORT MxCreateArchive : public MxArchiveRootFolder {
 public:
  virtual uint32_t getFlags() = 0;
  virtual void setFlags(uint32_t flags) = 0;
  // The members, without a new reference.
  virtual MxArchiveOptions* getArchiveOptions() = 0;
  virtual uint32_t getArchiveType() = 0;
  virtual const char16_t* getComment() = 0;
  virtual uint64_t getArchiveSize() = 0;
  virtual MxItemOptions* getDefaultItemOptions() = 0;
  virtual int32_t getVolumeCount() = 0;
  virtual MxObject* getSession() = 0;
  virtual uint64_t getTotalSize() = 0;
  // The output stream's stat and capabilities (0 and an empty mask without output).
  virtual uint32_t getArchiveStat(MxStat& stat) = 0;
  virtual void setComment(const char16_t* text) = 0;
  // A new item whose data the caller writes into out; closeItemStream ends it (done false
  // drops it).
  virtual MxArchiveItem* createItemStream(MxArchiveContext* context, const MxStat& stat,
                                          MxArchiveFolder* parent, MxPtr<MxStream>& out,
                                          MxItemOptions* options) = 0;
  virtual int32_t closeItemStream(MxArchiveContext* context, bool done) = 0;
  // One item with its data (null: header only).
  virtual MxArchiveItem* addItem(MxArchiveContext* context, const MxStat& stat,
                                 MxArchiveFolder* parent, MxStream* data,
                                 MxItemOptions* options) = 0;
  virtual MxArchiveItem* addFolder(MxArchiveContext* context, const MxStat& stat,
                                   MxArchiveFolder* parent, MxItemOptions* options) = 0;
  virtual MxArchiveItem* addItemFrom(MxArchiveContext* context, MxObject* sourceArchive,
                                     MxArchiveItem* sourceItem, MxArchiveFolder* parent,
                                     const MxStat* stat, MxItemOptions* options) = 0;
  // Throws away what was written; answers 0, or 5 when the output could not be deleted.
  virtual int32_t abort(MxArchiveContext* context) = 0;
  // Ends the archive; out receives the archive opened for reading, or stays empty.
  virtual void commit(MxPtr<MxObject>& out, MxArchiveContext* context) = 0;
  // Starts the archive on output. A null session or output: 104.
  virtual void create(MxObject* session, MxArchiveContext* context, MxStream* output,
                      MxArchiveOptions* options, uint32_t flags) = 0;

 protected:
  ~MxCreateArchive() = default;
};

// Adds files and folders from disk to a writer.
class MX_EXPORT MxArchiveAddFile : public MxObject {
 public:
  // One file, or one folder (with its content when flags has Recurse). Null when the path
  // does not exist, a filter or the file check refused it, or it failed without stopping the
  // whole archive.
  virtual MxArchiveItem* addFile(MxArchiveContext* context, const char16_t* path,
                                 MxArchiveFolder* parent, const char16_t* storedName,
                                 MxItemOptions* options, MxItemFilter* filter,
                                 uint32_t flags) = 0;
  // Everything a search for the wildcard pattern finds; answers the number of items made.
  virtual uint32_t addFiles(MxArchiveContext* context, const char16_t* pattern,
                            MxArchiveFolder* parent, MxItemOptions* options,
                            MxItemFilter* filter, uint32_t flags) = 0;

 protected:
  ~MxArchiveAddFile() = default;
};

// The writer of an archive file (interface id 11): the writer's operations, adding from disk
// (its interface MxArchiveAddFile is answered for class id 119), and commitToFile.
class MX_EXPORT MxCreateArchiveFile : public MxCreateArchive {
 public:
  // reserved must be null (104).
  virtual void commitToFile(MxPtr<MxObject>& out, MxArchiveContext* context, void* reserved) = 0;

 protected:
  ~MxCreateArchiveFile() = default;
};
