/*
 * Extracts a group of items from an archive in one of two ways, chosen in extractSet by the
 * reader's flags: item by item through an iterator, or driven by the reader's own enumeration,
 * which calls back here phase by phase. In the driven way an item is selected, given a temporary
 * file and then finished, and the current... fields carry its state from one phase to the next.
 * Links met on the way are put aside and written after the enumeration from files already on disk.
 * Listeners hear of the whole operation and of single items, and an answer of 4 from them cancels.
 */
#include "archive/ExtractFileSet.h"

#include <algorithm>

#include "MxArchive/MxException.h"
#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxSHLink.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxZipExtractArchive.h"
#include "archive/ArchiveContext.h"
#include "core/FileSystem.h"
#include "core/ItemPath.h"
#include "core/MxThrow.h"
#include "core/ProgressStream.h"
#include "ostplatform/winfs.h"

namespace {

// Has the same value as the listeners' cancel answer. A cancel thrown with this status and caught
// in enumerated therefore reaches the reader as 4, just like a cancel that a phase returns.
constexpr uint32_t kCancel = 4;
constexpr int32_t kOpSet = 12;
constexpr int32_t kOpSetSize = 42;

// Answers other than 4 are let through, so a listener asked through this can cancel the operation
// but not alter it.
void cancelOn(int32_t answer) {
  if (answer == 4) MX_THROW(kCancel);
}

constexpr int32_t kOpData = 5;

FileSystem& fileSystem() {
  if (!FileSystem::instance()) FileSystem::createInstance();
  return *FileSystem::instance();
}

}  // namespace

// The count goes up before the report, so the first item is told as 1 of total_. Without a context
// nothing is counted.
int32_t ExtractFileSet::itemDone(MxArchiveItem* item, const char16_t* target, uint32_t flags) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  if (!context_) return 0;
  ++processed_;
  const int32_t op = flags & MxExtractFlags::TestOnly ? 0x1000C : kOpSet;
  return context_->notifyProgress(reader_.get(), item, op, target, processed_, total_);
}

// A reader that can be read only once gets the pattern as part of a filter for the walk. For other
// readers the matching items are first collected into a set, which is then extracted.
uint32_t ExtractFileSet::extractFiles(const char16_t* pattern, const char16_t* destination,
                                      MxArchiveFolder* baseFolder, MxItemFilter* filter,
                                      uint32_t flags) {
  if (!pattern) MX_THROW(MxStatus::InvalidArgument);
  if (!reader_) MX_THROW(MxStatus::NullObject);
  if (reader_->getFlags() & MxReaderFlags::Sequential) {
    // The archive can only be read once from its start: every item passes the filter on the way.
    MxPtr<MxItemFilter> wanted;
    mxCreateItemFilter(wanted);
    // The pattern is added to a copy, which carries over the caller's criteria.
    if (filter) wanted->copyFrom(filter, ~0u);
    wanted->addInclude(pattern);
    // A null set stands for the whole archive, and -1 counts as recursive because the value is
    // only compared with 0 on this path.
    return extractSet(nullptr, destination, baseFolder, wanted.get(), flags, MxItemKind::Both, 8, -1);
  }
  MxPtr<MxArchiveItemSet> set;
  mxCreateArchiveItemSet(set);
  const bool caseSensitive = reader_->getFlags() & MxReaderFlags::CaseSensitive;
  MxString wanted(pattern);
  // With a filter the matching is left to it. Otherwise, unless the archive is case sensitive, the
  // pattern is lower-cased here and each path in the loop, so that both sides compare alike.
  if (filter) filter->addInclude(pattern);
  else if (!caseSensitive) wanted.toLower();
  MxArchiveFolder* base = baseFolder ? baseFolder : reader_.get();
  // A pattern of stars alone matches every path: no item's path need be made to test it.
  const char16_t* star = wanted.str();
  while (star && *star == u'*') ++star;
  // At least one star is needed: "**" ends on the terminator past its start and gives true, while
  // "" never moved and "*.txt" stopped on the dot, so both give false.
  const bool everything = star && star != wanted.str() && *star == 0;
  MxPtr<MxIterator> it;
  base->createIterator(it, 0x97, (flags & MxExtractFlags::Recurse) != 0, 0, 0);
  while (it && it->hasNext()) {
    MxArchiveItem* item = it->next();
    if (!item) continue;
    bool match = true;
    if (filter) {
      MxStat stat;
      stat.setUsageMask(0xFFFF);
      item->getStat(stat, 1, nullptr);
      // The pattern was added to the filter's includes above, so no separate wildcard test is
      // needed here.
      match = filter->matchStat(stat);
    } else if (!everything) {
      MxString path;
      item->getPath(path, nullptr, true);
      if (!caseSensitive) path.toLower();
      match = matchWildcard(path.str(), wanted.str(), 0);
    }
    if (match) set->add(item);
  }
  // Nothing matched, so the listeners hear of no operation at all.
  if (set->getItemCount(MxItemKind::Both, false) == 0) return 0;
  // The iterator has already descended and the set holds each matching item itself, so Recurse is
  // cleared and recursive is 0. The filter is null because the items have passed it.
  return extractSet(set.get(), destination, baseFolder, nullptr, flags & ~MxExtractFlags::Recurse,
                    MxItemKind::Both, 0, 0);
}

