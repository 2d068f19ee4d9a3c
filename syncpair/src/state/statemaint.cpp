// Path-by-path changes of the two state lists outside the scans, the state set-up of a pair
// and the rebuild of both lists from the folders.
#include <filesystem>
#include <optional>
#include <system_error>

#include "foundation/log.h"
#include "foundation/md5.h"
#include "ostplatform/filestatus.h"
#include "foundation/pathinfo.h"
#include "foundation/skiprules.h"
#include "ostplatform/dirlist.h"
#include "state/syncpair.h"
#include "foundation/textutil.h"

namespace Ostrel {

void SyncPair::setState(StateList& list, std::u16string path) {
  if (syncCopyHandler != nullptr) path = syncCopyHandler->handleName(path);
  recordState(list, path);
}

void SyncPair::recordState(StateList& list, const std::u16string& path) { recordState(list, path, nullptr); }

void SyncPair::recordState(StateList& list, const std::u16string& path, std::optional<int64_t>* modifiedSeconds) {
  recordState(list, path, modifiedSeconds, std::nullopt);
}

void SyncPair::recordState(StateList& list, const std::u16string& path, std::optional<int64_t>* modifiedSeconds,
                           std::optional<int64_t> timeSet) {
  std::lock_guard<std::mutex> guard(stateLock);
  OST_LOG_OBJ(Log::syncPair(), 3, "%ls", path);
  if (path.empty()) return;
  // A file the copy just read or wrote: its hash is the copy's when the file is still the
  // one it hashed (one status query, no read). A source the copy read that changed since is
  // recorded as the copy read it (its time, size and hash then): the other side holds that
  // version, and the next scan finds the change and copies it too. A file the copy found
  // unchanged as it ended, or one it wrote whose time was set just now, is not asked about
  // again: a change after that is the next scan's, as one a moment later would be.
  if (syncCopyHandler != nullptr) {
    if (const std::optional<KnownHash> known = syncCopyHandler->takeKnownHash(path)) {
      std::optional<SourceIdentity> now;
      if (known->confirmed) {
        now = known->identity;
      } else if (timeSet && known->contentOnly) {
        now = known->identity;
        now->mtimeSec = *timeSet;
        now->mtimeNsec = 0;
      } else {
        now = SourceIdentity::ofEntry(path);
      }
      const bool holds = now && known->holdsFor(*now);
      // A source deleted since its copy read it (by its user, or another machine) is recorded
      // as the copy read it too: the next scan then carries the deletion to the copy.
      const bool readAndGone = !now && !known->contentOnly && !ostp::symlinkStatus(path) &&
                               (!known->hash.empty() || known->identity.size == 0);
      if ((now || readAndGone) && (holds || !known->contentOnly) && (isSrcFolder(path) || isDestFolder(path))) {
        const SourceIdentity& recorded = holds ? *now : known->identity;
        if (!holds) OST_LOG_OBJ(Log::syncPair(), 2, "changed since its copy read it: %ls", path);
        const int64_t takenAt = clockSeconds();
        const std::string hash = recorded.size == 0 ? std::string("0") : known->hash;
        std::vector<std::u16string> fields{toDecimalText(recorded.mtimeSec), std::u16string(hash.begin(), hash.end())};
        const std::u16string key = list.putKnown(path, std::move(fields), isParentPairRoot(path), false);
        if (!key.empty()) noteRecordTaken(list, key, takenAt, static_cast<uint64_t>(recorded.size));
        if (!key.empty()) noteRecordedEntry(list, key, recorded.inode, static_cast<uint64_t>(recorded.size));
        if (modifiedSeconds) *modifiedSeconds = recorded.mtimeSec;
        return;
      }
    }
  }
  // One status query of the entry itself tells of a plain file all its record needs: that it
  // is there, no folder and no link, its time and its size. Anything else is asked about as
  // the record has always been made.
  const std::optional<ostp::FileStatus> own = ostp::symlinkStatus(path);
  if (!own || (!own->isRegular && !ostp::exists(path))) return;
  if (!isSrcFolder(path) && !isDestFolder(path)) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Trying to write non-pair path into state! %ls", path);
    return;
  }
  const int64_t takenAt = clockSeconds();
  if (!own->isRegular) {
    std::vector<std::u16string> fields = buildStateRecord(path);
    if (fields[1].empty()) return;
    list.put(path, std::move(fields), isParentPairRoot(path));
    noteRecordTaken(list, path, takenAt);
    return;
  }
  // An empty file's hash field is "0", as generateFileHash gives it.
  const std::string hash = own->size == 0 ? std::string("0") : computeFileHash(path, own->size);
  std::vector<std::u16string> fields{toDecimalText(own->mtimeSec), std::u16string(hash.begin(), hash.end())};
  const std::u16string key = list.putKnown(path, std::move(fields), isParentPairRoot(path), false);
  if (!key.empty()) noteRecordTaken(list, key, takenAt, own->size);
  if (!key.empty()) noteRecordedEntry(list, key, own->inode, own->size);
  if (modifiedSeconds) *modifiedSeconds = own->mtimeSec;
}

