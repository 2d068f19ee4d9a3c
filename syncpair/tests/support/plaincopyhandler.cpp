#include "plaincopyhandler.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include <ostplatform/filestatus.h>
#include <ostplatform/utf.h>

#include "foundation/pathinfo.h"
#include "foundation/skiprules.h"
#include "foundation/textutil.h"

namespace ostest {

namespace fs = std::filesystem;

namespace {

fs::path native(const std::u16string& p) { return fs::path(ostp::toNative(p)); }

void copyTime(const fs::path& from, const fs::path& to) {
  fs::last_write_time(to, fs::last_write_time(from));
}

}  // namespace

PlainCopyHandler::PlainCopyHandler(std::u16string srcRoot, std::u16string destRoot, std::u16string tempFolder,
                                   std::u16string suffix)
    : srcRoot_(std::move(srcRoot)),
      destRoot_(std::move(destRoot)),
      tempFolder_(std::move(tempFolder)),
      suffix_(std::move(suffix)) {}

PlainCopyHandler::~PlainCopyHandler() {
  if (destroyedCounter != nullptr) ++*destroyedCounter;
}

void PlainCopyHandler::record(const std::string& op, const std::u16string& a, const std::u16string& b) {
  std::string line = op + " " + ostp::toNative(Ostrel::PathInfo::slashForm(a));
  if (!b.empty()) line += " " + ostp::toNative(Ostrel::PathInfo::slashForm(b));
  calls.push_back(line);
}

bool PlainCopyHandler::under(const std::u16string& path, const std::u16string& root) const {
  return !root.empty() && Ostrel::pathStartsWith(path, root);
}

std::pair<bool, std::u16string> PlainCopyHandler::copyFile(const std::u16string& source,
                                                           const std::u16string& destination) {
  record("copyFile", source, destination);
  if (beforeCopy && !beforeCopy(source, destination)) return {false, u""};
  const std::u16string target = handleName(destination);
  const fs::path from = native(source);
  const fs::path to = native(target);
  if (!fs::exists(from)) return {false, u""};
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  if (keepTimes) copyTime(from, to);
  if (afterCopy) afterCopy(source, destination);
  return {true, u""};
}

bool PlainCopyHandler::copyDir(const std::u16string& source, const std::u16string& destination) {
  record("copyDir", source, destination);
  fs::create_directories(native(destination));
  return true;
}

std::vector<std::u16string> PlainCopyHandler::conflictCopy(std::u16string& fromPath, std::u16string& toPath) {
  record("conflictCopy", fromPath, toPath);
  // As the engine's handler does it: one conflict name made from the plain name and one
  // reading of the clock, free on both sides and mapped to each side's name; each side
  // receives the other side's version; an empty list when a copy fails.
  const auto plainOf = [this](const std::u16string& p) {
    const bool suffixed = !suffix_.empty() && under(p, destRoot_) && Ostrel::endsWithNoCase(p, suffix_);
    return suffixed ? p.substr(0, p.size() - suffix_.size()) : p;
  };
  std::u16string fromConflict, toConflict;
  for (long long stamp = static_cast<long long>(std::time(nullptr));; ++stamp) {
    const std::string text = "." + std::to_string(stamp) + ".ostrel_conflict";
    const std::u16string tail(text.begin(), text.end());
    fromConflict = handleName(plainOf(fromPath) + tail);
    toConflict = handleName(plainOf(toPath) + tail);
    if (!fs::exists(native(fromConflict)) && !fs::exists(native(toConflict))) break;
  }
  if (!copyFile(fromPath, toConflict).first) return {};
  if (!copyFile(toPath, fromConflict).first) {
    std::error_code ec;
    fs::remove(native(toConflict), ec);
    return {};
  }
  return {fromConflict, toConflict};
}

std::u16string PlainCopyHandler::handleName(std::u16string path) {
  if (suffix_.empty()) return path;
  if (ostp::isDirectory(path)) return path;
  return handleFileName(std::move(path));
}

std::u16string PlainCopyHandler::handleFileName(std::u16string path) {
  if (suffix_.empty()) return path;
  const bool hasSuffix = Ostrel::endsWithNoCase(path, suffix_);
  if (under(path, srcRoot_) || under(path, tempFolder_)) {
    return hasSuffix ? path.substr(0, path.size() - suffix_.size()) : path;
  }
  if (under(path, destRoot_)) return hasSuffix ? path : path + suffix_;
  return hasSuffix ? path.substr(0, path.size() - suffix_.size()) : path;
}

void PlainCopyHandler::deleteStatus(bool deleted, std::u16string path) {
  record(deleted ? "deleteStatus ok" : "deleteStatus failed", path);
}

bool PlainCopyHandler::mayRename(std::u16string from, std::u16string to) {
  record("mayRename", from, to);
  return allowRename;
}

bool PlainCopyHandler::ignore(std::u16string path) {
  if (onIgnore) onIgnore(path);
  if (!suffix_.empty() && under(path, srcRoot_) && Ostrel::endsWithNoCase(path, suffix_)) return true;
  if (Ostrel::shouldSkipPath(path)) return true;
  return ignoredNames.count(Ostrel::PathInfo::unprobed(path).fileNameOf()) != 0;
}

std::optional<bool> PlainCopyHandler::ignoredQuietly(const std::u16string& path, const ostp::FileStatus& own) {
  if (onIgnore) return std::nullopt;
  if (!suffix_.empty() && under(path, srcRoot_) && Ostrel::endsWithNoCase(path, suffix_)) return true;
  if (Ostrel::shouldSkipPath(path, own)) return true;
  return ignoredNames.count(Ostrel::PathInfo::unprobed(path).fileNameOf()) != 0;
}

std::pair<bool, bool> PlainCopyHandler::doDelete(std::u16string path) {
  record("doDelete", path);
  const std::u16string a = Ostrel::PathInfo(path).absPath();
  for (const auto* root : {&srcRoot_, &destRoot_}) {
    if (!root->empty() && Ostrel::PathInfo(*root).absPath() == a) return {false, false};
  }
  // As the real handler does, the entry is deleted under the name it carries on its side.
  const std::u16string onDisk = handleName(path);
  std::error_code ec;
  fs::remove_all(native(onDisk), ec);
  const bool ok = !ec && !fs::exists(native(onDisk));
  deleteStatus(ok, onDisk);
  return {ok, ok};
}

std::optional<Ostrel::KnownHash> PlainCopyHandler::takeKnownHash(const std::u16string& path) {
  for (auto it = knownHashes.begin(); it != knownHashes.end(); ++it) {
    if (it->path != path) continue;
    Ostrel::KnownHash known = std::move(*it);
    knownHashes.erase(it);
    return known;
  }
  return std::nullopt;
}

}  // namespace ostest
