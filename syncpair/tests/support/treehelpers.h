#pragma once
// Small views of a test's folders and of what the copy handler was asked to do.
#include <sys/types.h>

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
// The inodes of the files without a name that this process holds open in folder (made there
// with O_TMPFILE and not linked), in ascending order.
std::vector<ino_t> unnamedFilesIn(const std::filesystem::path& folder);
// How many recorded handler calls are of the operation op ("copyFile", "doDelete", ...).
size_t callsOf(const std::vector<std::string>& calls, const std::string& op);
// Gives the pair a scripted handler (which the pair owns) and returns it.
ScriptedHandler* installScripted(Ostrel::SyncPair& pair);

}  // namespace ostest
