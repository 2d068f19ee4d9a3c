// The subset scans: only the folders the host names (from its folder watcher) are looked
// at, and what they find goes into the same change lists and rename candidates as the full
// scans' findings.
#include <boost/thread/exceptions.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>

#include "foundation/log.h"
#include "ostplatform/dirlist.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"
#include "foundation/pathinfo.h"
#include "scan/scanutil.h"
#include "foundation/skiprules.h"
#include "state/syncpair.h"
#include "foundation/textutil.h"

namespace Ostrel {

using scanutil::joinPath;
using scanutil::parseTimeField;

namespace {

constexpr int kSubsetPauseEvery = 5000;
// A pass that found this many changes is followed by another one.
constexpr int32_t kRescanThreshold = 75;
constexpr int kMaxLoggedFolders = 20;
constexpr int kMaxLoggedEntries = 50;

// True when the listed folder, or a folder between the side's root and it, is a link: what
// lies behind a link is not the pair's, however the host came to name it.
bool reachedThroughLink(const std::u16string& root, const std::u16string& folder, bool caseSensitive) {
  std::u16string f = PathInfo::unprobed(folder).absPath();
  while (f.size() > 1 && f.back() == u'/') f.pop_back();
  const std::u16string fCmp = caseSensitive ? f : toLowerAscii(f);
  const std::u16string rCmp = caseSensitive ? root : toLowerAscii(root);
  // The root itself is the user's choice, link or not.
  if (fCmp + u"/" == rCmp || fCmp == rCmp) return false;
  const size_t from = rCmp.ends_with(u'/') && fCmp.starts_with(rCmp) ? rCmp.size() : f.size();
  for (size_t i = from; i <= f.size(); ++i) {
    if (i != f.size() && f[i] != u'/') continue;
    const auto own = ostp::symlinkStatus(f.substr(0, i));
    if (own && own->isSymlink) return true;
  }
  return false;
}

}  // namespace

bool SyncPair::sideOf(const std::u16string& folder, std::u16string& root, StateList*& state, SyncList*& changes) {
  if (isSrcFolder(folder)) {
    root = srcRoot;
    state = &srcStateList;
    changes = &srcSyncList;
    return true;
  }
  if (isDestFolder(folder)) {
    root = destRoot;
    state = &destStateList;
    changes = &destSyncList;
    return true;
  }
  // A folder of neither side would otherwise be scanned as if it were outside.
  OST_LOG_OBJ(Log::syncPair(), 0, "Not a pair folder, skipped: %ls", folder);
  return false;
}

// ---- entry points

void SyncPair::subScanForChanges(std::vector<std::u16string> folderList) {
  FolderSet srcFolders, destFolders;
  for (const auto& folder : folderList) {
    OST_LOG_OBJ(Log::syncPair(), 1, "folderList entry = %ls", folder);
    if (isSrcFolder(folder)) srcFolders[folder] = true;
    else if (isDestFolder(folder)) destFolders[folder] = true;
  }
  try {
    for (int pass = 0;; ++pass) {
      OST_LOG_OBJ(Log::syncPair(), 1, "subset scan #%d", pass + 1);
      ScanResult total = scanForUpdates(folderList);
      if (!srcFolders.empty()) {
        const ScanResult d = scanForDeletes(srcRoot, srcStateList, srcSyncList, kSubsetPauseEvery, srcFolders);
        total.deleted += d.deleted;
        total.foldersDeleted += d.foldersDeleted;
      }
      if (!destFolders.empty()) {
        const ScanResult d = scanForDeletes(destRoot, destStateList, destSyncList, kSubsetPauseEvery, destFolders);
        total.deleted += d.deleted;
        total.foldersDeleted += d.foldersDeleted;
      }
      if (total.total() < kRescanThreshold || pass > 1) break;
      sleepWithCheck(1, 250);
    }
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Exception, cannot continue: %s", e.what());
  }
}

void SyncPair::subScanForUpdates(std::vector<std::u16string> folderList) {
  try {
    for (int pass = 0;; ++pass) {
      OST_LOG_OBJ(Log::syncPair(), 1, "subset scan #%d", pass + 1);
      const ScanResult r = scanForUpdates(folderList);
      if (r.filesUpdated + r.foldersAdded < kRescanThreshold || pass > 1) break;
      sleepWithCheck(1, 250);
    }
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Exception, cannot continue: %s", e.what());
  }
}

void SyncPair::subScanForDeletes(std::vector<std::u16string> folderList) {
  FolderSet srcFolders, destFolders;
  for (const auto& folder : folderList) {
    OST_LOG_OBJ(Log::syncPair(), 3, "folderList entry = %ls", folder);
    if (isSrcFolder(folder)) srcFolders[folder] = true;
    else if (isDestFolder(folder)) destFolders[folder] = true;
    else OST_LOG_OBJ(Log::syncPair(), 0, "Not a pair folder, skipped: %ls", folder);
  }
  int32_t deleted = 0;
  int32_t foldersDeleted = 0;
  try {
    for (int pass = 0;; ++pass) {
      if (!srcFolders.empty()) {
        const ScanResult r = scanForDeletes(srcRoot, srcStateList, srcSyncList, kSubsetPauseEvery, srcFolders);
        deleted += r.deleted;
        foldersDeleted += r.foldersDeleted;
      }
      if (!destFolders.empty()) {
        const ScanResult r = scanForDeletes(destRoot, destStateList, destSyncList, kSubsetPauseEvery, destFolders);
        deleted += r.deleted;
        foldersDeleted += r.foldersDeleted;
      }
      // The totals run over the whole call.
      if (deleted + foldersDeleted < kRescanThreshold || pass > 1) break;
      sleepWithCheck(1, 250);
    }
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Exception, cannot continue: %s", e.what());
  }
}

// ---- the subset delete scan

SyncPair::ScanResult SyncPair::scanForDeletes(std::u16string root, StateList& state, SyncList& changes,
                                              int pauseEvery, FolderSet folders) {
  OST_LOG_OBJ(Log::syncPair(), 2, "================>");
  phase = isSrcFolder(root) ? 0 : 1;
  if (pauseEvery <= 0) throw std::invalid_argument("pauseEvery must be positive");
  if (isRootMissing() || isRootUnmounted()) stopForMissingRoot();
  ScanResult result;
  int foldersLogged = 0;
  int entriesLogged = 0;
  int tested = 0;
  std::vector<std::u16string> subFolders;
  OST_LOG_OBJ(Log::syncPair(), 2, "folderList.size() %d", static_cast<int>(folders.size()));

  const auto same = [&state](const std::u16string& a, const std::u16string& b) {
    return state.caseSensitive ? a == b : equalsNoCase(a, b);
  };

  for (const auto& [folder, unused] : folders) {
    const PathInfo info(folder);
    const std::u16string abs = info.absPath();
    if (!info.isDirectory && ostp::exists(folder)) {
      OST_LOG_OBJ(Log::syncPair(), 0, "You passed a non-folder, skipping: %ls", abs);
      continue;
    }
    if (foldersLogged < kMaxLoggedFolders) {
      OST_LOG_OBJ(Log::syncPair(), 1, "folderList entry: %ls", abs);
      if (++foldersLogged == kMaxLoggedFolders)
        OST_LOG_OBJ(Log::syncPair(), 1, "... ^ Remaining entries truncated ...");
    }
    const bool rootScan = same(root, abs);
    OST_LOG_OBJ(Log::syncPair(), 1, "Doing root scan? %s", rootScan ? "true" : "false");

    // The records below the folder are one run of keys: found by a search, not a walk.
    StateList::Map& map = rootScan ? state.topLevelMap : state.nestedMap;
    std::u16string prefix = slashToBar(abs);
    if (!state.caseSensitive) prefix = toLowerAscii(prefix);
    auto it = rootScan ? map.begin() : map.lower_bound(prefix);
    // Each record below the folder is looked for relative to the folder, opened once: a
    // folder of a large pair holds a thousand files, each path's walk from the root cost more
    // than the look itself. Without it open, each is looked for by its whole path.
    std::u16string base = abs;
    if (base.empty() || base.back() != u'/') base += u'/';
    const int folderFd = ::open(ostp::toNative(base).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct FolderFd {
      int fd;
      ~FolderFd() {
        if (fd >= 0) ::close(fd);
      }
    } closeFolder{folderFd};
    const auto there = [&](const std::u16string& path) {
      if (folderFd < 0 || path.size() <= base.size() || !path.starts_with(base)) return ostp::exists(path);
      const std::u16string_view below = std::u16string_view(path).substr(base.size());
      return ostp::statusAt(folderFd, ostp::toNative(below), true, base, below).has_value();
    };
    for (; it != map.end(); ++it) {
      const StateEntry& record = it->second;
      if (!rootScan && !it->first.startsWith(prefix)) break;
      const std::u16string path = record.path(it->first);
      // As in the full delete scan: both pair folders are looked at again before a vanished
      // entry counts, and once more at the end.
      bool gone = false;
      try {
        sleeper_->interruptionPoint();
        if (path.empty()) {
          OST_LOG_OBJ(Log::syncPair(), 0, "Got an empty syspath");
          continue;
        }
        if (!rootScan && same(path, abs)) continue;
        if (entriesLogged < kMaxLoggedEntries) {
          OST_LOG_OBJ(Log::syncPair(), 2, "[subset scan] does this entry from state exist on disk? %ls", path);
          if (++entriesLogged == kMaxLoggedEntries)
            OST_LOG_OBJ(Log::syncPair(), 2, "... ^ Remaining entries truncated ...");
        }
        if (++tested % pauseEvery == 0) sleepWithCheck(1, 1000);
        if (there(path)) continue;
        gone = true;
      } catch (const std::system_error& e) {
        OST_LOG_OBJ(Log::syncPair(), 1, "[subset scan] boofs_error: %s", e.what());
      } catch (const std::exception& e) {
        OST_LOG_OBJ(Log::syncPair(), 1, "[subset scan] general exception, last path: %ls", path);
        OST_LOG_OBJ(Log::syncPair(), -1, "[subset scan] STL exception: %s", e.what());
        ok = false;
      }
      if (!gone) continue;
      if (isRootMissing()) stopForMissingRoot();
      try {
        if (syncCopyHandler->ignore(path)) continue;
        OST_LOG_OBJ(Log::syncPair(), 1, "%ls missing from disk: %s", path, ostp::exists(path) ? "true" : "false");
        stateChanged = true;
        const std::u16string key = syncCopyHandler->handleName(pathReplacePrefix(path, root, u""));
        const bool listed = changes.count(key) != 0;
        OST_LOG_OBJ(Log::syncPair(), 3, "Entry already in syncList: %s", listed ? "true" : "false");
        if (listed) continue;
        const std::u16string hash = record.hash();
        if (countDeletion(hash, path, result) && !isPairRoot(path)) {
          subFolders.push_back(path);
          findSubFoldersFromState(path, state, subFolders);
        }
        OST_LOG_OBJ(Log::syncPair(), 1, "[subset scan] DELETE: %ls, fileHash: %ls", path, hash);
        changes[key] = deletionRecord(path, hash);
      } catch (const std::system_error& e) {
        OST_LOG_OBJ(Log::syncPair(), 1, "[subset scan] boofs_error: %s", e.what());
      } catch (const std::exception& e) {
        OST_LOG_OBJ(Log::syncPair(), 1, "[subset scan] general exception, last path: %ls", path);
        OST_LOG_OBJ(Log::syncPair(), -1, "[subset scan] STL exception: %s", e.what());
        ok = false;
      }
    }
  }
  if (tested > 0 && isRootMissing()) stopForMissingRoot();

  if (!subFolders.empty()) {
    FolderSet nested;
    for (const auto& f : subFolders) nested[f] = true;
    const ScanResult r = scanForDeletes(root, state, changes, kSubsetPauseEvery, nested);
    result.filesUpdated += r.filesUpdated;
    result.deleted += r.deleted;
    result.foldersAdded += r.foldersAdded;
    result.foldersDeleted += r.foldersDeleted;
  }
  return result;
}

void SyncPair::findSubFoldersFromState(const std::u16string& parent, StateList& state,
                                       std::vector<std::u16string>& list) {
  const std::u16string abs = PathInfo(parent).absPath();
  OST_LOG_OBJ(Log::syncPair(), 1, "parent=%ls", abs);
  std::u16string prefix = slashToBar(abs);
  if (!state.caseSensitive) prefix = toLowerAscii(prefix);
  // Keys below the folder share its key prefix, so the run ends where the prefix does.
  for (auto it = state.nestedMap.lower_bound(prefix); it != state.nestedMap.end(); ++it) {
    if (!it->first.startsWith(prefix)) break;
    const StateEntry& record = it->second;
    if (!record.folderHash()) continue;
    const std::u16string sub = PathInfo(record.path(it->first)).absPath();
    if (!pathStartsWith(sub, abs)) continue;
    OST_LOG_OBJ(Log::syncPair(), 1, "found subfolder: %ls", sub);
    list.push_back(sub);
  }
}

// ---- the subset update scan

SyncPair::ScanResult SyncPair::scanForUpdates(std::vector<std::u16string> folderList) {
  // A folder reported many times is scanned twice at most, in order of first appearance.
  std::map<std::u16string, int> seen;
  std::vector<std::u16string> shortened;
  for (const auto& folder : folderList) {
    const int n = ++seen[folder];
    if (n < 3) shortened.push_back(folder);
  }
  OST_LOG_OBJ(Log::syncPair(), 3, "folderList size = %d -- reduced to %d", static_cast<int>(folderList.size()),
              static_cast<int>(shortened.size()));

  ScanResult result;
  std::vector<std::u16string> subFolders;
  int folderCount = 0;
  if (!shortened.empty() && (isRootMissing() || isRootUnmounted())) stopForMissingRoot();
  for (const auto& folder : shortened) {
    if (isRootMissing()) stopForMissingRoot();
    try {
      if (++folderCount % 2000 == 0) sleeper_->sleepMs(10);
      OST_LOG_OBJ(Log::syncPair(), 2, "folderList entry %d - %ls", folderCount, folder);
      std::u16string root;
      StateList* state = nullptr;
      SyncList* changes = nullptr;
      if (!sideOf(folder, root, state, changes)) continue;
      sideLookBegins(folder);
      if (reachedThroughLink(root, folder, state->caseSensitive)) {
        OST_LOG_OBJ(Log::syncPair(), 0, "[subset scan] Not scanned, reached through a link: %ls", folder);
        continue;
      }
      if (ignoredOnTheWay(root, folder)) {
        OST_LOG_OBJ(Log::syncPair(), 1, "[subset scan] Not scanned, excluded from syncing: %ls", folder);
        continue;
      }
      if (state == &srcStateList)
        OST_LOG_OBJ(Log::syncPair(), 2, "stateList = %p srcStateList = %p", static_cast<void*>(state),
                    static_cast<void*>(&srcStateList));
      else
        OST_LOG_OBJ(Log::syncPair(), 2, "stateList = %p destStateList = %p", static_cast<void*>(state),
                    static_cast<void*>(&destStateList));

      const auto badName = [this](const std::string& f, const std::string& raw) { reportUndecodableName(f, raw); };
      // Listed and kept open: each entry's status is asked relative to the folder.
      const ostp::OpenFolder listing(folder, badName);
      for (size_t index = 0; index < listing.entries().size(); ++index) {
        const ostp::DirEntry& entry = listing.entries()[index];
        const std::u16string e = joinPath(folder, entry.name);
        const std::u16string full = PathInfo::unprobed(e).absPath();
        if (isUnsyncableName(entry.name)) {
          // Named as it is: the slash form would show a backslash in the name as a separator.
          reportUnsyncable(PathInfo::addTrailingSlash(PathInfo::slashForm(folder)) + entry.name,
                           u"the name holds a character the other side cannot take");
          continue;
        }
        // As in the full scan, one status query of the entry itself for every step below.
        const auto own = listing.status(index, false);
        if (!own) continue;  // gone since the listing
        if (syncCopyHandler->ignore(e, *own)) {
          OST_LOG_OBJ(Log::syncPair(), 3, "[subset scan] Ignored: (%d) %ls", static_cast<int>(full.size()),
                      entry.name);
          reportSkipped(full);
          continue;
        }
        const auto st = own->isSymlink ? listing.status(index, true) : own;
        if (!st) continue;
        if (!st->isDirectory && !st->isRegular) {
          reportUnsyncable(full, u"not a file or folder");
          continue;
        }
        const bool isDirTarget = st->isDirectory;
        // A link is never a folder to descend into: what lies behind it is not the pair's.
        const bool isDir = isDirTarget && entry.type != ostp::EntryType::Symlink;
        // As in the full scan; here the first failure below it would end the whole folder's
        // pass and name the folder being scanned as the one that cannot be read.
        if (isDir && reportIfUnenterable(full)) continue;
        const std::u16string key = changeKeyOf(full, isDirTarget, root, false);
        OST_LOG_OBJ(Log::syncPair(), 3, "relPath = %ls", key);
        if (changes->count(key) != 0) continue;
        // As in the full scan, the open test runs only where its answer matters.
        const auto lockedOut = [&](bool say) {
          if (isDirTarget) return false;
          OST_LOG_OBJ(Log::syncPair(), 3, "isFileLocked() %ls", full);
          std::u16string unopened;
          if (!isNonFolderLocked(full, &unopened) || isOfficeExtension(full)) return false;
          if (say && !unopened.empty()) reportUnopenable(full, unopened);
          else reportIfUnreadable(full);
          return true;
        };
        const int64_t t = st->mtimeSec;

        if (isDir && isSrcFolder(full) && getFolderRenameId(e).empty() && setFolderRenameId(e)) {
          stateChanged = true;
          (*changes)[key] = SyncObject{false, t, full, u"", true};
        }
        const std::u16string stateKey = state->makeKey(isDirTarget ? full + u"/" : full);
        if (state->countByKey(stateKey) != 0) {
          const std::vector<std::u16string> fields = state->getByKey(stateKey);
          const int64_t stored = parseTimeField(fields.empty() ? std::u16string() : fields[0]);
          // As in the full scan, an older time is a change too (unless an outside file holds
          // the recorded bytes), and so is other content at the recorded time of a record
          // taken within the file's second, or of a file put in place since the last look.
          if (!isDirTarget && t != stored && onlyTimeMoved(*state, stateKey, full, *st)) {
            OST_LOG_OBJ(Log::syncPair(), 2, "[subset scan] SAME: %ls %lu vs. %lu", full, t, stored);
          } else if (!isDirTarget && (t != stored || changedWithinRecordedSecond(*state, stateKey, full, st->size) ||
                               replacedAtRecordedTime(*state, stateKey, full, *st))) {
            if (lockedOut(true)) continue;
            stateChanged = true;
            OST_LOG_OBJ(Log::syncPair(), 1, "[subset scan] UPDATE: %ls - %lu vs. %lu", full, t, stored);
            (*changes)[key] = SyncObject{false, t, full, u"", false};
            ++result.filesUpdated;
          } else if (!Log::syncPair().isEnabledFor(log4cplus::DEBUG_LOG_LEVEL) || !lockedOut(false)) {
            OST_LOG_OBJ(Log::syncPair(), 2, "[subset scan] SAME: %ls %lu vs. %lu", full, t, stored);
          }
        } else {
          if (lockedOut(true)) continue;
          const std::u16string hash = generateFileHash(full);
          OST_LOG_OBJ(Log::syncPair(), 1, "[subset scan] ADD: %ls [%lu] %ls", full, t, hash);
          if (isDirTarget && !hash.empty() && hash != u"+") {
            putRenameHashAdd(false, hash, full);
            ++result.foldersAdded;
            if (isDir && !isPairRoot(full)) {
              subFolders.push_back(full);
              subFolders.push_back(folder);
              findSubFolders(full, subFolders);
            }
          } else if (!hash.empty()) {
            putRenameHashAdd(true, hash, full);
            ++result.filesUpdated;
          }
          stateChanged = true;
          (*changes)[key] = SyncObject{false, t, full, u"", isDirTarget};
        }
        sleeper_->interruptionPoint();
      }
    } catch (const std::system_error& e) {
      OST_LOG_OBJ(Log::syncPair(), 0, "[subset scan] boofs::filesystem_error: %s", e.what());
      if (e.code() == std::errc::permission_denied) reportUnsyncable(folder, u"the folder cannot be read");
    } catch (const boost::thread_interrupted&) {
      // The host wants the thread back: say so and let the request through.
      OST_LOG_OBJ(Log::syncPair(), 1, "Interruption detected");
      throw;
    } catch (const std::exception& e) {
      OST_LOG_OBJ(Log::syncPair(), 0, "Exception, cannot continue: %s", e.what());
      break;
    }
  }

  OST_LOG_OBJ(Log::syncPair(), 1, "any subfolders to scan? %d", subFolders.empty() ? 0 : 1);
  // The nested scan's findings go into the change lists, not into this call's counters.
  if (!subFolders.empty()) scanForUpdates(subFolders);
  return result;
}

void SyncPair::findSubFolders(std::u16string folder, std::vector<std::u16string>& list) {
  collectSubFolders(folder, list, true);
}

void SyncPair::collectSubFolders(const std::u16string& folder, std::vector<std::u16string>& list, bool first) {
  std::vector<ostp::DirEntry> entries;
  if (first) {
    entries = ostp::listFolder(folder);
  } else {
    try {
      entries = ostp::listFolder(folder);
    } catch (const std::system_error&) {
      OST_LOG(Log::syncPair(), 1, "exception!");
      return;
    }
  }
  for (const ostp::DirEntry& entry : entries) {
    if (entry.type != ostp::EntryType::Directory) continue;  // links are not followed or counted
    const std::u16string sub = PathInfo::slashForm(joinPath(folder, entry.name));
    // A folder the skip rules or the ignore filter exclude is not synced, nor anything in it.
    if (syncCopyHandler->ignore(sub)) continue;
    list.push_back(sub);
    OST_LOG(Log::syncPair(), 1, "added %ls", sub);
    collectSubFolders(sub, list, false);
  }
}

bool SyncPair::ignoredOnTheWay(const std::u16string& root, const std::u16string& folder) {
  std::u16string f = PathInfo::unprobed(folder).absPath();
  while (f.size() > 1 && f.back() == u'/') f.pop_back();
  const std::u16string r = removeTrailingSlash(PathInfo::slashForm(root));
  // The folder itself and every folder between it and the root.
  while (f.size() > r.size() && f.find(u'/', r.size()) != std::u16string::npos) {
    if (syncCopyHandler->ignore(f)) return true;
    const size_t slash = f.rfind(u'/');
    if (slash == std::u16string::npos || slash < r.size()) break;
    f.resize(slash);
  }
  return false;
}

}  // namespace Ostrel