// Stores the call's arguments in the fields that the later steps read, then picks the way to
// extract. The folder stat mode is changed only for the extraction and put back whether that
// returns or throws.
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
    // Either flag is enough to leave the order of the items to the reader. The random way asks for
    // items one at a time and needs neither.
    if (reader_->getFlags() & (MxReaderFlags::OrderOnly | MxReaderFlags::Sequential))
      count = extractStreaming(set, kindMask, excluded, recursive);
    else
      count = extractRandom(set, kindMask, excluded, recursive);
  } catch (...) {
    folderStatMode_ = savedMode;
    throw;
  }
  folderStatMode_ = savedMode;
  // Comes last because creating files in a folder changes that folder's times. It is not reached
  // when the extraction threw.
  applyFolderStats();
  return count;
}

// Works in two passes: the first finds the number of items and bytes to announce, the second
// extracts. The answer is the sum of what extract returns for the items.
uint32_t ExtractFileSet::extractRandom(MxArchiveItemSet* set, uint32_t kindMask, uint32_t excluded,
                                       int32_t recursive) {
  // flags_ is handed to extract for each item, so a flat call takes Recurse out once here.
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
    // The reader's total covers the whole archive and fits only a recursive call. For a flat one
    // the sizes are added up item by item.
    if (recursive) {
      totalSize = reader_->getTotalSize();
    } else {
      MxPtr<MxIterator> it;
      reader_->createIterator(it, kindMask | MxItemKind::Both, false, 0, excluded);
      while (it && it->hasNext())
        if (MxArchiveItem* item = it->next()) totalSize += item->getSize();
    }
  }
  // Leaves before the first notifyBegin, so no end is owed to the listeners either.
  if (items == 0) return 0;
  total_ = items;
  processed_ = 0;
  MxObject* reader = reader_.get();
  const char16_t* name = destination_.isEmpty() ? nullptr : destination_.str();
  const int32_t op = flags_ & MxExtractFlags::TestOnly ? 0x1000C : kOpSet;
  if (context_) {
    cancelOn(context_->notifyBegin(reader, nullptr, op, name, items));
    // One call carries one number. The item count went with the operation itself, so the byte
    // total is sent as a second operation that is opened and closed at once.
    cancelOn(context_->notifyBegin(reader, nullptr, kOpSetSize, nullptr, totalSize));
    cancelOn(context_->notifyEnd(reader, nullptr, kOpSetSize, nullptr, 0));
  }
  uint32_t count = 0;
  try {
    MxPtr<MxIterator> it;
    // The iterator stays flat even for a recursive call; Recurse goes along in flags_ to extract.
    source->createIterator(it, kindMask | MxItemKind::Both, false, 0, excluded);
    // A missing iterator is an error here, while in the size pass above it only leaves the total
    // at 0.
    if (!it) MX_THROW(MxStatus::NullObject);
    while (it->hasNext()) {
      MxArchiveItem* item = it->next();
      if (item) count += extract(item, name, baseFolder_, filter_.get(), flags_);
    }
    // Done before the end is told, so the signature report falls inside the operation.
    verifyArchiveSignature();
    if (context_) cancelOn(context_->notifyEnd(reader, nullptr, op, name, 0));
  } catch (const MxException& e) {
    // The begin is matched by an end that carries the failure. The listeners' answer is not looked
    // at, since the exception goes on anyway.
    if (context_) context_->notifyEnd(reader, nullptr, op, name, e.getStatus());
    throw;
  } catch (...) {
    // An exception of another type is not passed on: the listeners are told, and unless they
    // cancel the caller gets the count reached so far.
    if (context_ && context_->notifyEnd(reader, nullptr, op, name, MxStatus::ForeignException) == 4)
      MX_THROW(kCancel);
    return count;
  }
  return count;
}

