// Entry resolution: for every change of one side, which side wins, and the copy, deletion or
// conflict copies that follow, with both state lists brought up to date after each action.
// Also the checks that keep names coming from the other side inside the pair.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/skiprules.h"
#include "ostplatform/dirlist.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"
#include "foundation/pathinfo.h"
#include "scan/scanutil.h"
#include "state/syncpair.h"

namespace Ostrel {

namespace {

namespace fs = std::filesystem;

const char* boolText(bool b) { return b ? "true" : "false"; }

fs::path native(const std::u16string& p) { return fs::path(ostp::toNative(p)); }

// Exchanges the files at a and b (one folder): in one step where the file system can,
// otherwise through a third name beside b. False, with both files in place, on failure.
bool exchangeFiles(const std::u16string& a, const std::u16string& b) {
  const std::string na = ostp::toNative(a);
  const std::string nb = ostp::toNative(b);
  if (::renameat2(AT_FDCWD, na.c_str(), AT_FDCWD, nb.c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  const std::string parked = nb + ".ostrel_swap";
  struct stat st {};
  if (::lstat(parked.c_str(), &st) == 0) return false;
  if (::rename(na.c_str(), parked.c_str()) != 0) return false;
  if (::rename(nb.c_str(), na.c_str()) != 0) {
    ::rename(parked.c_str(), na.c_str());
    return false;
  }
  if (::rename(parked.c_str(), nb.c_str()) != 0) {
    ::rename(na.c_str(), nb.c_str());
    ::rename(parked.c_str(), na.c_str());
    return false;
  }
  return true;
}

bool setLastWriteSeconds(const std::u16string& path, int64_t seconds) {
  return ostp::setModifiedTimeAt(ostp::toNative(path).c_str(), {static_cast<time_t>(seconds), 0}) == 0;
}

// One component of a path that may be joined under a root as it stands. DEL is an ordinary
// name character on both systems, as the skip rules have it.
bool isPlainName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (const char16_t c : name) {
    if (c == u'/' || c == u'\\' || c < 0x20) return false;
  }
  return true;
}

}  // namespace

bool SyncPair::checkPairPath(const std::u16string& root, const std::u16string& path) {
  const std::u16string base = removeTrailingSlash(PathInfo::slashForm(root));
  bool safe = path.size() > base.size() + 1 && path.compare(0, base.size(), base) == 0 && path[base.size()] == u'/';
  if (safe) {
    std::u16string rel = path.substr(base.size() + 1);
    if (!rel.empty() && rel.back() == u'/') rel.pop_back();
    size_t start = 0;
    for (;;) {
      const size_t slash = rel.find(u'/', start);
      const std::u16string part = rel.substr(start, slash == std::u16string::npos ? std::u16string::npos : slash - start);
      if (!isPlainName(part)) {
        safe = false;
        break;
      }
      if (slash == std::u16string::npos) break;
      start = slash + 1;
    }
  }
  if (!safe) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Refused unsafe path: %ls", path);
    addNotification(u"ERROR", u"Refused unsafe name: " + path, u"");
  }
  return safe;
}

void SyncPair::resolveSync(std::u16string fromRoot, SyncList& syncList1, StateList& fromState, std::u16string toRoot,
                           SyncList& toList, StateList& toState) {
  if (needsTrailingSlash(fromRoot)) fromRoot += u'/';
  if (needsTrailingSlash(toRoot)) toRoot += u'/';
  OST_LOG_OBJ(Log::syncPair(), 3, "================>");
  phase = isSrcFolder(fromRoot) ? 4 : 5;
  OST_LOG_OBJ(Log::syncPair(), 1, "syncList1.size=%lu", syncList1.size());

  // The copies this pass will make of files that have no counterpart on the other side, in
  // the order it makes them: the handler may prepare them ahead. Whatever it prepared and
  // the pass did not take goes when the pass ends, however it ends.
  std::vector<std::pair<std::u16string, std::u16string>> ahead;
  for (const auto& [key, entry] : syncList1) {
    if (key.empty() || entry.fullPath.empty() || entry.deletion || entry.isDirectory) continue;
    if (toList.count(syncCopyHandler->handleName(key)) != 0) continue;
    ahead.emplace_back(PathInfo::slashForm(ostp::absolute(entry.fullPath)),
                       PathInfo::slashForm(ostp::absolute(toRoot + key)));
  }
  struct AheadScope {
    ISyncCopyHandler* handler;
    ~AheadScope() { handler->copiesDone(); }
  } aheadScope{syncCopyHandler};
  if (!ahead.empty()) syncCopyHandler->copiesAhead(std::move(ahead));
  ahead.clear();
  ahead.shrink_to_fit();

  // With no change listed on the other side, nothing looks back at an entry once it is
  // handled (a later entry only looks ahead, at its folder's entry, and the reverse direction
  // has nothing to pair with it): it goes, and its memory serves the records that follow. A
  // first sync lists every file of one side.
  const bool dropHandled = toList.empty();
  int32_t count = 0;
  for (auto next = syncList1.begin(); next != syncList1.end();) {
    const auto it = next++;
    sleeper_->interruptionPoint();
    // Long lists give the processor away now and then.
    if (++count % 25 == 0) sleeper_->sleepMs(1);

    std::u16string syncEntry;
    SyncObject so;
    try {
      syncEntry = it->first;
      so = it->second;
    } catch (const std::exception& e) {
      OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
      continue;
    }
    if (syncEntry.empty()) continue;
    if (so.fullPath.empty()) {
      OST_LOG_OBJ(Log::syncPair(), 0, "SyncObject not valid!");
      continue;
    }
    OST_LOG_OBJ(Log::syncPair(), 3, "resolving (syncEntry, relative path): %ls [%lu]", syncEntry, so.timestamp);

    // A deletion whose item is back (a copy of this pass put something there again) is no
    // deletion any more.
    if (so.deletion && ostp::exists(so.fullPath)) {
      OST_LOG_OBJ(Log::syncPair(), 1, "Deleted item is back, not deleted elsewhere: %ls", so.fullPath);
      continue;
    }
    const std::u16string counterpartKey = syncCopyHandler->handleName(syncEntry);
    const auto found = toList.find(counterpartKey);
    if (found != toList.end()) {
      const SyncObject so2 = found->second;
      resolveCounterpart(syncEntry, fromRoot, toRoot, so, so2, fromState, toState);
    } else if (!resolveAlone(fromRoot, toRoot, syncEntry, so, fromState, toState, syncList1, toList)) {
      syncList1.clear();
      return;
    }

    // The counterpart is handled: the reverse direction must not take it up again.
    try {
      toList.erase(syncEntry);
      if (counterpartKey != syncEntry) toList.erase(counterpartKey);
    } catch (const std::exception& e) {
      OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
    }
    if (dropHandled) {
      syncList1.erase(it);
      ++droppedChanges_;
    }
  }
}

void SyncPair::resolveCounterpart(const std::u16string& syncEntry, const std::u16string& fromRoot,
                                  const std::u16string& toRoot, const SyncObject& so, const SyncObject& so2,
                                  StateList& fromState, StateList& toState) {
  if (so.deletion && so2.deletion) {
    OST_LOG_OBJ(Log::syncPair(), 1, "conflict deletion occurred cleaning up state: %ls", so.fullPath);
    deleteOutcome(so.fullPath, so.fullPath, so2.fullPath, false);
    deleteOutcome(so2.fullPath, so.fullPath, so2.fullPath, false);
    return;
  }
  if (so.deletion || so2.deletion) {
    // Deleted on one side, changed on the other since the last sync: whatever the times say,
    // the changed version survives and returns to the side that deleted it.
    const SyncObject& kept = so.deletion ? so2 : so;
    const SyncObject& gone = so.deletion ? so : so2;
    OST_LOG_OBJ(Log::syncPair(), 1, "Deleted on one side, changed on the other, kept: %ls", kept.fullPath);
    // Where the deleted file was, a folder of its name may stand now.
    const std::u16string& goneRoot = so.deletion ? fromRoot : toRoot;
    if (!kept.isDirectory && ostp::isDirectory(goneRoot + removeTrailingSlash(syncEntry))) {
      const bool keptIsFrom = !so.deletion;
      StateList& goneState = keptIsFrom ? toState : fromState;
      // The deleted file is carried as its deletion: its record goes with it.
      if (keepFileBesideFolder(kept.fullPath, keptIsFrom ? fromRoot : toRoot, keptIsFrom ? fromState : toState, goneRoot,
                               goneState, syncEntry))
        delFileState(goneState, syncCopyHandler->handleFileName(gone.fullPath));
      return;
    }
    const TargetMark mark = markTarget(gone.fullPath);
    copyOutcome(doCopy(kept.fullPath, gone.fullPath, 5), kept.fullPath, gone.fullPath, so.fullPath, so2.fullPath,
                fromState, toState, mark);
    return;
  }
  if (ostp::isDirectory(so.fullPath)) {
    // Folders have no content to disagree about.
    if (so.timestamp > so2.timestamp) {
      const TargetMark mark = markTarget(so2.fullPath);
      copyOutcome(doCopy(so.fullPath, so2.fullPath, 5), so.fullPath, so2.fullPath, so.fullPath, so2.fullPath,
                  fromState, toState, mark);
    } else if (so.timestamp < so2.timestamp) {
      const TargetMark mark = markTarget(so.fullPath);
      copyOutcome(doCopy(so2.fullPath, so.fullPath, 5), so2.fullPath, so.fullPath, so.fullPath, so2.fullPath,
                  fromState, toState, mark);
    } else {
      setState(fromState, so.fullPath);
      setState(toState, so2.fullPath);
    }
    return;
  }
  // A file changed on both sides. Equal contents are only recorded; different contents are
  // both kept: the newer takes the name (this side's on equal times), the other becomes a
  // conflict copy on both sides.
  bool conflict = false;
  if (so.timestamp == so2.timestamp) {
    conflict = isFileConflictCopy(so, so2);
  } else {
    OST_LOG_OBJ(Log::syncPair(), 3, "so.timestamp %s so2.timestamp", so.timestamp > so2.timestamp ? ">" : "<");
    conflict = compareContents(so.fullPath, so2.fullPath) == 0;
  }
  if (!conflict) return;
  OST_LOG_OBJ(Log::syncPair(), 3, "%ls so.deletion=%d, so2.deletion=%d", so.secondPath, so.deletion, so2.deletion);
  try {
    if (syncCopyHandler->ignore(so.fullPath)) return;
    keepBothVersions(syncEntry, fromRoot, toRoot, so, so2, so.timestamp >= so2.timestamp, fromState, toState);
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "conflict copy exception %s", e.what());
  }
}

