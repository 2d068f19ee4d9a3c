// The full scans of one side: the update scan walks the folders and lists what is new or
// newer than the state says, the delete scan walks the state and lists what has gone, and
// the side scans repeat both until a pass finds nothing new.
#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/log.h"
#include "ostplatform/dirlist.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/winfile.h"
#include "foundation/pathinfo.h"
#include "scan/scanutil.h"
#include "foundation/skiprules.h"
#include "foundation/workpool.h"
#include "state/synclinks.h"
#include "state/syncpair.h"

namespace Ostrel {

using scanutil::joinPath;
using scanutil::parseTimeField;

namespace {

constexpr int kSidePauseEvery = 500;

// The new plain files of one folder, hashed on the process's work pool while the walk goes
// through the folder in its order: the walk takes each hash where it would have read the
// file itself, and everything it does with it (the lock test's outcome, the rename
// candidate, the messages) happens as before, in the same order. Only files the walk will
// almost surely hash are planned (files of a folder the state does not know, whose names
// the handler takes); a hash the walk does not ask for is dropped. Up to 32 files per pool
// thread ahead of the walk are in work at a time, handed to the pool 8 files per job (one
// wake-up of a pool thread serves them all): the walk seldom waits for a hash, and seldom
// wakes a thread (a window of 4 files per thread, 4 per job, left the walk waiting and
// waking by turns).
class HashesAhead {
 public:
  using Hash = std::optional<std::u16string>;  // none: the file is locked
  // What the hash's open found: the hash and, for a plain file, its status then (the
  // status the walk would otherwise ask for) and its identity while its bytes were read.
  struct Found {
    Hash hash;
    std::optional<ostp::FileStatus> status;
    std::optional<SourceIdentity> identity;
  };

  HashesAhead() = default;
  HashesAhead(WorkPool* pool, std::vector<std::pair<size_t, std::u16string>> files)
      : pool_(pool),
        shared_(std::make_shared<Shared>()),
        window_(static_cast<size_t>(pool->threads()) * kFilesAheadPerThread) {
    shared_->slots.resize(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      shared_->slots[i].index = files[i].first;
      shared_->slots[i].path = std::move(files[i].second);
      // The hash's text goes into a block made here, on the walk's thread, which frees it
      // too. A block a pool thread made and the walk's thread freed would serve the walk's
      // lasting records next, and the pool thread's arena would grow by one block a file
      // (about 8 MB per 100,000 files, free at the end but never handed back).
      shared_->slots[i].hash.emplace().reserve(kHashChars);
    }
  }
  HashesAhead(HashesAhead&&) = default;
  HashesAhead& operator=(HashesAhead&&) = default;
  HashesAhead(const HashesAhead&) = delete;
  HashesAhead& operator=(const HashesAhead&) = delete;
  ~HashesAhead() {
    if (!shared_) return;
    // The work not started yet is not done; jobs still running finish into the shared part.
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->dropped = true;
  }

  // The walk is at entry index: the files before it are over, the next ones go into work.
  void reach(size_t index) {
    if (!shared_) return;
    while (passed_ < shared_->slots.size() && shared_->slots[passed_].index < index) ++passed_;
    const size_t count = shared_->slots.size();
    for (;;) {
      const size_t chunk = std::min(kFilesPerJob, count - posted_);
      if (chunk == 0 || posted_ + chunk > passed_ + window_) break;
      const size_t first = posted_;
      posted_ += chunk;
      pool_->post([shared = shared_, first, chunk] {
        for (size_t slot = first; slot < first + chunk; ++slot) work(*shared, slot);
      });
    }
  }

  bool planned(size_t index) const {
    return shared_ && passed_ < shared_->slots.size() && shared_->slots[passed_].index == index &&
           passed_ < posted_;
  }

  // The hash of the planned file at index, as hashIfUnlocked gives it, with the status its
  // open found (waiting for them).
  Found take(size_t index) {
    (void)index;
    Slot& slot = shared_->slots[passed_];
    std::unique_lock<std::mutex> lock(shared_->lock);
    shared_->done.wait(lock, [&] { return slot.finished; });
    if (slot.error) std::rethrow_exception(slot.error);
    return Found{std::move(slot.hash), slot.status, slot.identity};
  }

