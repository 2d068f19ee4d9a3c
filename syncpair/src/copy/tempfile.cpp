/*
 * Creates a file exclusively under a given name, retrying once after unlinking whatever held that
 * name, and unlinks it again on destruction unless it was kept.
 */
#include "copy/tempfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/log.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"

namespace Ostrel {

TempFile::TempFile(std::u16string path) : path_(std::move(path)) {
  const std::string native = ostp::toNative(path_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    fd_ = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) return;
    // A second EEXIST means the name was taken again after the unlink, so the constructor raises
    // the error instead of looping.
    if (errno != EEXIST || attempt > 0) break;
    // unlink removes a link itself, never its target.
    if (::unlink(native.c_str()) != 0 && errno != ENOENT) break;
  }
  ostp::throwFsError(errno, path_, "open");
}

TempFile::~TempFile() {
  close();
  if (keep_) return;
  if (::unlink(ostp::toNative(path_).c_str()) != 0 && errno != ENOENT) {
    OST_LOG(Log::copyHandler(), 0, "could not remove temp file %ls", path_);
  }
}

void TempFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace Ostrel