// Readers that do not offer the interface answer null and are passed over. Without a context there
// is nobody to report to.
void ExtractFileSet::verifyArchiveSignature() {
  if (!context_) return;
  if (void* p = reader_->getInterface(MxIid::ZipExtract34))
    static_cast<MxZipExtractArchive*>(p)->verifySignature(contextObject());
}

// A temporary file still held when the object goes away is closed and deleted, not left on disk.
ExtractFileSet::~ExtractFileSet() {
  dropCurrentOutput(false);
  clearPending();
}

void ExtractFileSet::clearPending() { pending_.clear(); }

// Inserts at the place found by binary search, which keeps the order that selectItem's own search
// relies on. An item that is already there is not added twice, so total_ counts it once. The 0
// lets forEach go on.
int32_t ExtractFileSet::addPending(void* self, MxArchiveItem* item, void*) {
  auto* set = static_cast<ExtractFileSet*>(self);
  const auto at = std::lower_bound(set->pending_.begin(), set->pending_.end(), item,
                                   [](const MxPtr<MxArchiveItem>& a, MxArchiveItem* b) { return a.get() < b; });
  if (at == set->pending_.end() || at->get() != item) set->pending_.insert(at, MxPtr<MxArchiveItem>(item));
  return 0;
}

// Prepares the list of wanted items and the totals, lets the reader run through the archive with
// enumerated as its callback, and deals with the links afterwards.
uint32_t ExtractFileSet::extractStreaming(MxArchiveItemSet* set, uint32_t kindMask, uint32_t excluded,
                                          int32_t recursive) {
  flags_ |= MxExtractFlags::NoRenameFolders;
  processed_ = 0;
  clearPending();
  MxArchiveFolder* source = set ? static_cast<MxArchiveFolder*>(set) : reader_.get();
  if (set) {
    // With a set, selectItem accepts only what is in pending_; without one it lets every item
    // through to the link and target checks.
    selectAll_ = false;
    set->forEach(this, &ExtractFileSet::addPending, nullptr, kindMask, excluded,
                 static_cast<uint32_t>(recursive));
    // Taken from pending_ and not from the set, so that duplicates are left out.
    total_ = static_cast<uint32_t>(pending_.size());
  } else {
    selectAll_ = true;
    total_ = reader_->getItemCount(MxItemKind::Both, recursive != 0);
  }
  MxObject* reader = reader_.get();
  const char16_t* name = destination_.isEmpty() ? nullptr : destination_.str();
  const int32_t op = flags_ & MxExtractFlags::TestOnly ? 0x1000C : kOpSet;
  if (context_) {
    cancelOn(context_->notifyBegin(reader, nullptr, op, name, total_));
    // The size pass is needed only for the listeners, so it is skipped without a context.
    uint64_t totalSize = 0;
    MxPtr<MxIterator> it;
    source->createIterator(it, kindMask | MxItemKind::Both, recursive != 0, 0, excluded);
    if (!it) MX_THROW(MxStatus::NullObject);
    while (it->hasNext())
      if (MxArchiveItem* item = it->next()) totalSize += item->getSize();
    cancelOn(context_->notifyBegin(reader, nullptr, kOpSetSize, nullptr, totalSize));
    cancelOn(context_->notifyEnd(reader, nullptr, kOpSetSize, nullptr, 0));
  }
  // These lists belong to a single run. Entries left from an earlier one would let a link be
  // written from a file of another extraction.
  links_.clear();
  writtenLinks_.clear();
  written_.clear();
  uint32_t count = 0;
  try {
    // The upper 16 bits of the flags carry the open flags when they are not zero: 0x00050001 gives
    // 5, while 0x00000001 falls back to Extract.
    const uint32_t openFlags = (flags_ >> 16) ? (flags_ >> 16) : MxOpenFlags::Extract;
    count = reader_->enumerateItems(contextObject(), &ExtractFileSet::enumerated, this, openFlags);
    // Must run before extractLinks, because it may add to links_. The min keeps the unsigned count
    // from wrapping: with a count of 1 and 2 files taken away the result is 0.
    count -= std::min(count, unwriteLinks());
    count += extractLinks();
    verifyArchiveSignature();
    if (context_) cancelOn(context_->notifyEnd(reader, nullptr, op, name, 0));
  } catch (const MxException& e) {
    // The reader may have stopped in the middle of an item, so its unfinished temporary file is
    // removed before the failure is told.
    dropCurrentOutput(false);
    if (context_) context_->notifyEnd(reader, nullptr, op, name, e.getStatus());
    throw;
  } catch (...) {
    dropCurrentOutput(false);
    if (context_ && context_->notifyEnd(reader, nullptr, op, name, MxStatus::ForeignException) == 4)
      MX_THROW(kCancel);
  }
  return count;
}