 private:
  struct Slot {
    size_t index = 0;
    std::u16string path;
    bool finished = false;
    Hash hash;
    std::optional<ostp::FileStatus> status;
    std::optional<SourceIdentity> identity;
    std::exception_ptr error;
  };
  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    std::vector<Slot> slots;
    bool dropped = false;
  };

  static void work(Shared& shared, size_t at) {
    std::u16string path;
    {
      std::lock_guard<std::mutex> guard(shared.lock);
      if (shared.dropped) return;
      path = shared.slots[at].path;
    }
    Hash hash;
    std::optional<ostp::FileStatus> status;
    std::optional<SourceIdentity> identity;
    std::exception_ptr error;
    try {
      hash = SyncPair::hashIfUnlocked(path, status, &identity);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> guard(shared.lock);
      Slot& slot = shared.slots[at];
      if (hash) slot.hash->assign(*hash);
      else slot.hash.reset();
      slot.status = status;
      slot.identity = identity;
      slot.error = error;
      slot.finished = true;
    }
    shared.done.notify_one();
  }

  static constexpr size_t kFilesPerJob = 8;
  static constexpr size_t kHashChars = 32;  // an MD5 in hexadecimal
  static constexpr size_t kFilesAheadPerThread = 32;

  WorkPool* pool_ = nullptr;
  std::shared_ptr<Shared> shared_;
  size_t window_ = 0;
  size_t passed_ = 0;  // slots of entries the walk has passed
  size_t posted_ = 0;  // slots handed to the pool
};

// The new plain files of a folder the walk is about to go through, hashed ahead: only in a
// folder whose every file is new to the state (a folder it does not know below the walk's
// start, or any folder while the state knows nothing), only files the handler can say it
// takes without acting or logging, and only with a work pool and two files or more.
// fileListed: per entry, an earlier pass of the side scan listed the file already; it is
// not hashed again.
HashesAhead hashesAhead(ISyncCopyHandler* handler, const std::u16string& folder, bool start,
                        const ostp::OpenFolder& listing, const StateList& state,
                        const std::vector<bool>& fileListed) {
  WorkPool* const pool = WorkPool::shared();
  if (pool == nullptr || handler == nullptr) return {};
  if (!state.empty()) {
    if (start) return {};
    if (state.soleRecordByKey(state.makeKey(PathInfo::addTrailingSlash(folder))) != nullptr) return {};
  }
  std::vector<std::pair<size_t, std::u16string>> files;
  ostp::FileStatus plainFile;
  plainFile.isRegular = true;
  for (size_t index = 0; index < listing.entries().size(); ++index) {
    const ostp::DirEntry& entry = listing.entries()[index];
    if (entry.type != ostp::EntryType::File || isUnsyncableName(entry.name) || fileListed[index]) continue;
    std::u16string e = joinPath(folder, entry.name);
    const std::optional<bool> ignored = handler->ignoredQuietly(e, plainFile);
    if (!ignored || *ignored) continue;
    files.emplace_back(index, std::move(e));
  }
  if (files.size() < 2) return {};
  return HashesAhead(pool, std::move(files));
}

}  // namespace

// ---- side scans

void SyncPair::scanSrcChanges() {
  int pass = 0;
  for (;;) {
    ListedRecords listed;
    const ScanResult u = scanForUpdates(srcRoot, srcStateList, srcSyncList, kSidePauseEvery, &listed);
    OST_LOG_OBJ(Log::syncPair(), 3, "srcSyncList.size=%d", static_cast<int>(srcSyncList.size()));
    listed.seal();
    const ScanResult d = scanForDeletes(srcRoot, srcStateList, srcSyncList, kSidePauseEvery, &listed);
    OST_LOG_OBJ(Log::syncPair(), 3, "srcSyncList.size=%d", static_cast<int>(srcSyncList.size()));
    const int32_t l = u.filesUpdated + u.foldersAdded + d.deleted + d.foldersDeleted;
    if (l == 0 || pass > 4) break;
    int64_t wait = 1500;
    // Folders that come or go often bring more with them: give them time to settle.
    if (u.foldersAdded != 0 || d.foldersDeleted != 0) {
      OST_LOG_OBJ(Log::syncPair(), 3, "l = %lu", l);
      wait += std::min<int64_t>(500LL * l, 4500);
    }
    OST_LOG_OBJ(Log::syncPair(), 3, "rescan sleep for %lu", wait);
    ++pass;
    sleepWithCheck(1, static_cast<int32_t>(wait));
  }
  resolveRename(srcRoot, srcSyncList, srcStateList, destRoot, destStateList);
}

