#pragma once
// The reader interfaces of every archive format: MxExtractArchive (interface id 20) lists an
// archive's items and hands out their data; MxExtractArchiveFile (id 11) adds the extraction of
// items to disk. A reader is also the root folder of its item tree.
#include <cstdint>

#include "MxArchive/MxArchiveFolder.h"
#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStream.h"

class MxArchiveOptions;
class MxItemFilter;
class MxItemOptions;
class MxStat;

// Archive flags of a reader.
namespace MxReaderFlags {
inline constexpr uint32_t CaseSensitive = 0x01;
inline constexpr uint32_t MultiVolume = 0x02;
inline constexpr uint32_t OrderOnly = 0x04;   // items only in archive order, by enumeration
inline constexpr uint32_t Sequential = 0x08;  // the archive stream cannot seek
inline constexpr uint32_t Prefixed = 0x10;    // data precedes the archive (computed)
}  // namespace MxReaderFlags

// Open flags of item streams: which form of the data, and the line-end mode in bits 8 to 11.
namespace MxOpenFlags {
inline constexpr uint32_t Raw = 0x1;
inline constexpr uint32_t Decrypt = 0x2;
inline constexpr uint32_t Decode = 0x4;
inline constexpr uint32_t Verify = 0x8;  // with Decode: copies go through copyItemData
inline constexpr uint32_t OpenEnded = 0x10;
inline constexpr uint32_t Extract = Decrypt | Decode | Verify;
}  // namespace MxOpenFlags

// Flags of the extraction operations.
namespace MxExtractFlags {
inline constexpr uint32_t KeepPaths = 0x01;
inline constexpr uint32_t Recurse = 0x02;
inline constexpr uint32_t NoRenameFolders = 0x04;
inline constexpr uint32_t TestOnly = 0x10;
}  // namespace MxExtractFlags

// Called by enumerateItems for each item: phase 0 select (0 go on, 3 stop, 4 cancel, other
// skip), phase 1 the callback may put an output stream into *output, phase 2 the item's status.
// Phase 3 (a ZIP read front to back): an item extracted earlier is a symbolic link after all,
// as its central record says; the callback may put into *output a stream to read the data it
// was given back from (4 cancels).
using MxEnumerateCallback = int32_t (*)(MxObject* context, MxArchiveItem* item, uint32_t phase,
                                        MxPtr<MxStream>* output, uint32_t status, void* userData);

class MX_EXPORT MxExtractArchive : public MxArchiveRootFolder {
 public:
  virtual uint32_t getFlags() = 0;
  virtual void setFlags(uint32_t flags) = 0;
  // The objects below are handed out without a reference.
  virtual MxArchiveOptions* getArchiveOptions() = 0;
  virtual uint32_t getArchiveType() = 0;
  virtual const char16_t* getComment() = 0;
  virtual uint64_t getArchiveSize() = 0;
  virtual MxItemOptions* getDefaultItemOptions() = 0;
  virtual uint32_t getVolumeCount() = 0;
  virtual MxObject* getSession() = 0;
  virtual uint64_t getTotalSize() = 0;
  virtual uint32_t getArchiveStat(MxStat* stat) = 0;
  // The data of one item in the form the open flags ask for; out stays empty when there is none.
  virtual void openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                              uint32_t openFlags) = 0;
  virtual uint64_t extractItemToStream(MxObject* context, MxArchiveItem* item, MxStream* output,
                                 uint32_t openFlags) = 0;
  virtual uint64_t copyItemData(MxObject* context, MxArchiveItem* item, MxStream* itemStream,
                                MxStream* output) = 0;
  virtual uint32_t enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                                  uint32_t openFlags) = 0;
  virtual void getPrefixStream(MxPtr<MxStream>& out) = 0;
  virtual bool attachUser(MxObject* context, uint32_t kind) = 0;
  virtual bool detachUser(MxObject* context, uint32_t kind) = 0;
  virtual int32_t getUserCount(uint32_t kind) = 0;

 protected:
  ~MxExtractArchive() = default;
};

class MX_EXPORT MxExtractArchiveFile : public MxExtractArchive {
 public:
  // Each answers the number of items extracted.
  virtual uint32_t extractItem(MxObject* context, MxArchiveItem* item, const char16_t* destination,
                               MxArchiveFolder* baseFolder, MxItemOptions* options,
                               MxItemFilter* filter, uint32_t flags) = 0;
  virtual uint32_t extractFiles(MxObject* context, const char16_t* pattern,
                                const char16_t* destination, MxArchiveFolder* baseFolder,
                                MxItemOptions* options, MxItemFilter* filter, uint32_t flags) = 0;
  virtual uint32_t extractSet(MxObject* context, MxArchiveItemSet* set, const char16_t* destination,
                              MxArchiveFolder* baseFolder, MxItemOptions* options,
                              MxItemFilter* filter, uint32_t flags, uint32_t kindMask,
                              uint32_t excluded, int32_t recursive) = 0;

 protected:
  ~MxExtractArchiveFile() = default;
};
