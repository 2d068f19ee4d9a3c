#pragma once
// When the names given in pair folders reach the disk. A file placed into a pair folder has
// its bytes on the disk before it takes its name, so a crash never leaves a part of it under
// the name; the folder entry holding the name reaches the disk with the folder's own fsync.
// That fsync can wait until something relies on the name: the state file recording it. The
// folders that wait are kept here, for every pair of the process, and each is synced once
// before the next state file is written, instead of once per placed file.
#include <functional>
#include <string>
#include <vector>

namespace Ostrel {

// Notes that folder holds a new entry that need not be on the disk yet.
void deferFolderSync(const std::string& folder);

// Syncs every noted folder once and forgets those synced. False when a folder that still
// exists could not be synced (logged; it stays noted, so the next call tries it again); a
// folder that is gone has no entries left to keep. A call waits for one running in another
// thread, whose folders it would otherwise not see.
bool syncDeferredFolders();
// Whether a folder is noted (a sync may be running in another thread all the same).
bool hasDeferredFolders();

// Makes folder and whatever of its parents is missing, as create_directories does, and notes
// each folder that got a new folder's entry (the state may name what is below only once that
// entry is on the disk). Answers those folders. Throws as create_directories does.
std::vector<std::string> makeFolders(const std::string& folder);

// Syncs one folder now (its new and removed entries reach the disk); 0 or the errno.
int syncFolderNow(const std::string& folder);

// Tests: replaces the folder sync (gets the folder, returns 0 or an errno); an empty
// function restores the real one.
void setFolderSyncForTest(std::function<int(const std::string&)> sync);

}  // namespace Ostrel
