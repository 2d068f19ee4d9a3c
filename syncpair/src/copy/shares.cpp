// Folder roles (inside, outside, temp), the side tests, share recognition and the share
// boundary that renames must respect.
#include "copy/cryptosynccopyhandler.h"

#include "foundation/jsonbuilder.h"
#include "foundation/log.h"
#include "foundation/pathinfo.h"
#include "foundation/textutil.h"
#include "ostplatform/filestatus.h"

namespace Ostrel {

namespace {

std::u16string joinPath(const std::u16string& a, const std::u16string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const bool aSlash = a.back() == u'/';
  const bool bSlash = b.front() == u'/';
  if (aSlash && bSlash) return a + b.substr(1);
  if (aSlash || bSlash) return a + b;
  return a + u"/" + b;
}

// The folder holding the last component ("/a/b/" and "/a/b" both give "/a").
std::u16string parentOf(const std::u16string& path) {
  const std::u16string s = removeTrailingSlash(path);
  const size_t slash = s.rfind(u'/');
  if (slash == std::u16string::npos) return u"";
  if (slash == 0) return u"/";
  return s.substr(0, slash);
}

// The text before the last "/", as rename compares parents: "/a/b/" gives "/a/b".
std::u16string parentText(const std::u16string& path) {
  const std::u16string g = PathInfo::slashForm(path);
  const size_t slash = g.rfind(u'/');
  return slash == std::u16string::npos ? std::u16string() : g.substr(0, slash);
}

std::u16string stripSlashes(std::u16string s) {
  while (!s.empty() && s.back() == u'/') s.pop_back();
  size_t lead = 0;
  while (lead < s.size() && s[lead] == u'/') ++lead;
  return s.substr(lead);
}

std::u16string markerOf(const std::u16string& folder) { return joinPath(folder, kShareKeyFileName); }

}  // namespace

std::u16string ensureSuffix(const std::u16string& text, const std::u16string& suffix) {
  if (text.ends_with(suffix)) return text;
  return text + suffix;
}

bool CryptoSyncCopyHandler::trimFolderPath(std::u16string& path) {
  if (path.empty() || !ostp::isDirectory(path)) return false;
  const std::u16string g = PathInfo::slashForm(path);
  if (g.back() == u'/') return false;
  path = g + u"/";
  return true;
}

std::u16string CryptoSyncCopyHandler::pathReplaceSlashes(const std::u16string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == u'/' && i + 1 < text.size() && text[i + 1] == u'/') ++i;
  }
  return out;
}

std::u16string CryptoSyncCopyHandler::pathSlashed(const std::u16string& path) {
  std::u16string g = path;
  for (auto& c : g) {
    if (c == u'\\') c = u'/';
  }
  return pathReplaceSlashes(g);
}

void CryptoSyncCopyHandler::setRoot(std::u16string& member, const std::u16string& folder) {
  std::u16string a = PathInfo::slashForm(ostp::absolute(folder));
  trimFolderPath(a);
  member = a;
  assetsChanged();
  OST_LOG_OBJ(Log::copyHandler(), 2, "%ls", member);
}

void CryptoSyncCopyHandler::setInsideFolder(const std::u16string& folder) { setRoot(insideFolder, folder); }

void CryptoSyncCopyHandler::setOutsideFolder(const std::u16string& folder) { setRoot(outsideFolder, folder); }

void CryptoSyncCopyHandler::setTempFolder(const std::u16string& folder) {
  const std::u16string before = tempFolder;
  setRoot(tempFolder, folder);
  // Temp names must stay inside the folder the host chose.
  if (tempFolder != before) {
    removePrivateTemp();
    // What earlier runs left there (a kill leaves a run's folder) goes now.
    removeAbandonedPrivateTemps();
  }
}

bool CryptoSyncCopyHandler::isUnder(const std::u16string& path, const std::u16string& root) {
  // An unset root holds nothing (an empty root would stand for the current folder).
  const bool under = !root.empty() && pathStartsWith(path, root);
  OST_LOG_OBJ(Log::copyHandler(), 3, "%ls ? %s", path, under ? "true" : "false");
  return under;
}