void SyncPair::scanDestChanges() {
  int pass = 0;
  for (;;) {
    ListedRecords listed;
    const ScanResult u = scanForUpdates(destRoot, destStateList, destSyncList, kSidePauseEvery, &listed);
    OST_LOG_OBJ(Log::syncPair(), 3, "destSyncList.size() = %d", static_cast<int>(destSyncList.size()));
    listed.seal();
    const ScanResult d = scanForDeletes(destRoot, destStateList, destSyncList, kSidePauseEvery, &listed);
    OST_LOG_OBJ(Log::syncPair(), 3, "destSyncList.size() = %d", static_cast<int>(destSyncList.size()));
    const int32_t l = u.filesUpdated + u.foldersAdded + d.deleted + d.foldersDeleted;
    if (l == 0 || pass > 1) break;
    const int32_t wait = (pass + 1) * 1000;
    OST_LOG_OBJ(Log::syncPair(), 3, "scan sleep for %lu", wait);
    ++pass;
    sleepWithCheck(1, wait);
  }
  resolveRename(destRoot, destSyncList, destStateList, srcRoot, srcStateList);
}

// ---- the full update scan

// The change key of an entry found under root: its path below the root in its plain form.
// Text arithmetic on the normalised path gives what re-rooting through the file system
// gives; a path not spelled under the root takes the long way, with the handler's name of
// the whole path first when innerName is set (the full scan's form).
std::u16string SyncPair::changeKeyOf(const std::u16string& p, bool isDir, const std::u16string& root,
                                     bool innerName) {
  if (!root.empty() && root.back() == u'/' && p.size() > root.size() && p.starts_with(root)) {
    std::u16string rel = p.substr(root.size());
    if (isDir) rel += u'/';
    return syncCopyHandler->handleName(std::move(rel));
  }
  const std::u16string named = innerName ? syncCopyHandler->handleName(p) : p;
  return syncCopyHandler->handleName(pathReplacePrefix(named, root, u""));
}

SyncPair::ScanResult SyncPair::scanForUpdates(std::u16string scanFolder, StateList& state, SyncList& changes,
                                              int pauseEvery) {
  return scanForUpdates(std::move(scanFolder), state, changes, pauseEvery, nullptr);
}

SyncPair::ScanResult SyncPair::scanForUpdates(std::u16string scanFolder, StateList& state, SyncList& changes,
                                              int pauseEvery, ListedRecords* listed) {
  OST_LOG_OBJ(Log::syncPair(), 3, "syncFolder: %ls", scanFolder);
  phase = isSrcFolder(scanFolder) ? 0 : 1;
  return scanForUpdatesRecurse(std::move(scanFolder), state, changes, pauseEvery, listed);
}

SyncPair::ScanResult SyncPair::scanForUpdatesRecurse(std::u16string scanFolder, StateList& state,
                                                     SyncList& changes, int pauseEvery) {
  return scanForUpdatesRecurse(std::move(scanFolder), state, changes, pauseEvery, nullptr);
}

void SyncPair::ListedRecords::seal() { std::sort(records_.begin(), records_.end(), std::less<const StateEntry*>()); }

bool SyncPair::ListedRecords::has(const StateEntry* record) const {
  return std::binary_search(records_.begin(), records_.end(), record, std::less<const StateEntry*>());
}

