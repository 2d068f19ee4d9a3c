/*
 * Reads where a symbolic link points and turns the answer into a full path, and opens or tests
 * files for reading with errors given as Windows-style codes. Link resolution runs in two layers:
 * the inner one asks the file system and hands back the link's text as stored, the outer one
 * strips prefixes, anchors relative text at the link's folder and turns exceptions into a result
 * code. The read helpers share one path length limit, checked before the platform layer is called.
 */
#include "state/synclinks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/log.h"
#include "foundation/skiprules.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"
#include "ostplatform/winfile.h"
#include "ostplatform/winfs.h"
#include "foundation/pathinfo.h"

namespace Ostrel {

namespace {
constexpr size_t kMaxReadPath = kPlatformPathLimit;
}

int win_resolve_sym_or_junc(const std::u16string& path, std::u16string& target) {
  const ResolveCodes codes;
  std::string native;
  if (!ostp::encodeUtf8(path, native)) {
    OST_LOG(Log::syncPair(), 0, "Error getting file attributes: %08x", ostp::kErrorInvalidName);
    return codes.failed;
  }
  struct stat st {};
  // lstat describes the link itself; stat would follow it, and the link test below could never
  // succeed.
  if (::lstat(native.c_str(), &st) != 0) {
    OST_LOG(Log::syncPair(), 0, "Error getting file attributes: %08x", ostp::win32FromErrno(errno));
    return codes.failed;
  }
  if (!S_ISLNK(st.st_mode)) {
    OST_LOG(Log::syncPair(), 3, "File '%ls' is not a junction or symlink.", path);
    return codes.notReparsePoint;
  }
  OST_LOG(Log::syncPair(), 3, "File is a symbolic link%s", ".");
  std::vector<char> buf(16384);
  const ssize_t n = ::readlink(native.c_str(), buf.data(), buf.size());
  // readlink cuts a long target without an error, so a count that fills the buffer may be a
  // partial path and is refused: 16383 bytes pass, 16384 fail. errno is meaningful only when n is
  // negative.
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
    OST_LOG(Log::syncPair(), 0, "Error getting reparse point data: %08x\n",
            n < 0 ? ostp::win32FromErrno(errno) : static_cast<uint32_t>(ostp::kErrorFilenameExcedRange));
    return codes.failed;
  }
  std::u16string raw;
  // readlink writes no terminating zero, so the length has to come from n.
  if (!ostp::decodeUtf8(std::string_view(buf.data(), static_cast<size_t>(n)), raw)) {
    OST_LOG(Log::syncPair(), 0, "Error getting reparse point data: %08x\n", ostp::kErrorInvalidName);
    return codes.failed;
  }
  target = raw;
  OST_LOG(Log::syncPair(), 3, "Symbolic link substitute name: %ls", target);
  return codes.symbolicLink;
}

int resolve_sym_or_junc(const std::u16string& path, std::u16string& target) {
  const ResolveCodes codes;
  if (path.empty()) return codes.emptyPath;
  try {
    const int code = win_resolve_sym_or_junc(path, target);
    if (!target.empty()) {
      static const std::u16string systemPrefix = u"\\??\\";
      // Each search restarts at the front, so a prefix formed by joining the text around an erased
      // one is removed too.
      for (size_t at; (at = target.find(systemPrefix)) != std::u16string::npos;) target.erase(at, systemPrefix.size());
      // A relative target names a place beside the link, not in the current folder.
      if (!target.empty() && target.front() != u'/') {
        // For the link "/a/b/link/" with target "../c", the trailing slash goes first, then the
        // last name, leaving "/a/b/"; the target becomes "/a/b/../c" before absPath sees it. With
        // the slash left on, the link itself would be taken for the folder.
        std::u16string linkFolder = PathInfo::slashForm(ostp::absolute(path));
        while (linkFolder.size() > 1 && linkFolder.back() == u'/') linkFolder.pop_back();
        linkFolder = linkFolder.substr(0, linkFolder.rfind(u'/') + 1);
        target = linkFolder + target;
      }
      target = PathInfo(target).absPath();
    }
    return code;
  } catch (const std::exception& e) {
    OST_LOG(Log::syncPair(), 0, "%s", e.what());
    return codes.exception;
  }
}

void setFileHidden(std::u16string) {}

void setFileNormal(std::u16string) {}

// The caller owns the returned array and frees it with delete[].
char16_t* newWideCString(const std::u16string& text) {
  // The size must still be expressible as a 32-bit byte count.
  const uint64_t units = static_cast<uint64_t>(text.size()) + 1;
  // units includes the terminator, so at most 2147483647 units pass; the test comes before the
  // allocation.
  if (units > UINT32_MAX / sizeof(char16_t)) throw std::bad_alloc();
  auto* out = new char16_t[units];
  text.copy(out, text.size());
  out[text.size()] = u'\0';
  return out;
}

bool canOpenForRead(const std::u16string& path) {
  const std::u16string generic = PathInfo::slashForm(path);
  // The limit counts UTF-16 units, not UTF-8 bytes.
  if (generic.size() > kMaxReadPath) return ostp::setLastError(ostp::kErrorFilenameExcedRange), false;
  // Asked without opening a handle of our own that other opens would have to respect.
  return ostp::canOpenExisting(generic, ostp::kGenericRead, ostp::kShareRead);
}

// Goes back from the Windows-style code to an errno value so that strerror can word it; a code
// outside these five gives an empty text.
std::u16string openFailureText(uint32_t err) {
  int code = 0;
  switch (err) {
    case ostp::kErrorTooManyOpenFiles: code = EMFILE; break;
    case ostp::kErrorNotEnoughMemory: code = ENOMEM; break;
    case ostp::kErrorIoDevice: code = EIO; break;
    case ostp::kErrorBusy: code = EBUSY; break;
    case ostp::kErrorInvalidHandle: code = EBADF; break;
    default: return {};
  }
  return ostp::fromNative(std::strerror(code));
}

int openForReadIfUnlocked(const std::u16string& path, struct ::stat* st, bool followLink) {
  const std::u16string generic = PathInfo::slashForm(path);
  // An overlong path returns -1 with the last error set, and st is left unfilled.
  if (generic.size() > kMaxReadPath) return ostp::setLastError(ostp::kErrorFilenameExcedRange), -1;
  return ostp::openExistingForRead(generic, ostp::kShareRead, st, followLink);
}

}  // namespace Ostrel