bool CryptoSyncCopyHandler::isInsideFolder(const std::u16string& path) { return isUnder(path, insideFolder); }

bool CryptoSyncCopyHandler::isOutsideFolder(const std::u16string& path) {
  return isUnder(path, outsideFolder);
}

bool CryptoSyncCopyHandler::isTempFolder(const std::u16string& path) { return isUnder(path, tempFolder); }

// Its callers look for folders and key files under the result and drop any trailing "/": the
// path is taken as written, without asking whether it names a folder.
std::u16string CryptoSyncCopyHandler::encryptedSideForm(const std::u16string& path) {
  if (!insideFolder.empty() && pathStartsWith(path, insideFolder)) {
    return joinPath(outsideFolder, pathReplacePrefixAsWritten(path, insideFolder, u""));
  }
  return PathInfo::unprobed(path).absPath();
}

std::u16string CryptoSyncCopyHandler::shareKey(const std::u16string& root) {
  std::u16string rel;
  if (!root.empty() && root.front() != u'/') {
    rel = PathInfo::slashForm(root);
  } else if (!outsideFolder.empty() && pathStartsWith(root, outsideFolder)) {
    rel = pathReplacePrefixAsWritten(root, outsideFolder, u"");
  } else if (!insideFolder.empty() && pathStartsWith(root, insideFolder)) {
    rel = pathReplacePrefixAsWritten(root, insideFolder, u"");
  } else {
    rel = PathInfo::unprobed(root).absPath();
  }
  // Slashes at either end are dropped: whether the root names a folder changes nothing.
  rel = stripSlashes(rel);
  const std::u16string& volume = outsideFolder.empty() ? root : outsideFolder;
  return isFileSystemCaseSensitive(volume) == 0 ? toLowerAscii(rel) : rel;
}

void CryptoSyncCopyHandler::registerShareRoot(const std::u16string& root) {
  const std::u16string key = shareKey(root);
  OST_LOG_OBJ(Log::copyHandler(), 2, "share: %ls", key);
  std::lock_guard<std::mutex> lock(sideMutex_);
  shareRoots_.insert(key);
  if (passMarkers_) passMarkers_->clear();
  assetsChanged();
}

void CryptoSyncCopyHandler::unregisterShareRoot(const std::u16string& root) {
  const std::u16string key = shareKey(root);
  std::lock_guard<std::mutex> lock(sideMutex_);
  shareRoots_.erase(key);
  if (passMarkers_) passMarkers_->clear();
  assetsChanged();
}

void CryptoSyncCopyHandler::setNotifier(Notifier n) {
  std::lock_guard<std::mutex> lock(sideMutex_);
  notifier_ = std::move(n);
}

bool CryptoSyncCopyHandler::isShareRootOnDisk(const std::u16string& c) {
  const std::u16string marker = markerOf(c);
  // While the pair works through a list of copies, each folder's key file is asked about
  // once (the copies of one folder all ask).
  std::optional<bool> present;
  {
    std::lock_guard<std::mutex> lock(sideMutex_);
    if (passMarkers_) {
      const auto it = passMarkers_->find(marker);
      if (it != passMarkers_->end()) present = it->second;
    }
  }
  if (!present) {
    present = ostp::exists(marker);
    std::lock_guard<std::mutex> lock(sideMutex_);
    if (passMarkers_) passMarkers_->emplace(marker, *present);
  }
  if (!*present) return false;
  const std::u16string key = shareKey(c);
  {
    std::lock_guard<std::mutex> lock(sideMutex_);
    if (shareRoots_.count(key) != 0) return true;
    // Anyone who can write to the encrypted folder can drop a key file; only the host
    // decides what is a share. Said once per key file, then ignored.
    if (!reportedMarkers_.insert(marker).second) return false;
  }
  OST_LOG_OBJ(Log::copyHandler(), 1, "ignoring share key file of a folder not known as a share: %ls", marker);
  notify(u"ERROR", u"Ignored a share key file in a folder that is not a known share: " + c,
         jsonObject({{u"fullpath", marker}}));
  return false;
}

