/*
 * Translates between errno values and Windows error codes by fixed switches, without touching
 * errno or any stored last error.
 */
#include "ostplatform/winerror.h"

#include <cerrno>

namespace ostp {

// Several errno values share one code, so the original cannot always be recovered: EDQUOT becomes
// kErrorDiskFull, which errnoFromWin32 turns into ENOSPC. An unlisted value gives
// kErrorInvalidFunction, never success.
uint32_t win32FromErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case EROFS: return kErrorWriteProtect;
    case EISDIR: return kErrorAccessDenied;
    case EEXIST: return kErrorAlreadyExists;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EXDEV: return kErrorNotSameDevice;
    case EBUSY: return kErrorBusy;
    case EAGAIN: return kErrorSharingViolation;
    case EINVAL: return kErrorInvalidParameter;
    case EILSEQ: return kErrorInvalidName;
    case EPIPE: return kErrorBrokenPipe;
    case ENOTSUP: return kErrorNotSupported;
    case ELOOP: return kErrorCantResolveFilename;
    case EIO: return kErrorIoDevice;
    case EFBIG: return kErrorFileTooLarge;
    default: return kErrorInvalidFunction;
  }
}

// Covers only a few resource and device errors. 0 means there is no counterpart here, so it must
// not be read as success.
int errnoFromWin32(uint32_t err) {
  switch (err) {
    case kErrorDiskFull: return ENOSPC;
    case kErrorFileTooLarge: return EFBIG;
    case kErrorTooManyOpenFiles: return EMFILE;
    case kErrorNotEnoughMemory: return ENOMEM;
    case kErrorIoDevice: return EIO;
    case kErrorWriteProtect: return EROFS;
    default: return 0;
  }
}

// For calls where a missing name counts as a missing path: ENOENT gives kErrorPathNotFound here
// but kErrorFileNotFound in win32FromErrno.
uint32_t win32PathFromErrno(int err) {
  if (err == ENOENT || err == ENOTDIR) return kErrorPathNotFound;
  return win32FromErrno(err);
}

}  // namespace ostp