void SyncPair::keepBothVersions(const std::u16string& syncEntry, const std::u16string& fromRoot,
                                const std::u16string& toRoot, const SyncObject& so, const SyncObject& so2,
                                bool soWins, StateList& fromState, StateList& toState) {
  const SyncObject& winner = soWins ? so : so2;
  const SyncObject& loser = soWins ? so2 : so;
  const std::u16string& loserRoot = soWins ? toRoot : fromRoot;
  const std::u16string& winnerRoot = soWins ? fromRoot : toRoot;
  StateList& winnerState = soWins ? fromState : toState;
  StateList& loserState = soWins ? toState : fromState;
  OST_LOG_OBJ(Log::syncPair(), 3, "both versions kept: %ls", syncEntry);

  // A file held open by its user waits for a later pass.
  for (const std::u16string* p : {&winner.fullPath, &loser.fullPath}) {
    if (isFileLocked(*p)) {
      OST_LOG_OBJ(Log::syncPair(), 0, "File locked: %ls", *p);
      return;
    }
  }
  // The handler names the conflict copies (one name, free on both sides) and makes them:
  // each side receives the other side's version under that name.
  std::u16string winnerPath = winner.fullPath;
  std::u16string loserPath = loser.fullPath;
  const std::vector<std::u16string> copies = syncCopyHandler->conflictCopy(winnerPath, loserPath);
  if (copies.size() < 2) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Could not keep %ls as a conflict copy", loser.fullPath);
    return;
  }
  const std::u16string& winnerCopy = copies[0];  // the loser's version, on the winner's side
  const std::u16string& loserCopy = copies[1];   // the winner's version, on the loser's side
  OST_LOG_OBJ(Log::syncPair(), 1, "conflictCopy: %ls", so.fullPath);
  // Copies are only copies: taken away again, they leave both sides as they were and the
  // conflict for the next pass.
  const auto dropCopies = [&] {
    std::error_code ec;
    fs::remove(native(winnerCopy), ec);
    fs::remove(native(loserCopy), ec);
  };
  if (!checkPairPath(winnerRoot, winnerCopy) || !checkPairPath(loserRoot, loserCopy)) {
    dropCopies();
    return;
  }
  // Each copy carries the time of the version it holds.
  touch(winnerCopy, mtime(loser.fullPath));
  touch(loserCopy, mtime(winner.fullPath));
  // On the loser's side the winner takes the name and the loser's version the conflict name,
  // so both sides end up holding the same two files.
  if (!exchangeFiles(loser.fullPath, loserCopy)) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Could not keep %ls as a conflict copy", loser.fullPath);
    dropCopies();
    return;
  }
  // What the copies read of the loser's file (now under the conflict name) and wrote of the
  // winner's (now under the loser's name) follows it.
  syncCopyHandler->knownHashesExchanged(loser.fullPath, loserCopy);
  addNotification(u"SYNC", u"Changed on both sides, both versions kept: " + plainNameOf(so.fullPath), u"");
  // Both versions are recorded as the copies read them. A winner saved again since the scan
  // (after its version was copied over) keeps its old record: the next pass sees the change
  // and brings it over; one saved again within its recorded second, by its size or content.
  const auto winnerNow = ostp::status(syncCopyHandler->handleName(winner.fullPath));
  if (winnerNow && winnerNow->mtimeSec == winner.timestamp) setState(winnerState, winner.fullPath);
  setState(winnerState, winnerCopy);
  setState(loserState, loser.fullPath);
  setState(loserState, loserCopy);
}

