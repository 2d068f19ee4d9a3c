// The ignore decision: which paths the sync pair leaves alone, and the user's filter.
#include "copy/cryptosynccopyhandler.h"
#include "copy/filenames.h"
#include "copy/placefile.h"
#include "foundation/log.h"
#include "foundation/pathinfo.h"
#include "foundation/skiprules.h"
#include "foundation/textutil.h"
#include "ostplatform/utf.h"

namespace Ostrel {

namespace {
constexpr char16_t kSuffix[] = u".ostrel";
// A staging file nobody can show to be in use is only removed this long after it last
// changed on this machine (a write of another machine reaches us through the cloud client).
constexpr int64_t kStagingMaxAgeSeconds = 24 * 3600;

// The name of a path, in place.
std::u16string_view nameOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string::npos ? std::u16string_view(path) : std::u16string_view(path).substr(slash + 1);
}
}  // namespace

bool CryptoSyncCopyHandler::isOwnStagingFile(const std::u16string& path) {
  const std::string name = ostp::toNative(nameOf(path));
  const StagingName staging = parseStagingName(name);
  if (!staging.matches) return false;
  if (isOutsideFolder(path)) {
    // Outside, only containers are staged: a user's file of a similar name does not qualify.
    const std::u16string target = ostp::fromNative(staging.target);
    return endsWithNoCase(target, kSuffix) || isEncryptedFileName(target);
  }
  // Inside, only the form that names its boot: the older form is too plain to tell apart
  // from a user's file.
  return staging.tagged && isInsideFolder(path);
}

bool CryptoSyncCopyHandler::ignore(std::u16string path) { return ignoreWith(std::move(path), nullptr); }

bool CryptoSyncCopyHandler::ignore(std::u16string path, const ostp::FileStatus& own) {
  return ignoreWith(std::move(path), &own);
}

bool CryptoSyncCopyHandler::ignoreWith(std::u16string path, const ostp::FileStatus* own) {
  // The path itself where it is in slash form already (as a scan's paths are): no copy.
  std::u16string formed;
  const std::u16string& g = hasBackslashOrDoubleSlash(path) ? (formed = PathInfo::slashForm(path)) : path;
  OST_LOG_OBJ(Log::copyHandler(), 2, "path: (%d) %ls", static_cast<int>(g.size()), g);
  // A container never travels from the plain side.
  if (endsWithNoCase(path, kSuffix) && isInsideFolder(g)) return true;
  // A write's hidden staging file is never synced; one whose writer is gone is removed.
  if (isOwnStagingFile(g)) {
    if (removeAbandonedStaging(g, utcSeconds(), kStagingMaxAgeSeconds, isOutsideFolder(g))) {
      OST_LOG_OBJ(Log::copyHandler(), 1, "removed a staging file left by an ended write: %ls", g);
    }
    return true;
  }
  if (own ? shouldSkipPath(path, *own) : shouldSkipPath(path)) return true;
  OST_LOG_OBJ(Log::copyHandler(), 2, "filterIsSet() %s", ignoreFilter.filterIsSet() ? "true" : "false");
  if (!ignoreFilter.filterIsSet()) return false;
  // The folder test of the filter's path form is made only when a filter asks for it; an
  // entry's own status (no link: those were skipped above) answers it.
  PathInfo form = own ? PathInfo::unprobed(g) : PathInfo(g);
  if (own) form.isDirectory = own->isDirectory;
  return ignoreFilter.ignore(form.absPath());
}

std::optional<bool> CryptoSyncCopyHandler::ignoredQuietly(const std::u16string& path, const ostp::FileStatus& own) {
  // The steps of ignoreWith that neither act nor log: the user's filter logs as it goes, and
  // the skip rules log a name they cannot take.
  if (ignoreFilter.filterIsSet() || own.isSymlink || isUnsyncableName(std::u16string(nameOf(path)))) return std::nullopt;
  std::u16string formed;
  const std::u16string& g = hasBackslashOrDoubleSlash(path) ? (formed = PathInfo::slashForm(path)) : path;
  if (endsWithNoCase(path, kSuffix) && isInsideFolder(g)) return true;
  if (isOwnStagingFile(g)) return true;
  return shouldSkipPath(path, own);
}

std::u16string CryptoSyncCopyHandler::skippedReason(const std::u16string& path) {
  // A user's file (or folder) inside whose name ends as a container's would be taken for
  // one outside: it stays out, and is said to. The engine's own marker of that name is not.
  std::u16string g = PathInfo::slashForm(path);
  while (g.size() > 1 && g.back() == u'/') g.pop_back();  // a folder's path may end in "/"
  if (endsWithNoCase(g, kSuffix) && !equalsNoCase(nameOf(g), kSuffix) && isInsideFolder(g))
    return u"a name ending in .ostrel is kept for the system's own containers";
  return {};
}

void CryptoSyncCopyHandler::initIgnoreFilterJSON(const std::u16string& json) {
  std::string utf8;
  wideToUtf8(json, utf8);
  ignoreFilter.reset(utf8.c_str());
}

void CryptoSyncCopyHandler::disableIgnoreFilter() { ignoreFilter.clear(); }

}  // namespace Ostrel
