// Deletion of a vanished item's twin: never a pair root or what holds one, never a plain
// file whose container still exists, to the recycle bin by default, with retries; and the
// two clean-up operations for temp folders and for the host.
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "copy/cryptosynccopyhandler.h"
#include "foundation/log.h"
#include "foundation/pathinfo.h"
#include "foundation/textutil.h"
#include "ostplatform/dirlist.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/recyclebin.h"
#include "ostplatform/utf.h"
#include "ostplatform/winfs.h"

namespace Ostrel {

namespace fs = std::filesystem;

namespace {

constexpr int kDeleteAttempts = 5;
constexpr long kDeleteRetryUnitMs = 1000;

fs::path native(const std::u16string& p) { return fs::path(ostp::toNative(p)); }

// The item a path names, as the file system will find it: absolute, the folders above its
// last name resolved (links, "." and ".."), no trailing "/". The last name itself is kept,
// since deleting a link deletes the link, not its target.
std::string physicalForm(const std::u16string& path) {
  std::string a = ostp::toNative(ostp::absolute(PathInfo::slashForm(path)));
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  const fs::path p(a);
  const fs::path name = p.filename();
  std::error_code ec;
  fs::path resolved;
  if (name.empty() || name == "." || name == "..") {
    resolved = fs::weakly_canonical(p, ec);
  } else {
    resolved = fs::weakly_canonical(p.parent_path(), ec) / name;
  }
  if (ec) resolved = p.lexically_normal();
  std::string s = resolved.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// On a volume that tells letter cases apart, a container may carry the suffix in any case:
// true when the folder of path (a plain name with the suffix) holds an entry of that name
// with the suffix in another case. The plain part is compared as the volume compares it:
// "A.txt.ostrel" is no twin of "a.txt".
bool hasSuffixedSibling(const std::u16string& path) {
  constexpr size_t kSuffixLength = 7;  // ".ostrel"
  const size_t slash = path.rfind(u'/');
  if (slash == std::u16string::npos) return false;
  const std::u16string folder = path.substr(0, slash + 1);
  const std::u16string name = path.substr(slash + 1);
  if (name.size() < kSuffixLength || !ostp::isDirectory(folder)) return false;
  const size_t stem = name.size() - kSuffixLength;
  for (const ostp::DirEntry& entry : ostp::listFolder(folder)) {
    if (entry.name.size() == name.size() && entry.name.compare(0, stem, name, 0, stem) == 0 &&
        equalsNoCase(entry.name.substr(stem), name.substr(stem)))
      return true;
  }
  return false;
}

}  // namespace

bool CryptoSyncCopyHandler::encryptedTwin(const std::u16string& outsidePlainPath, std::u16string& twin) {
  std::u16string name;
  const bool encrypted = encryptFilename(outsidePlainPath, name);
  const std::u16string g = PathInfo::slashForm(outsidePlainPath);
  const size_t slash = g.rfind(u'/');
  twin = slash == std::u16string::npos ? name : g.substr(0, slash + 1) + name;
  return encrypted;
}

bool CryptoSyncCopyHandler::isPairRootOrAbove(const std::u16string& path) {
  const std::string p = physicalForm(path);
  for (const std::u16string* root : {&insideFolder, &outsideFolder}) {
    if (root->empty()) continue;
    std::string r = ostp::toNative(*root);
    std::error_code ec;
    const fs::path canon = fs::weakly_canonical(fs::path(r), ec);
    if (!ec) r = canon.string();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    std::string q = p;
    // A volume that folds letter case names the root under any case.
    if (isFileSystemCaseSensitive(*root) == 0) {
      r = toLowerAscii(r);
      q = toLowerAscii(q);
    }
    if (q == r || q == "/" || r.starts_with(q + "/")) return true;
  }
  return false;
}

std::pair<bool, bool> CryptoSyncCopyHandler::doDelete(std::u16string path) {
  OST_LOG_OBJ(Log::copyHandler(), 1, "path: %ls", path);
  // A folder the copies of this list found may go with it: they look again.
  if (passFolders_) passFolders_->clear();
  const std::u16string delpath = handleName(path);
  OST_LOG_OBJ(Log::copyHandler(), 2, "delpath: %ls", delpath);
  // An outside file always maps to a container name, except while names are encrypted and
  // the key is missing: then it maps to the plain name, which is not the twin (whatever sits
  // there is somebody's own file). The deletion waits for the key, as the copy does, and
  // both entries stay so that it is asked again.
  if (isOutsideOnly(path) && !delpath.empty() && delpath.back() != u'/' && !ostp::isDirectory(delpath) &&
      !hasExtension(delpath)) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "No encrypted name for %ls yet, the deletion waits", path);
    return {false, false};
  }
  if (!ostp::symlinkStatus(delpath)) return {true, true};
  if (isPairRootOrAbove(path) || isPairRootOrAbove(delpath)) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "Trying to delete one of the pair roots! %ls", path);
    return {false, false};
  }
  if (isInsideFolder(path) && !ostp::isDirectory(path)) {
    // The plain file stays while its container exists under either outside name.
    std::u16string ep = pathReplacePrefix(path, insideFolder, outsideFolder);
    std::u16string op;
    const bool named = encryptedTwin(ep, op);
    // With names encrypted and no key, the container may exist under a name that cannot be
    // computed: the plain file stays until it can be looked for.
    const bool unseen = !named && isFNE() && !isOrInOstrelShare(ep);
    ep += u".ostrel";
    OST_LOG_OBJ(Log::copyHandler(), 1, "op: %ls", op);
    OST_LOG_OBJ(Log::copyHandler(), 1, "FNE guard, ep: %ls", ep);
    if (unseen || ostp::symlinkStatus(ep) || ostp::symlinkStatus(op) || hasSuffixedSibling(ep)) return {false, true};
  }
  resetFileAttributes(path);
  for (int attempt = 1; attempt <= kDeleteAttempts; ++attempt) {
    try {
      uintmax_t count = 0;
      if (softDelete) {
        count = WinRecycleFile(delpath) ? 1 : 0;
      } else {
        count = fs::remove_all(native(delpath));
      }
      if (count != 0 || !ostp::symlinkStatus(delpath)) {
        OST_LOG_OBJ(Log::copyHandler(), 1, "Deleted %lu items", static_cast<unsigned long>(count));
        OST_LOG_PLAIN(Log::copyHandler(), 1, "{ST}\tdelete\t%ls", delpath);
        deleteStatus(true, delpath);
        return {true, true};
      }
      OST_LOG_OBJ(Log::copyHandler(), 2, "Failed deletion, attempt #%d", attempt);
    } catch (const std::exception& e) {
      OST_LOG_OBJ(Log::copyHandler(), 0, "Attempt #%d error: %s [%ls]", attempt, e.what(), delpath);
    }
    sleepWithCheck(attempt, kDeleteRetryUnitMs);
  }
  const bool ok = WinRecycleFile(delpath);
  deleteStatus(ok, delpath);
  if (ok) return {true, true};
  OST_LOG_OBJ(Log::copyHandler(), 1, "Couldn't del %ls", delpath);
  return {false, false};
}

