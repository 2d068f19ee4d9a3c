#pragma once
// The engine object behind one pair of folders: a plain source folder (inside) and its
// encrypted destination twin (outside), with what the pair knows of each side, the changes
// its scans find, the rename candidates of a cycle and the notifications for the host.
//
// One thread at a time drives a pair. What pairs share is the process-wide stateLock, which
// serialises every state-file read and write and every single-path state change.
#include <boost/date_time/posix_time/ptime.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "state/notificationlist.h"
#include "state/isynccopyhandler.h"
#include "foundation/sleeper.h"
#include "ostplatform/filestatus.h"
#include "state/statelist.h"

struct stat;

// A pair folder has gone; the scans stop with it.
class RootMissing : public std::runtime_error {
 public:
  RootMissing() : std::runtime_error("Missing pair folder") {}
};

// A temp path was needed but the temp folder is not there.
class TempMissing : public std::runtime_error {
 public:
  TempMissing() : std::runtime_error("Temp folder missing or unspecified") {}
};

namespace Ostrel {

// One entry of a change list.
struct SyncObject {
  bool deletion = false;
  // Modification time of an addition or update; for a deletion the time it was recorded.
  // Seconds since 1970, kept in 64 bits so that times after 2038 still order correctly.
  int64_t timestamp = 0;
  std::u16string fullPath;    // normalised absolute path on the scanned side
  std::u16string secondPath;  // never filled
  bool isDirectory = false;
};

// Change key (path relative to the side's root, plain name) to change record.
using SyncList = std::map<std::u16string, SyncObject>;
// Rename candidates: hash text to path.
using RenameMap = std::map<std::u16string, std::u16string>;
// One notification as the object the notifications JSON lists it as.
std::u16string notificationObjectJSON(const std::u16string& type, const std::u16string& message,
                                      const std::u16string& more);

// Appends a copy of every entry in [begin, end) to out, then sorts all of out by value.
void sortByValue(RenameMap::const_iterator begin, RenameMap::const_iterator end,
                 std::vector<std::pair<std::u16string, std::u16string>>& out);

class SyncPair {
 public:
  // What one scan pass found; a pass with all four at zero ends a side's scan.
  struct ScanResult {
    int32_t filesUpdated = 0;   // files (and folders hashed "+" alone) added or updated
    int32_t deleted = 0;        // other entries deleted
    int32_t foldersAdded = 0;   // folders added whose hash is "+" and an id or digest
    int32_t foldersDeleted = 0; // folders deleted whose stored hash is "+" and more
    int32_t total() const { return filesUpdated + deleted + foldersAdded + foldersDeleted; }
  };

  // Members, in the order the engine has always declared them.
  std::u16string stateBaseName;
  std::u16string tempFolder;
  SyncList srcSyncList;
  SyncList destSyncList;
  bool stateChanged = false;
  int32_t phase = 9;
  RenameMap renameHashAddSrc, renameHashDelSrc, folderRenameHashAddSrc, folderRenameHashDelSrc;
  RenameMap renameHashAddDest, renameHashDelDest, folderRenameHashAddDest, folderRenameHashDelDest;  // folder maps stay empty
  NotificationList notifications;
  // What a side's scans need to see a file put in place at its recorded time (a container of
  // another machine, or a file of the same second renamed onto the name: a swap, or a folder
  // put in the place of another).
  // The moments are read from the clock that stamps status change times (the coarse real-time
  // clock), to the nanosecond: a file the pair placed just before a look began is not taken as
  // changed after it.
  // Entries noted by the hash of their key, a pass's worth: a first sync notes every file
  // of both sides, so each is kept in a list of its own 24 bytes (a hash map's node and bucket
  // took about 60), put in order once the pass is over.
  class RecordedEntries {
   public:
    void note(uint64_t key, uint64_t inode, uint64_t size) { entries_.push_back({key, inode, size}); }
    // Orders the list for find, keeping the last noted of each key.
    void seal();
    // The {inode, size} noted for key in a sealed list.
    std::optional<std::pair<uint64_t, uint64_t>> find(uint64_t key) const;
    size_t size() const { return entries_.size(); }
    void clear() {
      entries_.clear();
      entries_.shrink_to_fit();
    }

