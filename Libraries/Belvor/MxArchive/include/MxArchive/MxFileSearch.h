#pragma once
// File search (interface id 42): the files and folders that a wildcard pattern names below a
// folder, walked level by level from the top, kept as a list of stats with their paths
// relative to the walk root. Links are listed but never entered.
#include <cstdint>

#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPtr.h"

class MxItemFilter;
class MxStat;
class MxString;

// Flags of search.
namespace MxSearchFlags {
inline constexpr uint32_t AllFolders = 0x01;       // descend into every folder
inline constexpr uint32_t CaseSensitive = 0x02;
inline constexpr uint32_t ListFolders = 0x04;
inline constexpr uint32_t PatternIsFolder = 0x08;  // an absolute pattern names the folder to list
inline constexpr uint32_t KeepAllFolders = 0x80;   // an absolute plain path keeps AllFolders
}  // namespace MxSearchFlags

// Path modes of the item names written into the results' stats.
namespace MxSearchPathMode {
inline constexpr uint32_t NameOnly = 0;
inline constexpr uint32_t FromSearchFolder = 1;
inline constexpr uint32_t FromWalkRoot = 2;
inline constexpr uint32_t Full = 3;
}  // namespace MxSearchPathMode

// Operation code of the notifications a search sends for each folder it enters.
inline constexpr int32_t MX_OP_SEARCH_FOLDER = 40;

// The file-selection callback (an archive context's provider of id 24): the client's check of
// every disk object added to an archive (extracting 0) and of every target extraction writes
// (extracting 1).
class MX_EXPORT MxFileSelection : public MxObject {
 public:
  // 0 takes the entry, 4 cancels the search, anything else leaves the entry out.
  virtual int32_t selectFile(MxObject* sender, const char16_t* fullPath, const MxStat& stat,
                             uint32_t extracting) = 0;
  // The target path exists: 0 with an empty newName (or the path itself) replaces it, 0 with
  // another name writes there instead, 4 cancels, anything else keeps the existing target.
  // A check that offers no new names keeps every existing target.
  virtual int32_t askNewName(MxObject* sender, const char16_t* path, const MxStat& existing,
                             const MxStat& item, uint32_t extracting, MxString& newName) {
    (void)sender, (void)path, (void)existing, (void)item, (void)extracting, (void)newName;
    return 13;
  }

 protected:
  ~MxFileSelection() = default;
};

class MX_EXPORT MxFileSearch : public MxObject {
 public:
  // 0 names as found, 1 short (8.3) names, 2 DOS names.
  virtual uint32_t getNameKind() = 0;
  virtual void setNameKind(uint32_t kind) = 0;
  virtual uint32_t getPathMode() = 0;
  virtual void setPathMode(uint32_t mode) = 0;
  virtual const char16_t* getFolder() = 0;
  // The long form of the folder with '\' separators and a trailing '\'; null empties it.
  // Answers the stored length.
  virtual uint32_t setFolder(const char16_t* path) = 0;
  // Answers the number of results. A cancel by a listener or the callback throws 4; the
  // results gathered so far stay.
  virtual uint32_t search(const char16_t* pattern, uint32_t flags, MxItemFilter* filter,
                          MxFileSelection* callback) = 0;
  virtual const char16_t* getRoot() = 0;
  virtual uint32_t getCount() = 0;
  // Index out of range: 104.
  virtual void getStat(uint32_t index, MxStat& out) = 0;
  // The walk root followed by the result's relative path.
  virtual void getPath(uint32_t index, MxString& out) = 0;
  virtual uint32_t getAttributes(uint32_t index) = 0;

 protected:
  ~MxFileSearch() = default;
};

// A new search reporting to context's archive context (or to none), held in out.
MX_EXPORT void mxCreateFileSearch(MxPtr<MxFileSearch>& out, MxObject* context);
