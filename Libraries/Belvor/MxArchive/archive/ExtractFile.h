#pragma once
// Writes archive items to the file system for one extraction call: the target path below a
// destination folder, whether an existing target may be replaced, folders and files, the data
// through the reader, attributes and dates, and the listeners' reports.
//
// Item names are outside input: every target is made by makeExtractPath, so it lies inside the
// destination and no link already on disk is followed on the way. A file is written into a
// temporary file beside its target and renamed over it only once the reader verified the data;
// a failed extraction leaves an existing target as it was.
#include <cstdint>
#include <vector>

#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxFileSearch.h"
#include "MxArchive/MxFileSystem.h"
#include "MxArchive/MxItemFilter.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxString.h"
#include "core/ItemPath.h"

class ArchiveContext;

// Item end statuses of extraction.
namespace MxExtractStatus {
inline constexpr uint32_t LinkTargetMissing = 5;
inline constexpr uint32_t NoTarget = 12;
inline constexpr uint32_t TargetExists = 13;
inline constexpr uint32_t TargetNewer = 14;
inline constexpr uint32_t TargetSameDate = 15;
inline constexpr uint32_t Refused = 16;
inline constexpr uint32_t Device = 311;
inline constexpr uint32_t FolderIsFile = 317;
}  // namespace MxExtractStatus

class ExtractFile {
 public:
  ExtractFile(MxObject* context, MxExtractArchive* reader, MxItemOptions* options);
  virtual ~ExtractFile();
  ExtractFile(const ExtractFile&) = delete;
  ExtractFile& operator=(const ExtractFile&) = delete;

  // Called after every reported item; 4 cancels.
  virtual int32_t itemDone(MxArchiveItem* item, const char16_t* target, uint32_t flags);

  uint32_t extract(MxArchiveItem* item, const char16_t* destination, MxArchiveFolder* baseFolder,
                   MxItemFilter* filter, uint32_t flags);
  uint32_t extractFolder(MxArchiveItem* item, const MxString& path, MxStat& stat,
                         MxArchiveFolder* baseFolder, MxItemFilter* filter, uint32_t flags);
  bool extractFileItem(MxArchiveItem* item, const MxString& path, MxStat& stat,
                       MxItemFilter* filter, uint32_t flags);
  uint32_t writeFile(MxArchiveItem* item, const MxString& path, MxStat& stat, MxItemFilter* filter,
                     uint32_t flags);
  uint32_t createFolder(MxArchiveItem* item, const MxString& path, MxStat& stat,
                        MxItemFilter* filter, uint32_t flags);
  uint32_t checkTarget(MxArchiveItem* item, const MxString& path, MxStat& stat);
  // With the client's file check, an existing target may be given another path (path
  // changes) or handed back for replacing.
  uint32_t checkFolderTarget(MxArchiveItem* item, MxString& path, MxStat& stat, uint32_t flags);
  void applyFolderStats();
  // The output of a file item: a file in path's folder (missing parent folders are made first)
  // that takes the path's name once the reader verified the data. Where the file system allows
  // it the file has no name until then and temporary stays empty; otherwise it is a temporary
  // file beside path, named in temporary. Null when it cannot be made, with status 303 (the
  // folder) or 300 (the file). descriptor, when given, receives the file's descriptor (owned
  // by the stream). *folder, when given, is path's folder held open: the file is made there
  // through it, else *folder becomes null.
  // mode: the permission bits an unnamed file is made with (less the umask).
  MxPtr<MxStream> openOutput(const MxString& path, MxString& temporary, uint32_t& status,
                             MxFileHandle* descriptor = nullptr, const ostp::FolderHandle** folder = nullptr,
                             uint32_t mode = 0600);
  // Gives an output of openOutput the name path in one step (replacing what is there) and
  // closes it; temporary is emptied once it names nothing. False when the name could not be
  // given: the data are then not under path, and a temporary file is still named in temporary.
  // folder: as openOutput left it.
  static bool placeOutput(MxPtr<MxStream>& output, MxString& temporary, MxFileHandle descriptor,
                          const MxString& path, const ostp::FolderHandle* folder = nullptr);

