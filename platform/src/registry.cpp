/*
 * Keeps a registry of string values in one JSON file, as a flat object: each member name is a full
 * key path and its value is an object of value names and strings. Each operation checks and
 * converts its arguments first, then builds a Store, which takes a file lock, loads the tree and
 * holds the lock until it is destroyed. Callers look at error() before touching the tree, and
 * changes reach the disk only through save(). A thread must not build a second Store while one is
 * alive, since its flock would wait for ever.
 */
#include "ostplatform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"

namespace ostp {

namespace {

namespace fs = std::filesystem;

std::string rootName(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::ClassesRoot: return "HKEY_CLASSES_ROOT";
    case RegistryRoot::CurrentUser: return "HKEY_CURRENT_USER";
    case RegistryRoot::LocalMachine: return "HKEY_LOCAL_MACHINE";
  }
  return "HKEY_CLASSES_ROOT";
}

// Lowers ASCII letters only, so UTF-8 bytes of other letters pass unchanged and keys that differ
// in the case of such letters stay distinct.
std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The full path of key under root, or false for a key path that is not valid (empty
// components, or text that is not valid UTF-16).
bool fullPath(RegistryRoot root, std::u16string_view key, std::string& out) {
  std::string utf8;
  if (key.empty() || !encodeUtf8(key, utf8)) return false;
  if (utf8.front() == '\\' || utf8.back() == '\\' || utf8.find("\\\\") != std::string::npos) return false;
  // For CurrentUser and "Software\App" this gives "HKEY_CURRENT_USER\Software\App".
  out = rootName(root) + "\\" + utf8;
  return true;
}

// The whole file under its lock.
class Store {
 public:
  Store() {
    path_ = registryFile();
    std::error_code ec;
    fs::create_directories(fs::path(path_).parent_path(), ec);
    // The lock sits on a separate file because save() replaces the registry file by rename; a lock
    // on that file would stay with the replaced one.
    lock_ = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0) {
      error_ = win32PathFromErrno(errno);
      return;
    }
    while (::flock(lock_, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;  // no file yet: an empty registry
    std::stringstream text;
    text << in.rdbuf();
    // An empty file counts as an empty registry, not as a parse error.
    if (text.str().empty()) return;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, text, &tree_, &errors) || !tree_.isObject()) error_ = kErrorBadDb;
  }
  ~Store() {
    if (lock_ >= 0) ::close(lock_);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  uint32_t error() const { return error_; }
  Json::Value& tree() { return tree_; }

  // The stored spelling of key, or empty.
  std::string find(const std::string& key) const {
    const std::string folded = fold(key);
    for (const auto& name : tree_.getMemberNames())
      if (fold(name) == folded) return name;
    return {};
  }

  uint32_t save() {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    // The temporary file is in the target's folder, so the rename stays on one file system and
    // readers find either the old content or the new.
    const std::string tmp = path_ + ".tmp" + std::to_string(::getpid());
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << Json::writeString(builder, tree_) << "\n";
      // Flushing first makes a failed write of buffered data show in the stream state tested next.
      out.flush();
      if (!out) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return kErrorDiskFull;
      }
    }
    if (std::rename(tmp.c_str(), path_.c_str()) != 0) return win32FromErrno(errno);
    return kErrorSuccess;
  }

 private:
  std::string path_;
  int lock_ = -1;
  uint32_t error_ = kErrorSuccess;
  Json::Value tree_{Json::objectValue};
};

}  // namespace

// A variable set to an empty string counts as unset and falls through to the next choice.
std::string registryFile() {
  if (const char* file = std::getenv("OST_REGISTRY_FILE"); file && *file) return file;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
    return std::string(config) + "/ostrel/registry.json";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.config/ostrel/registry.json";
}

uint32_t regSetString(RegistryRoot root, std::u16string_view key, std::u16string_view name,
                      std::u16string_view data) {
  std::string path, name8, data8;
  if (!fullPath(root, key, path) || !encodeUtf8(name, name8) || !encodeUtf8(data, data8))
    return kErrorInvalidParameter;
  Store store;
  if (store.error()) return store.error();
  // Every key on the way down exists afterwards, as a created key's parents do.
  for (size_t cut = path.find('\\'); cut != std::string::npos; cut = path.find('\\', cut + 1)) {
    const std::string parent = path.substr(0, cut);
    // For "HKEY_CURRENT_USER\A\B" the first cut is the bare root, which gets no entry, and the
    // second adds "HKEY_CURRENT_USER\A".
    if (parent.find('\\') != std::string::npos && store.find(parent).empty())
      store.tree()[parent] = Json::Value(Json::objectValue);
  }
  // Reusing the stored spelling keeps one entry per key when callers differ in case. Value names,
  // in contrast, are matched exactly.
  std::string stored = store.find(path);
  if (stored.empty()) {
    stored = path;
    store.tree()[stored] = Json::Value(Json::objectValue);
  }
  store.tree()[stored][name8] = data8;
  return store.save();
}

uint32_t regGetString(RegistryRoot root, std::u16string_view key, std::u16string_view name, std::u16string& data) {
  std::string path, name8;
  if (!fullPath(root, key, path) || !encodeUtf8(name, name8)) return kErrorInvalidParameter;
  Store store;
  if (store.error()) return store.error();
  const std::string stored = store.find(path);
  if (stored.empty()) return kErrorFileNotFound;
  const Json::Value& values = store.tree()[stored];
  // A missing value and one that is not a string give the same result as a missing key.
  if (!values.isObject() || !values.isMember(name8) || !values[name8].isString()) return kErrorFileNotFound;
  return decodeUtf8(values[name8].asString(), data) ? kErrorSuccess : kErrorBadDb;
}

bool regKeyExists(RegistryRoot root, std::u16string_view key) {
  std::string path;
  if (!fullPath(root, key, path)) return false;
  Store store;
  return store.error() == kErrorSuccess && !store.find(path).empty();
}

uint32_t regDeleteTree(RegistryRoot root, std::u16string_view key) {
  std::string path;
  if (!fullPath(root, key, path)) return kErrorInvalidParameter;
  Store store;
  if (store.error()) return store.error();
  if (store.find(path).empty()) return kErrorFileNotFound;
  // The added backslash limits the match to subkeys: deleting "Software\App" takes
  // "Software\App\X" but leaves "Software\App2".
  const std::string folded = fold(path), below = folded + "\\";
  // getMemberNames returns a separate list, so removing members does not disturb the loop.
  for (const auto& name : store.tree().getMemberNames()) {
    const std::string f = fold(name);
    if (f == folded || f.compare(0, below.size(), below) == 0) store.tree().removeMember(name);
  }
  return store.save();
}

}  // namespace ostp