   private:
    struct Entry {
      uint64_t key, inode, size;
    };
    std::vector<Entry> entries_;
  };
  struct SideLook {
    // Entries changed at or after this moment are compared by content when found at their
    // recorded time; the state file's own change time after a load.
    int64_t changedFrom = INT64_MIN;
    uint32_t changedFromNsec = 0;
    // When this pass's first look at the side began; -1 before it.
    int64_t began = -1;
    uint32_t beganNsec = 0;
    // The records taken in this pass and in the one before, by the hash of their key: the
    // inode and size of the entry whose content the record holds. An entry found so is what
    // was recorded, and is not read again (the files a pass placed itself, most often).
    RecordedEntries recorded, recordedBefore;
  };
  SideLook insideLook_, outsideLook_;
  SideLook* lookOf(const StateList& list);
  void noteRecordedEntry(const StateList& list, std::u16string_view key, uint64_t inode, uint64_t size);
  boost::posix_time::ptime startupTime;
  boost::posix_time::ptime lastStateWrite;
  bool renameOccurred = false;
  int32_t successfulEvents = 0;
  bool ok = true;
  std::u16string stateFolder;
  std::u16string srcRoot;
  std::u16string destRoot;
  std::u16string srcRootLower;
  std::u16string destRootLower;
  ISyncCopyHandler* syncCopyHandler = nullptr;
  StateList srcStateList;
  StateList destStateList;
  std::u16string srcStateFile;
  std::u16string destStateFile;
  // Devices the pair folders were on when their state was last read or written (0: unknown).
  uint64_t srcRootDevice = 0;
  uint64_t destRootDevice = 0;
  // Paths already reported as impossible to sync, so each is reported once.
  std::set<std::u16string> unsyncableReported;
  // Held by every step a host drives (scans, resolution, state records and files, the name
  // switch-over) and by the asset key change, which renames containers and moves their
  // records: a key change asked for from another thread waits for the running step. A host
  // that calls back in from a callback of a running step (the key request) is on the same
  // thread and goes on, as without the lock.
  std::recursive_mutex driveMutex;

  // The one lock of the process for state files and single-path state changes.
  static std::mutex stateLock;

  SyncPair();
  ~SyncPair();
  SyncPair(const SyncPair&) = delete;
  SyncPair& operator=(const SyncPair&) = delete;

  // ---- configuration
  void setSourceFolder(std::u16string folder);
  void setDestFolder(std::u16string folder);
  void setTempFolder(std::u16string folder);
  void setStatePath(std::u16string folder);
  void setStateFilePaths();
  void setLogFolder(std::u16string folder);
  void setSyncCopyHandler(ISyncCopyHandler* handler);
  std::u16string getStatePath() const;
  // Every pause and clock reading of the pair; null restores the production sleeper.
  void setSleeper(std::shared_ptr<Sleeper> s);
  Sleeper& sleeper() { return *sleeper_; }
  void sleep(int32_t seconds);

  // ---- sides and roots
  bool isSrcFolder(const std::u16string& path);
  bool isDestFolder(const std::u16string& path);
  bool isPairRoot(const std::u16string& path);
  bool isParentPairRoot(const std::u16string& path);
  bool isRootMissing();
  // A pair folder that is there but cannot be the folder the state describes: empty while
  // its side's state lists entries (an unmounted volume leaves an empty folder behind), or
  // on another device than when the state was last read or written. Posts the same
  // notification as a missing folder.
  bool isRootUnmounted();
  // Notes the device of each non-empty pair folder whose state is known.
  void noteRootDevices();
  bool isStateMissing();

