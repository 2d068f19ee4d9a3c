// Repeating a rename or move on the other side of a pair: one rename of the item, and for a
// file a copy-then-delete when the rename is refused.
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/durability.h"
#include "foundation/log.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"
#include "foundation/pathinfo.h"
#include "state/synclinks.h"
#include "state/syncpair.h"

namespace Ostrel {

namespace fs = std::filesystem;

namespace {

fs::path native(const std::u16string& p) { return fs::path(ostp::toNative(p)); }

// A copy in progress under a name that only this move uses; whatever is still there when
// the move ends (a copy that failed part-way) is removed.
class PartialCopy {
 public:
  explicit PartialCopy(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    path_ = target.parent_path() /
            ("." + target.filename().string() + ".move-" + std::to_string(::getpid()) + "-" +
             std::to_string(counter.fetch_add(1)));
  }
  ~PartialCopy() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  PartialCopy(const PartialCopy&) = delete;
  PartialCopy& operator=(const PartialCopy&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A moved name reaches the disk with its folder's sync, the old name's removal with the
// other's; both before the state names the new one.
void deferMoveSync(const fs::path& from, const fs::path& to) {
  deferFolderSync(to.parent_path().string());
  deferFolderSync(from.parent_path().string());
}

// The copy's bytes on the disk before it takes its name.
void syncCopy(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) throw std::system_error(err, std::generic_category(), "fsync " + path.string());
}

// The folder now holding a copy's name, synced before its source is removed. A file system
// that cannot sync folders gives no more than it has.
bool syncedBeforeRemoval(const fs::path& folder) {
  const int err = syncFolderNow(folder.string());
  if (err == 0 || err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS) return true;
  OST_LOG(Log::syncPair(), 0, "Could not sync folder %s: %s; the source of the move is kept", folder.string(),
          std::strerror(err));
  return false;
}

}  // namespace

bool SyncPair::moveFile(std::u16string src, std::u16string dest) {
  OST_LOG_OBJ(Log::syncPair(), 3, "src = %ls", src);
  OST_LOG_OBJ(Log::syncPair(), 3, "dest = %ls", dest);
  if (!ostp::exists(src)) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Can't move, %ls disappeared", src);
    return false;
  }
  if (syncCopyHandler->ignore(src)) return true;
  if (syncCopyHandler->ignore(dest)) return true;
  if (ostp::exists(dest) && !canOpenForRead(dest)) {
    OST_LOG_OBJ(Log::syncPair(), 3, "destination is in use: %ls", dest);
    return false;
  }

  const fs::path from = native(removeTrailingSlash(src));
  const fs::path to = native(removeTrailingSlash(dest));
  std::error_code ec;
  try {
    // Replaces an existing file at dest, as the move has always done.
    fs::rename(from, to, ec);
    if (!ec) {
      OST_LOG_OBJ(Log::syncPair(), 3, "boofs::rename() succeeded");
      deferMoveSync(from, to);
      return true;
    }
  } catch (const fs::filesystem_error& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "Couldn't move file: %s", e.what());
    OST_LOG_OBJ(Log::syncPair(), 0, "boost::system::error_code %s", e.code().message());
    return false;
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
    return false;
  } catch (...) {
    OST_LOG_OBJ(Log::syncPair(), 0, "unknown exception");
    return false;
  }

  OST_LOG_OBJ(Log::syncPair(), 3, "%s", ec.message());
  OST_LOG_OBJ(Log::syncPair(), 3, "rename() failed, resorting to manual             (copy/delete in dest).");
  try {
    if (fs::is_directory(from)) {
      // A folder is moved by a rename or not at all: a half-copied tree at dest would be
      // taken for the moved folder. The one failure worth a second try is a missing parent.
      if (fs::exists(to.parent_path())) return false;
      makeFolders(to.parent_path().string());
      fs::rename(from, to, ec);
      if (ec) OST_LOG_OBJ(Log::syncPair(), 0, "Couldn't move folder: %s", ec.message());
      else deferMoveSync(from, to);
      return !ec;
    }
    const std::vector<std::string> holding = makeFolders(to.parent_path().string());
    // The copy is made under a name of its own beside dest and renamed over it only when
    // complete and on the disk: a copy cut off half-way is removed, never left at dest, and
    // the source goes only once a power cut can no longer take the copy's bytes or name.
    const PartialCopy part(to);
    fs::copy_file(from, part.path(), fs::copy_options::none);
    fs::last_write_time(part.path(), fs::last_write_time(from));
    syncCopy(part.path());
    fs::rename(part.path(), to);
    if (!syncedBeforeRemoval(to.parent_path())) return false;
    for (const std::string& folder : holding)
      if (!syncedBeforeRemoval(folder)) return false;
    deferFolderSync(from.parent_path().string());
    if (!fs::remove(from)) {
      // The source went away meanwhile: nothing was moved.
      std::error_code ignored;
      fs::remove(to, ignored);
      return false;
    }
    return true;
  } catch (const fs::filesystem_error& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "filesystem_error: %s", e.what());
  } catch (const std::system_error& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "system_error: %s", e.what());
  } catch (const boost::system::system_error& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "system_error: %s", e.what());
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::syncPair(), 0, "%s", e.what());
  } catch (...) {
    OST_LOG_OBJ(Log::syncPair(), 0, "unknown exception");
  }
  return false;
}

bool SyncPair::needsTrailingSlash(const std::u16string& path) {
  if (path.empty()) return false;
  if (!ostp::isDirectory(path)) return false;
  return path.back() != u'/';
}

}  // namespace Ostrel
