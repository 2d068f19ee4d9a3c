#include "state/syncpair.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "foundation/jsonbuilder.h"
#include "foundation/log.h"
#include "foundation/skiprules.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"
#include "foundation/pathinfo.h"
#include "foundation/textutil.h"

namespace Ostrel {

std::mutex SyncPair::stateLock;

namespace {
const char* boolText(bool b) { return b ? "true" : "false"; }

// A "." or ".." component at or after from: such a text may name a place anywhere, whatever
// its beginning says, since nothing here resolves it.
bool hasDotComponent(const std::u16string& s, size_t from) {
  size_t start = from;
  while (start <= s.size()) {
    size_t end = s.find(u'/', start);
    if (end == std::u16string::npos) end = s.size();
    const size_t len = end - start;
    if ((len == 1 && s[start] == u'.') || (len == 2 && s[start] == u'.' && s[start + 1] == u'.')) return true;
    start = end + 1;
  }
  return false;
}

bool isCleanText(const std::u16string& s, size_t from) {
  return from >= s.size() || !hasBackslashOrDoubleSlash(std::u16string_view(s).substr(from));
}

// True when path is root's text followed by more, both absolute, "/"-separated, without
// "//", and nothing after the root is a "." or ".." component: the cases pathStartsWith and
// the dot test of isSideFolder answer with true from the texts alone.
bool startsBelowCleanRoot(const std::u16string& path, const std::u16string& root) {
  if (root.size() < 2 || root.front() != u'/' || root.back() != u'/') return false;
  if (path.size() <= root.size() || !path.starts_with(root)) return false;
  return isCleanText(root, 0) && isCleanText(path, root.size() - 1) && !hasDotComponent(path, root.size());
}


// True when both texts are clean absolute forms and path is neither below root nor root
// itself in any case: pathStartsWith answers false from the texts alone.
bool plainlyElsewhere(const std::u16string& path, const std::u16string& root) {
  if (root.size() < 2 || root.front() != u'/' || root.back() != u'/') return false;
  if (path.empty() || path.front() != u'/' || !isCleanText(root, 0) || !isCleanText(path, 0)) return false;
  const size_t n = std::min(path.size(), root.size() - 1);
  const auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  for (size_t i = 0; i < n; ++i) {
    if (fold(path[i]) != fold(root[i])) return true;
  }
  return false;  // a common start: left to the full test
}

}  // namespace

SyncPair::SyncPair() : sleeper_(defaultSleeper()) {
  startupTime = sleeper_->localNow();
  lastStateWrite = startupTime;
  InitDefaultLogging();
}

SyncPair::~SyncPair() {
  // The handler goes first; no state is written on the way out.
  delete syncCopyHandler;
  syncCopyHandler = nullptr;
}

void SyncPair::setSleeper(std::shared_ptr<Sleeper> s) { sleeper_ = s ? std::move(s) : defaultSleeper(); }

void SyncPair::setRoot(std::u16string folder, bool source) {
  const std::u16string root = PathInfo(folder).absPath();
  StateList& list = source ? srcStateList : destStateList;
  // The volume that holds the root answers for the whole side.
  const int cs = isFileSystemCaseSensitive(root);
  if (cs == -1) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Could not determine if file system is case sensitive: %ls", root);
  } else {
    list.caseSensitive = cs != 0;
  }
  (source ? srcRoot : destRoot) = root;
  (source ? srcRootLower : destRootLower) = toLowerAscii(root);
  OST_LOG_OBJ(Log::syncPair(), 1, "%ls", root);
  OST_LOG_OBJ(Log::syncPair(), 1, "File system is case sensitive? %s", boolText(list.caseSensitive));
}

void SyncPair::setSourceFolder(std::u16string folder) { setRoot(std::move(folder), true); }

void SyncPair::setDestFolder(std::u16string folder) { setRoot(std::move(folder), false); }

void SyncPair::setTempFolder(std::u16string folder) { tempFolder = PathInfo(folder).absPath(); }

void SyncPair::setStatePath(std::u16string folder) {
  stateFolder = PathInfo(folder).absPath();
  OST_LOG_OBJ(Log::syncPair(), 1, "stateFolder = %ls", stateFolder);
  setStateFilePaths();
}