  // ---- change lists and notifications
  void addNotification(std::u16string type, std::u16string message, std::u16string more);
  // An item the engine can never sync (why says what it is): one ERROR line and one "ERROR"
  // notification the first time it is met, nothing on later passes.
  void reportUnsyncable(const std::u16string& path, const std::u16string& why);
  // An item the skip rules keep out that the user would expect synced (a link, an over-long
  // path) is reported once, as reportUnsyncable does.
  void reportSkipped(const std::u16string& path);
  // A file that cannot be opened because it may not be read is reported once; true then.
  bool reportIfUnreadable(const std::u16string& path);
  // A file this pass cannot open for a reason of the moment (no descriptor or memory left, an
  // I/O error: why, the system's text) is said as a failure of the pass; a later pass tries it
  // again.
  void reportUnopenable(const std::u16string& path, const std::u16string& why);
  // A file whose name on the other side (there, below that side's root) is held by another
  // entry whose name differs from it only in case (a side on a file system that folds case:
  // exFAT, FAT, SMB) never reaches that side: it is reported once, as reportUnsyncable does
  // (path: the file's own path); true then.
  bool reportIfNameFoldedThere(const std::u16string& path, const std::u16string& there, const std::u16string& root);
  // A folder that may not be listed or entered (a folder without its read or search
  // permission) is reported once and not descended into; true then.
  bool reportIfUnenterable(const std::u16string& folder);
  // The same for a name that is not UTF-8, given as the listing's raw bytes.
  void reportUndecodableName(const std::string& nativeFolder, const std::string& rawName);
  void clearNotifications();
  // Lists of this many entries or more give their memory back to the system when emptied.
  static constexpr size_t kManyToRelease = 10000;
  static void releaseFreedMemory();
  std::u16string getNotificationsJSON() const;
  // The same text in pieces (a list of many notifications need not be one text twice over),
  // and its length.
  void writeNotificationsJSON(const std::function<void(std::u16string_view)>& put) const;
  size_t notificationsJSONLength() const;
  void purgeSyncListByPrefix(std::u16string prefix, SyncList& list);
  std::u16string getRenameHash(bool isFile, std::u16string key, std::u16string sidePath);
  static std::u16string withSuffix(std::u16string text, const std::u16string& suffix);
  static void ensureSuffix(std::u16string& text, const std::u16string& suffix);

  // ---- state files
  void loadStateFromDisk(std::u16string file, StateList& list);
  void loadBothStates();
  // False (after an ERROR line) when the file could not be replaced; the old file is then
  // left whole and stateChanged stays set.
  // With syncFolder false the rename is left for the caller to make durable
  // (syncStateFolders), so that two files written together share one folder sync.
  bool writeStateList(StateList& list, std::u16string file, bool syncFolder = true);
  // False when a file was due and could not be written; the cycle's marks are then kept
  // so that the next call tries again.
  bool writeState();
  static std::u16string toDecimalText(int64_t value);
  std::u16string mtimeText(const std::u16string& path);
  std::u16string pathMtimeText(const std::u16string& path);

  // ---- state maintenance
  void setState(StateList& list, std::u16string path);
  // setState for the name the path's file carries on its side (handleName's answer).
  void recordState(StateList& list, const std::u16string& onDisk);
  // As recordState; modifiedSeconds receives the file's time as the record has it (none when
  // no record was made).
  void recordState(StateList& list, const std::u16string& onDisk, std::optional<int64_t>* modifiedSeconds);
  // As recordState for a file whose time the caller has just set to timeSet (whole seconds):
  // a file the handler's last copy wrote is recorded with that time, not asked about again.
  void recordState(StateList& list, const std::u16string& onDisk, std::optional<int64_t>* modifiedSeconds,
                   std::optional<int64_t> timeSet);
  void delState(StateList& list, std::u16string path);
  // Drops the record filed under the file form of onDisk (its name on disk) unless a file
  // (or a link) stands there: a file replaced by a folder of its name leaves no record of the
  // file, which a probe of the name (finding the folder) would not find.
  void delFileState(StateList& list, const std::u16string& onDisk);
  void delState(std::pair<bool, bool> which, const std::u16string& first, const std::u16string& second);
  // Files renamed outside the cycles ({old path, new path}) take their records along, so the
  // next scan sees nothing new. A path the list does not hold is passed over.
  void moveStates(StateList& list, const std::vector<std::pair<std::u16string, std::u16string>>& moves);
  bool stateInsertRecord(std::u16string path);
  bool stateRemoveRecord(std::u16string path);
  void initState();
  void stateMissingIndex();
  // The records of stateMissingIndex for the entries of srcFolder and its subfolders whose
  // counterparts under destFolder exist with the same time.
  void indexMatchingEntries(const std::u16string& srcFolder, const std::u16string& destFolder, int64_t takenAt);
  void updateStateListByParent(std::u16string fromParent, std::u16string toParent, StateList& list);