bool SyncPair::resolveAlone(const std::u16string& fromRoot, const std::u16string& toRoot,
                            const std::u16string& syncEntry, const SyncObject& so, StateList& fromState,
                            StateList& toState, const SyncList& fromList, SyncList& toList) {
  OST_LOG_OBJ(Log::syncPair(), 3, "No conflicting entry to resolve, easy sync");
  const std::u16string pairPath = toRoot + syncEntry;
  OST_LOG_OBJ(Log::syncPair(), 3, "destination (pairPath) = %ls", pairPath);
  // The key may be a name decrypted from the other side: refused and reported, nothing on
  // either side changes.
  if (!checkPairPath(toRoot, pairPath)) return true;

  if (so.deletion) {
    const std::pair<bool, bool> flags = deleteOutcome(pairPath, so.fullPath, pairPath, false);
    OST_LOG_OBJ(Log::syncPair(), 1, "deleted successfully? %s %s", boolText(flags.first), boolText(flags.second));
    return true;
  }
  // A file and a folder of one name, one on each side: both are kept, the file under a
  // conflict name.
  const std::u16string plainPath = toRoot + removeTrailingSlash(syncEntry);
  if (!so.isDirectory && ostp::isDirectory(plainPath)) {
    // A folder this side deleted, where the file now stands, goes first (its own entry,
    // listed after the file's, then finds the file in its place and passes).
    const auto folderGone = fromList.find(PathInfo::addTrailingSlash(syncEntry));
    if (folderGone != fromList.end() && folderGone->second.deletion && !ostp::isDirectory(folderGone->second.fullPath))
      deleteOutcome(plainPath + u"/", folderGone->second.fullPath, plainPath + u"/", false);
    if (ostp::isDirectory(plainPath)) {
      keepFileBesideFolder(so.fullPath, fromRoot, fromState, toRoot, toState, syncEntry);
      return true;
    }
  }
  if (so.isDirectory) {
    const std::u16string fileThere = syncCopyHandler->handleName(plainPath);
    auto there = ostp::symlinkStatus(fileThere);
    // A file this side had, where the folder now stands, was replaced by it: the file's
    // deletion goes first, as a folder's does where a file stands (above), and keeps a
    // version saved there since. (The scan lists the folder under the file's change key, so
    // the deletion itself is not listed.)
    if (there && there->isRegular) {
      const std::u16string fileHere = syncCopyHandler->handleName(fromRoot + removeTrailingSlash(syncEntry));
      // Its record is filed under the file's form of the name (a probe would find a folder).
      const std::vector<std::u16string> recorded =
          fromState.getByKey(fromState.makeKey(PathInfo::unprobed(fileHere).absPath()));
      if (recorded.size() > 1 && !StateList::isFolderHash(recorded[1]) && ostp::isDirectory(fileHere)) {
        deleteOutcome(plainPath, fileHere, plainPath, false);
        // The deletion's own record keeping probes the name and finds the folder.
        delFileState(fromState, fileHere);
        there = ostp::symlinkStatus(fileThere);
      }
    }
    if (there && there->isRegular) {
      if (!keepFileBesideFolder(fileThere, toRoot, toState, fromRoot, fromState, syncEntry)) return true;
      // Moved away: the file's own change, if any, no longer concerns that name.
      toList.erase(removeTrailingSlash(syncEntry));
    }
  }
  // A file's name on this side, now that no folder holds its plain name (asked just above).
  const std::u16string onDisk = so.isDirectory ? std::u16string() : syncCopyHandler->handleFileName(pairPath);
  // A file here that changed since the last sync was changed after this pass's scan (which
  // would have listed it): it is not copied over. The next pass sees both changes and keeps
  // both versions. One status query of the name serves this test, the mark and the copy.
  CopyKnown known;
  TargetMark mark;
  if (!so.isDirectory) {
    const std::optional<ostp::FileStatus> own = ostp::symlinkStatus(onDisk);
    mark = markOf(own);
    known.destinationNoFolder = true;
    known.landing = own && own->isSymlink ? ostp::status(onDisk) : own;
    known.landingOf = pairPath;
    known.landingName = onDisk;
    known.landingSeen = own;
    const auto& here = known.landing;
    if (here && here->isRegular && !knownAndUnchanged(pairPath)) {
      OST_LOG_OBJ(Log::syncPair(), 1, "Not copied over, changed since the scan: %ls", pairPath);
      // Or not readable by this process, or another file's whose name differs only in case
      // where the file system does not tell the two apart: no later pass mends either.
      if (!reportIfNameFoldedThere(so.fullPath, onDisk, toRoot)) reportIfUnreadable(onDisk);
      return true;
    }
    // An outside version older than the inside file it would replace (an outside folder put
    // back from an older copy, an older container moved onto the name): it takes the name as
    // any change does, and the newer inside version is kept beside it on both sides. Equal
    // contents are only recorded. A version that cannot be read is copied as any other, and
    // the copy says why it fails.
    const int same = here && here->isRegular && !isSrcFolder(fromRoot) && so.timestamp < here->mtimeSec
                         ? compareContents(so.fullPath, onDisk)
                         : -1;
    if (same >= 0) {
      if (same == 0) {
        OST_LOG_OBJ(Log::syncPair(), 1, "An older version replaces a newer one, both kept: %ls", onDisk);
        const SyncObject inside{false, here->mtimeSec, onDisk, u"", false};
        try {
          keepBothVersions(syncEntry, fromRoot, toRoot, so, inside, true, fromState, toState);
        } catch (const std::exception& e) {
          OST_LOG_OBJ(Log::syncPair(), 0, "conflict copy exception %s", e.what());
        }
      }
      return true;
    }
  } else {
    mark = markTarget(pairPath);
  }
  bool copied = false;
  try {
    copied = doCopy(so.fullPath, pairPath, 5, so.isDirectory ? nullptr : &known);
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::syncPair(), 1, "exception: %s", e.what());
  }
  OST_LOG_OBJ(Log::syncPair(), 1, "copied successfully? %s", boolText(copied));
  try {
    if (copied && !so.isDirectory) {
      // The copy gets the time of the source as its record has it: the version the copy
      // read (one status query of the source serves both).
      std::optional<int64_t> sourceTime;
      recordState(fromState, syncCopyHandler != nullptr ? syncCopyHandler->handleName(so.fullPath) : so.fullPath, &sourceTime);
      if (!sourceTime && !ostp::symlinkStatus(so.fullPath)) {
        // Deleted right after its copy, and the handler did not say what it read: with no
        // record of the version copied, the copy is left as it is, and the next pass keeps
        // it on both sides rather than take it for the deleted version.
        OST_LOG_OBJ(Log::syncPair(), 1, "Source deleted right after its copy, the copy kept: %ls", so.fullPath);
        return true;
      }
      const int64_t time = sourceTime ? *sourceTime : mtime(so.fullPath);
      // A copy whose file took its name with that time already needs no setting.
      const std::optional<int64_t> placed =
          syncCopyHandler != nullptr ? syncCopyHandler->placedTime(onDisk) : std::nullopt;
      const bool stamped = time != -1 && placed && *placed == time;
      const bool timeSet = stamped || (time != -1 && touchOnDisk(onDisk, time));
      std::optional<int64_t> recorded = timeSet ? std::optional<int64_t>(time) : std::nullopt;
      if (timeSet && !stamped) {
        // A file system that cannot hold every time keeps another one (FAT: two-second steps,
        // nothing before 1980 or after 2107): the record takes what the disk holds, or the
        // next scan would take the difference for a change of the copy and bring it back
        // over its source with that time.
        const std::optional<ostp::FileStatus> st = ostp::symlinkStatus(onDisk);
        if (st && st->mtimeSec != time) {
          OST_LOG_OBJ(Log::syncPair(), 1, "The file system keeps %lld for %lld: %ls",
                      static_cast<long long>(st->mtimeSec), static_cast<long long>(time), onDisk);
          recorded = st->mtimeSec;
        }
      }
      recordState(toState, onDisk, nullptr, recorded);
    } else if (copied) {
      touch(pairPath, mtime(so.fullPath));
      setState(fromState, so.fullPath);
      setState(toState, pairPath);
    } else if (!ostp::exists(so.fullPath) && !syncCopyHandler->movedSourceAway(so.fullPath)) {
      // The source was deleted since the scan, by its user or another machine, and the copy
      // read none of it: both records stay, so that the next scan carries the deletion to a
      // target still at its recorded version, and finds a target saved since (during this
      // copy too) changed, which keeps it. Left new, the target went back to the side that
      // deleted it; recorded as it is now, a save made meanwhile went with the deletion.
      OST_LOG_OBJ(Log::syncPair(), 1, "Source deleted since the scan, its deletion follows: %ls", so.fullPath);
    } else {
      delState(fromState, so.fullPath);
      if (!targetKeptByCopy) settleFailedTarget(pairPath, toState, mark, !ostp::exists(so.fullPath));
    }
  } catch (const std::bad_alloc& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Exiting resolution: %s", e.what());
    return false;
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Error attempting to update state");
    OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
  }
  return true;
}

