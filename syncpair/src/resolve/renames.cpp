// Rename detection after a side's scans: a deleted and an added item with the same hash (a
// file's content hash, a source folder's rename id) are one rename or move, carried to the
// other side as a move instead of a deletion there and a fresh copy.
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/log.h"
#include "foundation/md5.h"
#include "ostplatform/filestatus.h"
#include "foundation/pathinfo.h"
#include "state/syncpair.h"
#include "foundation/textutil.h"

namespace Ostrel {

namespace {

using HashPathList = std::vector<std::pair<std::u16string, std::u16string>>;

std::u16string withSlash(const std::u16string& path) { return PathInfo::addTrailingSlash(path); }

// The deletion candidates of one kind and side, in ascending order of their paths.
HashPathList sortedDeletions(SyncPair& pair, bool isFile, const std::u16string& syncFolder) {
  HashPathList deletions;
  const auto range = pair.getRenameHashDelRange(isFile, syncFolder);
  sortByValue(range.first, range.second, deletions);
  return deletions;
}

// Folder keys are written with or without their final "/" depending on who made them.
void eraseKeyForms(SyncList& list, const std::u16string& key) {
  list.erase(key);
  if (key.empty()) return;
  if (key.back() == u'/') list.erase(removeTrailingSlash(key));
  else list.erase(key + u"/");
}

bool listedInSomeForm(const SyncList& list, const std::u16string& key) {
  if (list.count(key) != 0) return true;
  if (key.empty()) return false;
  return list.count(key.back() == u'/' ? removeTrailingSlash(key) : key + u"/") != 0;
}

// Records a file of one side as a scan listed it (time scannedTime, hash scannedHash) where
// it changed or went since: the next scan then finds what came after. A file saved again
// within the listed second keeps its record unsettled, so that the next scan compares the
// content. As found on disk when the file is unchanged or nothing was listed.
void recordAsListed(SyncPair& pair, StateList& list, std::u16string path, std::optional<int64_t> scannedTime,
                    const std::u16string& scannedHash) {
  if (pair.syncCopyHandler != nullptr) path = pair.syncCopyHandler->handleName(path);
  const std::optional<ostp::FileStatus> own = ostp::symlinkStatus(path);
  if (!scannedTime || scannedHash.empty() || (own && !own->isRegular)) {
    pair.recordState(list, path);
    return;
  }
  if (own && own->mtimeSec == *scannedTime) {
    pair.recordState(list, path);
    const StateEntry* record = list.recordByKey(list.keyOfPath(path));
    if (record == nullptr || record->hashIs(scannedHash)) return;
  }
  if (!pair.isSrcFolder(path) && !pair.isDestFolder(path)) return;
  OST_LOG(Log::syncPair(), 1, "Changed since the scan, recorded as listed: %ls", path);
  std::lock_guard<std::mutex> guard(SyncPair::stateLock);
  list.put(path, {SyncPair::toDecimalText(*scannedTime), scannedHash}, pair.isParentPairRoot(path));
  if (own && own->mtimeSec == *scannedTime) list.markUnsettled(list.keyOfPath(path), StateList::kUnknownSize);
}

}  // namespace

bool SyncPair::hasKeyRenameHashAdd(bool isFile, std::u16string hash, std::u16string syncFolder) {
  const bool source = isSourceRoot(syncFolder);
  const RenameMap& map = isFile ? (source ? renameHashAddSrc : renameHashAddDest) : (source ? folderRenameHashAddSrc : folderRenameHashAddDest);
  const bool has = map.count(hash) != 0;
  if (!isFile && source) OST_LOG_OBJ(Log::syncPair(), 3, "Folder on inside, has? %d", has);
  return has;
}

std::pair<RenameMap::iterator, RenameMap::iterator> SyncPair::getRenameHashDelRange(bool isFile,
                                                                                  std::u16string syncFolder) {
  const bool source = isSourceRoot(syncFolder);
  RenameMap& map = isFile ? (source ? renameHashDelSrc : renameHashDelDest) : (source ? folderRenameHashDelSrc : folderRenameHashDelDest);
  return {map.begin(), map.end()};
}

void SyncPair::clearRenameHashes(std::u16string syncFolder) {
  if (isSourceRoot(syncFolder)) {
    renameHashAddSrc.clear();
    renameHashDelSrc.clear();
    folderRenameHashAddSrc.clear();
    folderRenameHashDelSrc.clear();
  } else {
    renameHashAddDest.clear();
    renameHashDelDest.clear();
    folderRenameHashAddDest.clear();
    folderRenameHashDelDest.clear();
  }
}

void SyncPair::purgeFileRenameListByPrefix(std::u16string prefix, std::u16string syncFolder) {
  OST_LOG_OBJ(Log::syncPair(), 3, "prefix=%ls", prefix);
  if (!isSrcFolder(syncFolder)) return;
  for (auto it = renameHashDelSrc.begin(); it != renameHashDelSrc.end();) {
    if (pathStartsWith(it->second, prefix)) {
      OST_LOG_OBJ(Log::syncPair(), 3, "delete from rename list: %ls", it->second);
      it = renameHashDelSrc.erase(it);
    } else {
      ++it;
    }
  }
}

void SyncPair::dropCarriedChanges(SyncList& list, StateList& state, const std::u16string& oldKey,
                                  const std::u16string& newKey, const std::u16string& oldPath,
                                  const std::u16string& newPath) {
  const std::u16string oldPrefix = withSlash(oldKey);
  const std::u16string newPrefix = withSlash(newKey);
  const std::u16string oldRoot = withSlash(oldPath);
  const std::u16string newRoot = withSlash(newPath);
  std::vector<std::pair<std::u16string, SyncObject>> rekeyed;
  for (auto it = list.begin(); it != list.end();) {
    const std::u16string& key = it->first;
    const SyncObject& change = it->second;
    if (key.starts_with(newPrefix)) {
      // Found at the new place: carried along when the moved record knows it as it is.
      bool carried = false;
      if (!change.deletion) {
        const std::vector<std::u16string> fields = state.get(change.fullPath);
        carried = fields.size() == 2 &&
                  (ostp::isDirectory(change.fullPath) || fields[0] == toDecimalText(change.timestamp));
      }
      if (carried) {
        OST_LOG_OBJ(Log::syncPair(), 1, "Purge from syncList: %ls", key);
        it = list.erase(it);
        continue;
      }
    } else if (key.starts_with(oldPrefix)) {
      // Missing at the old place: carried along when it is at the new place; otherwise it
      // went from the folder in the same pass, and the deletion now concerns the new place.
      const bool under = change.fullPath.starts_with(oldRoot);
      const std::u16string moved = under ? newRoot + change.fullPath.substr(oldRoot.size()) : std::u16string();
      if (change.deletion && under && !ostp::exists(moved)) {
        SyncObject atNewPlace = change;
        atNewPlace.fullPath = moved;
        rekeyed.emplace_back(newPrefix + key.substr(oldPrefix.size()), atNewPlace);
      }
      OST_LOG_OBJ(Log::syncPair(), 1, "Purge from syncList: %ls", key);
      it = list.erase(it);
      continue;
    }
    ++it;
  }
  for (auto& [key, change] : rekeyed) list.emplace(key, change);
}

void SyncPair::rerootFileRenameCandidates(const std::u16string& oldRoot, const std::u16string& newRoot,
                                          const std::u16string& syncFolder) {
  if (!isSrcFolder(syncFolder)) return;
  for (auto it = renameHashDelSrc.begin(); it != renameHashDelSrc.end();) {
    if (!it->second.starts_with(oldRoot)) {
      ++it;
      continue;
    }
    const std::u16string moved = newRoot + it->second.substr(oldRoot.size());
    if (ostp::exists(moved)) {
      // Moved with its folder: not a rename of its own.
      OST_LOG_OBJ(Log::syncPair(), 3, "delete from rename list: %ls", it->second);
      it = renameHashDelSrc.erase(it);
    } else {
      it->second = moved;
      ++it;
    }
  }
}

void SyncPair::dropCarriedAddCandidates(const std::u16string& newRoot, const SyncList& list,
                                        const std::u16string& syncFolder) {
  RenameMap& adds = isSourceRoot(syncFolder) ? renameHashAddSrc : renameHashAddDest;
  for (auto it = adds.begin(); it != adds.end();) {
    const std::u16string& path = it->second;
    if (!path.starts_with(newRoot)) {
      ++it;
      continue;
    }
    // What the move carried has left the change list: it is no addition to pair with a
    // deletion of the same content elsewhere.
    const std::u16string key = syncCopyHandler->handleName(pathReplacePrefix(path, syncFolder, u""));
    if (list.count(key) == 0) {
      OST_LOG_OBJ(Log::syncPair(), 3, "carried, no rename candidate: %ls", path);
      it = adds.erase(it);
    } else {
      ++it;
    }
  }
}

bool SyncPair::renameHandler(std::u16string from, std::u16string to) {
  if (syncCopyHandler->ignore(from) || syncCopyHandler->ignore(to)) return false;
  OST_LOG_OBJ(Log::syncPair(), 3, "from = %ls, to = %ls", from, to);
  const bool moved = moveFile(from, to);
  OST_LOG_OBJ(Log::syncPair(), 3, "Rename or move succeeded? %s", moved ? "true" : "false");
  return moved;
}

void SyncPair::resolveRename(std::u16string syncFolder1, SyncList& syncList, StateList& stateList1,
                             std::u16string syncFolder2, StateList& stateList2) {
  phase = isSrcFolder(syncFolder1) ? 2 : 3;
  resolveRenameFolders(syncFolder1, syncList, stateList1, syncFolder2, stateList2);
  resolveRenameFiles(syncFolder1, syncList, stateList1, syncFolder2, stateList2);
  clearRenameHashes(syncFolder1);
}

void SyncPair::resolveRenameFiles(std::u16string syncFolder1, SyncList& syncList, StateList& stateList1,
                                  std::u16string syncFolder2, StateList& stateList2) {
  const HashPathList deletions = sortedDeletions(*this, true, syncFolder1);
  const std::u16string otherRoot = withSlash(PathInfo::slashForm(syncFolder2));

  for (const auto& [hash, delItem] : deletions) {
    sleeper_->interruptionPoint();
    try {
      if (!hasKeyRenameHashAdd(true, hash, syncFolder1)) continue;
      const std::u16string addItem = getRenameHash(true, hash, syncFolder1);
      OST_LOG_OBJ(Log::syncPair(), 1, "Rename, i.e. ADD found for 'addItem': %ls", addItem);
      // The hash covers only the first bytes of a file: a larger file with the same start
      // may hold other content, and is left to be deleted and copied anew.
      if (ostp::exists(addItem) && !ostp::isDirectory(addItem) && ostp::fileSize(addItem) >= kFileHashLimit) {
        OST_LOG_OBJ(Log::syncPair(), 1, "Too large to pair by hash: %ls", addItem);
        continue;
      }
      const std::u16string syncEntryDel = syncCopyHandler->handleName(pathReplacePrefix(delItem, syncFolder1, u""));
      const std::u16string syncEntryAdd = syncCopyHandler->handleName(pathReplacePrefix(addItem, syncFolder1, u""));
      std::u16string destRenameFrom = pathReplacePrefix(delItem, syncFolder1, otherRoot);
      std::u16string destRenameTo = pathReplacePrefix(addItem, syncFolder1, otherRoot);
      OST_LOG_OBJ(Log::syncPair(), 1, "destRenameFrom: %ls", destRenameFrom);
      OST_LOG_OBJ(Log::syncPair(), 1, "destRenameTo: %ls", destRenameTo);
      if (!syncCopyHandler->mayRename(destRenameFrom, destRenameTo)) continue;
      destRenameFrom = syncCopyHandler->handleName(destRenameFrom);
      destRenameTo = syncCopyHandler->handleName(destRenameTo);
      // Both names on the other side may have been decrypted from container names: an old
      // name outside the pair would pull a foreign file in, a new one would push ours out.
      if (!checkPairPath(otherRoot, destRenameFrom) || !checkPairPath(otherRoot, destRenameTo)) continue;
      // Candidates of a side whose scan was not followed by its resolution (a subset scan of
      // the outside) stay until the side's next one: a pair the change list no longer holds
      // was carried since, and moving the other side's file now would undo what came after.
      if (!listedInSomeForm(syncList, syncEntryDel) || !listedInSomeForm(syncList, syncEntryAdd)) {
        OST_LOG_OBJ(Log::syncPair(), 1, "No longer listed, not paired: %ls", addItem);
        continue;
      }

      // The other side's old item is moved only while it is what the state knows of it: one
      // changed there since is no rename's source, and resolution keeps both the change and
      // the new name. A new name already taken there is booked only when it holds the same
      // content. Everything else is left to resolution as a deletion and an addition.
      bool movedThere = false;
      if (ostp::exists(destRenameFrom) && !ostp::exists(destRenameTo)) {
        if (recordMatches(stateList2, destRenameFrom) != 1) {
          OST_LOG_OBJ(Log::syncPair(), 1, "Not paired, changed on the other side: %ls", destRenameFrom);
          continue;
        }
        movedThere = renameHandler(destRenameFrom, destRenameTo);
        OST_LOG_OBJ(Log::syncPair(), 1, "Rename ok? %d", movedThere);
        if (!movedThere) continue;
      } else if (!ostp::exists(destRenameTo) || compareContents(addItem, destRenameTo) != 1) {
        continue;
      } else if (ostp::exists(destRenameFrom)) {
        // The new name holds the same content on both sides now (and is recorded so), while
        // the other side's old item is still there: its deletion is resolution's, which
        // deletes it only while it is what the state knows of it.
        OST_LOG_OBJ(Log::syncPair(), 1, "Already on both sides, the deletion is left to resolution: %ls", addItem);
        eraseKeyForms(syncList, syncEntryAdd);
        ++successfulEvents;
        continue;
      }

      // The new name is recorded as the scan listed it: a save there since (the user's, or
      // another machine's container put in its place) is the next pass's change, not taken
      // for the version just moved on the other side. The file moved there carries its
      // record, which it matched just before the move.
      std::optional<int64_t> listedTime;
      if (const auto listed = syncList.find(syncEntryAdd); listed != syncList.end() && !listed->second.deletion)
        listedTime = listed->second.timestamp;
      eraseKeyForms(syncList, syncEntryDel);
      eraseKeyForms(syncList, syncEntryAdd);
      addNotification(u"SYNC", u"Renamed " + plainNameOf(delItem), u"");
      OST_LOG_OBJ(Log::syncPair(), 1, "Renamed %ls", delItem);
      delState(stateList1, delItem);
      recordAsListed(*this, stateList1, addItem, listedTime, hash);
      if (movedThere) {
        moveStates(stateList2, {{destRenameFrom, destRenameTo}});
      } else {
        delState(stateList2, destRenameFrom);
        setState(stateList2, destRenameTo);
      }
      // A rename is a sync action like any other: the state that records it is written.
      ++successfulEvents;
    } catch (const std::exception& e) {
      OST_LOG_OBJ(Log::syncPair(), 0, "STL exception in rename resolution: %s", e.what());
    }
  }
}

void SyncPair::resolveRenameFolders(std::u16string syncFolder1, SyncList& syncList, StateList& stateList1,
                                    std::u16string syncFolder2, StateList& stateList2) {
  const HashPathList deletions = sortedDeletions(*this, false, syncFolder1);
  const std::u16string otherRoot = withSlash(PathInfo::slashForm(syncFolder2));
  // Folders moved in this pass on the other side: old path to new path.
  std::map<std::u16string, std::u16string> renamedOk;
  // The same on this side, where the state records of a moved folder now live.
  std::map<std::u16string, std::u16string> renamedHere;

  for (const auto& [hash, delItem] : deletions) {
    sleeper_->interruptionPoint();
    try {
      if (!hasKeyRenameHashAdd(false, hash, syncFolder1)) continue;
      renameOccurred = true;
      const std::u16string addItem = getRenameHash(false, hash, syncFolder1);
      OST_LOG_OBJ(Log::syncPair(), 1, "Rename, i.e. ADD found for: %ls", addItem);
      OST_LOG_OBJ(Log::syncPair(), 1, "Rename, i.e. DEL found for: %ls", delItem);
      const std::u16string syncEntryDel = pathReplacePrefix(delItem, syncFolder1, u"");
      const std::u16string syncEntryAdd = pathReplacePrefix(addItem, syncFolder1, u"");
      std::u16string destRenameFrom = pathReplacePrefix(delItem, syncFolder1, otherRoot);
      const std::u16string destRenameTo = pathReplacePrefix(addItem, syncFolder1, otherRoot);

      // A parent moved earlier in this pass took this folder along: look for it there.
      std::u16string preFrom;
      std::u16string preTo;
      for (const auto& [oldPath, newPath] : renamedOk) {
        if (pathStartsWith(destRenameFrom, oldPath)) {
          preFrom = withSlash(oldPath);
          preTo = withSlash(newPath);
        }
      }
      if (!preFrom.empty()) {
        OST_LOG_OBJ(Log::syncPair(), 1, "Parent was renamed: %ls", preFrom);
        destRenameFrom = pathReplacePrefix(destRenameFrom, preFrom, preTo);
        OST_LOG_OBJ(Log::syncPair(), 1, "destRenameFrom is now: %ls", destRenameFrom);
      }
      if (removeTrailingSlash(destRenameFrom) == removeTrailingSlash(destRenameTo)) continue;
      if (!syncCopyHandler->mayRename(destRenameFrom, destRenameTo)) continue;
      if (!checkPairPath(otherRoot, destRenameTo)) continue;

      // A new name already taken on the other side is not booked: the two folders there stay
      // apart and resolution sees the old one deleted and the new one added.
      const bool targetFree = !ostp::exists(destRenameTo);
      if (ostp::exists(destRenameFrom) && targetFree) {
        const bool moved = renameHandler(removeTrailingSlash(destRenameFrom), removeTrailingSlash(destRenameTo));
        OST_LOG_OBJ(Log::syncPair(), 1, "Rename ok? %d", moved);
      }
      if (!ostp::exists(destRenameTo)) {
        OST_LOG_OBJ(Log::syncPair(), 1, "Destination path doesn't exist");
        continue;
      }
      if (!targetFree) {
        OST_LOG_OBJ(Log::syncPair(), 1, "Destination path is taken: %ls", destRenameTo);
        continue;
      }

      eraseKeyForms(syncList, syncEntryDel);
      eraseKeyForms(syncList, syncEntryAdd);
      addNotification(u"SYNC", u"Renamed " + plainNameOf(delItem), u"");
      renamedOk[removeTrailingSlash(destRenameFrom)] = removeTrailingSlash(destRenameTo);
      // A folder whose parent was renamed earlier in this pass has its records under the
      // parent's new path already: re-root them from there.
      std::u16string stateFrom = withSlash(delItem);
      for (const auto& [oldPath, newPath] : renamedHere) {
        if (pathStartsWith(delItem, oldPath)) stateFrom = pathReplacePrefix(withSlash(delItem), withSlash(oldPath), withSlash(newPath));
      }
      renamedHere[removeTrailingSlash(delItem)] = removeTrailingSlash(addItem);
      updateStateListByParent(stateFrom, withSlash(addItem), stateList1);
      updateStateListByParent(withSlash(destRenameFrom), withSlash(destRenameTo), stateList2);
      // Only what the move carried along leaves the lists: what was added, changed, renamed
      // or deleted inside the folder in the same pass is still to be carried across. Below a
      // parent moved earlier in this pass, that is looked for under the parent's new place.
      dropCarriedChanges(syncList, stateList1, pathReplacePrefix(stateFrom, syncFolder1, u""), syncEntryAdd, stateFrom,
                         addItem);
      rerootFileRenameCandidates(withSlash(stateFrom), withSlash(addItem), syncFolder1);
      dropCarriedAddCandidates(withSlash(addItem), syncList, syncFolder1);
      stateList1.remove(delItem);
      stateList1.put(addItem, buildStateRecord(addItem), isParentPairRoot(addItem));
      stateList2.remove(destRenameFrom);
      stateList2.put(destRenameTo, buildStateRecord(destRenameTo), isParentPairRoot(destRenameTo));
      std::u16string rid = withSlash(addItem) + u".rid";
      if (ostp::exists(rid)) touchNow(rid);
      ++successfulEvents;
    } catch (const std::exception& e) {
      OST_LOG_OBJ(Log::syncPair(), 0, "STL exception in resolveRename: %s", e.what());
    }
  }
}

}  // namespace Ostrel