  // ---- hashes and state records
  std::u16string generateFileHash(const std::u16string& path);
  std::vector<std::u16string> buildStateRecord(std::u16string path);
  void generateDirList(StateList& list, std::u16string folder);
  std::u16string getStateHash(StateList& list, std::u16string path);
  std::u16string tempPathFor(std::u16string path);

  // ---- records that may be older than their file (a save within the recorded second)
  // The real clock in whole seconds, the clock file times are kept by.
  static int64_t clockSeconds();
  // After a record of path was put into list (takenAt: the clock read before the file was
  // looked at): marks it unsettled when the file's time is not older than a second before
  // that moment.
  void noteRecordTaken(StateList& list, const std::u16string& path, int64_t takenAt);
  // The same for the record under key, of a regular file of size bytes the caller has looked at.
  void noteRecordTaken(StateList& list, const std::u16string& key, int64_t takenAt, uint64_t size);
  // For a file found at its recorded time with size bytes: true when its record is unsettled
  // and the size or the content differs from what was recorded. A record found equal once
  // its second has passed is settled.
  bool changedWithinRecordedSecond(StateList& list, const std::u16string& key, const std::u16string& path,
                                   uint64_t size);
  // Before a state file is written: settles the unsettled records whose second has passed
  // and that still hold what was recorded; returns the time the file is to carry, so that
  // every record still unsettled has a file time not older than a second before it.
  int64_t settleForWrite(StateList& list);
  // After a state file was read: its file records whose time is not older than a second
  // before the file's own time are unsettled. written: the file's status, when known.
  void markUnsettledAfterLoad(StateList& list, int64_t fileTime,
                              const std::optional<ostp::FileStatus>& written = std::nullopt);
  // ---- files put in place at their recorded time
  // Containers take their source's time, so another machine can put a new one at the time of
  // the one recorded here, long after that second; inside, a rename keeps the file's time, so
  // two files of one second swapped (or one renamed onto the other's name) keep the times the
  // names recorded; a restore of old times (cp -p, rsync -t, tar), an editor that keeps the
  // time or touch puts other content at the recorded time. A file found at its recorded time
  // whose entry changed since this pair last began to look at its side (status change time) is
  // compared by content: true when it is not what was recorded.
  bool replacedAtRecordedTime(StateList& list, const std::u16string& key, const std::u16string& path,
                              const ostp::FileStatus& st);
  // An outside file found at another time than its record's that holds the recorded bytes,
  // all of them covered by the hash: only its time moved (a cloud client gives a file it
  // downloads again the time of the download). The record takes the new time and the answer
  // is true; false for any other file, which is a change as before.
  bool onlyTimeMoved(StateList& list, const std::u16string& key, const std::u16string& path,
                     const ostp::FileStatus& st);
  // Whether the file at path (of size bytes) holds other content than record: its hash, and
  // for an inside file larger than the part the hash covers, its container past that part.
  bool differsFromRecord(const StateList& list, const StateEntry& record, const std::u16string& path,
                         uint64_t size);
  // Whether the inside file at path holds what its container holds; false when that cannot
  // be told.
  bool sameAsContainer(const std::u16string& path);
  // A scan of a side begins (the first of a pass marks the moment); a pass ends.
  void sideLookBegins(const std::u16string& folder);
  void sideLooksEnd();

  // ---- services of the resolution step
  // count pauses of ms each, an interruption point before each.
  void sleepWithCheck(int32_t interval, int32_t ms);
  // Last-write time in seconds since 1970; -1 (and an ERROR line) for an empty text.
  int64_t mtime(const std::u16string& path);
  int64_t lastWriteTime(const std::u16string& path);
  bool isFileLocked(std::u16string path);
  // The folder's rename id from its ".rid" file, or empty. Throws std::system_error when
  // the file exists but cannot be read.
  std::u16string getFolderRenameId(const std::u16string& folder);
  bool setFolderRenameId(const std::u16string& folder);
  // Sets the folder's rename id and gives the id in effect afterwards (getFolderRenameId's
  // answer), reading the file once.
  std::u16string renewFolderRenameId(const std::u16string& folder);
  void putRenameHashAdd(bool isFile, std::u16string hash, std::u16string path);
  void putRenameHashDel(bool isFile, std::u16string hash, std::u16string path);