void SyncPair::setStateFilePaths() {
  if (stateBaseName.empty()) stateBaseName = u"Ostrel_sync_state";
  std::u16string base = stateFolder;
  if (base.empty() || base.back() != u'/') base += u'/';
  srcStateFile = PathInfo::slashForm(base + stateBaseName + u"_0.txt");
  destStateFile = PathInfo::slashForm(base + stateBaseName + u"_1.txt");
  OST_LOG_OBJ(Log::syncPair(), 1, "%ls", srcStateFile);
  OST_LOG_OBJ(Log::syncPair(), 1, "%ls", destStateFile);
}

void SyncPair::setLogFolder(std::u16string folder) {
  if (folder.empty() || !ostp::isDirectory(folder)) return;
  Log::init(std::filesystem::path(ostp::toNative(folder)));
}

void SyncPair::setSyncCopyHandler(ISyncCopyHandler* handler) {
  if (handler == nullptr || handler == syncCopyHandler) return;
  delete syncCopyHandler;
  OST_LOG_OBJ(Log::syncPair(), 3, "sh* = 0x%p", handler);
  syncCopyHandler = handler;
}

std::u16string SyncPair::getStatePath() const { return PathInfo::slashForm(stateFolder); }

void SyncPair::sleep(int32_t seconds) { sleepWithCheck(seconds, 1000); }

bool SyncPair::isSideFolder(const std::u16string& path, const std::u16string& root) {
  if (path.empty()) {
    OST_LOG_OBJ(Log::syncPair(), 0, "No path passed");
    return false;
  }
  // An unset root would otherwise stand for the current folder.
  if (root.empty()) return false;
  // The common case, a clean absolute path written below the root's own clean form, gives
  // the same answer without the helpers' copies of both texts.
  if (!Log::syncPair().isEnabledFor(log4cplus::DEBUG_LOG_LEVEL)) {
    if (startsBelowCleanRoot(path, root)) return true;
    if (plainlyElsewhere(path, root)) return false;
  }
  bool result = pathStartsWith(path, root);
  if (result) {
    // Only what lies below the root is judged: a root set through ".." stays usable.
    const std::u16string s = PathInfo::slashForm(path);
    const std::u16string r = removeTrailingSlash(root);
    const size_t from = s.size() >= r.size() && equalsNoCase(s.substr(0, r.size()), r) ? r.size() : 0;
    if (hasDotComponent(s, from)) {
      OST_LOG_OBJ(Log::syncPair(), 0, "Path with a . or .. component is no pair path: %ls", path);
      result = false;
    }
  }
  OST_LOG_OBJ(Log::syncPair(), 3, "%ls starts with %ls ? %s", PathInfo(root).absPath(), PathInfo(path).absPath(),
              boolText(result));
  return result;
}

bool SyncPair::isSrcFolder(const std::u16string& path) { return isSideFolder(path, srcRoot); }

bool SyncPair::isDestFolder(const std::u16string& path) { return isSideFolder(path, destRoot); }

bool SyncPair::isPairRoot(const std::u16string& path) {
  const auto isRootForm = [this](const std::u16string& a) {
    if (srcStateList.caseSensitive && !srcRoot.empty() && srcRoot == a) return true;
    if (destStateList.caseSensitive && !destRoot.empty() && destRoot == a) return true;
    const std::u16string l = toLowerAscii(a);
    if (!srcStateList.caseSensitive && !srcRootLower.empty() && srcRootLower == l) return true;
    if (!destStateList.caseSensitive && !destRootLower.empty() && destRootLower == l) return true;
    return false;
  };
  // The folder test only adds a trailing "/": a text that is no root with or without one is
  // answered without it (unless the debug line wants the full form).
  if (!Log::syncPair().isEnabledFor(log4cplus::DEBUG_LOG_LEVEL)) {
    const std::u16string plain = PathInfo::unprobed(path).absPath();
    if (!isRootForm(plain) && !isRootForm(PathInfo::addTrailingSlash(plain))) return false;
  }
  const std::u16string a = PathInfo(path).absPath();
  OST_LOG_OBJ(Log::syncPair(), 3, "Checking: %ls", a);
  return isRootForm(a);
}