void SyncPair::delState(StateList& list, std::u16string path) {
  if (path.empty()) {
    OST_LOG_OBJ(Log::syncPair(), 0, "path is empty");
    return;
  }
  std::lock_guard<std::mutex> guard(stateLock);
  if (list.hasEntry(path)) {
    OST_LOG_OBJ(Log::syncPair(), 2, "%ls", path);
    list.remove(path);
    return;
  }
  try {
    if (syncCopyHandler == nullptr) return;
    path = syncCopyHandler->handleName(path);
    OST_LOG_OBJ(Log::syncPair(), 2, "%ls", path);
    if (list.hasEntry(path)) list.remove(path);
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
  }
}

void SyncPair::delFileState(StateList& list, const std::u16string& onDisk) {
  if (const auto there = ostp::symlinkStatus(onDisk); there && !there->isDirectory) return;
  std::lock_guard<std::mutex> guard(stateLock);
  if (list.removeByKey(list.makeKey(PathInfo::unprobed(onDisk).absPath())))
    OST_LOG_OBJ(Log::syncPair(), 2, "%ls", onDisk);
}

void SyncPair::moveStates(StateList& list, const std::vector<std::pair<std::u16string, std::u16string>>& moves) {
  std::lock_guard<std::mutex> guard(stateLock);
  for (const auto& [from, to] : moves) {
    std::vector<std::u16string> fields = list.get(from);
    if (!StateList::hasTwoFields(fields)) continue;
    OST_LOG_OBJ(Log::syncPair(), 2, "%ls -> %ls", from, to);
    const std::optional<uint64_t> mark = list.unsettledSize(list.keyOfPath(from));
    list.remove(from);
    list.put(to, std::move(fields), isParentPairRoot(to));
    if (mark) list.markUnsettled(list.keyOfPath(to), *mark);
  }
}

void SyncPair::delState(std::pair<bool, bool> which, const std::u16string& first, const std::u16string& second) {
  if (first.empty() || second.empty()) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Empty path: [%ls] [%ls]", first, second);
    return;
  }
  const bool firstIsSource = isSrcFolder(first);
  const std::u16string& src = firstIsSource ? first : second;
  const std::u16string& dest = firstIsSource ? second : first;
  OST_LOG_OBJ(Log::syncPair(), 3, "src=%ls", src);
  OST_LOG_OBJ(Log::syncPair(), 3, "dest=%ls", dest);
  if (which.first) delState(srcStateList, src);
  if (which.second) delState(destStateList, dest);
}

bool SyncPair::hostRecord(std::u16string path, bool insert) {
  path = PathInfo(path).absPath();
  OST_LOG_OBJ(Log::syncPair(), 1, "path: %ls", path);
  // A host path that lies in neither folder is refused, not taken for a destination path.
  const bool source = isSrcFolder(path);
  if (!source && !isDestFolder(path)) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Not a pair path, state unchanged: %ls", path);
    return false;
  }
  StateList& list = source ? srcStateList : destStateList;
  const std::u16string file = source ? srcStateFile : destStateFile;
  if (insert) setState(list, path);
  else delState(list, path);
  writeStateList(list, file);
  if (insert) OST_LOG_OBJ(Log::syncPair(), 1, "Insert for %ls", path);
  else OST_LOG_OBJ(Log::syncPair(), 1, "Remove for %ls", path);
  return true;
}

bool SyncPair::stateInsertRecord(std::u16string path) { return hostRecord(std::move(path), true); }

bool SyncPair::stateRemoveRecord(std::u16string path) { return hostRecord(std::move(path), false); }

void SyncPair::initState() {
  // Without both folders there is nothing to index or match; an empty root would stand for
  // the process's current folder.
  if (srcRoot.empty() || destRoot.empty()) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Pair folders not set, state not initialised");
    return;
  }
  try {
    if (isStateMissing()) stateMissingIndex();
    else loadBothStates();
  } catch (const std::system_error& e) {
    // File-system errors, an unreadable ".rid" among them.
    OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "exception: %s", e.what());
  }
}

void SyncPair::stateMissingIndex() {
  srcStateList.clear();
  destStateList.clear();
  const int64_t takenAt = clockSeconds();
  indexMatchingEntries(srcRoot, destRoot, takenAt);
  if (!srcStateList.empty()) writeStateList(srcStateList, srcStateFile);
  if (!destStateList.empty()) writeStateList(destStateList, destStateFile);
}

