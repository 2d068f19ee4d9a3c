#pragma once
// Small views of a test's folders and of what the copy handler was asked to do.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace Ostrel {
class SyncPair;
}

namespace ostest {

class ScriptedHandler;

// Every file below root (no folders, no ".rid"), relative path to content.
std::map<std::string, std::string> filesUnder(const std::filesystem::path& root);
// How many recorded handler calls are of the operation op ("copyFile", "doDelete", ...).
size_t callsOf(const std::vector<std::string>& calls, const std::string& op);
// Gives the pair a scripted handler (which the pair owns) and returns it.
ScriptedHandler* installScripted(Ostrel::SyncPair& pair);

}  // namespace ostest