  // The safe target of an item: destination (or the current folder) joined with the item's
  // relative path; 104 for a name that would leave it. lookAtEntry: as makeExtractPath's.
  void targetPath(MxString& out, const char16_t* destination, const char16_t* relative,
                  bool lookAtEntry = true) const;

 protected:
  // The permission bits of an extracted file, from the item's stored Unix mode when it has
  // one (never set-user-id, set-group-id or sticky), else 0666 less the umask.
  static void applyPermissions(const char16_t* path, const MxStat& stat);
  // The permissions, times and attributes of an extracted file put on the open temporary file
  // (handle) before it takes the target's name, so no path is looked up again; false when the
  // stat asks for something only the path-based setStat does (compression, encryption): the
  // caller then applies applyPermissions and setStat to the target as before. Failures are
  // ignored as there.
  // modeSet: the file was made with its permission bits (permissionsOf), not set again.
  static bool applyStatToOpenFile(MxFileHandle handle, const MxStat& stat, bool modeSet = false);
  // The permission bits applyPermissions and applyStatToOpenFile give an extracted file.
  static uint32_t permissionsOf(const MxStat& stat);

  MxObject* contextObject() const;
  uint32_t itemOpFor(uint32_t flags) const { return flags & MxExtractFlags::TestOnly ? 0x1000D : 13; }
  // May the target be replaced? False: leave it as it is (overwrite modes 0, 1 and 4).
  bool mayReplace() const;
  // Whether a file item's target need not be looked at before its data are written (the file
  // is then named with placeWhereFree).
  bool replacesUnseen(uint32_t flags) const;
  // Names an output made in folder under path's last component where that is free; where
  // something is there, a link is refused (104) and a folder too (317), a file replaced. The
  // output is closed. 0 when placed; MxException 300 when the name could not be given.
  static uint32_t placeWhereFree(MxPtr<MxStream>& output, MxFileHandle descriptor, const MxString& path,
                                 const ostp::FolderHandle& folder);
  // Overwrite mode 4 with a file check: asks for a new path while the target exists. 0 with
  // path changed or replace set; 13 when the client keeps the target; 4 cancels.
  uint32_t askForTarget(MxString& path, const MxStat& stat, bool& replace);
  // What becomes of a link item (flag 0x4000): Follow when it comes out as the item it names
  // (a symbolic link with item flag 0x10, a hard link, whose own entry holds no data), Skip
  // when nothing is written for it (a symbolic link not followed, a link that cannot name its
  // target). No file-system link is ever made. None for an item that is no link.
  enum class LinkUse { None, Follow, Skip };
  LinkUse linkUse(MxArchiveItem* item) const;
  // A link item that is not written: the event 39 with status 5.
  void reportSkippedLink(MxArchiveItem* item);

  ArchiveContext* context_ = nullptr;
  MxPtr<MxObject> contextRef_;
  MxFileSelection* fileCheck_ = nullptr;  // the context's file check; the context holds it
  MxPtr<MxExtractArchive> reader_;
  MxPtr<MxItemOptions> options_;
  uint16_t statOptions_ = 2;
  uint32_t folderStatMode_ = 3;
  std::vector<MxStat> deferredFolderStats_;
  MxString outputFolder_;  // the folder the last output file was made in
  bool namedOutputs_ = false;  // the file system makes no unnamed files: outputs are named
  mutable ExtractPathMemo pathMemo_;  // what making the last target paths found on the disk
  // The folders being extracted through followed symbolic links, outermost first: a link to
  // one of them, or to a folder that holds the link, would extract without end.
  std::vector<MxArchiveItem*> followedFolders_;
};