// The callback handed to the reader, with self bringing back the object. An MxException from a
// phase is turned into its status as the return value, so it does not pass through the reader's
// code.
int32_t ExtractFileSet::enumerated(MxObject*, MxArchiveItem* item, uint32_t phase,
                                   MxPtr<MxStream>* output, uint32_t status, void* self) {
  auto* set = static_cast<ExtractFileSet*>(self);
  try {
    switch (phase) {
      case 0:
        return set->selectItem(item);
      case 1:
        return set->openItemOutput(item, output);
      case 2:
        return set->finishItem(item, output, status);
      case 3:
        return set->itemIsLink(item, output);
      default:
        return 0;
    }
  } catch (const MxException& e) {
    return static_cast<int32_t>(e.getStatus());
  }
}

int32_t ExtractFileSet::reportItem(MxArchiveItem* item, uint32_t status) {
  if (!context_) return 0;
  // A refused name leaves no target, so the listeners get the item's own name instead.
  const char16_t* target = currentTarget_.isEmpty() ? item->getName() : currentTarget_.str();
  const int32_t answer = context_->notifyEvent(reader_.get(), item, static_cast<int32_t>(itemOpFor(flags_)),
                                               target, status);
  const int32_t done = itemDone(item, target, flags_);
  // Both calls are made before either answer is looked at, so the item is counted even when the
  // first one cancels.
  return answer == 4 || done == 4 ? 4 : 0;
}

// Answers 0 to have the item written, 1 to pass over it, 3 to end the walk and 4 to cancel. Other
// values are statuses from prepareItem, which has already reported them.
int32_t ExtractFileSet::selectItem(MxArchiveItem* item) {
  if (!item) return 1;
  if (!selectAll_) {
    if (pending_.empty()) return 3;  // all found: the reader need not read on
    const auto at = std::lower_bound(pending_.begin(), pending_.end(), item,
                                     [](const MxPtr<MxArchiveItem>& a, MxArchiveItem* b) { return a.get() < b; });
    if (at == pending_.end() || at->get() != item) return 1;
    // Found items leave the list, and that is how it becomes empty and lets the walk end early.
    pending_.erase(at);
  }
  switch (linkUse(item)) {
    case LinkUse::Skip:
      reportSkippedLink(item);
      return 1;
    case LinkUse::Follow:
      // What it names may come later in the archive: it is written once the walk is over.
      links_.emplace_back(item);
      return 1;
    case LinkUse::None:
      break;
  }
  return prepareItem(item, item);
}

