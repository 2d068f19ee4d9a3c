#include "archive/ExtractFileSet.h"

#include "MxArchive/MxException.h"
#include "MxArchive/MxStat.h"
#include "archive/ArchiveContext.h"
#include "core/ItemPath.h"
#include "core/MxThrow.h"

namespace {

constexpr uint32_t kCancel = 4;
constexpr int32_t kOpSet = 12;
constexpr int32_t kOpSetSize = 42;

void cancelOn(int32_t answer) {
  if (answer == 4) MX_THROW(kCancel);
}

}  // namespace

int32_t ExtractFileSet::itemDone(MxArchiveItem* item, const char16_t* target, uint32_t flags) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  if (!context_) return 0;
  ++processed_;
  const int32_t op = flags & MxExtractFlags::TestOnly ? 0x1000C : kOpSet;
  return context_->notifyProgress(reader_.get(), item, op, target, processed_, total_);
}

uint32_t ExtractFileSet::extractFiles(const char16_t* pattern, const char16_t* destination,
                                      MxArchiveFolder* baseFolder, MxItemFilter* filter,
                                      uint32_t flags) {
  if (!pattern) MX_THROW(MxStatus::InvalidArgument);
  if (!reader_) MX_THROW(MxStatus::NullObject);
  MxPtr<MxArchiveItemSet> set;
  mxCreateArchiveItemSet(set);
  const bool caseSensitive = reader_->getFlags() & MxReaderFlags::CaseSensitive;
  MxString wanted(pattern);
  if (filter) filter->addInclude(pattern);
  else if (!caseSensitive) wanted.toLower();
  MxArchiveFolder* base = baseFolder ? baseFolder : reader_.get();
  MxPtr<MxIterator> it;
  base->createIterator(it, 0x97, (flags & MxExtractFlags::Recurse) != 0, 0, 0);
  while (it && it->hasNext()) {
    MxArchiveItem* item = it->next();
    if (!item) continue;
    bool match;
    if (filter) {
      MxStat stat;
      stat.setUsageMask(0xFFFF);
      item->getStat(stat, 1, nullptr);
      match = filter->matchStat(stat);
    } else {
      MxString path;
      item->getPath(path, nullptr, true);
      if (!caseSensitive) path.toLower();
      match = matchWildcard(path.str(), wanted.str(), 0);
    }
    if (match) set->add(item);
  }
  if (set->getItemCount(MxItemKind::Both, false) == 0) return 0;
  return extractSet(set.get(), destination, baseFolder, nullptr, flags & ~MxExtractFlags::Recurse,
                    MxItemKind::Both, 0, 0);
}

uint32_t ExtractFileSet::extractSet(MxArchiveItemSet* set, const char16_t* destination,
                                    MxArchiveFolder* baseFolder, MxItemFilter* filter,
                                    uint32_t flags, uint32_t kindMask, uint32_t excluded,
                                    int32_t recursive) {
  destination_.empty();
  if (destination) destination_ = destination;
  baseFolder_ = baseFolder;
  filter_ = filter;
  flags_ = flags | ((flags & MxExtractFlags::TestOnly) ? MxExtractFlags::NoRenameFolders : 0);
  const uint32_t savedMode = folderStatMode_;
  folderStatMode_ &= ~0x2u;
  if (!reader_) MX_THROW(MxStatus::NullObject);
  uint32_t count = 0;
  try {
    count = extractRandom(set, kindMask, excluded, recursive);
  } catch (...) {
    folderStatMode_ = savedMode;
    throw;
  }
  folderStatMode_ = savedMode;
  applyFolderStats();
  return count;
}

uint32_t ExtractFileSet::extractRandom(MxArchiveItemSet* set, uint32_t kindMask, uint32_t excluded,
                                       int32_t recursive) {
  if (recursive == 0) {
    flags_ &= ~MxExtractFlags::Recurse;
    flags_ |= MxExtractFlags::NoRenameFolders;
  }
  uint64_t totalSize = 0;
  uint32_t items = 0;
  MxArchiveFolder* source = set ? static_cast<MxArchiveFolder*>(set) : reader_.get();
  if (set) {
    MxItemStatistics stats{};
    set->getStatistics(&stats, kindMask, excluded, static_cast<uint32_t>(recursive));
    items = stats.files + stats.folders;
    totalSize = stats.size;
  } else {
    items = reader_->getItemCount(MxItemKind::Both, recursive != 0);
    if (recursive) {
      totalSize = reader_->getTotalSize();
    } else {
      MxPtr<MxIterator> it;
      reader_->createIterator(it, kindMask | MxItemKind::Both, false, 0, excluded);
      while (it && it->hasNext())
        if (MxArchiveItem* item = it->next()) totalSize += item->getSize();
    }
  }
  if (items == 0) return 0;
  total_ = items;
  processed_ = 0;
  MxObject* reader = reader_.get();
  const char16_t* name = destination_.isEmpty() ? nullptr : destination_.str();
  const int32_t op = flags_ & MxExtractFlags::TestOnly ? 0x1000C : kOpSet;
  if (context_) {
    cancelOn(context_->notifyBegin(reader, nullptr, op, name, items));
    cancelOn(context_->notifyBegin(reader, nullptr, kOpSetSize, nullptr, totalSize));
    cancelOn(context_->notifyEnd(reader, nullptr, kOpSetSize, nullptr, 0));
  }
  uint32_t count = 0;
  try {
    MxPtr<MxIterator> it;
    source->createIterator(it, kindMask | MxItemKind::Both, false, 0, excluded);
    if (!it) MX_THROW(MxStatus::NullObject);
    while (it->hasNext()) {
      MxArchiveItem* item = it->next();
      if (item) count += extract(item, name, baseFolder_, filter_.get(), flags_);
    }
    if (context_) cancelOn(context_->notifyEnd(reader, nullptr, op, name, 0));
  } catch (const MxException& e) {
    if (context_) context_->notifyEnd(reader, nullptr, op, name, e.getStatus());
    throw;
  } catch (...) {
    if (context_ && context_->notifyEnd(reader, nullptr, op, name, MxStatus::ForeignException) == 4)
      MX_THROW(kCancel);
    return count;
  }
  return count;
}