bool SyncPair::isParentPairRoot(const std::u16string& path) {
  // An absolute text without "\\" or "//" is answered "no" from the texts when its parent,
  // with or without its "/", is no root's text in the list's letter case: the full test
  // below would compare the same two forms first.
  if (!path.empty() && path.front() == u'/' && isCleanText(path, 0) &&
      !Log::syncPair().isEnabledFor(log4cplus::DEBUG_LOG_LEVEL)) {
    const size_t end = path.size() > 1 && path.back() == u'/' ? path.size() - 1 : path.size();
    const size_t slash = path.rfind(u'/', end - 1);
    const std::u16string_view withSlash(path.data(), slash + 1);
    const std::u16string_view without(path.data(), slash == 0 ? 1 : slash);
    const auto sameFolded = [](std::u16string_view lower, std::u16string_view text) {
      if (lower.size() != text.size()) return false;
      for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if ((c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c) != lower[i]) return false;
      }
      return true;
    };
    const auto isRootText = [&](std::u16string_view a) {
      if (srcStateList.caseSensitive ? (!srcRoot.empty() && srcRoot == a)
                                     : (!srcRootLower.empty() && sameFolded(srcRootLower, a)))
        return true;
      return destStateList.caseSensitive ? (!destRoot.empty() && destRoot == a)
                                         : (!destRootLower.empty() && sameFolded(destRootLower, a));
    };
    if (!isRootText(withSlash) && !isRootText(without)) return false;
  }
  std::u16string p = PathInfo::slashForm(path);
  if (!p.empty() && p.back() == u'/') p.pop_back();
  const size_t slash = p.rfind(u'/');
  if (slash == std::u16string::npos) return false;
  const std::u16string parent = slash == 0 ? std::u16string(u"/") : p.substr(0, slash);
  return isPairRoot(parent);
}

bool SyncPair::isRootMissing() {
  const bool missing = srcRoot.empty() || !ostp::exists(srcRoot) || destRoot.empty() || !ostp::exists(destRoot);
  if (missing) addNotification(u"ERROR", u"One or more pair folder missing", u"");
  return missing;
}

namespace {

// Whether a folder holds no entry at all; an unreadable folder is not taken for empty.
bool holdsNothing(const std::u16string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(ostp::toNative(folder)), ec);
  return !ec && it == std::filesystem::directory_iterator();
}

}  // namespace

bool SyncPair::isRootUnmounted() {
  bool unusable = false;
  for (const bool source : {true, false}) {
    const std::u16string& root = source ? srcRoot : destRoot;
    const StateList& list = source ? srcStateList : destStateList;
    const uint64_t known = source ? srcRootDevice : destRootDevice;
    if (root.empty()) continue;
    const auto st = ostp::status(root);
    if (!st) continue;
    if (known != 0 && st->device != known) {
      OST_LOG_OBJ(Log::syncPair(), 0, "Pair folder is on another device than its state: %ls", root);
      unusable = true;
    } else if (!list.empty() && holdsNothing(root)) {
      OST_LOG_OBJ(Log::syncPair(), 0, "Pair folder is empty while its state lists entries: %ls", root);
      unusable = true;
    }
  }
  if (unusable) addNotification(u"ERROR", u"One or more pair folder missing", u"");
  return unusable;
}

void SyncPair::noteRootDevices() {
  for (const bool source : {true, false}) {
    const std::u16string& root = source ? srcRoot : destRoot;
    const StateList& list = source ? srcStateList : destStateList;
    if (root.empty() || list.empty()) continue;
    const auto st = ostp::status(root);
    if (!st || holdsNothing(root)) continue;
    (source ? srcRootDevice : destRootDevice) = st->device;
  }
}

bool SyncPair::isStateMissing() {
  if (!srcStateFile.empty() && !destStateFile.empty() && ostp::exists(srcStateFile) && ostp::exists(destStateFile))
    return false;
  auto emptyFolder = [](const std::u16string& root) {
    if (root.empty() || !ostp::isDirectory(root)) return false;
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::path(ostp::toNative(root)), ec);
    if (ec) throw std::filesystem::filesystem_error("cannot list folder", std::filesystem::path(ostp::toNative(root)), ec);
    return it == std::filesystem::directory_iterator();
  };
  if (emptyFolder(srcRoot) && emptyFolder(destRoot)) return false;
  return true;
}

// ---- notifications and change lists

void SyncPair::addNotification(std::u16string type, std::u16string message, std::u16string more) {
  observeNotification(type, message, more);
  notifications.add(type, message, more);
}

void SyncPair::reportUnsyncable(const std::u16string& path, const std::u16string& why) {
  if (!unsyncableReported.insert(path).second) return;
  OST_LOG_OBJ(Log::syncPair(), 0, "Cannot sync %ls: %ls", path, why);
  addNotification(u"ERROR", u"Cannot sync " + path + u" (" + why + u")",
                  jsonObject({{u"fullpath", path}, {u"reason", why}}));
}

