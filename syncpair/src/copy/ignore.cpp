// The ignore decision: which paths the sync pair leaves alone, and the user's filter.
#include "copy/cryptosynccopyhandler.h"
#include "foundation/log.h"
#include "foundation/pathinfo.h"
#include "foundation/skiprules.h"
#include "foundation/textutil.h"

namespace Ostrel {

namespace {
constexpr char16_t kSuffix[] = u".ostrel";
}  // namespace

bool CryptoSyncCopyHandler::ignore(std::u16string path) {
  const std::u16string g = PathInfo::slashForm(path);
  OST_LOG_OBJ(Log::copyHandler(), 2, "path: (%d) %ls", static_cast<int>(g.size()), g);
  // A container never travels from the plain side.
  if (endsWithNoCase(path, kSuffix) && isInsideFolder(g)) return true;
  if (shouldSkipPath(path)) return true;
  OST_LOG_OBJ(Log::copyHandler(), 2, "filterIsSet() %s", ignoreFilter.filterIsSet() ? "true" : "false");
  // The folder test of the filter's path form is made only when a filter asks for it.
  return ignoreFilter.filterIsSet() && ignoreFilter.ignore(PathInfo(g).absPath());
}

void CryptoSyncCopyHandler::initIgnoreFilterJSON(const std::u16string& json) {
  std::string utf8;
  wideToUtf8(json, utf8);
  ignoreFilter.reset(utf8.c_str());
}

void CryptoSyncCopyHandler::disableIgnoreFilter() { ignoreFilter.clear(); }

}  // namespace Ostrel