bool SyncPair::keepFileBesideFolder(const std::u16string& filePath, const std::u16string& fileRoot,
                                    StateList& fileState, const std::u16string& folderRoot, StateList& folderState,
                                    const std::u16string& key) {
  const std::u16string rel = removeTrailingSlash(key);
  const std::u16string name = PathInfo::unprobed(rel).fileNameOf();
  const std::u16string onDisk = syncCopyHandler->handleName(filePath);
  OST_LOG_OBJ(Log::syncPair(), 1, "A file and a folder of one name, the file kept beside: %ls", onDisk);
  if (syncCopyHandler->ignore(onDisk)) return false;
  if (isFileLocked(onDisk)) {
    OST_LOG_OBJ(Log::syncPair(), 0, "File locked: %ls", onDisk);
    return false;
  }
  // One conflict name, free on both sides, made as the conflict copies of a file changed on
  // both sides are: the plain name, a time and the conflict ending.
  std::u16string conflictRel, here, there;
  int64_t stamp = clockSeconds();
  for (int tries = 0;; ++tries, ++stamp) {
    if (tries == 1000) {
      OST_LOG_OBJ(Log::syncPair(), 0, "No free conflict name for %ls", onDisk);
      return false;
    }
    // Cut short where the conflict ending would make it longer than either side takes.
    const std::u16string parentRel = rel.substr(0, rel.size() - name.size());
    conflictRel = parentRel + fittedName(name, u"." + toDecimalText(stamp) + u".ostrel_conflict",
                                         [&](const std::u16string& candidate) {
                                           return !exceedsPathLimit(syncCopyHandler->handleName(fileRoot + parentRel + candidate)) &&
                                                  !exceedsPathLimit(syncCopyHandler->handleName(folderRoot + parentRel + candidate));
                                         });
    here = syncCopyHandler->handleName(fileRoot + conflictRel);
    there = syncCopyHandler->handleName(folderRoot + conflictRel);
    if (!ostp::symlinkStatus(here) && !ostp::symlinkStatus(there)) break;
  }
  if (!checkPairPath(fileRoot, here) || !checkPairPath(folderRoot, there)) return false;
  const std::u16string conflictName = PathInfo::unprobed(conflictRel).fileNameOf();
  const auto notify = [&](const std::u16string& type, const std::u16string& what) {
    addNotification(type, what + name + u" as " + conflictName + u" (a folder of that name is on the other side)",
                    u"");
  };

  // The folder's side may hold the file too, under a name that is no folder's (a
  // container beside the folder): the synced version moves along instead of a new copy.
  std::u16string besideFolder;
  if (!isSrcFolder(folderRoot)) {
    const size_t slash = rel.rfind(u'/');
    const std::u16string parentRel = slash == std::u16string::npos ? std::u16string() : rel.substr(0, slash + 1);
    std::vector<ostp::DirEntry> entries;
    try {
      entries = ostp::listFolder(folderRoot + parentRel);
    } catch (const std::system_error&) {
    }
    for (const ostp::DirEntry& entry : entries) {
      if (entry.type != ostp::EntryType::File) continue;
      if (syncCopyHandler->handleName(parentRel + entry.name) == rel) besideFolder = folderRoot + parentRel + entry.name;
    }
  }
  const auto beside = besideFolder.empty() ? std::nullopt : ostp::symlinkStatus(besideFolder);
  const bool besideIsFile = beside && beside->isRegular;
  const bool twin = besideIsFile && recordMatches(fileState, onDisk) == 1 &&
                    recordMatches(folderState, besideFolder) == 1;
  if (!moveFile(onDisk, here)) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Could not move %ls to %ls", onDisk, here);
    notify(u"ERROR", u"Could not keep ");
    return false;
  }
  delState(fileState, onDisk);
  setState(fileState, here);
  ++successfulEvents;
  if (twin && moveFile(besideFolder, there)) {
    delState(folderState, besideFolder);
    setState(folderState, there);
    notify(u"SYNC", u"Kept ");
    return true;
  }
  if (besideIsFile) {
    // Another version beside the folder: forgotten, so that the next pass finds it new and
    // keeps it as well.
    delState(folderState, besideFolder);
  }
  const TargetMark mark = markTarget(there);
  if (doCopy(here, there, 5)) {
    touch(there, mtime(here));
    setState(folderState, there);
    notify(u"SYNC", u"Kept ");
  } else {
    // Under its conflict name the file is new to the other side: the next pass copies it.
    delState(fileState, here);
    settleFailedTarget(there, folderState, mark);
  }
  return true;
}