SyncPair::ScanResult SyncPair::scanForUpdatesRecurse(std::u16string scanFolder, StateList& state,
                                                     SyncList& changes, int pauseEvery, ListedRecords* listed) {
  OST_LOG_OBJ(Log::syncPair(), 2, "scanFolder: %ls", scanFolder);
  if (pauseEvery <= 0) throw std::invalid_argument("pauseEvery must be positive");
  ScanResult result;
  int entries = 0;
  std::u16string lastPath;
  const std::u16string root = isSrcFolder(scanFolder) ? srcRoot : destRoot;
  OST_LOG_OBJ(Log::syncPair(), 2, "syncFolder: %ls", root);
  sideLookBegins(scanFolder);
  // An unmounted pair folder would otherwise read as "everything deleted".
  if (isRootUnmounted()) stopForMissingRoot();

  // A rename pairs an addition with a deletion, and a deletion is a record of the side's
  // state that went: a side whose state holds none (a first sync) has no use for candidates,
  // which would otherwise hold every file's hash and path until the resolution.
  const bool renameCandidates = !state.empty();

  std::deque<std::u16string> queue;
  std::set<std::u16string> queued;
  // Folders found in the place of another (their files are compared by content).
  std::set<std::u16string> replacedFolders;
  const std::u16string start = PathInfo::slashForm(scanFolder);
  queue.push_back(start);
  queued.insert(start);

  while (!queue.empty()) {
    sleeper_->interruptionPoint();
    const std::u16string folder = queue.front();
    queue.pop_front();
    if (isRootMissing()) stopForMissingRoot();
    const bool inReplacedFolder = replacedFolders.count(folder) != 0;

    try {
      const auto badName = [this](const std::string& f, const std::string& raw) { reportUndecodableName(f, raw); };
      const ostp::OpenFolder listing(folder, badName);
      // The side scan repeats until a pass finds nothing new: a plain file an earlier pass
      // listed is passed over before its status is asked for (its change stands as listed).
      // The change keys of the folder's plain files are worked out once, for files the skip
      // rules surely take (asked without acting or logging).
      std::vector<std::u16string> fileKeys(listing.entries().size());
      std::vector<bool> fileListed(listing.entries().size(), false);
      if (!changes.empty()) {
        ostp::FileStatus plainFile;
        plainFile.isRegular = true;
        for (size_t index = 0; index < listing.entries().size(); ++index) {
          const ostp::DirEntry& entry = listing.entries()[index];
          if (entry.type != ostp::EntryType::File || isUnsyncableName(entry.name)) continue;
          const std::u16string e = joinPath(folder, entry.name);
          const std::optional<bool> ignored = syncCopyHandler->ignoredQuietly(e, plainFile);
          if (!ignored || *ignored) continue;
          std::u16string p = PathInfo::slashForm(e);
          while (p.size() > 1 && p.back() == u'/') p.pop_back();
          fileKeys[index] = changeKeyOf(p, false, root, true);
          fileListed[index] = changes.count(fileKeys[index]) != 0;
        }
      }
      HashesAhead ahead = hashesAhead(syncCopyHandler, folder, folder == start, listing, state, fileListed);
      for (size_t index = 0; index < listing.entries().size(); ++index) {
        const ostp::DirEntry& entry = listing.entries()[index];
        ahead.reach(index);
        try {
          ++entries;
          if (entries % pauseEvery == 0) sleepWithCheck(1, 1000);
          if (entries % 10 == 0) sleeper_->sleepMs(1);

          const std::u16string e = joinPath(folder, entry.name);
          std::u16string p = PathInfo::slashForm(e);
          while (p.size() > 1 && p.back() == u'/') p.pop_back();

          if (isUnsyncableName(entry.name)) {
            // Named as it is: the slash form would show a backslash in the name as a separator.
            reportUnsyncable(PathInfo::addTrailingSlash(PathInfo::slashForm(folder)) + entry.name,
                             u"the name holds a character the other side cannot take");
            continue;
          }
          if (fileListed[index]) {
            lastPath = p;
            continue;
          }
          // One status query of the entry itself answers the skip rules and, for an entry
          // that is no link (links are skipped), the folder test and the time below. A plain
          // file hashed ahead was opened as one (the listing said it is no link): that open's
          // status serves, and the hash taken through it.
          std::optional<HashesAhead::Found> hashedAhead;
          if (ahead.planned(index)) hashedAhead = ahead.take(index);
          const auto own = hashedAhead && hashedAhead->status ? hashedAhead->status : listing.status(index, false);
          if (!own) continue;  // gone since the listing
          if (syncCopyHandler->ignore(e, *own)) {
            OST_LOG_OBJ(Log::syncPair(), 3, "Ignored: %ls", entry.name);
            reportSkipped(p);
            continue;
          }
          const auto st = own->isSymlink ? listing.status(index, true) : own;
          if (!st) continue;
          if (!st->isDirectory && !st->isRegular) {
            // A FIFO, socket or device: never opened, never synced.
            reportUnsyncable(p, u"not a file or folder");
            continue;
          }
          const bool isDirTarget = st->isDirectory;
          // Never into a link: what lies behind it is not part of the pair.
          const bool isDir = isDirTarget && entry.type != ostp::EntryType::Symlink;
          // A folder that can be listed but not entered would fail on every entry below it
          // (and on its own rename id), each failure only logged: said once, left alone.
          if (isDir && reportIfUnenterable(p)) continue;
          if (isDir && queued.insert(p).second) queue.push_back(p);

          lastPath = p;
          const std::u16string key = !fileKeys[index].empty() && !isDirTarget ? std::move(fileKeys[index])
                                                                              : changeKeyOf(p, isDirTarget, root, true);
          if (changes.count(key) != 0) continue;
          // A locked file (other than an office document) waits for a later pass. The open
          // test costs several system calls, so it is made only where its answer matters:
          // before a file is recorded, or before it is logged as unchanged.
          // A file to be synced that does not open for another reason than a lock or a lack
          // of rights (no descriptor left) is said as a failure of this pass (say).
          const auto lockedOut = [&](bool say) {
            if (isDirTarget) return false;
            OST_LOG_OBJ(Log::syncPair(), 3, "isFileLocked() %ls", e);
            std::u16string unopened;
            if (!isNonFolderLocked(e, &unopened) || isOfficeExtension(e)) return false;
            if (say && !unopened.empty()) reportUnopenable(p, unopened);
            else reportIfUnreadable(p);
            return true;
          };

          const int64_t t = st->mtimeSec;
          std::u16string rid;
          if (isDir && isSrcFolder(p)) {
            rid = getFolderRenameId(e);
            if (rid.empty() && setFolderRenameId(e)) {
              stateChanged = true;
              changes[key] = SyncObject{false, t, p, u"", true};
            }
          }

          const std::u16string recordPath = isDirTarget ? p + u"/" : p;
          const std::u16string stateKey = state.makeKey(recordPath);
          const StateEntry* const known = state.soleRecordByKey(stateKey);
          // Found here as a file or folder under the path its record names: it exists.
          if (listed && known && !own->isSymlink && known->path(stateKey) == recordPath) listed->add(known);
          // A folder whose rename id is not the recorded one is another folder put in the
          // place of the recorded one (two folders swapped, one moved onto the other's name):
          // its files may keep the times the files of the old folder were recorded with.
          if (known && !rid.empty() && known->folderHash() && !known->hashIs(u"+") && !known->hashIs(u"+" + rid)) {
            OST_LOG_OBJ(Log::syncPair(), 1, "Another folder in the place of the recorded one: %ls", p);
            replacedFolders.insert(p);
          }
          if (!known) {
            std::u16string h;
            if (!isDirTarget && !own->isSymlink) {
              // A new plain file: one open answers the lock test and reads the hash.
              OST_LOG_OBJ(Log::syncPair(), 3, "isFileLocked() %ls", e);
              std::optional<std::u16string> hashed =
                  hashedAhead ? noteLocked(std::move(hashedAhead->hash), e) : unlockedFileHash(e);
              if (!hashed && !isOfficeExtension(e)) {
                // Read ahead on another thread, the open is tried again here, where why it
                // fails can be told (or it opens now).
                if (hashedAhead) {
                  hashedAhead.reset();
                  hashed = unlockedFileHash(e);
                }
              }
              if (!hashed && !isOfficeExtension(e)) {
                const std::u16string unopened = openFailureText(ostp::lastError());
                if (!unopened.empty()) reportUnopenable(p, unopened);
                else reportIfUnreadable(p);
                continue;
              }
              h = hashed ? *hashed : generateFileHash(p);
              // A file read whole for its hash: its copy need not hash the same bytes again.
              if (hashed && hashedAhead && hashedAhead->identity && hashedAhead->identity->size > 0 && h.size() == 32)
                syncCopyHandler->sourceHashed(*hashedAhead->identity, h);
            } else {
              if (lockedOut(true)) continue;
              h = generateFileHash(p);
            }
            if (isDirTarget && !h.empty() && h != u"+") {
              if (renameCandidates) putRenameHashAdd(false, h, p);
              ++result.foldersAdded;
            } else if (!h.empty()) {
              if (renameCandidates) putRenameHashAdd(true, h, p);
              ++result.filesUpdated;
            }
            stateChanged = true;
            OST_LOG_OBJ(Log::syncPair(), 1, "ADD: %ls [%lu] %ls", p, t, h);
            changes[key] = SyncObject{false, t, p, u"", isDirTarget};
          } else {
            int64_t s = 0;
            if (!known->timeNumber(s)) s = parseTimeField(known->timeText());
            // Any other time is a change, an older one too: a file moved or restored onto
            // the name keeps its own time, and left unseen the two sides would differ. At
            // the recorded time, a record taken within the file's second is compared by
            // size and content: a second save in that second keeps the time. So is a file
            // put in place since the last look with the recorded time (another machine's
            // container, a restore of old times, an editor that keeps the time).
            // An outside file at another time that holds the recorded bytes is no change: only
            // its time moved (a cloud client's download), and its record takes the new time.
            if (!isDirTarget && t != s && onlyTimeMoved(state, stateKey, p, *st)) {
              OST_LOG_OBJ(Log::syncPair(), 2, "SAME: %ls %lu vs. %lu", p, t, s);
            } else if (!isDirTarget && (t != s || changedWithinRecordedSecond(state, stateKey, p, st->size) ||
                                 replacedAtRecordedTime(state, stateKey, p, *st) ||
                                 (inReplacedFolder && differsFromRecord(state, *known, p, st->size)))) {
              if (lockedOut(true)) continue;
              stateChanged = true;
              OST_LOG_OBJ(Log::syncPair(), 1, "UPDATE: %ls - %lu vs. %lu", p, t, s);
              changes[key] = SyncObject{false, t, p, u"", false};
              ++result.filesUpdated;
            } else if (!Log::syncPair().isEnabledFor(log4cplus::DEBUG_LOG_LEVEL) || !lockedOut(false)) {
              OST_LOG_OBJ(Log::syncPair(), 2, "SAME: %ls %lu vs. %lu", p, t, s);
            }
          }
          sleeper_->interruptionPoint();
        } catch (const std::system_error& e) {
          // One entry the file system would not answer for; the folder goes on.
          OST_LOG_OBJ(Log::syncPair(), 0, "boofs::filesystem_error: %s", e.what());
        }
      }
    } catch (const std::system_error& e) {
      OST_LOG_OBJ(Log::syncPair(), 1, "%ls, will continue: %s", lastPath, e.what());
      if (e.code() == std::errc::permission_denied) reportUnsyncable(folder, u"the folder cannot be read");
    } catch (const std::exception& e) {
      OST_LOG_OBJ(Log::syncPair(), 1, "general exception, last path: %ls", lastPath);
      OST_LOG_OBJ(Log::syncPair(), -1, "STL exception: %s", e.what());
      addNotification(u"ERROR", u"STL exception, check logs", u"");
      ok = false;
    }
  }
  return result;
}

