/*
 * Puts scripted outcomes in front of the plain handler's real work. Copies through copyFileKnown
 * pass a check of the landing file and then go on to copyFile, where scripted failures are used up
 * and result texts replaced. Deletions and names go to the base class, with their answers
 * overridden when a test has set a replacement.
 */
#include "scriptedhandler.h"

#include <filesystem>
#include <system_error>

#include "foundation/pathinfo.h"
#include "ostplatform/filestatus.h"

namespace ostest {

std::pair<bool, std::u16string> ScriptedHandler::copyFile(const std::u16string& source,
                                                          const std::u16string& destination) {
  ++copyCalls;
  if (failingCopies > 0) {
    // The count drops before the throw, so with failingCopies at 2 two calls throw and the third
    // copies.
    --failingCopies;
    calls.push_back("copyFile threw");
    if (onFailure) onFailure();
    throw std::filesystem::filesystem_error("copy", std::make_error_code(failure));
  }
  std::pair<bool, std::u16string> result = PlainCopyHandler::copyFile(source, destination);
  if (result.first && !copyText.empty()) result.second = copyText;
  if (!result.first && !failText.empty()) result.second = failText;
  return result;
}

std::pair<bool, std::u16string> ScriptedHandler::copyFileKnown(const std::u16string& source,
                                                               const std::u16string& destination,
                                                               const std::u16string& landing,
                                                               const std::optional<ostp::FileStatus>* landingSeen) {
  // A pending scripted failure skips this check, so copyFile throws it even if the landing file
  // has changed.
  if (landingSeen != nullptr && failingCopies == 0) {
    const std::optional<ostp::FileStatus> now = ostp::symlinkStatus(landing);
    const auto& seen = *landingSeen;
    // Two absent files match. When both exist, inode, size and modification time must agree; the
    // has_value comparison comes first, so now is never dereferenced while empty.
    const bool same = seen.has_value() == now.has_value() &&
                      (!seen || (seen->inode == now->inode && seen->size == now->size &&
                                 seen->mtimeSec == now->mtimeSec && seen->mtimeNsec == now->mtimeNsec));
    if (!same) {
      // A refusal never reaches copyFile, so it is counted here to keep one count per call.
      ++copyCalls;
      return {false, Ostrel::kTargetChangedText};
    }
  }
  return copyFile(source, destination);
}

std::pair<bool, bool> ScriptedHandler::doDelete(std::u16string path) {
  const std::pair<bool, bool> real = PlainCopyHandler::doDelete(std::move(path));
  // The real deletion has already run; only its reported flags are replaced.
  return deleteFlags ? *deleteFlags : real;
}

std::u16string ScriptedHandler::handleName(std::u16string path) {
  if (tempName && !tempRoot.empty() && Ostrel::pathStartsWith(path, tempRoot)) return tempName(path);
  return PlainCopyHandler::handleName(std::move(path));
}

std::u16string ScriptedHandler::handleFileName(std::u16string path) {
  if (tempName && !tempRoot.empty() && Ostrel::pathStartsWith(path, tempRoot)) return tempName(path);
  return PlainCopyHandler::handleFileName(std::move(path));
}

}  // namespace ostest
