// The name-encryption switch-over: the files of the outside folder and the destination state
// list take the names that the current switch gives, so that the next cycle sees nothing new.
#include <string>
#include <system_error>
#include <vector>

#include "copy/cryptosynccopyhandler.h"
#include "copy/placefile.h"
#include "foundation/log.h"
#include "foundation/pathinfo.h"
#include "foundation/textutil.h"
#include "ostplatform/filestatus.h"

namespace Ostrel {

namespace {

std::u16string jsonText(const std::u16string& text) {
  std::string utf8;
  wideToUtf8(text, utf8);
  std::u16string wide;
  utf8ToWide(jsonEscapeUtf8(utf8), wide);
  return wide;
}

std::u16string statusJson(const std::u16string& message) {
  if (message.empty()) return u"{\"status\":\"ok\"}";
  return u"{\"status\":\"not_ok\",\"message\":\"" + jsonText(message) + u"\"}";
}

constexpr char16_t kRenameFailures[] = u"Some rename failures. Check log.";

}  // namespace

std::u16string CryptoSyncCopyHandler::resetStateFNE(StateList& list, bool renameFiles) {
  StateList fresh;
  fresh.caseSensitive = list.caseSensitive;
  const std::u16string inside = ensureSuffix(insideFolder, u"/");
  const std::u16string outside = ensureSuffix(outsideFolder, u"/");
  // The flag the pair records a path with: its parent folder is one of the pair roots.
  const auto parentIsRoot = [&](const std::u16string& path) {
    const std::u16string p = removeTrailingSlash(PathInfo::slashForm(path));
    const size_t slash = p.rfind(u'/');
    if (slash == std::u16string::npos) return false;
    const std::u16string parent = p.substr(0, slash + 1);
    return equalsNoCase(parent, inside) || equalsNoCase(parent, outside);
  };
  // A path past the system's limits cannot be there (and cannot be asked about).
  const auto there = [](const std::u16string& p) { return !exceedsPathLimit(p) && ostp::exists(p); };

  std::u16string failure;
  list.reset();
  std::u16string key;
  StateRecord record;
  while (list.next(key, record)) {
    const std::u16string& path = record.path;
    if (!isOutsideFolder(path)) {
      OST_LOG_OBJ(Log::copyHandler(), 0, "Path is not in actual 'outside', can't continue: %ls", path);
      return statusJson(u"Path is not in actual 'outside'");
    }
    try {
      if (!exceedsPathLimit(path) && PathInfo(path).isDirectory) {
        OST_LOG_OBJ(Log::copyHandler(), 2, "directory: %ls", path);
        fresh.put(path, record.fields, parentIsRoot(path));
        continue;
      }
      std::u16string newPath = isFNE() ? transformName(path) : untransformName(path);
      if (isOutsideFolder(newPath) && !hasExtension(newPath)) newPath += u".ostrel";
      OST_LOG_OBJ(Log::copyHandler(), 1, "%ls | %ls", path, newPath);
      const std::u16string insidePair = inside + handleName(pathReplacePrefix(path, outsideFolder, u""));
      OST_LOG_OBJ(Log::copyHandler(), 2, "insidePair is %ls", insidePair);
      const bool keepOld = there(path) && there(insidePair);

      if (newPath == path) {
        if (keepOld) fresh.put(path, record.fields, parentIsRoot(path));
      } else if (renameFiles && !there(path) && there(newPath)) {
        // Another machine of the pair switched this container over first: the entry
        // follows it.
        OST_LOG_OBJ(Log::copyHandler(), 1, "already renamed: %ls", newPath);
        fresh.put(newPath, record.fields, parentIsRoot(newPath));
      } else if (renameFiles) {
        // Never over an existing file: a name that is taken stays a failure to look at.
        std::error_code ec;
        renameNoReplace(path, newPath, ec);
        if (!ec) {
          OST_LOG_OBJ(Log::copyHandler(), 2, "boofs::rename() succeeded");
          fresh.put(newPath, record.fields, parentIsRoot(newPath));
        } else {
          OST_LOG_OBJ(Log::copyHandler(), 0, "boofs::rename() error code: %s", ec.message());
          failure = exceedsPathLimit(newPath) ? u"Path too long: " + newPath : kRenameFailures;
          if (keepOld) fresh.put(path, record.fields, parentIsRoot(path));
        }
      } else {
        OST_LOG_OBJ(Log::copyHandler(), 2, "adding to new statelist (no rename): %ls", newPath);
        if (there(newPath) && there(insidePair)) {
          fresh.put(newPath, record.fields, parentIsRoot(newPath));
        } else if (keepOld) {
          fresh.put(path, record.fields, parentIsRoot(path));
        }
      }
    } catch (const std::exception& e) {
      // The entry is dropped: the next scan of the outside folder finds the file anew.
      OST_LOG_OBJ(Log::copyHandler(), 0, "Couldn't rename: %s", e.what());
      failure = kRenameFailures;
    }
  }
  list.clear();
  list.copyFrom(fresh);
  list.reset();
  return statusJson(failure);
}

}  // namespace Ostrel