// Only an entry whose counterpart exists with the same time enters the state, so the tree is
// walked before anything is hashed, and a folder without a counterpart folder is not entered
// at all: folders keep their names on both sides, so nothing below it can have one either.
// A folder's rename id is written only for a folder that enters the state; the others get
// theirs from the scan.
void SyncPair::indexMatchingEntries(const std::u16string& srcFolder, const std::u16string& destFolder,
                                    int64_t takenAt) {
  OST_LOG_OBJ(Log::syncPair(), 3, "%ls", srcFolder);
  const auto join = [](const std::u16string& folder, const std::u16string& name) {
    return PathInfo::slashForm(!folder.empty() && folder.back() == u'/' ? folder + name : folder + u"/" + name);
  };
  std::vector<std::pair<std::u16string, std::u16string>> folders;
  try {
    for (const ostp::DirEntry& entry : ostp::listFolder(srcFolder)) {
      if (entry.type != ostp::EntryType::File && entry.type != ostp::EntryType::Directory) continue;
      const std::u16string s = join(srcFolder, entry.name);
      if (exceedsPathLimit(s)) {
        OST_LOG_OBJ(Log::syncPair(), 0, "Path too long, not listed: %ls", s);
        continue;
      }
      const auto own = ostp::status(s);
      if (!own) continue;  // gone since the listing
      OST_LOG_OBJ(Log::syncPair(), 3, "stateMissingIndex() src: %ls %lu", s, own->mtimeSec);
      std::u16string d = join(destFolder, entry.name);
      // A file's counterpart is its container; a folder keeps its name (written with its
      // "/": a folder's listing digest depends on the form of its path).
      if (own->isDirectory) d += u'/';
      else if (syncCopyHandler != nullptr) d = syncCopyHandler->handleFileName(d);
      const auto other = ostp::status(d);
      if (own->isDirectory && other && other->isDirectory) folders.emplace_back(s, join(destFolder, entry.name));
      if (!other || other->mtimeSec != own->mtimeSec) continue;
      OST_LOG_OBJ(Log::syncPair(), 3, "stateMissingIndex() match: %ls %lu", d, other->mtimeSec);
      // The time text is taken before the hash: a new rename id changes the folder's time.
      std::vector<std::u16string> fields{toDecimalText(own->mtimeSec), generateFileHash(s)};
      const std::u16string srcKey = srcStateList.putKnown(s, fields, isParentPairRoot(s), own->isDirectory);
      if (!srcKey.empty() && !own->isDirectory) noteRecordTaken(srcStateList, srcKey, takenAt, own->size);
      fields[1] = generateFileHash(d);
      const bool destFolder = other->isDirectory;
      const std::u16string destKey = destStateList.putKnown(d, std::move(fields), isParentPairRoot(d), destFolder);
      if (!destKey.empty() && !destFolder) noteRecordTaken(destStateList, destKey, takenAt, other->size);
    }
  } catch (const std::system_error& e) {
    // File-system errors (an unreadable ".rid" among them) end this folder's walk only:
    // what it did not record, the scans find.
    OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
  }
  for (const auto& [s, d] : folders) indexMatchingEntries(s, d, takenAt);
}

void SyncPair::updateStateListByParent(std::u16string fromParent, std::u16string toParent, StateList& list) {
  OST_LOG_OBJ(Log::syncPair(), 3, "fromParent = %ls", fromParent);
  OST_LOG_OBJ(Log::syncPair(), 3, "toParent = %ls", toParent);
  StateList work;
  work.caseSensitive = list.caseSensitive;
  bool moved = false;

  // The folder itself, or a path below it: never a sibling whose name merely begins with
  // the folder's name ("/in/ab/g" is not under "/in/a").
  std::u16string folder = PathInfo::slashForm(PathInfo::unprobed(fromParent).absPath());
  while (folder.size() > 1 && folder.back() == u'/') folder.pop_back();
  const std::u16string folderCmp = list.caseSensitive ? folder : toLowerAscii(folder);
  const std::u16string newRoot = PathInfo(toParent).absPath();

  std::u16string key;
  StateRecord record;
  list.reset();
  while (list.next(key, record)) {
    const std::u16string& p = record.path;
    const std::u16string pCmp = list.caseSensitive ? p : toLowerAscii(p);
    const bool inside = pCmp.starts_with(folderCmp) &&
                        (pCmp.size() == folderCmp.size() || pCmp[folderCmp.size()] == u'/');
    const std::optional<uint64_t> mark = list.unsettledSize(key);
    std::u16string placed = p;
    if (inside) {
      OST_LOG_OBJ(Log::syncPair(), 3, "parent swap path: %ls", p);
      placed = newRoot + p.substr(folder.size());
      OST_LOG_OBJ(Log::syncPair(), 3, "tmp (after): %ls", placed);
      moved = true;
    }
    work.put(placed, record.fields, isParentPairRoot(placed));
    // A record that may be older than its file stays so at its new place.
    if (mark) work.markUnsettled(work.keyOfPath(placed), *mark);
  }
  if (moved) {
    OST_LOG_OBJ(Log::syncPair(), 1, "Updated state to: %ls", toParent);
    list.clear();
    list.copyFrom(work);
    list.reset();
  }
}

}  // namespace Ostrel
