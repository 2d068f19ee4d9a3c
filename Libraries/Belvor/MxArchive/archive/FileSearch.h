#pragma once
// The toolkit's file search (see MxFileSearch.h). The walk is breadth-first from the walk
// root, so results come level by level and a folder always before its contents. A folder that
// is a link (reparse point) may be listed but is never entered. A folder that cannot be
// listed is not passed over silently: it is remembered (unlistedCount) and its end
// notification carries the file-system status instead of 0. So is an entry too deep for an
// item name: it is left out with everything below it (status 104), the rest is searched.
#include <cstdint>
#include <string>
#include <vector>

#include "MxArchive/MxFileSearch.h"
#include "MxArchive/MxItemFilter.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxString.h"

class ArchiveContext;

class FileSearch : public MxObjectImpl<MxFileSearch> {
 public:
  FileSearch(MxObject* context, MxObject* sender);
  ~FileSearch() override;

  void* getInterface(uint32_t id) override;
  uint32_t getNameKind() override { return nameKind_; }
  void setNameKind(uint32_t kind) override { nameKind_ = kind; }
  uint32_t getPathMode() override { return pathMode_; }
  void setPathMode(uint32_t mode) override { pathMode_ = mode; }
  const char16_t* getFolder() override;
  uint32_t setFolder(const char16_t* path) override;
  uint32_t search(const char16_t* pattern, uint32_t flags, MxItemFilter* filter,
                  MxFileSelection* callback) override;
  const char16_t* getRoot() override;
  uint32_t getCount() override { return static_cast<uint32_t>(results_.size()); }
  void getStat(uint32_t index, MxStat& out) override;
  void getPath(uint32_t index, MxString& out) override;
  uint32_t getAttributes(uint32_t index) override;

  // Folders of the last search that could not be listed, and the status of the first.
  uint32_t unlistedCount() const { return static_cast<uint32_t>(unlisted_.size()); }
  uint32_t unlistedStatus() const { return unlisted_.empty() ? 0 : unlisted_.front().status; }

 private:
  struct Result {
    MxStat stat;
    std::u16string relative;  // from the walk root, '\' separators
    uint32_t attributes;
  };
  struct Unlisted {
    std::u16string folder;
    uint32_t status;
  };

  MxItemFilter* relativeFilterFor(uint32_t flags);
  void addExcludeTo(uint32_t flags, const std::u16string& pattern);
  void walk(uint32_t flags, MxFileSelection* callback);
  bool isAllowedFolder(const std::u16string& relative) const;
  void itemName(MxString& out, const MxString& full, const MxString& entryName,
                const MxString& convertedBase) const;
  // itemName, or false for a path that no item name can hold (too many components).
  bool nameFits(MxString& out, const MxString& full, const MxString& entryName,
                const MxString& convertedBase) const;
  // Sends a folder notification; throws 4 for a cancel, answers false when the walk stops.
  bool folderEvent(bool begin, const std::u16string& folder, uint32_t status);
  const Result& at(uint32_t index) const;

  MxPtr<MxObject> sender_;
  ArchiveContext* context_ = nullptr;  // not owned
  uint32_t nameKind_ = 0;
  uint32_t pathMode_ = MxSearchPathMode::FromWalkRoot;
  MxString folder_;
  MxPtr<MxItemFilter> nameFilter_;
  MxPtr<MxItemFilter> relativeFilter_;
  MxPtr<MxItemFilter> absoluteFilter_;
  std::vector<std::u16string> allowedFolders_;
  bool includeHidden_ = true;
  bool includeSystem_ = true;
  MxString root_;
  std::vector<Result> results_;
  std::vector<Unlisted> unlisted_;
};

// The search of the archive model, which also names the sender of every notification.
MxPtr<FileSearch> createFileSearch(MxObject* context, MxObject* sender);

// The archive context an object answers for class id 101, or null.
ArchiveContext* archiveContextOf(MxObject* object);