  // ---- scans
  // A folder set of the subset scans: folder text to true, each text once.
  using FolderSet = std::map<std::u16string, bool>;
  // One side as a whole: update and delete passes until one finds nothing new, then rename
  // detection for the side. A vanished pair folder ends them with RootMissing.
  // A plain file's hash as the full scan takes it, read through one open that also tests the
  // lock (none when the file is locked); safe on any thread.
  static std::optional<std::u16string> hashIfUnlocked(const std::u16string& absolutePath);
  // The same, with the status of the file the open found (when it found a plain file): what
  // a status query of the entry itself would have answered then. A link is not opened (none).
  // With identity, what the file was when its bytes were read (its identity as the open found it).
  static std::optional<std::u16string> hashIfUnlocked(const std::u16string& absolutePath,
                                                      std::optional<ostp::FileStatus>& opened,
                                                      std::optional<SourceIdentity>* identity = nullptr);
  static std::optional<std::u16string> hashThroughOpen(const std::u16string& absolutePath, bool followLink,
                                                       std::optional<ostp::FileStatus>* opened,
                                                       std::optional<SourceIdentity>* identity = nullptr);
  void scanSrcChanges();
  void scanDestChanges();
  // The full update scan: a breadth-first walk from scanFolder, pausing 1000 ms after every
  // pauseEvery entries and 1 ms after every 10.
  ScanResult scanForUpdates(std::u16string scanFolder, StateList& state, SyncList& changes, int pauseEvery);
  ScanResult scanForUpdatesRecurse(std::u16string scanFolder, StateList& state, SyncList& changes, int pauseEvery);
  // The full delete scan over every record of the side's state list.
  ScanResult scanForDeletes(std::u16string root, StateList& state, SyncList& changes, int pauseEvery);
  // The records of a state list whose paths one update scan found in its listings (a file or
  // a folder, no link): the delete scan of the same pass need not ask whether they exist.
  class ListedRecords {
   public:
    void add(const StateEntry* record) { records_.push_back(record); }
    // Sorts what was added; call once the update scan is over.
    void seal();
    bool has(const StateEntry* record) const;

   private:
    std::vector<const StateEntry*> records_;
  };
  // The two scans of a side's pass; listed (may be null) carries what the update scan saw to
  // the delete scan, over the same state list unchanged in between.
  ScanResult scanForUpdates(std::u16string scanFolder, StateList& state, SyncList& changes, int pauseEvery,
                            ListedRecords* listed);
  ScanResult scanForUpdatesRecurse(std::u16string scanFolder, StateList& state, SyncList& changes, int pauseEvery,
                                   ListedRecords* listed);
  ScanResult scanForDeletes(std::u16string root, StateList& state, SyncList& changes, int pauseEvery,
                            const ListedRecords* listed);
  // The delete scan for the records below the listed folders of one side.
  ScanResult scanForDeletes(std::u16string root, StateList& state, SyncList& changes, int pauseEvery,
                            FolderSet folders);
  void findSubFoldersFromState(const std::u16string& parent, StateList& state, std::vector<std::u16string>& list);
  // The subset update scan: each listed folder one level deep, plus the subtree of every
  // new folder found there.
  ScanResult scanForUpdates(std::vector<std::u16string> folderList);
  void findSubFolders(std::u16string folder, std::vector<std::u16string>& list);
  void collectSubFolders(const std::u16string& folder, std::vector<std::u16string>& list, bool first);
  // True when the handler excludes the folder or a folder between it and root.
  bool ignoredOnTheWay(const std::u16string& root, const std::u16string& folder);
  // Entry points of the subset scans (at most three passes, a further one only after 75
  // changes).
  void subScanForChanges(std::vector<std::u16string> folderList);
  void subScanForUpdates(std::vector<std::u16string> folderList);
  void subScanForDeletes(std::vector<std::u16string> folderList);

