// The state fields of a path (modification time text and hash field), the listing of a
// whole tree into a state list, and the engine's temporary path for a path.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <time.h>
#include <mutex>
#include <optional>
#include <utility>
#include <system_error>

#include "foundation/log.h"
#include "foundation/skiprules.h"
#include "foundation/md5.h"
#include "ostplatform/dirlist.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"
#include "foundation/pathinfo.h"
#include "state/syncpair.h"

namespace Ostrel {

namespace {

std::u16string widenAscii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The recorded time of a file record; false for a folder, a record without a hash or a time
// that is no number.
bool fileRecordTime(const StateEntry& record, int64_t& time) {
  if (record.emptyHash() || record.folderHash()) return false;
  return record.timeNumber(time);
}

std::u16string childPath(const std::u16string& folder, const std::u16string& name) {
  if (!folder.empty() && folder.back() == u'/') return folder + name;
  return folder + u"/" + name;
}

}  // namespace

std::u16string SyncPair::generateFileHash(const std::u16string& path) {
  const std::u16string p = PathInfo::slashForm(ostp::absolute(path));
  OST_LOG_OBJ(Log::syncPair(), 3, "%ls", p);

  if (ostp::isDirectory(p)) {
    if (isSrcFolder(p)) {
      std::u16string id = getFolderRenameId(p);
      OST_LOG_OBJ(Log::syncPair(), 3, "rename ID found = [%ls]", id);
      if (!id.empty()) return u"+" + id;
      if (setFolderRenameId(p)) {
        id = getFolderRenameId(p);
        OST_LOG_OBJ(Log::syncPair(), 3, "Set new rename ID=%ls", id);
        return u"+" + id;
      }
      OST_LOG_OBJ(Log::syncPair(), 3, "couldn't set rename ID");
      return u"+";
    }
    // Any other folder: a digest of what it lists, so that a change of an entry's name,
    // size or the folder's time changes it, while file contents do not.
    std::u16string text = pathMtimeText(p);
    OST_LOG_OBJ(Log::syncPair(), 3, "directory mtime: %ls", text);
    const bool trailing = !p.empty() && p.back() == u'/';
    for (const ostp::DirEntry& entry : ostp::listFolder(p)) {
      const std::u16string entryPath = childPath(p, entry.name);
      if (entry.type == ostp::EntryType::Symlink) {
        OST_LOG_OBJ(Log::syncPair(), 3, "Skip symlink: %ls", entryPath);
        continue;
      }
      text += trailing ? entry.name : u"/" + entry.name;
      if (!ostp::isDirectory(entryPath)) {
        // The low 32 bits, signed, as the listing has always carried sizes.
        const auto low = static_cast<int32_t>(static_cast<uint32_t>(ostp::fileSize(entryPath)));
        text += toDecimalText(low);
      }
    }
    OST_LOG_OBJ(Log::syncPair(), 3, "tmp = %ls", text);
    return u"+" + md5HexWide(text);
  }

  if (!ostp::exists(p)) {
    OST_LOG_OBJ(Log::syncPair(), 3, "Doesn't exist");
    return u"";
  }
  const auto own = ostp::symlinkStatus(p);
  if (!own) {
    OST_LOG_OBJ(Log::syncPair(), 3, "Doesn't exist");
    return u"";
  }
  if (own->size == 0) {
    OST_LOG_OBJ(Log::syncPair(), 3, "0 byte file");
    return u"0";
  }
  if (own->isSymlink) {
    OST_LOG_OBJ(Log::syncPair(), 3, "Skip simlink: %s", ostp::toNative(p));
    return u"";
  }
  if (!own->isRegular) {
    // A FIFO, socket or device is never opened: reading one may wait for ever.
    OST_LOG_OBJ(Log::syncPair(), 3, "Not a file: %ls", p);
    return u"";
  }
  // A file that cannot be read completely raises its error rather than hashing zeros that
  // would make different files look equal.
  return widenAscii(computeFileHash(p));
}

std::vector<std::u16string> SyncPair::buildStateRecord(std::u16string path) {
  std::vector<std::u16string> fields;
  fields.push_back(mtimeText(path));
  fields.push_back(generateFileHash(path));
  return fields;
}

void SyncPair::generateDirList(StateList& list, std::u16string folder) {
  OST_LOG_OBJ(Log::syncPair(), 3, "%ls", folder);
  try {
    std::vector<std::u16string> fields(2);
    for (const ostp::DirEntry& entry : ostp::listFolder(folder)) {
      if (entry.type == ostp::EntryType::Symlink || entry.type == ostp::EntryType::Other) continue;
      const std::u16string entryPath = PathInfo::slashForm(childPath(folder, entry.name));
      if (exceedsPathLimit(entryPath)) {
        // No path reaches it: it is passed over, the rest of the folder is listed.
        OST_LOG_OBJ(Log::syncPair(), 0, "Path too long, not listed: %ls", entryPath);
        continue;
      }
      fields[0] = pathMtimeText(entryPath);
      fields[1] = generateFileHash(entryPath);
      OST_LOG_OBJ(Log::syncPair(), 3, "%ls", fields[1]);
      list.put(entryPath, fields, isParentPairRoot(entryPath));
      if (ostp::isDirectory(entryPath)) generateDirList(list, entryPath);
    }
  } catch (const std::system_error& e) {
    // File-system errors (an unreadable ".rid" among them) end this folder's listing only.
    OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Exception: %s", e.what());
    throw std::runtime_error(e.what());
  }
}

std::u16string SyncPair::getStateHash(StateList& list, std::u16string path) {
  if (list.count(path) != 1) return u"";
  const std::vector<std::u16string> fields = list.get(path);
  return fields.size() > 1 ? fields[1] : u"";
}

// A file's time has whole seconds, and a file saved again within the second its record was
// taken in keeps the recorded time with other content: such a record is unsettled until a
// look at the file after that second finds what was recorded. The coarse clock file times
// are stamped with may lag the real one a little: one second of margin.

int64_t SyncPair::clockSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

void SyncPair::noteRecordTaken(StateList& list, const std::u16string& path, int64_t takenAt) {
  const std::u16string key = list.keyOfPath(path);
  const StateEntry* record = list.recordByKey(key);
  int64_t time = 0;
  if (record == nullptr || !fileRecordTime(*record, time) || time < takenAt - 1) return;
  const std::u16string recordPath = record->path(key);
  const auto st = ostp::status(recordPath);
  list.markUnsettled(key, st && st->isRegular ? st->size : StateList::kUnknownSize);
  OST_LOG_OBJ(Log::syncPair(), 3, "Recorded within its file's second: %ls", recordPath);
}

void SyncPair::noteRecordTaken(StateList& list, const std::u16string& key, int64_t takenAt, uint64_t size) {
  const StateEntry* record = list.recordByKey(key);
  int64_t time = 0;
  if (record == nullptr || !fileRecordTime(*record, time) || time < takenAt - 1) return;
  list.markUnsettled(key, size);
  OST_LOG_OBJ(Log::syncPair(), 3, "Recorded within its file's second: %ls", record->path(key));
}

bool SyncPair::changedWithinRecordedSecond(StateList& list, const std::u16string& key, const std::u16string& path,
                                           uint64_t size) {
  const std::optional<uint64_t> mark = list.unsettledSize(key);
  if (!mark) return false;
  const StateEntry* record = list.recordByKey(key);
  int64_t time = 0;
  if (record == nullptr || !fileRecordTime(*record, time)) {
    list.settle(key);
    return false;
  }
  const int64_t now = clockSeconds();  // before the content is read
  bool changed = true;
  if (*mark != StateList::kUnknownSize && *mark != size) {
    OST_LOG_OBJ(Log::syncPair(), 1, "Size changed within the recorded second: %ls", path);
  } else if (size >= kFileHashLimit) {
    // The hash covers only the start: what follows may differ.
    OST_LOG_OBJ(Log::syncPair(), 1, "Too large to compare by hash, taken as changed: %ls", path);
  } else {
    changed = !record->hashIs(generateFileHash(path));
    if (changed) OST_LOG_OBJ(Log::syncPair(), 1, "Content changed within the recorded second: %ls", path);
  }
  if (!changed && time < now - 1) list.settle(key);
  return changed;
}

int64_t SyncPair::settleForWrite(StateList& list) {
  const int64_t now = clockSeconds();
  int64_t fileTime = now;
  list.forEachUnsettled([&](const StateKey& key, const StateEntry& record) {
    int64_t time = 0;
    if (!fileRecordTime(record, time)) return false;
    // Still within the file's second: the state file's time tells a later reader.
    if (time >= now - 1) return true;
    bool same = false;
    try {
      const std::u16string path = record.path(key);
      const auto st = ostp::status(path);
      same = st && st->isRegular && st->mtimeSec == time &&
             (record.unsettledSize() == StateList::kUnknownSize || record.unsettledSize() == st->size) &&
             st->size < kFileHashLimit && record.hashIs(generateFileHash(path));
    } catch (const std::exception& e) {
      OST_LOG_OBJ(Log::syncPair(), 1, "%s", e.what());
    }
    if (same) return false;
    // Changed, gone or not to be compared: the state file carries an older time, so that a
    // later reader takes this record as unsettled too.
    fileTime = std::min(fileTime, time + 1);
    return true;
  });
  return fileTime;
}

SyncPair::SideLook* SyncPair::lookOf(const StateList& list) {
  if (&list == &destStateList) return &outsideLook_;
  if (&list == &srcStateList) return &insideLook_;
  return nullptr;
}

bool SyncPair::replacedAtRecordedTime(StateList& list, const std::u16string& key, const std::u16string& path,
                                      const ostp::FileStatus& st) {
  const SideLook* look = lookOf(list);
  if (look == nullptr || st.ctimeSec < look->changedFrom ||
      (st.ctimeSec == look->changedFrom && st.ctimeNsec < look->changedFromNsec))
    return false;
  const auto taken = look->recordedBefore.find(std::hash<std::u16string>{}(key));
  if (taken && *taken == std::make_pair(st.inode, st.size)) return false;
  const StateEntry* record = list.recordByKey(key);
  int64_t time = 0;
  if (record == nullptr || !fileRecordTime(*record, time)) return false;
  if (!differsFromRecord(list, *record, path, st.size)) return false;
  OST_LOG_OBJ(Log::syncPair(), 1, "Replaced at its recorded time: %ls", path);
  return true;
}

bool SyncPair::onlyTimeMoved(StateList& list, const std::u16string& key, const std::u16string& path,
                             const ostp::FileStatus& st) {
  // A container larger than the part the hash covers may differ past it (one cut short, say):
  // it is compared as any change is.
  if (&list != &destStateList || !st.isRegular || st.size == 0 || st.size >= kFileHashLimit) return false;
  const StateEntry* record = list.recordByKey(key);
  int64_t time = 0;
  if (record == nullptr || !fileRecordTime(*record, time) || time == st.mtimeSec) return false;
  const int64_t takenAt = clockSeconds();  // before the content is read
  if (!record->hashIs(generateFileHash(path))) return false;
  OST_LOG_OBJ(Log::syncPair(), 1, "Only its time moved: %ls - %lld vs. %lld", path, static_cast<long long>(st.mtimeSec),
              static_cast<long long>(time));
  std::lock_guard<std::mutex> guard(stateLock);
  const std::u16string recordPath = record->path(key);
  std::vector<std::u16string> fields{toDecimalText(st.mtimeSec), record->hash()};
  const std::u16string filed = list.putKnown(recordPath, std::move(fields), isParentPairRoot(recordPath), false);
  // Not noted as recorded: a file put in its place since it was read is compared again.
  if (!filed.empty()) noteRecordTaken(list, filed, takenAt, st.size);
  stateChanged = true;
  ++successfulEvents;
  return true;
}

bool SyncPair::differsFromRecord(const StateList& list, const StateEntry& record, const std::u16string& path,
                                 uint64_t size) {
  if (!record.hashIs(generateFileHash(path))) return true;
  // A container's first bytes hold its random encryption header: the same first bytes are
  // the same container. A plain file's hash covers only its start: what follows is compared
  // with its container.
  if (&list != &srcStateList || size < kFileHashLimit || sameAsContainer(path)) return false;
  OST_LOG_OBJ(Log::syncPair(), 1, "Changed past the hashed part: %ls", path);
  return true;
}

bool SyncPair::sameAsContainer(const std::u16string& path) {
  if (syncCopyHandler == nullptr) return false;
  const std::u16string inRoot = PathInfo::addTrailingSlash(PathInfo::slashForm(srcRoot));
  const std::u16string outRoot = PathInfo::addTrailingSlash(PathInfo::slashForm(destRoot));
  const std::u16string p = PathInfo::slashForm(path);
  if (!p.starts_with(inRoot) || p.size() == inRoot.size()) return false;
  const std::u16string container = syncCopyHandler->handleFileName(outRoot + p.substr(inRoot.size()));
  // Other bytes, or none to compare with, are a change: where the container changed too, both
  // versions are kept.
  const auto there = ostp::symlinkStatus(container);
  return there && there->isRegular && syncCopyHandler->compareContent(container, p) == 1;
}

void SyncPair::noteRecordedEntry(const StateList& list, std::u16string_view key, uint64_t inode, uint64_t size) {
  if (SideLook* look = lookOf(list)) look->recorded.note(std::hash<std::u16string_view>{}(key), inode, size);
}

void SyncPair::RecordedEntries::seal() {
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  // The last of each run of one key is the one noted last.
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && entries_[i + 1].key == entries_[i].key) continue;
    entries_[kept++] = entries_[i];
  }
  entries_.resize(kept);
  entries_.shrink_to_fit();
}