void SyncPair::reportSkipped(const std::u16string& path) {
  std::u16string why = syncCopyHandler != nullptr ? syncCopyHandler->skippedReason(path) : std::u16string();
  if (why.empty()) why = unsyncedReason(path);
  if (!why.empty()) reportUnsyncable(path, why);
}

bool SyncPair::reportIfUnreadable(const std::u16string& path) {
  const std::string native = ostp::toNative(path);
  if (::access(native.c_str(), R_OK) == 0 || (errno != EACCES && errno != EPERM)) return false;
  reportUnsyncable(path, u"the file cannot be read");
  return true;
}

void SyncPair::reportUnopenable(const std::u16string& path, const std::u16string& why) {
  OST_LOG_OBJ(Log::syncPair(), 0, "Cannot open %ls: %ls", path, why);
  addNotification(u"ERROR", u"Could not copy " + plainNameOf(path),
                  jsonObject({{u"fullpath", path}, {u"reason", why}}));
}

bool SyncPair::reportIfNameFoldedThere(const std::u16string& path, const std::u16string& there,
                                       const std::u16string& root) {
  std::string at = ostp::toNative(PathInfo(root).absPath());
  const std::string native = ostp::toNative(PathInfo(there).absPath());
  if (native.size() <= at.size() || native.compare(0, at.size(), at) != 0) return false;
  // Each name below the root, looked for as it is written in its folder's listing.
  size_t from = at.size();
  while (from < native.size()) {
    while (from < native.size() && native[from] == '/') ++from;
    if (from >= native.size()) break;
    const size_t end = std::min(native.find('/', from), native.size());
    const std::string name = native.substr(from, end - from);
    DIR* folder = ::opendir(at.empty() ? "/" : at.c_str());
    if (folder == nullptr) return false;
    bool held = false;
    while (const dirent* entry = ::readdir(folder)) {
      if (name == entry->d_name) {
        held = true;
        break;
      }
    }
    ::closedir(folder);
    if (!held) {
      reportUnsyncable(path, u"the other side already holds a name that differs from its own only in case, "
                             u"and its file system cannot tell the two apart");
      return true;
    }
    at = native.substr(0, end);
    from = end;
  }
  return false;
}

bool SyncPair::reportIfUnenterable(const std::u16string& folder) {
  const std::string native = ostp::toNative(folder);
  if (::access(native.c_str(), R_OK | X_OK) == 0 || (errno != EACCES && errno != EPERM)) return false;
  reportUnsyncable(folder, u"the folder cannot be read");
  return true;
}

void SyncPair::reportUndecodableName(const std::string& nativeFolder, const std::string& rawName) {
  // The bytes that are no text are shown as \xNN.
  std::string shown;
  for (const unsigned char c : rawName) {
    if (c >= 0x20 && c < 0x7F) {
      shown.push_back(static_cast<char>(c));
    } else {
      static const char* const hex = "0123456789abcdef";
      shown += "\\x";
      shown.push_back(hex[c >> 4]);
      shown.push_back(hex[c & 15]);
    }
  }
  std::u16string folder;
  if (!utf8ToWide(nativeFolder, folder)) folder = u"?";
  std::u16string name(shown.begin(), shown.end());
  reportUnsyncable(PathInfo::addTrailingSlash(PathInfo::slashForm(folder)) + name, u"the name is not UTF-8");
}

void SyncPair::clearNotifications() {
  const size_t held = notifications.size();
  notifications.clear();
  if (held >= kManyToRelease) releaseFreedMemory();
}

void SyncPair::releaseFreedMemory() {
  // A first sync's change lists and notifications are many small blocks: once they go, the
  // pages they filled are handed back rather than kept for the next ones.
  ::malloc_trim(0);
}

std::u16string notificationObjectJSON(const std::u16string& type, const std::u16string& message,
                                      const std::u16string& more) {
  JsonBuilder builder;
  builder.jsonEntry(u"type") = type;
  builder.jsonEntry(u"message") = message;
  if (!more.empty()) builder.putRaw(u"more", more);
  return builder.mapToJSON();
}