  // ---- Sync resolution
  // One whole pass: scan both sides, resolve both directions, write the state, close it.
  void syncCycle();
  // Both directions of resolution, then the state write; file-system and memory errors end
  // it quietly, any other standard exception is raised again as a plain runtime error.
  void syncChanges();
  void syncEnd();
  // The pause the host should make now, in seconds; nothing is waited here.
  void defaultSleep(int32_t& seconds);
  void defaultSleepWait();
  // Source-side rename detection, resolution and the end of a pass after a subset scan.
  void subResolve();
  // Carries the changes of one side (from) to the other (to).
  void resolveSync(std::u16string fromRoot, SyncList& syncList1, StateList& fromState, std::u16string toRoot,
                   SyncList& toList, StateList& toState);
  void touch(std::u16string path, int64_t time);
  // touch for the name the path's file carries on its side (handleName's answer).
  // False when the time could not be set.
  bool touchOnDisk(const std::u16string& onDisk, int64_t time);
  bool touch_generic(std::u16string& path, int64_t& time);
  void touchNow(std::u16string& path);
  // One copy to the other side through the handler, with at most retries attempts.
  bool doCopy(std::u16string srcFile, std::u16string destFile, int retries);
  // What the caller of a copy asked a moment ago, so that its first attempt does not ask
  // again: the destination (its plain name) is no folder, and the status of the name the file
  // lands under (links followed). A later attempt keeps only landingSeen (and the names).
  struct CopyKnown {
    bool destinationNoFolder = false;
    std::optional<ostp::FileStatus> landing;
    // The handler's file name (handleFileName) of the destination path landingOf, when the
    // caller asked for it already.
    std::u16string landingOf;
    std::u16string landingName;
    // The entry under the landing name itself (links not followed) when the caller decided on
    // the copy: the copy replaces only that (or takes a name that was free and still is).
    std::optional<ostp::FileStatus> landingSeen;
  };
  bool doCopy(std::u16string srcFile, std::u16string destFile, int retries, const CopyKnown* known);
  // The last failed doCopy left the target alone because someone changed it meanwhile: its
  // record stays, so that the next pass sees that change beside the source's.
  bool targetKeptByCopy = false;
  bool isFileConflictCopy(const SyncObject& src, const SyncObject& dest);
  // Compares a file with its counterpart on the other side through a trial copy of the
  // encrypted one: 1 equal (both records are then written), 0 different, -1 unknown.
  int compareContents(const std::u16string& fromPath, const std::u16string& otherPath);
  // The last component of a path by its plain name: an outside path's as the handler
  // names it inside.
  std::u16string plainNameOf(const std::u16string& path);
  // Renames an item on its own side; for a file falls back to copy and delete.
  bool moveFile(std::u16string src, std::u16string dest);
  bool needsTrailingSlash(const std::u16string& path);
  bool hasKeyRenameHashAdd(bool isFile, std::u16string hash, std::u16string syncFolder);
  std::pair<RenameMap::iterator, RenameMap::iterator> getRenameHashDelRange(bool isFile, std::u16string syncFolder);
  void clearRenameHashes(std::u16string syncFolder);
  void purgeFileRenameListByPrefix(std::u16string prefix, std::u16string syncFolder);
  bool renameHandler(std::u16string from, std::u16string to);
  // After a folder move: drops from the change list what the move carried along (under the
  // old and the new folder key) and files the rest of the old folder's deletions under the
  // new place.
  void dropCarriedChanges(SyncList& list, StateList& state, const std::u16string& oldKey,
                          const std::u16string& newKey, const std::u16string& oldPath,
                          const std::u16string& newPath);
  // After a folder move: file deletion candidates under the old folder either moved with it
  // (dropped) or went from it in the same pass (now candidates at the new place).
  void rerootFileRenameCandidates(const std::u16string& oldRoot, const std::u16string& newRoot,
                                  const std::u16string& syncFolder);
  // After a folder move: file addition candidates under the folder's new place (newRoot,
  // ending in "/") that the move carried along (their change is no longer listed) are
  // dropped.
  void dropCarriedAddCandidates(const std::u16string& newRoot, const SyncList& list, const std::u16string& syncFolder);
  // The source root, by the source volume's case rule.
  bool isSourceRoot(const std::u16string& folder) const;
  // A path's record in list: 1 it matches the path's time, 0 it does not, -1 there is none.
  int recordMatches(StateList& list, const std::u16string& path);
  void resolveRename(std::u16string syncFolder1, SyncList& syncList, StateList& stateList1,
                     std::u16string syncFolder2, StateList& stateList2);
  void resolveRenameFiles(std::u16string syncFolder1, SyncList& syncList, StateList& stateList1,
                          std::u16string syncFolder2, StateList& stateList2);
  void resolveRenameFolders(std::u16string syncFolder1, SyncList& syncList, StateList& stateList1,
                            std::u16string syncFolder2, StateList& stateList2);
  // Names decrypted from the other side are outside input: true when path lies strictly
  // under root and every component below root is a plain name. Otherwise posts an "ERROR"
  // notification and answers false.
  bool checkPairPath(const std::u16string& root, const std::u16string& path);

