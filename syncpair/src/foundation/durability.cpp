#include "foundation/durability.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "foundation/log.h"

namespace Ostrel {

namespace {

struct Deferred {
  std::mutex lock;
  // Held through a whole round of syncs: a state write that finds the folders taken by a
  // round still running (another pair's, or another list's) waits until they are synced.
  std::mutex round;
  std::set<std::string> folders;
  std::function<int(const std::string&)> sync;
};

Deferred& deferred() {
  static Deferred state;
  return state;
}

int realFolderSync(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int r = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return r;
}

}  // namespace

void deferFolderSync(const std::string& folder) {
  Deferred& d = deferred();
  const std::lock_guard<std::mutex> guard(d.lock);
  d.folders.insert(folder);
}

std::vector<std::string> makeFolders(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> holding;
  std::error_code ec;
  for (fs::path p = folder; !p.empty() && p.has_relative_path() && !fs::exists(p, ec); p = p.parent_path())
    holding.push_back(p.parent_path().string());
  fs::create_directories(folder);
  for (const std::string& h : holding) deferFolderSync(h);
  return holding;
}

int syncFolderNow(const std::string& folder) {
  std::function<int(const std::string&)> sync;
  {
    Deferred& d = deferred();
    const std::lock_guard<std::mutex> guard(d.lock);
    sync = d.sync;
  }
  return sync ? sync(folder) : realFolderSync(folder);
}

bool syncDeferredFolders() {
  Deferred& d = deferred();
  const std::lock_guard<std::mutex> round(d.round);
  std::set<std::string> folders;
  {
    const std::lock_guard<std::mutex> guard(d.lock);
    folders.swap(d.folders);
  }
  std::set<std::string> failed;
  for (const std::string& folder : folders) {
    const int err = syncFolderNow(folder);
    // A folder removed since then took its entries with it.
    if (err == 0 || err == ENOENT || err == ENOTDIR) continue;
    // A file system that cannot sync folders at all (some network and user-space ones) gives
    // no more than it has: failing here would keep every later state write from happening.
    if (err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS) {
      OST_LOG(Log::syncPair(), 1, "Folder %s cannot be synced on its file system: %s", folder, std::strerror(err));
      continue;
    }
    OST_LOG(Log::syncPair(), 0, "Could not sync folder %s: %s", folder, std::strerror(err));
    failed.insert(folder);
  }
  if (failed.empty()) return true;
  // Its names are still not safe: every later state write tries it again and fails with it
  // until it is synced, instead of recording them as if they were.
  const std::lock_guard<std::mutex> guard(d.lock);
  d.folders.merge(failed);
  return false;
}

bool hasDeferredFolders() {
  Deferred& d = deferred();
  const std::lock_guard<std::mutex> guard(d.lock);
  return !d.folders.empty();
}

void setFolderSyncForTest(std::function<int(const std::string&)> sync) {
  Deferred& d = deferred();
  const std::lock_guard<std::mutex> guard(d.lock);
  d.sync = std::move(sync);
}

}  // namespace Ostrel