bool CryptoSyncCopyHandler::isOstrelShare(std::u16string path) {
  OST_LOG_OBJ(Log::copyHandler(), 2, "path=%ls", path);
  return isOstrelShareAt(encryptedSideForm(pathReplaceSlashes(PathInfo::slashForm(ostp::absolute(path)))));
}

bool CryptoSyncCopyHandler::isOstrelShareAt(const std::u16string& c) {
  // The destination of the copy under way was just found to be no folder.
  if (knownThread_.load() == std::this_thread::get_id() && knownDestination_ && knownDestination_->first == c)
    return false;
  // A folder is named in its folder form (what the user is told of it, too).
  return ostp::isDirectory(c) && isShareRootOnDisk(PathInfo::addTrailingSlash(c));
}

bool CryptoSyncCopyHandler::isOrInOstrelShare(std::u16string path) {
  OST_LOG_OBJ(Log::copyHandler(), 2, "path=%ls", path);
  // The encrypted-side form is made once for the path itself and its parents.
  std::u16string c = encryptedSideForm(pathReplaceSlashes(PathInfo::slashForm(ostp::absolute(path))));
  if (isOstrelShareAt(c)) return true;
  if (outsideFolder.empty()) return false;
  const size_t rootLength = removeTrailingSlash(outsideFolder).size();
  for (;;) {
    // Each parent is tested by its key file alone: a parent that is no folder holds none.
    c = parentOf(c);
    // The outside root itself is not tested: a key file there makes the root a share, not
    // what lies below it.
    if (c.size() <= rootLength) return false;
    OST_LOG_OBJ(Log::copyHandler(), 2, "t = %ls", markerOf(c));
    // Only a folder holds a key file: the parent is named in its folder form.
    if (isShareRootOnDisk(PathInfo::addTrailingSlash(c))) return true;
  }
}

std::u16string CryptoSyncCopyHandler::findShareRoot(const std::u16string& path) {
  if (outsideFolder.empty()) return u"";
  std::u16string c = encryptedSideForm(PathInfo::slashForm(path));
  // Only the pair's encrypted tree holds shares; climbing from anywhere else would never
  // meet the outside root.
  if (!pathStartsWith(c, outsideFolder)) {
    OST_LOG_OBJ(Log::copyHandler(), 2, "not in the pair: %ls", c);
    return u"";
  }
  if (ostp::isDirectory(c) && isShareRootOnDisk(c)) {
    OST_LOG_OBJ(Log::copyHandler(), 1, "share root: %ls", c);
    return ensureSuffix(PathInfo::slashForm(c), u"/");
  }
  const std::u16string root = ensureSuffix(outsideFolder, u"/");
  for (;;) {
    const std::u16string up = parentOf(c);
    if (up.empty() || up == c) return u"";
    c = up;
    OST_LOG_OBJ(Log::copyHandler(), 2, "c = %ls", c);
    if (isShareRootOnDisk(c)) {
      OST_LOG_OBJ(Log::copyHandler(), 1, "share root: %ls", c);
      return ensureSuffix(c, u"/");
    }
    if (ensureSuffix(c, u"/") == root) return u"";
  }
}

bool CryptoSyncCopyHandler::mayRename(std::u16string from, std::u16string to) {
  if (isOstrelShare(from)) return true;
  if (parentText(from) == parentText(to)) return true;
  const std::u16string r1 = findShareRoot(from);
  const std::u16string r2 = findShareRoot(to);
  if (r1.empty() && r2.empty()) return true;
  if (r1.empty() || r2.empty()) {
    OST_LOG_OBJ(Log::copyHandler(), 1, "One is or is in a share, one is not, must not rename");
    return false;
  }
  return r1 == r2;
}

}  // namespace Ostrel