// ---- the full delete scan

SyncPair::ScanResult SyncPair::scanForDeletes(std::u16string root, StateList& state, SyncList& changes,
                                              int pauseEvery) {
  return scanForDeletes(std::move(root), state, changes, pauseEvery, nullptr);
}

SyncPair::ScanResult SyncPair::scanForDeletes(std::u16string root, StateList& state, SyncList& changes,
                                              int pauseEvery, const ListedRecords* listed) {
  OST_LOG_OBJ(Log::syncPair(), 3, "%ls", root);
  phase = isSrcFolder(root) ? 0 : 1;
  if (pauseEvery <= 0) throw std::invalid_argument("pauseEvery must be positive");
  if (isRootMissing() || isRootUnmounted()) stopForMissingRoot();
  ScanResult result;
  int entries = 0;
  // The list's own order (all nested records, then the top-level ones), walked in place: the
  // scan changes no record. Where its cursors would have been left after the walk, they are.
  StateList::Map* const maps[] = {&state.nestedMap, &state.topLevelMap};
  for (StateList::Map* map : maps) {
    for (auto it = map->begin(); it != map->end(); ++it) {
      const StateEntry& record = it->second;
      const std::u16string path = record.path(it->first);
      // A pair folder that went since the last look makes every record under it look gone:
      // before a vanished entry counts, both pair folders are looked at again. An entry that
      // is still there is no deletion whatever became of them (the walk's end asks once more).
      bool gone = false;
      try {
        sleeper_->interruptionPoint();
        if (++entries % pauseEvery == 0) sleepWithCheck(1, 1000);
        OST_LOG_OBJ(Log::syncPair(), 3, "checking: %ls", path);
        if ((listed && listed->has(&record)) || ostp::exists(path)) continue;
        gone = true;
      } catch (const std::system_error& e) {
        OST_LOG_OBJ(Log::syncPair(), 1, "boofs_error (will continue): %s", e.what());
      } catch (const std::exception& e) {
        OST_LOG_OBJ(Log::syncPair(), 0, "general exception, last path: %ls", path);
        OST_LOG_OBJ(Log::syncPair(), -1, "STL exception: %s", e.what());
        ok = false;
      }
      if (!gone) continue;
      if (isRootMissing()) stopForMissingRoot();
      try {
        if (syncCopyHandler->ignore(path)) continue;
        stateChanged = true;
        const std::u16string changeKey = syncCopyHandler->handleName(pathReplacePrefix(path, root, u""));
        if (changes.count(changeKey) != 0) continue;
        const std::u16string hash = getStateHash(state, path);
        countDeletion(hash, path, result);
        OST_LOG_OBJ(Log::syncPair(), 1, "DELETE: %ls fileHash: %ls", path, hash);
        changes[changeKey] = deletionRecord(path, hash);
      } catch (const std::system_error& e) {
        OST_LOG_OBJ(Log::syncPair(), 1, "boofs_error (will continue): %s", e.what());
      } catch (const std::exception& e) {
        OST_LOG_OBJ(Log::syncPair(), 0, "general exception, last path: %ls", path);
        OST_LOG_OBJ(Log::syncPair(), -1, "STL exception: %s", e.what());
        ok = false;
      }
    }
  }
  state.nestedCursor = state.nestedMap.end();
  state.topLevelCursor = state.topLevelMap.end();
  if (entries > 0 && isRootMissing()) stopForMissingRoot();
  return result;
}

bool SyncPair::countDeletion(const std::u16string& hash, const std::u16string& path, ScanResult& result) {
  // Only a folder with a rename id is a folder candidate; "+" alone pairs like a file.
  const bool folderWithId = StateList::isFolderHash(hash) && hash != u"+";
  putRenameHashDel(!folderWithId, hash, path);
  ++(folderWithId ? result.foldersDeleted : result.deleted);
  return folderWithId;
}

SyncObject SyncPair::deletionRecord(const std::u16string& path, const std::u16string& hash) {
  // A deletion is stamped with the time it was noticed.
  return SyncObject{true, static_cast<int64_t>(std::time(nullptr)), path, u"", StateList::isFolderHash(hash)};
}

void SyncPair::stopForMissingRoot() {
  ok = false;
  OST_LOG_OBJ(Log::syncPair(), 0, "Missing pair folder! Can't continue.");
  throw RootMissing();
}

}  // namespace Ostrel