SyncPair::TargetMark SyncPair::markTarget(const std::u16string& target) {
  return markOnDisk(syncCopyHandler->handleName(target));
}

SyncPair::TargetMark SyncPair::markOnDisk(const std::u16string& onDisk) { return markOf(ostp::symlinkStatus(onDisk)); }

SyncPair::TargetMark SyncPair::markOf(const std::optional<ostp::FileStatus>& own) {
  TargetMark mark;
  if (const auto& st = own) {
    mark.existed = true;
    mark.mtime = st->mtimeSec;
    mark.mtimeNsec = st->mtimeNsec;
    mark.size = st->size;
    mark.inode = st->inode;
  }
  return mark;
}

void SyncPair::settleFailedTarget(const std::u16string& target, StateList& targetState, const TargetMark& before,
                                  bool movedHere) {
  // Untouched by the failed copy: the record stays what it was. Otherwise the record
  // describes what the copy left, so a partial file is never taken for a user's change.
  const TargetMark after = markTarget(target);
  const bool untouched = after.existed == before.existed && after.mtime == before.mtime &&
                         after.mtimeNsec == before.mtimeNsec && after.size == before.size &&
                         after.inode == before.inode;
  if (untouched) {
    // The source went away with the failed copy (a damaged container is kept inside under
    // its quarantine name): the file at the target is left new, so the next scan copies it
    // back over instead of following the source away.
    if (movedHere && after.existed) delState(targetState, target);
    return;
  }
  if (after.existed && !movedHere) setState(targetState, target);
  else delState(targetState, target);
}