// Answers 0 when the item may be written, 4 on a cancel, and otherwise a status that was already
// reported. The current fields are reset first, so nothing of the item before it carries over.
int32_t ExtractFileSet::prepareItem(MxArchiveItem* item, MxArchiveItem* source) {
  currentStat_ = MxStat();
  currentStat_.setUsageMask(0xFFFF);
  source->getStat(currentStat_, statOptions_, nullptr);
  currentTarget_.empty();
  currentItem_ = nullptr;
  // Removes the output of an earlier item that never came to finishItem.
  dropCurrentOutput(false);
  beginSent_ = false;

  const uint16_t itemWord = options_->getItemFlags();
  MxString name;
  if (flags_ & MxExtractFlags::KeepPaths) item->getPath(name, baseFolder_, true);
  else name = item->getName();
  // The lower-case bit is tested first, so it wins when both bits are set.
  if (itemWord & 0x4) name.toLower();
  else if (itemWord & 0x8) name.toUpper();
  try {
    targetPath(currentTarget_, destination_.isEmpty() ? nullptr : destination_.str(), name.str());
  } catch (const MxException& e) {
    // A name that would leave the destination: refused, nothing is written.
    currentTarget_.empty();
    return reportItem(item, e.getStatus()) == 4 ? 4 : static_cast<int32_t>(e.getStatus());
  }
  // The filter judges the item itself, even when source is what a link names.
  if (filter_) {
    MxStat stat;
    stat.setUsageMask(0xFFFF);
    item->getStat(stat, 1, nullptr);
    if (!filter_->matchStat(stat))
      return reportItem(item, MxExtractStatus::Refused) == 4 ? 4 : MxExtractStatus::Refused;
  }
  uint32_t status = 0;
  const uint16_t itemFlags = source->getFlags();
  currentIsFolder_ = (itemFlags & MxItemFlags::Folder) != 0;
  if (!currentIsFolder_) {
    // checkTarget comes first; the disk is looked at only if it has no objection and something is
    // to be written.
    status = checkTarget(item, currentTarget_, currentStat_);
    if (status == 0 && !(flags_ & MxExtractFlags::TestOnly)) {
      FileSystem& fs = fileSystem();
      uint32_t attributes = 0;
      const bool exists = fs.getAttributes(attributes, currentTarget_.str());
      // A folder in the file's place cannot be replaced by it, whatever mayReplace says.
      if (exists && (attributes & ostp::kAttrDirectory)) {
        status = MxExtractStatus::FolderIsFile;
      } else if (exists && !mayReplace()) {
        bool replace = false;
        // The question is put only with a fileCheck_ and a date check of 0. Otherwise an existing
        // file is refused without asking.
        status = fileCheck_ && options_->getDateCheck() == 0
                     ? askForTarget(currentTarget_, currentStat_, replace)
                     : MxExtractStatus::TargetExists;
      }
    }
    // Set for files only; finishItem compares it with its item before it records the file in
    // written_.
    currentItem_ = item;
  } else if (!(itemFlags & MxItemFlags::ImplicitFolder)) {
    status = checkFolderTarget(item, currentTarget_, currentStat_, flags_);
  }
  if (status == 0) return 0;
  if (status == kCancel) return 4;
  return reportItem(item, status) == 4 ? 4 : static_cast<int32_t>(status);
}

// Acts only on items that this run wrote as files. The item is noted for unwriteLinks even if its
// file cannot be opened again; the reader then gets no stream.
int32_t ExtractFileSet::itemIsLink(MxArchiveItem* item, MxPtr<MxStream>* output) {
  const auto at = written_.find(item);
  if (at == written_.end()) return 0;
  writtenLinks_.emplace_back(item);
  if (output) {
    try {
      mxCreateFileStream(*output, at->second.second.str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                         MxFileAccess::OpenExisting, nullptr, nullptr, 0);
    } catch (const MxException& e) {
      if (e.getStatus() == kCancel) throw;
      output->reset();
    }
  }
  return 0;
}

