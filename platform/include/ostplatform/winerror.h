#pragma once
// Win32 error numbers that the system reports or tests, and the one mapping from errno.
#include <cstdint>

namespace ostp {

enum Win32Error : uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorInvalidDrive = 15,
  kErrorNotSameDevice = 17,
  kErrorNoMoreFiles = 18,
  kErrorWriteProtect = 19,
  kErrorNotReady = 21,
  kErrorSharingViolation = 32,
  kErrorLockViolation = 33,
  kErrorHandleEof = 38,
  kErrorNotSupported = 50,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorBrokenPipe = 109,
  kErrorDiskFull = 112,
  kErrorSemTimeout = 121,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorNegativeSeek = 131,
  kErrorDirNotEmpty = 145,
  kErrorBusy = 170,
  kErrorAlreadyExists = 183,
  kErrorFilenameExcedRange = 206,
  kErrorFileTooLarge = 223,
  kErrorPipeNotConnected = 233,
  kErrorDirectory = 267,
  kErrorBadDb = 1009,
  kErrorIoDevice = 1117,
  kErrorInvalidMenuHandle = 1401,
  kErrorInvalidSecurityDescr = 1338,
  kErrorCantResolveFilename = 1921,
};

// The Win32 error number that corresponds to an errno value. ENOENT maps to 2; callers that
// know the parent folder is missing use pathNotFoundFromErrno instead.
uint32_t win32FromErrno(int err);
// Like win32FromErrno, but ENOENT and ENOTDIR become 3 (path not found).
uint32_t win32PathFromErrno(int err);

// The errno value behind a Win32 error number that win32FromErrno gives, for the errors whose
// system text tells the user something (the disk full, a file too large, no descriptor left,
// an I/O error); 0 for any other.
int errnoFromWin32(uint32_t err);

// True for the errors that mean "no such file or folder" (ENOENT, ENOTDIR).
inline bool isNotFoundErrno(int err) { return err == 2 /*ENOENT*/ || err == 20 /*ENOTDIR*/; }

}  // namespace ostp
