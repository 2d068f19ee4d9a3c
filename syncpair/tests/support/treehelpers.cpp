/*
 * Lets a test compare a folder tree as a path-to-content map, find this process's open nameless
 * files, count logged handler calls and give a pair a scripted copy handler.
 */
#include "treehelpers.h"

#include <sys/stat.h>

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

std::vector<ino_t> unnamedFilesIn(const std::filesystem::path& folder) {
  // Such a file reads through its descriptor as "<folder>/#<inode> (deleted)".
  const std::string prefix = std::filesystem::canonical(folder).string() + "/#";
  std::vector<ino_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // A descriptor whose link cannot be read is skipped, as are those pointing elsewhere.
    if (ec || target.rfind(prefix, 0) != 0 || !target.ends_with(" (deleted)")) continue;
    struct stat st {};
    // stat follows the link to the open file itself; a link count of 0 rules out a real file that
    // merely has such a name.
    if (::stat(e.path().c_str(), &st) == 0 && st.st_nlink == 0) out.push_back(st.st_ino);
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t callsOf(const std::vector<std::string>& calls, const std::string& op) {
  // The added space makes "copyFile" match "copyFile threw" but not an entry starting with
  // "copyFileKnown".
  return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(op + " ", 0) == 0; });
}

ScriptedHandler* installScripted(Ostrel::SyncPair& pair) {
  // The folders are read from the pair here, so set them before calling this.
  auto* scripted = new ScriptedHandler(pair.srcRoot, pair.destRoot, pair.tempFolder);
  scripted->tempRoot = pair.tempFolder;
  pair.setSyncCopyHandler(scripted);
  return scripted;
}

}  // namespace ostest
