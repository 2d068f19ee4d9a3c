// State files: one UTF-8 text file per side, a line "path<TAB>mtime<TAB>hash" per record.
// Each UTF-16 unit is encoded on its own (a character beyond the basic plane takes two
// three-byte sequences), lines end in CRLF, and reading accepts CRLF or LF.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string_view>
#include <string>
#include <system_error>
#include <unordered_map>

#include "foundation/durability.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/skiprules.h"
#include "ostplatform/dirlist.h"
#include "ostplatform/fdwrite.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"
#include "foundation/pathinfo.h"
#include "foundation/rawfile.h"
#include "state/statelines.h"
#include "state/syncpair.h"
#include "foundation/textutil.h"

namespace Ostrel {

namespace {

// Set once a new state file made without a name could not be given one: later ones are
// made with their temporary name.
std::atomic<bool> unnamedStateRefused{false};

// Lines of this many characters or more are not state lines (a record of the longest path
// the system takes fits).
constexpr size_t kMaxStateLine = 4 * kPlatformPathLimit;

std::vector<std::u16string> splitTabs(const std::u16string& line) {
  std::vector<std::u16string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find(u'\t', start);
    if (tab == std::u16string::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

// A time field is a signed decimal that fits in 64 bits.
bool isTimeText(const std::u16string& text) {
  if (text.empty() || text.size() > 20) return false;
  std::string narrow;
  for (const char16_t c : text) {
    if (c > 0x7F) return false;
    narrow.push_back(static_cast<char>(c));
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
  return ec == std::errc() && end == narrow.data() + narrow.size();
}

std::string folderOf(const std::string& target) {
  const size_t slash = target.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
}

// Writes the buffers at offset, all of them.
bool pwriteAll(int fd, std::vector<iovec>& iov, off_t offset) {
  size_t i = 0;
  while (i < iov.size()) {
    const int n = static_cast<int>(std::min<size_t>(iov.size() - i, IOV_MAX));
    const ssize_t got = ::pwritev(fd, iov.data() + i, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    offset += got;
    for (size_t left = static_cast<size_t>(got); left > 0;) {
      if (left >= iov[i].iov_len) {
        left -= iov[i].iov_len;
        ++i;
      } else {
        iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
        iov[i].iov_len -= left;
        left = 0;
      }
    }
  }
  return true;
}

// "Is this path an existing folder?" for every record of a state write. The paths come in
// runs below the same few folders, so a folder asked about often is listed once and its
// entries answer for its children; an entry the listing cannot answer alone (a link, a name
// not in it, a folder that cannot be listed) is asked of the file system as before.
class FolderTest {
 public:
  bool isFolder(const std::u16string& path) {
    std::u16string p = path;
    if (p.size() > 1 && p.back() == u'/') p.pop_back();
    const size_t slash = p.rfind(u'/');
    if (slash == std::u16string::npos || slash == 0 || slash + 1 == p.size() ||
        p.find(u'\\') != std::u16string::npos)
      return ostp::isDirectory(path);
    Parent& parent = parents_[p.substr(0, slash)];
    if (!parent.listed && ++parent.asked >= kListAfter) list(p.substr(0, slash), parent);
    if (parent.listed) {
      const auto it = parent.types.find(p.substr(slash + 1));
      if (it != parent.types.end() && it->second == ostp::EntryType::Directory) return true;
      if (it != parent.types.end() && it->second == ostp::EntryType::File) return false;
    }
    return ostp::isDirectory(path);
  }

 private:
  // Below this many questions a folder's own status queries are cheaper than its listing.
  static constexpr int kListAfter = 4;
  struct Parent {
    int asked = 0;
    bool listed = false;
    std::unordered_map<std::u16string, ostp::EntryType> types;
  };

  // Unsorted, and only the types the directory entries carry: anything else is asked.
  static void list(const std::u16string& folder, Parent& parent) {
    parent.listed = true;
    DIR* dir = ::opendir(ostp::toNative(folder).c_str());
    if (dir == nullptr) return;  // every child is asked on its own
    std::u16string name;
    while (const dirent* de = ::readdir(dir)) {
      if (de->d_type != DT_DIR && de->d_type != DT_REG) continue;
      if (ostp::decodeUtf8(de->d_name, name))
        parent.types.emplace(name, de->d_type == DT_DIR ? ostp::EntryType::Directory : ostp::EntryType::File);
    }
    ::closedir(dir);
  }

  std::unordered_map<std::u16string, Parent> parents_;
};

}  // namespace

std::u16string SyncPair::toDecimalText(int64_t value) {
  const std::string s = std::to_string(value);
  return std::u16string(s.begin(), s.end());
}

std::u16string SyncPair::mtimeText(const std::u16string& path) { return toDecimalText(mtime(path)); }

std::u16string SyncPair::pathMtimeText(const std::u16string& path) { return toDecimalText(lastWriteTime(path)); }

void SyncPair::loadStateFromDisk(std::u16string file, StateList& list) {
  OST_LOG_OBJ(Log::syncPair(), 1, "Load state from: %ls", file);
  if (file.empty() || !ostp::exists(file)) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Does not exist: %ls", PathInfo(file).absPath());
    return;
  }
  std::lock_guard<std::mutex> guard(stateLock);
  OST_LOG_OBJ(Log::syncPair(), 1, "Obtained global lock %p", static_cast<void*>(&stateLock));
  list.clear();
  // The file's time is the moment its records were settled up to (settleForWrite).
  const auto fileStatus = ostp::status(file);
  std::string data = readNativeFile(ostp::toNative(file));
  // A byte-order mark that an editor put in front is no part of the first path.
  if (data.starts_with("\xEF\xBB\xBF")) data.erase(0, 3);
  int outside = 0;
  std::u16string firstOutside;
  std::u16string path, time, hash;

  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    const size_t next = end == std::string::npos ? data.size() : end + 1;
    if (end == std::string::npos) end = data.size();
    size_t stop = end;
    if (stop > pos && data[stop - 1] == '\r') --stop;
    const std::string_view bytes(data.data() + pos, stop - pos);
    pos = next;

    // A state line is three fields between two tabs; a tab byte is never part of another
    // character, so each field is decoded by itself. Any other line is decoded whole for what
    // is logged of it, and skipped.
    const size_t tab1 = bytes.find('\t');
    const size_t tab2 = tab1 == std::string_view::npos ? tab1 : bytes.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos || bytes.find('\t', tab2 + 1) != std::string_view::npos) {
      std::u16string line;
      if (!utf8ToWide(std::string(bytes), line)) {
        OST_LOG_OBJ(Log::syncPair(), 0, "Bad encoding, line skipped: %s", std::string(bytes));
        continue;
      }
      if (line.size() >= kMaxStateLine) {
        OST_LOG_OBJ(Log::syncPair(), 0, "Line too long, skipped: %d characters", static_cast<int>(line.size()));
        continue;
      }
      OST_LOG_OBJ(Log::syncPair(), 3, "loadStateFromDisk() line=%ls", line);
      OST_LOG_OBJ(Log::syncPair(), 0, "Bad number of fields: %d", static_cast<int>(splitTabs(line).size()));
      continue;
    }
    if (!utf8ViewToWide(bytes.substr(0, tab1), path) || !utf8ViewToWide(bytes.substr(tab1 + 1, tab2 - tab1 - 1), time) ||
        !utf8ViewToWide(bytes.substr(tab2 + 1), hash)) {
      OST_LOG_OBJ(Log::syncPair(), 0, "Bad encoding, line skipped: %s", std::string(bytes));
      continue;
    }
    const auto lineText = [&] { return path + u"\t" + time + u"\t" + hash; };
    // An over-long line is not a state line; those after it still are.
    const size_t units = path.size() + time.size() + hash.size() + 2;
    if (units >= kMaxStateLine) {
      OST_LOG_OBJ(Log::syncPair(), 0, "Line too long, skipped: %d characters", static_cast<int>(units));
      continue;
    }
    OST_LOG_OBJ(Log::syncPair(), 3, "loadStateFromDisk() line=%ls", lineText());
    if (path.empty()) continue;
    // A record without a usable time would stop every later cycle that compares it.
    if (!isTimeText(time)) {
      OST_LOG_OBJ(Log::syncPair(), 0, "Bad time field, line skipped: %ls", lineText());
      continue;
    }
    // A record under neither pair folder (folders moved to new places, say) could never be
    // matched, written back or resolved: it is dropped here once.
    if (!isSrcFolder(path) && !isDestFolder(path)) {
      if (outside++ == 0) firstOutside = path;
      continue;
    }
    // No path of that length reaches a file here.
    if (exceedsPathLimit(path)) {
      OST_LOG_OBJ(Log::syncPair(), 0, "Line skipped, path too long: %ls", path);
      continue;
    }
    try {
      std::vector<std::u16string> fields;
      fields.reserve(2);
      fields.push_back(std::move(time));
      fields.push_back(std::move(hash));
      list.putAsWritten(path, std::move(fields), isParentPairRoot(path));
    } catch (const std::system_error& e) {
      // A path the file system refuses to look at (a name too long, say) is one bad line.
      OST_LOG_OBJ(Log::syncPair(), 0, "Line skipped, %s", e.what());
    }
  }
  if (outside > 0) {
    OST_LOG_OBJ(Log::syncPair(), 0, "%d state records under neither pair folder dropped, the first: %ls", outside,
                firstOutside);
  }
  // Without the file's time every file record may be older than its file.
  markUnsettledAfterLoad(list, fileStatus ? fileStatus->mtimeSec : INT64_MIN + 1, fileStatus);
}

void SyncPair::loadBothStates() {
  srcStateList.clear();
  destStateList.clear();
  loadStateFromDisk(srcStateFile, srcStateList);
  loadStateFromDisk(destStateFile, destStateList);
  noteRootDevices();
}

bool SyncPair::writeStateList(StateList& list, std::u16string file, bool syncFolder) {
  OST_LOG_OBJ(Log::syncPair(), 1, "State file: %ls", file);
  // Looks at files again, so before the lock is taken.
  const int64_t fileTime = settleForWrite(list);
  std::lock_guard<std::mutex> guard(stateLock);
  OST_LOG_OBJ(Log::syncPair(), 1, "Obtaining global lock %p", static_cast<void*>(&stateLock));
  lastStateWrite = sleeper_->localNow();
  if (!writeStateFile(list, file, fileTime, syncFolder)) return false;
  stateChanged = false;
  noteRootDevices();
  return true;
}

void SyncPair::syncStateFolders() {
  std::set<std::string> folders;
  folders.swap(unsyncedStateFolders);
  for (const std::string& folder : folders) ostp::syncFolder(folder);
}

SyncPair::FileIdentity SyncPair::identityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev),  static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

SyncPair::FileIdentity SyncPair::replaceStateFile(WrittenStateFile& written, const std::string& target,
                                                  const std::function<void(size_t, std::string&)>& textOf,
                                                  const std::vector<WrittenPiece>& layout, uint64_t total,
                                                  int64_t fileTime, bool syncFolder,
                                                  const std::vector<WrittenPiece>* replaced,
                                                  const std::function<bool()>& beforeRename) {
  const std::string spareName = target + ".spare";
  const std::string spareNext = target + ".spare-new";
  // The spare is used only while it is the very file the last write left there, unchanged.
  int fd = -1;
  bool onSpare = false;
  if (written.haveSpare) {
    struct stat st {};
    if (::lstat(spareName.c_str(), &st) == 0 && S_ISREG(st.st_mode) && identityOf(st) == written.spare) {
      fd = ::open(spareName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      struct stat opened {};
      if (fd >= 0 && ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino) {
        onSpare = true;
      } else if (fd >= 0) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  // From here on what the spare holds is no longer known.
  const std::vector<WrittenPiece> spareHeld = std::move(written.sparePieces);
  written.sparePieces.clear();
  written.haveSpare = false;
  written.spare = FileIdentity{};

  // A new file has no name while it is written: a process killed before the rename leaves
  // nothing behind. It takes the name tmpl only for the rename; where the file system makes
  // no files without a name, it has that name from the start.
  std::string tmpl;
  bool named = false;
  if (!onSpare) {
    tmpl = target + ".new";
#ifdef O_TMPFILE
    if (!unnamedStateRefused.load(std::memory_order_relaxed))
      fd = ::open(folderOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
      // Left by a write that was stopped: nothing reads it.
      if (::unlink(tmpl.c_str()) != 0 && errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), "remove " + tmpl);
      fd = ::open(tmpl.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + tmpl);
      named = true;
    }
  }
  const std::string& made = onSpare ? spareName : tmpl;
  auto fail = [&](const char* what) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (named) ::unlink(tmpl.c_str());
    throw std::system_error(err, std::generic_category(), std::string(what) + " " + made);
  };

  // Every run a fresh file; on the spare only those that differ from what it holds at the
  // same place (a run of the same stamp and size there holds the same bytes). Neighbouring
  // runs go out in one write of up to kBatch bytes.
  constexpr size_t kBatch = 256 * 1024;
  std::string batch;
  uint64_t pendingAt = 0;
  const auto flush = [&] {
    if (batch.empty()) return;
    std::vector<iovec> iov{iovec{batch.data(), batch.size()}};
    if (!pwriteAll(fd, iov, static_cast<off_t>(pendingAt))) fail("write");
    batch.clear();
  };
  uint64_t at = 0;
  size_t j = 0;
  uint64_t spareAt = 0;
  for (size_t i = 0; i < layout.size(); ++i) {
    bool same = false;
    if (onSpare) {
      while (j < spareHeld.size() && spareAt < at) spareAt += spareHeld[j++].size;
      same = j < spareHeld.size() && spareAt == at && spareHeld[j] == layout[i];
    }
    if (same) {
      flush();
    } else {
      if (batch.empty()) pendingAt = at;
      try {
        textOf(i, batch);
      } catch (const std::exception& e) {
        errno = EIO;
        OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
        fail("format");
      }
      if (batch.size() >= kBatch) flush();
    }
    at += layout[i].size;
  }
  flush();
  struct stat before {};
  if (onSpare && (::fstat(fd, &before) != 0 ||
                  (static_cast<uint64_t>(before.st_size) != total && ::ftruncate(fd, static_cast<off_t>(total)) != 0)))
    fail("size");
  if (ostp::setModifiedTime(fd, {static_cast<time_t>(fileTime), 0}) != 0) fail("set the time of");
  if (::fsync(fd) != 0) fail("fsync");
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("status of");
  if (beforeRename && !beforeRename()) {
    errno = EIO;
    fail("names the state would record are not synced; not renamed");
  }
  if (!onSpare && !named) {
    if (::unlink(tmpl.c_str()) != 0 && errno != ENOENT) fail("remove");
    const int err = ostp::linkDescriptorAt(fd, AT_FDCWD, tmpl.c_str());
    if (err != 0) {
      // A system that names no descriptor for us (no /proc, say): the file is written again
      // under its name from the start, as every later one is (the test above was passed).
      unnamedStateRefused.store(true, std::memory_order_relaxed);
      ::close(fd);
      return replaceStateFile(written, target, textOf, layout, total, fileTime, syncFolder, replaced, {});
    }
    named = true;
  }
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) fail("close");

  // The file about to be replaced stays as the next spare: a second name for it first.
  bool kept = ::link(target.c_str(), spareNext.c_str()) == 0;
  if (!kept && errno == EEXIST && ::unlink(spareNext.c_str()) == 0) kept = ::link(target.c_str(), spareNext.c_str()) == 0;
  if (::rename(made.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (named) ::unlink(tmpl.c_str());
    if (kept) ::unlink(spareNext.c_str());
    throw std::system_error(err, std::generic_category(), "rename to " + target);
  }
  if (kept) {
    struct stat spare {};
    if (::rename(spareNext.c_str(), spareName.c_str()) != 0) {
      ::unlink(spareNext.c_str());
    } else if (replaced != nullptr && ::lstat(spareName.c_str(), &spare) == 0) {
      written.haveSpare = true;
      written.sparePieces = *replaced;
      written.spare = identityOf(spare);
    }
  }
  if (syncFolder) ostp::syncFolder(folderOf(target));
  return identityOf(st);
}

bool SyncPair::writeStateFile(StateList& list, const std::u16string& file, int64_t fileTime, bool syncFolder) {
  if (file.empty()) {
    OST_LOG_OBJ(Log::syncPair(), 0, "No state file set, state not written");
    return false;
  }
  const std::u16string absFile = PathInfo::slashForm(ostp::absolute(file));
  const bool sourceFile = !srcStateFile.empty() && absFile.ends_with(srcStateFile);
  const std::string nativeFile = ostp::toNative(absFile);
  WrittenStateFile& written = writtenStateFiles[nativeFile];

  FolderTest folderTest;
  const bool debug = Log::syncPair().isEnabledFor(log4cplus::DEBUG_LOG_LEVEL);
  // The pair test of every record: a path spelled below a root in its clean form lies in
  // that pair folder (isSrcFolder's own first answer, without testing the root each time);
  // any other text asks isSrcFolder and isDestFolder.
  const auto cleanRoot = [](const std::u16string& root) {
    return root.size() >= 2 && root.front() == u'/' && root.back() == u'/' &&
           root.find(u'\\') == std::u16string::npos && root.find(u"//") == std::u16string::npos;
  };
  const bool srcClean = !debug && cleanRoot(srcRoot);
  const bool destClean = !debug && cleanRoot(destRoot);
  const auto below = [](const std::u16string& path, const std::u16string& root) {
    if (path.size() <= root.size() || !path.starts_with(root)) return false;
    // No "//", "\", "." or ".." after the root.
    size_t start = root.size();
    for (size_t i = start; i <= path.size(); ++i) {
      if (i < path.size() && path[i] == u'\\') return false;
      if (i < path.size() && path[i] != u'/') continue;
      const size_t len = i - start;
      if (len == 0 && i < path.size()) return false;
      if ((len == 1 && path[start] == u'.') || (len == 2 && path[start] == u'.' && path[start + 1] == u'.'))
        return false;
      start = i + 1;
    }
    return true;
  };
  const auto inPair = [&](const std::u16string& path) {
    if ((srcClean && below(path, srcRoot)) || (destClean && below(path, destRoot))) return true;
    return isSrcFolder(path) || isDestFolder(path);
  };

  // The lines kept from the last write serve when they were made for the same roots; with
  // the debug lines on, every record is formatted (and logged) again.
  const std::u16string context = srcRoot + u'\n' + destRoot + (sourceFile ? u"\n1" : u"\n0");
  if (debug || !list.lines || list.lines->context != context) {
    list.lines = std::make_unique<StateLines>();
    list.lines->context = context;
  }
  StateLines& lines = *list.lines;

  // A folder's record is in the folder form (its path ends in "/", as StateList::put files
  // every folder hash and every path that was a folder then): only those records can name a
  // folder whose rename id is refreshed at every write of the inside's file. A record whose
  // id changed is put again (in place), which marks its run for formatting.
  const auto refreshed = [&](const std::u16string& path, const StateEntry& record) {
    if (!sourceFile || path.empty() || path.back() != u'/' || !folderTest.isFolder(path)) return false;
    std::u16string hash = u"+" + renewFolderRenameId(path);
    OST_LOG_OBJ(Log::syncPair(), 3, "Inside, updating rename ID: %ls", hash);
    if (record.hashIs(hash)) return false;
    list.put(path, {record.timeText(), std::move(hash)}, isParentPairRoot(path));
    return true;
  };

  // Whether a record goes into the file (logged, when asked, when it does not).
  const auto writable = [&](const std::u16string& path, bool log) {
    if (!inPair(path)) {
      if (log) OST_LOG_OBJ(Log::syncPair(), 0, "Trying to write non-pair path into state! %ls", path);
      return false;
    }
    // A name holding a line break or a tab would split into lines or fields of its own when
    // read back, and a crafted name could plant a record for any path.
    if (path.find_first_of(u"\t\r\n") != std::u16string::npos) {
      if (log) OST_LOG_OBJ(Log::syncPair(), 0, "Line break or tab in path, won't write to disk: %ls", path);
      return false;
    }
    return true;
  };
  const auto appendLine = [&](const StateKey& key, const std::u16string& path, const StateEntry& record,
                              std::string& text) {
    if (debug) {
      const std::u16string line = path + u"\t" + record.timeText() + u"\t" + record.hash();
      OST_LOG_OBJ(Log::syncPair(), 3, "writing: %ls", line);
    }
    record.appendPathUtf8(key, text);
    text += '\t';
    record.appendTimeUtf8(text);
    text += '\t';
    record.appendHashUtf8(text);
    text += "\r\n";
  };

  // Formats the records of the run at `at` (up to the next run's key), starting a new run
  // after every kRunRecords records. The text itself is not kept: a run keeps its size and
  // digest, and is formatted again when its bytes are written (formatRange).
  constexpr size_t kRunRecords = 256;
  std::string text;
  const auto formatRun = [&](StateList::Map& map, StateLines::Runs& runs, StateLines::Runs::iterator at,
                             bool refresh) {
    const auto next = std::next(at);
    const std::u16string* const end = next == runs.end() ? nullptr : &next->first;
    StateLines::Run* run = &at->second;
    run->dirty = false;  // a put made while formatting marks it again
    text.clear();
    size_t records = 0;
    bool always = false;
    std::vector<std::u16string> folderKeys;
    const auto finish = [&] {
      run->records = records;
      run->always = always;
      run->folderKeys = std::move(folderKeys);
      std::string digest = md5Hex(text.data(), text.size());
      if (run->stamp == 0 || text.size() != run->size || digest != run->digest) {
        run->size = text.size();
        run->digest = std::move(digest);
        run->stamp = StateLines::nextStamp();
      }
      text.clear();
      records = 0;
      always = false;
      folderKeys = {};
    };
    for (auto it = at->first.empty() ? map.begin() : map.lower_bound(at->first);
         it != map.end() && (end == nullptr || it->first.compare(*end) < 0); ++it) {
      if (records == kRunRecords) {
        finish();
        run = &runs.emplace_hint(next, it->first.str(), StateLines::Run{})->second;
        run->dirty = false;
      }
      ++records;
      const std::u16string path = it->second.path(it->first);
      if (!writable(path, true)) {
        always = true;
        continue;
      }
      if (!path.empty() && path.back() == u'/') folderKeys.push_back(it->first.str());
      // A record put again is put in place: it is formatted as it now stands.
      if (refresh) refreshed(path, it->second);
      appendLine(it->first, path, it->second, text);
    }
    finish();
  };

  // Every folder record is refreshed below: a ".rid" file known from before that none of
  // them refreshes is forgotten.
  if (sourceFile) forgetUnrefreshedRenameIdFiles();
  // The folder records of runs that need no formatting are refreshed on their own.
  if (sourceFile) {
    for (auto [map, runs] : {std::pair{&list.nestedMap, &lines.nested}, std::pair{&list.topLevelMap, &lines.topLevel}}) {
      for (auto& [unused, run] : *runs) {
        if (run.dirty || run.always) continue;
        for (const std::u16string& key : run.folderKeys) {
          const auto it = map->find(key);
          if (it != map->end()) refreshed(it->second.path(key), it->second);
        }
      }
    }
  }
  // The list's own order: all nested records, then the top-level ones. A refresh's put may
  // mark a run already formatted: a few rounds, the last without refreshing.
  for (int round = 0; round < 4; ++round) {
    bool formatted = false;
    for (auto [map, runs] : {std::pair{&list.nestedMap, &lines.nested}, std::pair{&list.topLevelMap, &lines.topLevel}}) {
      for (auto r = runs->begin(); r != runs->end(); ++r) {
        if (!r->second.dirty && !(round == 0 && r->second.always)) continue;
        formatRun(*map, *runs, r, round < 3);
        formatted = true;
      }
      // A run left without records gives its range to the one before it.
      for (auto r = std::next(runs->begin()); r != runs->end();) r = r->second.records == 0 ? runs->erase(r) : std::next(r);
    }
    if (!formatted) break;
  }
  text = std::string();
  // Where a walk with the list's cursor would have left it.
  list.nestedCursor = list.nestedMap.end();
  list.topLevelCursor = list.topLevelMap.end();

  // The runs in file order, with what a write needs to format each again.
  struct Piece {
    const StateList::Map* map;
    const std::u16string* from;
    const std::u16string* to;  // null: to the map's end
    const StateLines::Run* run;
  };
  std::vector<Piece> order;
  std::vector<WrittenPiece> layout;
  uint64_t total = 0;
  for (auto [map, runs] : {std::pair{&list.nestedMap, &lines.nested}, std::pair{&list.topLevelMap, &lines.topLevel}}) {
    for (auto r = runs->begin(); r != runs->end(); ++r) {
      const StateLines::Run& run = r->second;
      if (run.size == 0) continue;
      const auto after = std::next(r);
      order.push_back(Piece{map, &r->first, after == runs->end() ? nullptr : &after->first, &run});
      layout.push_back(WrittenPiece{run.stamp, run.size});
      total += run.size;
    }
  }
  // The bytes of a run, as formatted above from the same records (checked by size and
  // digest: a run that came out otherwise fails the write rather than write other bytes).
  const auto formatRange = [&](size_t i, std::string& out) {
    const Piece& piece = order[i];
    const size_t at = out.size();
    for (auto it = piece.from->empty() ? piece.map->begin() : piece.map->lower_bound(*piece.from);
         it != piece.map->end() && (piece.to == nullptr || it->first.compare(*piece.to) < 0); ++it) {
      const std::u16string path = it->second.path(it->first);
      if (!writable(path, false)) continue;
      it->second.appendPathUtf8(it->first, out);
      out += '\t';
      it->second.appendTimeUtf8(out);
      out += '\t';
      it->second.appendHashUtf8(out);
      out += "\r\n";
    }
    if (out.size() - at != piece.run->size || md5Hex(out.data() + at, out.size() - at) != piece.run->digest)
      throw std::runtime_error("a run of records changed while it was written");
  };

  // The files the state names must keep their names through a crash: their folders are
  // synced before the state file takes its name. The folders' syncs run beside the writing
  // and syncing of the state file's bytes, which do not depend on them.
  // With none noted here the call only waits for a round another thread is running.
  std::future<bool> foldersSynced;
  bool foldersOk = true;
  if (hasDeferredFolders()) foldersSynced = std::async(std::launch::async, syncDeferredFolders);
  else foldersOk = syncDeferredFolders();
  const auto waitForFolders = [&] {
    if (foldersSynced.valid()) foldersOk = foldersSynced.get();
    if (!foldersOk)
      OST_LOG_OBJ(Log::syncPair(), 0, "State not written to %ls: placed files could not be synced", absFile);
    return foldersOk;
  };
  // The same bytes over the file this pair last wrote, untouched since: nothing to write.
  // Only its time may move on (a later moment the records are settled up to); losing that
  // in a crash leaves the older time, which makes a later reader only more careful, so it
  // needs no sync. A time that goes back is written with the file.
  struct stat onDisk {};
  const bool targetKnown = written.file.inode != 0 && ::lstat(nativeFile.c_str(), &onDisk) == 0 &&
                           static_cast<uint64_t>(onDisk.st_dev) == written.file.device &&
                           static_cast<uint64_t>(onDisk.st_ino) == written.file.inode &&
                           static_cast<uint64_t>(onDisk.st_size) == written.file.size &&
                           onDisk.st_mtim.tv_sec == written.file.mtimeSec;
  if (targetKnown && layout == written.pieces && fileTime >= written.file.mtimeSec) {
    if (!waitForFolders()) return false;
    if (fileTime > written.file.mtimeSec) {
      if (ostp::setModifiedTimeAt(nativeFile.c_str(), {static_cast<time_t>(fileTime), 0}) == 0)
        written.file.mtimeSec = fileTime;
    }
    OST_LOG_OBJ(Log::syncPair(), 2, "State unchanged, not written again: %ls", absFile);
    return true;
  }

  try {
    std::vector<WrittenPiece> replaced = std::move(written.pieces);
    written.pieces.clear();
    written.file = FileIdentity{};
    const FileIdentity made = replaceStateFile(written, nativeFile, formatRange, layout, total, fileTime,
                                               syncFolder, targetKnown ? &replaced : nullptr, waitForFolders);
    if (!syncFolder) unsyncedStateFolders.insert(folderOf(nativeFile));
    written.pieces = std::move(layout);
    written.file = made;
  } catch (const std::exception& e) {
    if (foldersSynced.valid()) foldersSynced.wait();
    if (!foldersOk) return false;
    OST_LOG_OBJ(Log::syncPair(), 0, "State not written to %ls: %s", absFile, e.what());
    // The next write formats every record again.
    list.lines.reset();
    return false;
  }
  return true;
}

bool SyncPair::writeState() {
  phase = 6;
  OST_LOG_OBJ(Log::syncPair(), 3, "renameOccurred=%d, successfulEvents=%d", renameOccurred ? 1 : 0,
              successfulEvents);
  if ((stateChanged || renameOccurred) && successfulEvents > 0) {
    // Both renames reach the disk with one sync of their folder.
    const bool srcOk = writeStateList(srcStateList, srcStateFile, false);
    const bool destOk = writeStateList(destStateList, destStateFile, false);
    syncStateFolders();
    if (!srcOk || !destOk) {
      // Keep the marks: the next write tries both files again.
      stateChanged = true;
      return false;
    }
  }
  renameOccurred = false;
  successfulEvents = 0;
  stateChanged = false;
  return true;
}

}  // namespace Ostrel