 private:
  bool isSideFolder(const std::u16string& path, const std::u16string& root);
  void setRoot(std::u16string folder, bool source);
  void putRenameHash(bool isFile, std::u16string& hash, std::u16string& path, bool addition);
  bool writeStateFile(StateList& list, const std::u16string& file, int64_t fileTime, bool syncFolder);
  // setFolderRenameId, also giving the id written or found (when id is not null).
  bool setFolderRenameId(const std::u16string& folder, std::u16string* id);
  // The folders of state files renamed into place whose folder sync was left to the caller:
  // each is synced once.
  void syncStateFolders();
  // What the last write of a state file left on the disk: the runs of lines its bytes were
  // made of (their stamps and sizes, see StateLines) and the file's identity and time. A list
  // that would be written with the same bytes over the same file is not written again.
  // The file that write replaced is kept under the spare name with what it held: the next
  // write brings it up to date in place (only the runs that differ are written), syncs it
  // and renames it over the file, instead of writing a new file whole.
  struct WrittenPiece {
    uint64_t stamp = 0;
    uint64_t size = 0;
    bool operator==(const WrittenPiece&) const = default;
  };
  struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t ctimeSec = 0;
    int64_t ctimeNsec = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  static FileIdentity identityOf(const struct ::stat& st);
  struct WrittenStateFile {
    std::vector<WrittenPiece> pieces;
    FileIdentity file;
    bool haveSpare = false;
    std::vector<WrittenPiece> sparePieces;
    FileIdentity spare;
  };
  std::map<std::string, WrittenStateFile> writtenStateFiles;
  // The ".rid" files last found or made to hold their folder's id, by folder: one unchanged
  // since (the same file, size and change time) still holds it and is not read again. A folder
  // not refreshed by a whole state write of the inside is forgotten.
  struct RenameIdFile {
    std::u16string id;
    FileIdentity file;
    uint64_t round = 0;
  };
  std::mutex renameIdFilesLock;
  std::map<std::u16string, RenameIdFile> renameIdFiles;
  uint64_t renameIdRound = 0;
  void rememberRenameIdFile(const std::u16string& folder, const std::string& native, const std::u16string& id);
  void forgetUnrefreshedRenameIdFiles();
  // Writes the runs of layout (total bytes in all; textOf(i, out) appends the bytes of run i)
  // as the state file target: into the spare when it is known (only what differs), else into
  // a new file; then the time (fileTime), one fsync, the rename over target, the replaced file
  // kept as the spare (what it holds is known when replaced is given). The folder is synced
  // when syncFolder is set. beforeRename, when given, is asked after the fsync and before the
  // rename: false fails the write (nothing renamed).
  FileIdentity replaceStateFile(WrittenStateFile& written, const std::string& target,
                                const std::function<void(size_t, std::string&)>& textOf,
                                const std::vector<WrittenPiece>& layout,
                                uint64_t total, int64_t fileTime, bool syncFolder,
                                const std::vector<WrittenPiece>* replaced,
                                const std::function<bool()>& beforeRename = {});
  std::set<std::string> unsyncedStateFolders;
  bool hostRecord(std::u16string path, bool insert);
  // A pair folder has gone: ok cleared, logged, RootMissing thrown.
  [[noreturn]] void stopForMissingRoot();
  std::u16string changeKeyOf(const std::u16string& p, bool isDir, const std::u16string& root, bool innerName);
  // A vanished entry as a rename candidate and in the counters; true for a folder with id.
  bool countDeletion(const std::u16string& hash, const std::u16string& path, ScanResult& result);
  SyncObject deletionRecord(const std::u16string& path, const std::u16string& hash);
  // The lock test of a path already known to be absolute and no folder. failure, when given,
  // gets why the file did not open when that was no lock (openFailureText), else "".
  bool isNonFolderLocked(const std::u16string& absolutePath, std::u16string* failure = nullptr);
  // The lock test of a plain file (the path absolute) and, when it passes, the file's hash
  // field as generateFileHash gives it, read through the open the test made; nothing when
  // the test fails.
  std::optional<std::u16string> unlockedFileHash(const std::u16string& absolutePath);
  // unlockedFileHash's message for a file hashIfUnlocked found locked; gives the hash back.
  std::optional<std::u16string> noteLocked(std::optional<std::u16string> hash, const std::u16string& absolutePath);
  // The side (root, state list, change list) a listed folder belongs to; false (after an
  // ERROR line) for a folder under neither root.
  bool sideOf(const std::u16string& folder, std::u16string& root, StateList*& state, SyncList*& changes);