// Asks linkUse again, now that the reader has seen more of the archive. An item that still does
// not count as a link keeps its file.
uint32_t ExtractFileSet::unwriteLinks() {
  std::vector<MxPtr<MxArchiveItem>> found;
  found.swap(writtenLinks_);
  uint32_t count = 0;
  for (const MxPtr<MxArchiveItem>& held : found) {
    MxArchiveItem* item = held.get();
    const LinkUse use = linkUse(item);
    const auto at = written_.find(item);
    // An item noted twice is handled once, because the first round takes it out of written_.
    if (use == LinkUse::None || at == written_.end()) continue;
    // The file holds the name the link points to, not what it names.
    fileSystem().deleteFile(at->second.second.str());
    // Erased only after the path was used for the delete, since the entry owns that string.
    written_.erase(at);
    ++count;
    if (use == LinkUse::Skip) reportSkippedLink(item);
    else links_.emplace_back(item);
  }
  return count;
}

// Takes the name and place from the link, but the stat and the kind from its target. There is no
// reader to hand a cancel back to, so an answer of 4 is thrown.
uint32_t ExtractFileSet::extractLinks() {
  std::vector<MxPtr<MxArchiveItem>> links;
  links.swap(links_);
  uint32_t count = 0;
  for (const MxPtr<MxArchiveItem>& held : links) {
    MxArchiveItem* item = held.get();
    auto* link = static_cast<MxSHLink*>(item->getInterface(MxIid::SHLink));
    MxArchiveItem* target = link ? link->resolveLink(false) : nullptr;
    const bool folder = target && (target->getFlags() & MxItemFlags::Folder);
    const auto from = target ? written_.find(target) : written_.end();
    // A folder has no bytes to copy and so needs no entry in written_.
    if (!target || (!folder && from == written_.end())) {
      // Not in the archive, or its data went by unwritten (the stream cannot go back to them).
      reportSkippedLink(item);
      continue;
    }
    int32_t answer = prepareItem(item, target);
    if (answer == 4) MX_THROW(kCancel);
    // prepareItem has already reported the refusal, so the next link is tried.
    if (answer != 0) continue;
    MxPtr<MxStream> output;
    answer = openItemOutput(item, &output);
    if (answer == 4) MX_THROW(kCancel);
    // A failed open is not reported here: the status goes on to finishItem, which tells the
    // listeners.
    uint32_t status = static_cast<uint32_t>(answer);
    // currentOutput_ is null for a folder, so from is used only for a file, where it was found in
    // written_.
    if (status == 0 && output && currentOutput_) {
      // The bytes its target was written with, read back from where they went.
      try {
        MxPtr<MxStream> data;
        mxCreateFileStream(data, from->second.second.str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                           MxFileAccess::OpenExisting, nullptr, nullptr, 0);
        if (!data) MX_THROW(MxStatus::NullObject);
        uint64_t read = 0, written = 0;
        data->copyTo(output.get(), ~0ull, &read, &written);
      } catch (const MxException& e) {
        if (e.getStatus() == kCancel) throw;
        // A failed copy ends only this link: finishItem drops its temporary file and the loop goes
        // on.
        status = e.getStatus();
      }
    }
    if (finishItem(item, &output, status) == 4) MX_THROW(kCancel);
    if (status == 0) ++count;
  }
  return count;
}