void SyncPair::copyOutcome(bool copied, const std::u16string& source, const std::u16string& target,
                           const std::u16string& fromPath, const std::u16string& toPath, StateList& fromState,
                           StateList& toState, const TargetMark& before) {
  if (copied) {
    touch(target, mtime(source));
    setState(fromState, fromPath);
    setState(toState, toPath);
  } else {
    // The source's record goes, so that the next scans list it again and the copy is tried
    // once more; the target's record follows what the copy left there.
    const bool targetIsFrom = target == fromPath;
    delState(targetIsFrom ? toState : fromState, targetIsFrom ? toPath : fromPath);
    if (!targetKeptByCopy) settleFailedTarget(target, targetIsFrom ? fromState : toState, before);
  }
}

std::pair<bool, bool> SyncPair::deleteOutcome(const std::u16string& path, const std::u16string& fromPath,
                                              const std::u16string& toPath, bool countOnAny) {
  // A folder's path ends in "/". What stands at the name now may be of the other kind (a
  // file where a folder was deleted, or the reverse): it is not what was deleted, and stays.
  const std::u16string plainPath = removeTrailingSlash(path);
  const bool folderDeleted = !path.empty() && path.back() == u'/';
  const bool folderThere = ostp::isDirectory(plainPath);
  if (folderDeleted ? !folderThere && ostp::symlinkStatus(plainPath).has_value() : folderThere) {
    const std::u16string& goneSide = path == fromPath ? toPath : fromPath;
    OST_LOG_OBJ(Log::syncPair(), 1, "Not deleted, of the other kind now: %ls", plainPath);
    if (goneSide != path) delState(isSrcFolder(goneSide) ? srcStateList : destStateList, goneSide);
    // A file this side had there was replaced by the folder, as on the other side.
    if (!folderDeleted)
      delFileState(isSrcFolder(path) ? srcStateList : destStateList, syncCopyHandler->handleFileName(plainPath));
    return {false, false};
  }
  {
    // Gone with its folder, where a file of the folder's name stands now: nothing to delete,
    // only the records go.
    const std::u16string onDisk = removeTrailingSlash(syncCopyHandler->handleName(path));
    const size_t slash = onDisk.rfind(u'/');
    if (!ostp::symlinkStatus(onDisk) && slash != std::u16string::npos && slash > 0 &&
        ostp::symlinkStatus(onDisk.substr(0, slash)).has_value() && !ostp::isDirectory(onDisk.substr(0, slash))) {
      OST_LOG_OBJ(Log::syncPair(), 1, "Gone with its folder: %ls", onDisk);
      delState({true, true}, fromPath, toPath);
      return {true, true};
    }
  }
  if (!knownAndUnchanged(path)) {
    // Something there is new or changed since the last sync: it is not deleted. The deleted
    // side forgets its record; this side forgets the item's, so that it is copied back.
    const std::u16string& goneSide = path == fromPath ? toPath : fromPath;
    OST_LOG_OBJ(Log::syncPair(), 1, "Not deleted, changed since the last sync: %ls", path);
    addNotification(u"SYNC", u"Not deleted " + plainNameOf(path) + u" (changed since the last sync)", u"");
    delState(isSrcFolder(goneSide) ? srcStateList : destStateList, goneSide);
    StateList& here = isSrcFolder(path) ? srcStateList : destStateList;
    delState(here, ostp::isDirectory(path) ? PathInfo::addTrailingSlash(path) : path);
    return {false, false};
  }
  const std::u16string onDisk = syncCopyHandler->handleName(path);
  if (ostp::isDirectory(onDisk) && holdsUnsyncedEntries(onDisk)) {
    // What the pair never syncs exists on this side only: it stays, with the folders that
    // hold it; everything else under the folder is deleted as the other side asked.
    const std::u16string& goneSide = path == fromPath ? toPath : fromPath;
    OST_LOG_OBJ(Log::syncPair(), 1, "Kept what is not synced under %ls", onDisk);
    deleteSyncedEntries(onDisk, goneSide);
    delState(isSrcFolder(goneSide) ? srcStateList : destStateList, PathInfo::addTrailingSlash(goneSide));
    addNotification(u"SYNC",
                    u"Not deleted " + plainNameOf(path) + u" (holds files that are not synced)", u"");
    ++successfulEvents;
    return {false, false};
  }
  const std::pair<bool, bool> flags = syncCopyHandler->doDelete(path);
  delState(flags, fromPath, toPath);
  const bool both = flags.first && flags.second;
  if (both) addNotification(u"SYNC", u"Deleted " + plainNameOf(path), u"");
  if (both || (countOnAny && (flags.first || flags.second))) ++successfulEvents;
  return flags;
}