void CryptoSyncCopyHandler::deleteStatus(bool deleted, std::u16string path) {
  OST_LOG_OBJ(Log::copyHandler(), 2, "path: %ls", path);
  if (!deleted) return;
  ifQuarantinedClear(path);
  const std::u16string twin = isInsideFolder(path) ? transformName(pathReplacePrefix(path, insideFolder, outsideFolder))
                                                    : untransformName(pathReplacePrefix(path, outsideFolder, insideFolder));
  ifQuarantinedClear(twin);
}

std::string CryptoSyncCopyHandler::removeAllFiles(const std::u16string& folder) {
  std::error_code ec;
  fs::remove_all(native(folder), ec);
  return ec.message();
}

bool WinRecycleFile(const std::u16string& path) {
  ostp::ShFileOpStruct op;
  op.wFunc = ostp::FO_DELETE;
  op.pFrom = path + u'\0' + u'\0';
  op.fFlags = ostp::FOF_ALLOWUNDO | ostp::FOF_NOCONFIRMATION;
  if (ostp::shFileOperation(op) == 0) return true;
  if (op.fAnyOperationsAborted) {
    OST_LOG(Log::copyHandler(), 1, "Operation was canceled");
  } else {
    OST_LOG(Log::copyHandler(), 1, "Operation failed");
  }
  return false;
}

void resetFileAttributes(const std::u16string& path) { ostp::setAttributes(path, ostp::kAttrNormal); }

void folderPurge(int hours, const std::u16string& folder) {
  const int64_t limit = static_cast<int64_t>(hours) * 3600;
  OST_LOG(Log::copyHandler(), 2, "seconds %d", limit);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::u16string base = PathInfo::addTrailingSlash(PathInfo::slashForm(folder));
  for (const ostp::DirEntry& entry : ostp::listFolder(folder)) {
    const std::u16string p = base + entry.name;
    OST_LOG(Log::copyHandler(), 2, "%ls", p);
    const auto st = ostp::symlinkStatus(p);
    if (!st) continue;
    OST_LOG(Log::copyHandler(), 2, "mt_ep=%ld now=%ld", st->mtimeSec, now);
    if (now - st->mtimeSec > limit) {
      std::error_code ec;
      fs::remove_all(native(p), ec);
      OST_LOG(Log::copyHandler(), 2, "remove_all - %s", ec.message());
    }
  }
}

}  // namespace Ostrel