  // ---- Sync resolution steps of one entry
  // What a copy target looked like before the copy, to tell what a failed copy left.
  struct TargetMark {
    bool existed = false;
    int64_t mtime = 0;
    uint32_t mtimeNsec = 0;
    uint64_t size = 0;
    uint64_t inode = 0;
  };
  // An entry whose counterpart the other side's list holds: which side wins, or conflict.
  void resolveCounterpart(const std::u16string& syncEntry, const std::u16string& fromRoot,
                          const std::u16string& toRoot, const SyncObject& so, const SyncObject& so2,
                          StateList& fromState, StateList& toState);
  // A file changed differently on both sides: the winner takes the name on both sides, the
  // loser's version stays on both sides under one conflict name.
  void keepBothVersions(const std::u16string& syncEntry, const std::u16string& fromRoot,
                        const std::u16string& toRoot, const SyncObject& so, const SyncObject& so2, bool soWins,
                        StateList& fromState, StateList& toState);
  // An entry the other side did not change; false when resolution must stop (no memory).
  bool resolveAlone(const std::u16string& fromRoot, const std::u16string& toRoot, const std::u16string& syncEntry,
                    const SyncObject& so, StateList& fromState, StateList& toState, const SyncList& fromList,
                    SyncList& toList);
  // A file whose plain name (key, below the roots) is a folder's on the other side: the
  // folder keeps the name on both sides; the file (filePath, on the side of fileRoot) takes a
  // conflict name on its side and is brought across under it. False when it stays as it was.
  bool keepFileBesideFolder(const std::u16string& filePath, const std::u16string& fileRoot, StateList& fileState,
                            const std::u16string& folderRoot, StateList& folderState, const std::u16string& key);
  TargetMark markTarget(const std::u16string& target);
  // markTarget for the name the target's file carries on its side (handleName's answer).
  static TargetMark markOnDisk(const std::u16string& onDisk);
  // The mark of an entry whose own status (links not followed) the caller has taken.
  static TargetMark markOf(const std::optional<ostp::FileStatus>& own);
  // After a failed copy: the target's record follows what the copy left there.
  // movedHere: the source went away with the failed copy, so what lies at the target is the
  // source itself, moved there by the handler: new to the pair, never recorded as known.
  void settleFailedTarget(const std::u16string& target, StateList& targetState, const TargetMark& before,
                          bool movedHere = false);
  void copyOutcome(bool copied, const std::u16string& source, const std::u16string& target,
                   const std::u16string& fromPath, const std::u16string& toPath, StateList& fromState,
                   StateList& toState, const TargetMark& before);
  // countOnAny: one granted flag is enough to count the deletion as done.
  std::pair<bool, bool> deleteOutcome(const std::u16string& path, const std::u16string& fromPath,
                                      const std::u16string& toPath, bool countOnAny);
  // True when nothing at path (a file, or a folder and everything under it) is new or has
  // changed since its side's state recorded it; an absent path is true.
  bool knownAndUnchanged(const std::u16string& path);
  // True when a folder holds, at any depth, something the pair never syncs (an ignored entry
  // or a link) other than the folder's own rename id: it exists on this side only.
  bool holdsUnsyncedEntries(const std::u16string& folder);
  // Deletes what the pair syncs under folder and keeps what it never syncs, with the folders
  // that hold it; goneFolder is the folder's path on the side where it was deleted.
  void deleteSyncedEntries(const std::u16string& folder, const std::u16string& goneFolder);

  std::shared_ptr<Sleeper> sleeper_;
  // Change list entries resolution took out as it went, since the last end of a pass.
  size_t droppedChanges_ = 0;
};

}  // namespace Ostrel
