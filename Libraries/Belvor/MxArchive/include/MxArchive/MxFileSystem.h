#pragma once
// Every file-system access of the toolkit goes through one object with this interface. Paths
// may use '/' or '\'; paths of 260 characters or more are prepared with the long-path prefix.
// Operations that test something answer a bool; operations that produce something throw
// MxFileException with the status of the table in FileSystem.cpp, the path and the Win32 error.
#include <cstdint>

#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxString.h"

class MxStat;

// A file handle as the toolkit passes it around (a descriptor on this platform).
using MxFileHandle = int;
inline constexpr MxFileHandle MxInvalidFileHandle = -1;

// Status numbers of the file system layer.
namespace MxFsStatus {
inline constexpr uint32_t Failed = 300;
inline constexpr uint32_t Exists = 301;
inline constexpr uint32_t FileNotFound = 302;
inline constexpr uint32_t PathNotFound = 303;
inline constexpr uint32_t SeekFailed = 304;
inline constexpr uint32_t ReadFault = 305;
inline constexpr uint32_t WriteFault = 306;
inline constexpr uint32_t AccessDenied = 307;
inline constexpr uint32_t SharingViolation = 308;
inline constexpr uint32_t WriteProtected = 309;
inline constexpr uint32_t DiskFull = 310;
inline constexpr uint32_t CurrentFolder = 314;
}  // namespace MxFsStatus

class MX_EXPORT MxFileSystem : public MxObject {
 public:
  virtual bool isUnicode() = 0;
  virtual bool isFolder(const char16_t* path) = 0;
  // Creates the folder and every missing parent.
  virtual bool createFolder(const char16_t* path, void* reserved) = 0;
  virtual bool deleteFile(const char16_t* path) = 0;
  virtual bool removeFolder(const char16_t* path, bool recursive) = 0;
  virtual void getFullPathName(MxString& out, const char16_t* name) = 0;
  virtual void getShortPathName(MxString& out, const char16_t* name) = 0;
  virtual bool getAttributes(uint32_t& out, const char16_t* path) = 0;
  virtual void setAttributes(const char16_t* path, uint32_t attributes, void* reserved) = 0;
  virtual bool getStat(MxStat& out, const char16_t* path, MxStat* second) = 0;
  virtual void setStat(const char16_t* path, const MxStat& stat, void* reserved) = 0;
  virtual bool getDiskFreeSpace(const char16_t* root, uint64_t& out) = 0;
  virtual bool getSpecialPath(MxString& out, uint32_t kind) = 0;
  virtual void getTempPath(MxString& out) = 0;
  virtual void getTempFileName(MxString& out, const char16_t* folder) = 0;
  // Makes a new temporary file open for reading and writing without sharing: 0, or 3 when
  // no handle could be had.
  virtual uint32_t createTempFile(MxFileHandle& handle, MxString& name, const char16_t* folder,
                                  uint32_t flags) = 0;
  virtual void getCurrentFolder(MxString& out) = 0;
  // Never replaces the target. False when the target lies on another file system (the
  // caller copies then).
  virtual bool move(const char16_t* from, const char16_t* to) = 0;
  virtual uint32_t getDriveType(const char16_t* path) = 0;
  virtual void getVolumeLabel(MxString& out, const char16_t* path) = 0;
  virtual void setVolumeLabel(const char16_t* path, const char16_t* label) = 0;

 protected:
  ~MxFileSystem() = default;
};

// A file system object of the caller's own, held in out with one reference.
MX_EXPORT void mxCreateFileSystem(MxFileSystem** out);
