// Entry resolution: for every change of one side, which side wins, and the copy, deletion or
// conflict copies that follow, with both state lists brought up to date after each action.
// Also the checks that keep names coming from the other side inside the pair.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <new>
#include <stdexcept>

#include "foundation/log.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"
#include "foundation/pathinfo.h"
#include "state/syncpair.h"

namespace Ostrel {

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

bool setLastWriteSeconds(const std::u16string& path, int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  return ::utimensat(AT_FDCWD, ostp::toNative(path).c_str(), times, 0) == 0;
}

// One component of a path that may be joined under a root as it stands.
bool isPlainName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (const char16_t c : name) {
    if (c == u'/' || c == u'\\' || c < 0x20 || c == 0x7F) return false;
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

  int32_t count = 0;
  for (auto it = syncList1.begin(); it != syncList1.end(); ++it) {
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

    const std::u16string counterpartKey = syncCopyHandler->handleName(syncEntry);
    const auto found = toList.find(counterpartKey);
    if (found != toList.end()) {
      const SyncObject so2 = found->second;
      resolveCounterpart(so, so2, fromState, toState);
    } else if (!resolveAlone(toRoot, syncEntry, so, fromState, toState)) {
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
  }
}

void SyncPair::resolveCounterpart(const SyncObject& so, const SyncObject& so2, StateList& fromState,
                                  StateList& toState) {
  if (so.timestamp > so2.timestamp) {
    OST_LOG_OBJ(Log::syncPair(), 3, "so.timestamp > so2.timestamp");
    if (so.deletion) {
      deleteOutcome(so2.fullPath, so.fullPath, so2.fullPath, true);
    } else {
      copyOutcome(doCopy(so.fullPath, so2.fullPath, 5), so.fullPath, so2.fullPath, so.fullPath, so2.fullPath,
                  fromState, toState);
    }
  } else if (so.timestamp < so2.timestamp) {
    OST_LOG_OBJ(Log::syncPair(), 3, "so.timestamp < so2.timestamp");
    OST_LOG_OBJ(Log::syncPair(), 3, "%lu < %lu", so.timestamp, so2.timestamp);
    if (so2.deletion) {
      deleteOutcome(so.fullPath, so.fullPath, so2.fullPath, false);
    } else {
      copyOutcome(doCopy(so2.fullPath, so.fullPath, 5), so2.fullPath, so.fullPath, so.fullPath, so2.fullPath,
                  fromState, toState);
    }
  }
  if (isFileConflictCopy(so, so2)) {
    OST_LOG_OBJ(Log::syncPair(), 3, "%ls so.deletion=%d, so2.deletion=%d", so.secondPath, so.deletion, so2.deletion);
    if (so.deletion && so2.deletion) {
      OST_LOG_OBJ(Log::syncPair(), 1, "conflict deletion occurred cleaning up state: %ls", so.fullPath);
      deleteOutcome(so.fullPath, so.fullPath, so2.fullPath, false);
      deleteOutcome(so2.fullPath, so.fullPath, so2.fullPath, false);
    } else {
      // A deletion against a change: the surviving version comes back first.
      if (so.deletion) {
        copyOutcome(doCopy(so2.fullPath, so.fullPath, 5), so2.fullPath, so.fullPath, so.fullPath, so2.fullPath,
                    fromState, toState);
      } else if (so2.deletion) {
        copyOutcome(doCopy(so.fullPath, so2.fullPath, 5), so.fullPath, so2.fullPath, so.fullPath, so2.fullPath,
                    fromState, toState);
      }
      makeConflictCopies(so, so2, fromState, toState);
    }
  }
  if (so.timestamp == so2.timestamp && ostp::isDirectory(so.fullPath)) {
    setState(fromState, so.fullPath);
    setState(toState, so2.fullPath);
  }
}

void SyncPair::makeConflictCopies(const SyncObject& so, const SyncObject& so2, StateList& fromState,
                                  StateList& toState) {
  // Both versions are kept, each side receiving the other's as a conflict copy.
  try {
    if (ostp::isDirectory(so.fullPath) || syncCopyHandler->ignore(so.fullPath)) return;
    std::u16string fromPath = so.fullPath;
    std::u16string toPath = so2.fullPath;
    const std::vector<std::u16string> copies = syncCopyHandler->conflictCopy(fromPath, toPath);
    OST_LOG_OBJ(Log::syncPair(), 1, "conflictCopy: %ls", so.fullPath);
    if (copies.size() < 2) throw std::runtime_error("conflict copy made fewer than two copies");
    setState(fromState, so.fullPath);
    setState(fromState, copies[0]);
    setState(toState, so2.fullPath);
    setState(toState, copies[1]);
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "conflict copy exception %s", e.what());
  }
}

bool SyncPair::resolveAlone(const std::u16string& toRoot, const std::u16string& syncEntry, const SyncObject& so,
                            StateList& fromState, StateList& toState) {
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
  bool copied = false;
  try {
    copied = doCopy(so.fullPath, pairPath, 5);
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::syncPair(), 1, "exception: %s", e.what());
  }
  OST_LOG_OBJ(Log::syncPair(), 1, "copied successfully? %s", boolText(copied));
  try {
    if (copied) {
      touch(pairPath, mtime(so.fullPath));
      setState(fromState, so.fullPath);
      setState(toState, pairPath);
    } else {
      delState(fromState, so.fullPath);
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

void SyncPair::copyOutcome(bool copied, const std::u16string& source, const std::u16string& target,
                           const std::u16string& fromPath, const std::u16string& toPath, StateList& fromState,
                           StateList& toState) {
  if (copied) {
    touch(target, mtime(source));
    setState(fromState, fromPath);
    setState(toState, toPath);
  } else {
    // Both records go, so that the next scans list the entry again and the copy is tried
    // once more.
    delState(fromState, fromPath);
    delState(toState, toPath);
  }
}

std::pair<bool, bool> SyncPair::deleteOutcome(const std::u16string& path, const std::u16string& fromPath,
                                              const std::u16string& toPath, bool countOnAny) {
  const std::pair<bool, bool> flags = syncCopyHandler->doDelete(path);
  delState(flags, fromPath, toPath);
  const bool both = flags.first && flags.second;
  if (both) addNotification(u"SYNC", u"Deleted " + PathInfo::unprobed(path).fileNameOf(), u"");
  if (both || (countOnAny && (flags.first || flags.second))) ++successfulEvents;
  return flags;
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
  const std::u16string onDisk = syncCopyHandler != nullptr ? syncCopyHandler->handleName(path) : path;
  if (ostp::exists(onDisk)) setLastWriteSeconds(onDisk, time);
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
