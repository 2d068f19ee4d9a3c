// Standalone encryption and decryption of one file, each call with a copy handler of its own.
#include "copy/singlefile.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "copy/containers.h"
#include "copy/cryptosynccopyhandler.h"
#include "copy/placefile.h"
#include "copy/preparedcopies.h"
#include "foundation/md5.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"

namespace Ostrel {

namespace fs = std::filesystem;

std::function<void(const std::u16string& container)> singleEncryptWritten;

namespace {

void toStderr(const std::string& text) { std::fputs(text.c_str(), stderr); }
void toStderr(const std::string& before, const std::u16string& path, const std::string& after = {}) {
  toStderr(before + ostp::toNative(path) + after);
}

// The two texts name one file: equal texts, or one device and inode behind both (another
// spelling, a link). The destination is read while the source is, so writing it would
// destroy what is being read.
bool sameFile(const std::u16string& source, const std::u16string& destination) {
  if (source == destination) return true;
  struct stat a {}, b {};
  if (::stat(ostp::toNative(source).c_str(), &a) != 0 || ::stat(ostp::toNative(destination).c_str(), &b) != 0) {
    return false;
  }
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isFile(const std::u16string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(ostp::toNative(path)), ec);
}

std::u16string workFolderOf(const std::u16string& tempFolder, const std::u16string& source) {
  std::u16string folder = tempFolder;
  if (!folder.empty() && folder.back() != u'/') folder += u'/';
  return folder + md5HexWide(source);
}

// The work folder fresh: a folder left by a failed call may hold an older content file.
void freshFolder(const std::u16string& folder) {
  const fs::path p(ostp::toNative(folder));
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p);
}

constexpr char kSameFile[] = "Not sure what's up... source file = destination file.";

}  // namespace

bool singleEncrypt(const std::u16string& source, const std::u16string& destination, const std::u16string& tempFolder,
                   const std::string& assetId, int32_t seq, const std::string& key, bool compress) {
  try {
    if (sameFile(source, destination)) {
      toStderr(kSameFile);
      return false;
    }
    if (!isFile(source)) {
      toStderr("Source file is missing.");
      return false;
    }
    const std::u16string work = workFolderOf(tempFolder, source);
    std::printf("--------------- %s\n", ostp::toNative(work).c_str());
    freshFolder(work);
    const std::u16string metaFile = work + u"/" + kMetaMemberName;
    std::printf("\n\n\n--------------- %s\n", ostp::toNative(metaFile).c_str());
    std::fflush(stdout);

    CryptoSyncCopyHandler handler;
    handler.setCompressionFlag(compress ? 1 : 0);
    ZeroingText archPass;
    unsigned char wrapIv[CryptoSyncCopyHandler::kWrapIvLength];
    handler.generateArchivePassword(archPass, wrapIv);
    const std::string wrapped = handler.encryptArchivePassword(archPass.str(), key, wrapIv);
    if (!wrapped.empty()) handler.writeMetaFile(metaFile, assetId + ":" + std::to_string(seq), wrapped);
    if (!isFile(metaFile)) {
      toStderr("Couldn't write temp. metadata file: ", metaFile);
      return false;
    }
    // Built beside the metadata file and renamed over the destination only when whole.
    const std::u16string built = work + u"/container";
    const std::optional<SourceIdentity> before = SourceIdentity::of(source);
    const int r = zipenc_meta_w(source.c_str(), built.c_str(), archPass.str().c_str(), metaFile.c_str(),
                                handler.getCompressionFlag());
    if (r != 0) {
      // A write that failed is the temp folder's, where the container is made: said with it.
      const std::string why = writeFailureText(r);
      toStderr("singleEncrypt() Couldn't encrypt ", source,
               why.empty() ? " (" + std::to_string(r) + ")"
                           : ": the container could not be written in " + ostp::toNative(tempFolder) + ": " + why);
      return false;
    }
    if (singleEncryptWritten) singleEncryptWritten(built);
    // The container replaces the destination only when it gives back the source's bytes.
    const std::u16string mismatch = containerMismatch(built, archPass.str().c_str(), source);
    const std::optional<SourceIdentity> after = SourceIdentity::of(source);
    std::string why;
    if (!before || !after || !(*before == *after)) why = "it changed while it was read";
    else if (!mismatch.empty()) why = ostp::toNative(mismatch);
    if (!why.empty()) {
      toStderr("singleEncrypt() Couldn't encrypt ", source, ": " + why);
      std::error_code ec;
      fs::remove_all(fs::path(ostp::toNative(work)), ec);
      return false;
    }
    // The toolkit brought the container to the disk before it named it: on the same file
    // system it takes the destination's name as it is, without a second copy.
    placeFinished(built, destination, NameSync::Now);
    fs::remove_all(fs::path(ostp::toNative(work)));
    return true;
  } catch (const std::exception& e) {
    toStderr(std::string("singleEncrypt() ") + e.what());
    return false;
  }
}

bool singleDecrypt(const std::u16string& source, const std::u16string& destination, const std::u16string& tempFolder,
                   const std::string& assetId, int32_t seq, const std::string& key) {
  try {
    if (sameFile(source, destination)) {
      toStderr(kSameFile);
      return false;
    }
    if (!isFile(source)) {
      toStderr("", source, " doesn't exist.");
      return false;
    }
    if (ostp::exists(destination) && !canOpenForReadWrite(destination)) {
      toStderr("Destination file locked. ", destination);
      return false;
    }
    const std::u16string work = workFolderOf(tempFolder, source);
    freshFolder(work);

    ZeroingText archPass;
    {
      CryptoSyncCopyHandler handler;
      handler.setInsideFolder(source);
      handler.setTempFolder(work);
      handler.setAssetKey(assetId, seq, key, u"");
      std::vector<std::string> list;
      {
        std::lock_guard<std::mutex> lock(handler.mutex);
        list = handler.getPasswordsForFile(source);
      }
      if (list.size() == 2) archPass.assign(std::move(list[1]));
      for (std::string& s : list) cleanseString(s);
    }
    if (archPass.empty()) return false;

    // The content goes straight into a file without a name beside the destination: no
    // plaintext in the work folder, none left by a kill.
    StagedFile staged(destination);
    ContentSum sum;
    int64_t modified = 0;
    const int r = zip_content_to_fd_w(source.c_str(), archPass.str().c_str(), staged.fd(), sum, &modified);
    std::error_code ec;
    fs::remove_all(fs::path(ostp::toNative(work)), ec);
    if (r == kNoContentMember) {
      toStderr("singleDecrypt() Couldn't decrypt archive ", source, ": it holds no content member");
      return false;
    }
    if (r != 0) {
      // A sound container can fail on its way into the destination (its disk full): that is
      // said too, or the user looks for the fault in the container.
      if (const std::string trouble = staged.writeTrouble(); !trouble.empty()) {
        toStderr("singleDecrypt() Couldn't write ", destination, ": " + trouble);
      }
      toStderr("singleDecrypt() Couldn't decrypt archive ", source);
      return false;
    }
    staged.publish(modified, NameSync::Now);
    toStderr("singleDecrypt() " + std::to_string(ec.value()) + " " + ec.message());
    return true;
  } catch (const std::exception& e) {
    toStderr(std::string("singleDecrypt() ") + e.what());
    return false;
  }
}

}  // namespace Ostrel
