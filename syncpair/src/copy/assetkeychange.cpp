// Asset key change: the containers of a tree get their archive passwords wrapped under a new
// asset key. The content stays as it is; only the metadata member is rewritten.
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "copy/cryptosynccopyhandler.h"
#include "copy/placefile.h"
#include "foundation/log.h"
#include "foundation/pathinfo.h"
#include "foundation/textutil.h"
#include "ostplatform/utf.h"

#include <sys/stat.h>

namespace Ostrel {

namespace fs = std::filesystem;

namespace {

// The entries below root, listed before anything is renamed, so a container renamed during
// the walk is never visited twice. Links to folders are not followed.
std::vector<fs::path> listTree(const fs::path& root) {
  std::vector<fs::path> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    entries.push_back(it->path());
  }
  return entries;
}

// What tells one version of a container from another: its file, size and time.
using Version = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t>;
std::optional<Version> versionOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Version{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Wipes the key copies of the one-entry asset map, however the walk ends.
struct AssetMapWipe {
  std::map<std::string, std::string>& assets;
  ~AssetMapWipe() {
    for (auto& entry : assets) cleanseString(entry.second);
  }
};

}  // namespace

int32_t CryptoSyncCopyHandler::changeAssetKey(const std::u16string& folder, const std::string& assetId, int32_t seq,
                                              const std::string& key, std::u16string& errorText,
                                              bool untransformNames,
                                              std::vector<std::pair<std::u16string, std::u16string>>* renamed) {
  std::lock_guard<std::mutex> lock(mutex);
  errorText.clear();
  int32_t count = 0;
  const std::u16string root = PathInfo(folder).absPath();
  OST_LOG_OBJ(Log::copyHandler(), 2, "asset = %s cp = %ls", assetId, root);
  std::error_code ec;
  if (!fs::is_directory(fs::path(ostp::toNative(root)), ec)) return -1;
  if (isInsideFolder(root)) return -1;
  // A blank asset id or key would leave every container listing an asset nobody can open.
  if (assetId.empty() || key.empty()) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "No asset id or key to re-key %ls with", root);
    return -1;
  }

  std::map<std::string, std::string> assets{{assetId + ":" + std::to_string(seq), key}};
  AssetMapWipe wipe{assets};
  std::u16string current;
  try {
    for (const fs::path& entry : listTree(fs::path(ostp::toNative(root)))) {
      current = PathInfo::slashForm(ostp::fromNative(entry.string()));
      OST_LOG_OBJ(Log::copyHandler(), 1, "curr=%ls", current);
      const fs::file_status st = fs::symlink_status(entry);
      if (!fs::is_regular_file(st) || !hasExtension(current)) continue;

      // The container as the walk found it: it is replaced only while it is still that one.
      const std::optional<Version> found = versionOf(entry);
      if (!found) continue;  // gone since the listing
      const fs::file_time_type mtime = fs::last_write_time(entry);
      const std::u16string work = genTempPath(current) + u"_chas";
      const fs::path workPath(ostp::toNative(work));
      fs::copy_file(entry, workPath, fs::copy_options::overwrite_existing);
      if (!fs::exists(workPath)) {
        OST_LOG_OBJ(Log::copyHandler(), 0, "Error copying temp file: %ls", work);
      } else if (insertAssetsIntoOstrel(work, assets, true)) {
        OST_LOG_OBJ(Log::copyHandler(), 2, "Insert (to temp) success: %ls\n", work);
        // The container takes the work copy's bytes in one step, with the time it had: a
        // cloud folder sees one change, and never half a container. Another machine's
        // version saved there since the copy was taken keeps the name: re-keying the older
        // one over it would lose that save on every machine.
        fs::last_write_time(workPath, mtime);
        const auto unchanged = [&](const std::u16string& there) {
          return versionOf(fs::path(ostp::toNative(there))) == found;
        };
        if (placeFinishedOver(work, current, NameSync::Now, {}, unchanged)) {
          ++count;
        } else {
          OST_LOG_OBJ(Log::copyHandler(), 0, "Changed while re-keyed, left as it is: %ls", current);
        }
        fs::remove(workPath);
      } else {
        OST_LOG_OBJ(Log::copyHandler(), 0, "Couldn't update assets in %ls", work);
      }

      if (untransformNames && isEncryptedName(current)) {
        const std::u16string plain = ensureSuffix(untransformNameWith(current, true), u".ostrel");
        OST_LOG_OBJ(Log::copyHandler(), 1, "FNE encountered, untransform. %ls", plain);
        // A name that cannot be decrypted comes back unchanged: nothing to rename.
        if (plain != current) {
          renameNoReplace(current, plain, ec);
          if (ec) throw fs::filesystem_error("rename", entry, fs::path(ostp::toNative(plain)), ec);
          if (renamed != nullptr) renamed->emplace_back(current, plain);
        }
      }
    }
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "%s", e.what());
    std::u16string cause;
    utf8ToWide(e.what(), cause);
    errorText = u"Error changing asset key for " + current + u": " + cause;
    return -2;
  }
  return count;
}

}  // namespace Ostrel
