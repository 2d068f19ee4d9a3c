#include "treehelpers.h"

#include <algorithm>

#include "pairfixture.h"
#include "scriptedhandler.h"
#include "state/syncpair.h"

namespace ostest {

std::map<std::string, std::string> filesUnder(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().filename() != ".rid")
      out[std::filesystem::relative(e.path(), root).generic_string()] = readBytes(e.path());
  }
  return out;
}

size_t callsOf(const std::vector<std::string>& calls, const std::string& op) {
  return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(op + " ", 0) == 0; });
}

ScriptedHandler* installScripted(Ostrel::SyncPair& pair) {
  auto* scripted = new ScriptedHandler(pair.srcRoot, pair.destRoot, pair.tempFolder);
  scripted->tempRoot = pair.tempFolder;
  pair.setSyncCopyHandler(scripted);
  return scripted;
}

}  // namespace ostest
