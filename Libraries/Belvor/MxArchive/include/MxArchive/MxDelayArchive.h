#pragma once
// An existing archive opened for change (interface ids 18 and 21): adds, replacements, moves,
// marks and the comment only edit its item tree; commit writes a whole new archive from the
// tree (stored items copied as they are) and puts it in the place of the old file, or saveAs
// writes it elsewhere. Its second interface, MxArchiveAddFile, adds files from disk; it is
// answered for class id 119, as the file writer answers it.
#include <cstdint>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxCreateArchive.h"
#include "MxArchive/MxDataLink.h"
#include "MxArchive/MxExport.h"
#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStat.h"

class MxArchiveOptions;
class MxItemOptions;

// Update flags of getUpdateFlags.
namespace MxUpdateFlags {
inline constexpr uint32_t Changes = 0x1;        // items may be added and changed
inline constexpr uint32_t SameFile = 0x2;       // commit over the archive's own file
inline constexpr uint32_t OtherFile = 0x4;      // commit or save to another file
inline constexpr uint32_t Modified = 0x10;      // the tree or the comment changed
}  // namespace MxUpdateFlags

// Item flags of pending items beyond the 16-bit item flag word: what commit does with the
// source file afterwards.
namespace MxDelayItemFlags {
inline constexpr uint32_t ClearArchiveBit = 0x10000;
inline constexpr uint32_t DeleteSource = 0x20000;
}  // namespace MxDelayItemFlags

class MX_EXPORT MxDelayArchive : public MxExtractArchiveFile {
 public:
  // With refresh: the update flags, 0x10 when anything changed, 0x2 only where the format can
  // be rewritten with the items it holds.
  virtual uint32_t getUpdateFlags(bool refresh) = 0;
  virtual void setComment(const char16_t* text) = 0;
  virtual MxArchiveItem* addFolder(MxArchiveContext* context, const MxStat& stat,
                                   MxArchiveFolder* folder, MxItemOptions* options) = 0;
  virtual MxArchiveItem* addLink(MxArchiveContext* context, const MxStat& stat, MxDataLink* link,
                                 MxArchiveFolder* folder, MxItemOptions* options,
                                 uint32_t flags) = 0;
  virtual void getItemLink(MxPtr<MxDataLink>& out, MxArchiveItem* item) = 0;
  virtual void getItemMoniker(MxPtr<MxDataLink>& out, MxArchiveItem* item) = 0;
  virtual MxArchiveItem* replaceItem(MxArchiveContext* context, MxArchiveItem* item,
                                     const MxStat* stat, MxArchiveFolder* folder,
                                     MxDataLink* link, MxItemOptions* options) = 0;
  // Sets and clears item flags of the mask 0xF0032808 (0x8 marks deleted); answers the number
  // of items changed.
  virtual uint32_t changeItemFlags(MxArchiveContext* context, MxArchiveItem* item, uint32_t set,
                                   uint32_t clear, bool recursive) = 0;
  virtual MxArchiveItem* moveItem(MxArchiveContext* context, MxArchiveItem* item,
                                  MxArchiveFolder* folder, const char16_t* path) = 0;
  // Null path: the archive's own file. A failure leaves the old file as it was.
  virtual void commit(MxArchiveContext* context, const char16_t* path, const MxStat* stat,
                      MxArchiveOptions* options, void* reserved, uint32_t sortOrder) = 0;
  // The tree written to another file (or stream); out receives an update archive of it.
  virtual void saveAs(MxPtr<MxDelayArchive>& out, MxArchiveContext* context, const char16_t* path,
                      const MxStat* stat, uint32_t archiveType, MxArchiveOptions* options,
                      void* reserved, uint32_t sortOrder) = 0;
  virtual void saveToStream(MxPtr<MxDelayArchive>& out, MxArchiveContext* context,
                            MxStream* stream, uint32_t archiveType, MxArchiveOptions* options,
                            void* reserved, uint32_t sortOrder) = 0;

 protected:
  ~MxDelayArchive() = default;
};

// An update archive over the reader (null: a new, empty archive of the type). A null session
// is 104.
MX_EXPORT void createDelayArchive(MxPtr<MxDelayArchive>& out, MxObject* session,
                                  uint32_t archiveType, MxExtractArchive* reader,
                                  MxArchiveOptions* options);