// Makes the folder, or opens the stream that the item's data are written to. An item without a
// target is treated like a test: nothing is created on disk.
int32_t ExtractFileSet::openItemOutput(MxArchiveItem* item, MxPtr<MxStream>* output) {
  const bool testOnly = (flags_ & MxExtractFlags::TestOnly) || currentTarget_.isEmpty();
  FileSystem& fs = fileSystem();
  if (currentIsFolder_) {
    if (!testOnly && !fs.isFolder(currentTarget_.str())) {
      if (!fs.createFolder(currentTarget_.str(), nullptr)) return reportItem(item, 303) == 4 ? 4 : 303;
      try {
        // The folder exists by now, so a failure to set its stat does not fail the item.
        fs.setStat(currentTarget_.str(), currentStat_, nullptr);
      } catch (const MxException&) {
      }
    }
    return 0;
  }
  if (!testOnly) {
    // The data go to a temporary file beside the target; it takes the target's name only once
    // the reader verified them.
    uint32_t failed = 0;
    currentOutput_ = openOutput(currentTarget_, currentTemporary_, failed, &currentHandle_);
    if (!currentOutput_) {
      // Not created: the item ends with 1 (its end is reported by finishItem).
      currentTemporary_.empty();
      return 1;
    }
  }
  if (context_) {
    const int32_t answer = context_->notifyBegin(reader_.get(), item, static_cast<int32_t>(itemOpFor(flags_)),
                                                 currentTarget_.str(), item->getSize());
    // Set before the answer is looked at, so that finishItem closes this begin with an end even
    // when the listener refused the item.
    beginSent_ = true;
    if (answer != 0) return answer;
    MxPtr<ProgressStream, MxStream> progress = createProgressStream(context_, reader_.get());
    // With listeners the data pass through a progress stream laid over the temporary file; without
    // them they go straight to the file.
    progress->open(currentOutput_.get(), item, kOpData, item->getSize(), currentTarget_.str());
    *output = progress.get();
  } else {
    *output = currentOutput_;
  }
  return 0;
}

// Closes before deleting, since Windows normally refuses to delete an open file. Errors on closing
// are swallowed because the destructor and the catch blocks come through here. With keep the file
// stays and only its name is forgotten.
void ExtractFileSet::dropCurrentOutput(bool keep) {
  if (currentOutput_) {
    try {
      currentOutput_->close();
    } catch (...) {
    }
    currentOutput_.reset();
    currentHandle_ = MxInvalidFileHandle;
  }
  if (!currentTemporary_.isEmpty()) {
    if (!keep) fileSystem().deleteFile(currentTemporary_.str());
    currentTemporary_.empty();
  }
}

// Closes the streams, puts a good file in its place or drops a bad one, records it for later
// links, and tells the listeners.
int32_t ExtractFileSet::finishItem(MxArchiveItem* item, MxPtr<MxStream>* output, uint32_t status) {
  if (output && *output) {
    try {
      (*output)->close();
    } catch (const MxException& e) {
      // Closing can still fail while data are written out, and such a failure counts. An error the
      // item already had is kept.
      if (status == 0) status = e.getStatus();
    }
    output->reset();
  }
  if (currentOutput_) {
    if (status == 0) {
      // The stat is first set through the open handle. If that did not work it is set again by
      // path, once the file bears its final name.
      const bool applied = applyStatToOpenFile(currentHandle_, currentStat_);
      const bool placed = placeOutput(currentOutput_, currentTemporary_, currentHandle_, currentTarget_);
      currentHandle_ = MxInvalidFileHandle;
      if (placed) {
        if (!applied) {
          applyPermissions(currentTarget_.str(), currentStat_);
          try {
            fileSystem().setStat(currentTarget_.str(), currentStat_, nullptr);
          } catch (const MxException&) {
          }
        }
      } else {
        status = 300;
      }
    }
    // A failed copy leaves nothing behind: the target keeps what it had.
    dropCurrentOutput(false);
  }
  // itemIsLink, unwriteLinks and extractLinks look the item up here to find the path it was
  // written to.
  if (status == 0 && currentItem_ == item && !currentIsFolder_)
    written_[item] = std::make_pair(MxPtr<MxArchiveItem>(item), currentTarget_);
  int32_t answer = 0;
  if (context_) {
    const int32_t op = static_cast<int32_t>(itemOpFor(flags_));
    // An end may only follow a begin. An item whose output was never opened is therefore told as a
    // single event.
    const int32_t told = beginSent_ ? context_->notifyEnd(reader_.get(), item, op, currentTarget_.str(), status)
                                    : context_->notifyEvent(reader_.get(), item, op, currentTarget_.str(), status);
    answer = itemDone(item, currentTarget_.str(), flags_);
    if (told == 4) answer = 4;
  }
  currentItem_ = nullptr;
  // Emptied only after the calls above, which were handed a pointer into this string.
  currentTarget_.empty();
  beginSent_ = false;
  return answer;
}