bool SyncPair::knownAndUnchanged(const std::u16string& path) {
  const std::u16string onDisk = syncCopyHandler->handleName(path);
  const auto st = ostp::status(onDisk);
  if (!st) return true;  // nothing there to lose
  StateList& list = isSrcFolder(onDisk) ? srcStateList : destStateList;
  if (!st->isDirectory) {
    // The scan's rule: a file whose time is the recorded one is unchanged, unless its
    // record was taken within that second and its size or content differs, or other
    // content was put in place at that time since the last look.
    const std::u16string key = list.keyOfPath(onDisk);
    const std::vector<std::u16string> fields = list.getByKey(key);
    if (fields.size() != 2) return false;
    try {
      return scanutil::parseTimeField(fields[0]) == st->mtimeSec &&
             !changedWithinRecordedSecond(list, key, onDisk, st->size) &&
             !replacedAtRecordedTime(list, key, onDisk, *st);
    } catch (const std::exception&) {
      return false;
    }
  }
  if (!list.contains(PathInfo::addTrailingSlash(PathInfo::slashForm(onDisk)))) return false;
  for (const ostp::DirEntry& entry : ostp::listFolder(onDisk)) {
    const std::u16string child = PathInfo::addTrailingSlash(PathInfo::slashForm(onDisk)) + entry.name;
    if (syncCopyHandler->ignore(child)) continue;
    if (entry.type == ostp::EntryType::Symlink) continue;
    if (!knownAndUnchanged(child)) return false;
  }
  return true;
}