std::optional<std::pair<uint64_t, uint64_t>> SyncPair::RecordedEntries::find(uint64_t key) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const Entry& e, uint64_t k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return std::nullopt;
  return std::make_pair(it->inode, it->size);
}

void SyncPair::sideLookBegins(const std::u16string& folder) {
  SideLook* look = isDestFolder(folder) ? &outsideLook_ : isSrcFolder(folder) ? &insideLook_ : nullptr;
  if (look == nullptr || look->began >= 0) return;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  look->began = now.tv_sec;
  look->beganNsec = static_cast<uint32_t>(now.tv_nsec);
}

void SyncPair::sideLooksEnd() {
  for (SideLook* look : {&insideLook_, &outsideLook_}) {
    if (look->began >= 0) {
      look->changedFrom = std::exchange(look->began, -1);
      look->changedFromNsec = look->beganNsec;
    }
    look->recordedBefore = std::move(look->recorded);
    look->recordedBefore.seal();
    look->recorded.clear();
  }
}

void SyncPair::markUnsettledAfterLoad(StateList& list, int64_t fileTime, const std::optional<ostp::FileStatus>& written) {
  for (const StateList::Map* map : {&list.nestedMap, &list.topLevelMap}) {
    for (const auto& [key, record] : *map) {
      int64_t time = 0;
      if (fileRecordTime(record, time) && time >= fileTime - 1) list.markUnsettled(key.str(), StateList::kUnknownSize);
    }
  }
  if (SideLook* look = lookOf(list)) {
    // The file was written just after its file time (the moment its write began, a second
    // later when it crossed into the next one): the moment the write ended, which its status
    // change time tells, stands for the last look. What the run placed before it was recorded
    // as placed, and is not taken for a change (a large file would be compared with its
    // container, which another machine may have replaced since). A file time put further
    // back (records unsettled from that second on) stands for its whole second.
    look->changedFrom = fileTime;
    look->changedFromNsec = 0;
    if (written && written->mtimeSec == fileTime && written->ctimeSec >= fileTime && written->ctimeSec <= fileTime + 1) {
      look->changedFrom = written->ctimeSec;
      look->changedFromNsec = written->ctimeNsec;
    }
  }
}

std::u16string SyncPair::tempPathFor(std::u16string path) {
  if (tempFolder.empty() || !ostp::exists(tempFolder)) throw TempMissing();
  return childPath(PathInfo::slashForm(tempFolder), md5HexWide(path));
}

}  // namespace Ostrel
