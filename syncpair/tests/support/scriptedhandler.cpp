#include "scriptedhandler.h"

#include <filesystem>
#include <system_error>

#include "foundation/pathinfo.h"

namespace ostest {

std::pair<bool, std::u16string> ScriptedHandler::copyFile(const std::u16string& source,
                                                          const std::u16string& destination) {
  ++copyCalls;
  if (failingCopies > 0) {
    --failingCopies;
    calls.push_back("copyFile threw");
    throw std::filesystem::filesystem_error("copy", std::make_error_code(std::errc::device_or_resource_busy));
  }
  std::pair<bool, std::u16string> result = PlainCopyHandler::copyFile(source, destination);
  if (result.first && !copyText.empty()) result.second = copyText;
  if (!result.first && !failText.empty()) result.second = failText;
  return result;
}

std::pair<bool, bool> ScriptedHandler::doDelete(std::u16string path) {
  const std::pair<bool, bool> real = PlainCopyHandler::doDelete(std::move(path));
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