bool SyncPair::holdsUnsyncedEntries(const std::u16string& folder) {
  const std::u16string base = PathInfo::addTrailingSlash(PathInfo::slashForm(folder));
  // A name that is not UTF-8 is never synced either.
  bool badName = false;
  const std::vector<ostp::DirEntry> entries =
      ostp::listFolder(folder, [&badName](const std::string&, const std::string&) { badName = true; });
  if (badName) return true;
  for (const ostp::DirEntry& entry : entries) {
    const std::u16string child = base + entry.name;
    if (entry.type == ostp::EntryType::Symlink || entry.type == ostp::EntryType::Other) return true;
    if (entry.name == u".rid" && entry.type != ostp::EntryType::Directory) continue;
    if (syncCopyHandler->ignore(child)) return true;
    if (entry.type == ostp::EntryType::Directory && holdsUnsyncedEntries(child)) return true;
  }
  return false;
}

void SyncPair::deleteSyncedEntries(const std::u16string& folder, const std::u16string& goneFolder) {
  const std::u16string base = PathInfo::addTrailingSlash(PathInfo::slashForm(folder));
  const std::u16string goneBase = PathInfo::addTrailingSlash(PathInfo::slashForm(goneFolder));
  StateList& goneList = isSrcFolder(goneBase) ? srcStateList : destStateList;
  for (const ostp::DirEntry& entry : ostp::listFolder(folder)) {
    const std::u16string child = base + entry.name;
    const std::u16string goneChild = goneBase + entry.name;
    if (entry.type == ostp::EntryType::Symlink || entry.type == ostp::EntryType::Other ||
        syncCopyHandler->ignore(child))
      continue;
    if (entry.type == ostp::EntryType::Directory && holdsUnsyncedEntries(child)) {
      deleteSyncedEntries(child, goneChild);
      delState(goneList, PathInfo::addTrailingSlash(goneChild));
      continue;
    }
    const std::pair<bool, bool> flags = syncCopyHandler->doDelete(child);
    const bool isFolder = entry.type == ostp::EntryType::Directory;
    delState(flags, isFolder ? PathInfo::addTrailingSlash(child) : child,
             isFolder ? PathInfo::addTrailingSlash(goneChild) : goneChild);
  }
}

void SyncPair::touch(std::u16string path, int64_t time) {
  if (path.empty()) {
    OST_LOG_OBJ(Log::syncPair(), 0, "path is empty");
    return;
  }
  if (time == -1) {
    OST_LOG_OBJ(Log::syncPair(), 0, "bad timestamp");
    return;
  }
  touchOnDisk(syncCopyHandler != nullptr ? syncCopyHandler->handleName(path) : path, time);
}

bool SyncPair::touchOnDisk(const std::u16string& onDisk, int64_t time) {
  // Nothing there (or a link to nothing) is left alone: the call fails and changes nothing.
  return setLastWriteSeconds(onDisk, time);
}

bool SyncPair::touch_generic(std::u16string& path, int64_t& time) {
  if (path.empty()) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Path is empty");
    return false;
  }
  if (!ostp::exists(path)) return false;
  OST_LOG_OBJ(Log::syncPair(), 3, "Touching %ls (%ld)", path, time);
  return setLastWriteSeconds(path, time);
}

void SyncPair::touchNow(std::u16string& path) {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  touch_generic(path, now);
}

}  // namespace Ostrel
