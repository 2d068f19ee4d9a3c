// The least each of these operations can do before the deletion and the ignore decision of
// the encrypting pipeline are in place. Each stays on the safe side: nothing is deleted, and
// only the engine's skip rules hide a path (among them the share key file, which is never
// synced).
#include "copy/cryptosynccopyhandler.h"

#include "foundation/log.h"
#include "foundation/skiprules.h"

namespace Ostrel {

void CryptoSyncCopyHandler::deleteStatus(bool deleted, std::u16string path) {
  OST_LOG_OBJ(Log::copyHandler(), 2, "%s %ls", deleted ? "deleted" : "not deleted", path);
}

bool CryptoSyncCopyHandler::ignore(std::u16string path) { return shouldSkipPath(path); }

std::pair<bool, bool> CryptoSyncCopyHandler::doDelete(std::u16string path) {
  OST_LOG_OBJ(Log::copyHandler(), 0, "no deletion available, %ls stays", path);
  deleteStatus(false, path);
  return {false, false};
}

}  // namespace Ostrel