void SyncPair::writeNotificationsJSON(const std::function<void(std::u16string_view)>& put) const {
  // Each object as notificationObjectJSON renders it: its members in the order of their names.
  put(u"{\"notifications\":[");
  bool first = true;
  notifications.forEach([&](const std::u16string& type, const std::u16string& message, const std::u16string& more) {
    put(first ? u"{\"message\":\"" : u",{\"message\":\"");
    first = false;
    jsonEscapeTo(message, put);
    if (!more.empty()) {
      put(u"\",\"more\":");
      put(more);
      put(u",\"type\":\"");
    } else {
      put(u"\",\"type\":\"");
    }
    jsonEscapeTo(type, put);
    put(u"\"}");
  });
  put(u"]}");
}

size_t SyncPair::notificationsJSONLength() const {
  size_t n = 0;
  writeNotificationsJSON([&n](std::u16string_view piece) { n += piece.size(); });
  return n;
}

std::u16string SyncPair::getNotificationsJSON() const {
  std::u16string text;
  text.reserve(notificationsJSONLength());
  writeNotificationsJSON([&text](std::u16string_view piece) { text.append(piece); });
  return text;
}

std::u16string SyncPair::withSuffix(std::u16string text, const std::u16string& suffix) {
  if (text.size() < suffix.size()) throw std::out_of_range("withSuffix: text shorter than suffix");
  if (text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) text += suffix;
  return text;
}

void SyncPair::ensureSuffix(std::u16string& text, const std::u16string& suffix) { text = withSuffix(text, suffix); }

void SyncPair::purgeSyncListByPrefix(std::u16string prefix, SyncList& list) {
  ensureSuffix(prefix, u"/");
  OST_LOG_OBJ(Log::syncPair(), 3, "Enter function");
  for (auto it = list.begin(); it != list.end();) {
    try {
      if (pathStartsWith(it->first, prefix)) {
        OST_LOG_OBJ(Log::syncPair(), 1, "Purge from syncList: %ls", it->first);
        it = list.erase(it);
        continue;
      }
    } catch (const std::exception& e) {
      OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
    }
    ++it;
  }
}

std::u16string SyncPair::getRenameHash(bool isFile, std::u16string key, std::u16string sidePath) {
  // The callers pass a pair root, with or without its trailing "/".
  const bool source = isSourceRoot(sidePath);
  RenameMap& map = isFile ? (source ? renameHashAddSrc : renameHashAddDest) : (source ? folderRenameHashAddSrc : folderRenameHashAddDest);
  return map[key];
}

// The rename maps are chosen by a pair root: the source side when it is the source root,
// compared by the case rule of the source volume.
bool SyncPair::isSourceRoot(const std::u16string& folder) const {
  if (folder.empty() || srcRoot.empty()) return false;
  const std::u16string a = removeTrailingSlash(PathInfo::slashForm(folder));
  const std::u16string b = removeTrailingSlash(PathInfo::slashForm(srcRoot));
  return srcStateList.caseSensitive ? a == b : equalsNoCase(a, b);
}

std::u16string SyncPair::plainNameOf(const std::u16string& path) {
  std::u16string p = removeTrailingSlash(PathInfo::slashForm(path));
  const std::u16string root = PathInfo::addTrailingSlash(PathInfo::slashForm(destRoot));
  if (syncCopyHandler != nullptr && !destRoot.empty() && p.size() > root.size() && p.starts_with(root) &&
      !isSrcFolder(p)) {
    // Relative to the pair roots the handler gives the plain form of an outside name.
    p = removeTrailingSlash(syncCopyHandler->handleName(p.substr(root.size())));
  }
  return PathInfo::unprobed(p).fileNameOf();
}

int SyncPair::recordMatches(StateList& list, const std::u16string& path) {
  const std::u16string key = list.keyOfPath(path);
  const std::vector<std::u16string> fields = list.getByKey(key);
  if (fields.size() != 2) return -1;
  if (fields[0] != mtimeText(path)) return 0;
  // At the recorded time: other content saved within the recorded second is a change too.
  const auto st = ostp::status(path);
  return st && !st->isDirectory && changedWithinRecordedSecond(list, key, path, st->size) ? 0 : 1;
}

void sortByValue(RenameMap::const_iterator begin, RenameMap::const_iterator end,
                 std::vector<std::pair<std::u16string, std::u16string>>& out) {
  for (auto it = begin; it != end; ++it) out.emplace_back(it->first, it->second);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
}

}  // namespace Ostrel
