#pragma once
// Cabinet decompression: a context made with the caller's memory and file callbacks tests
// whether an open file holds a cabinet and runs through the files of a cabinet set, telling the
// caller about each through a notification callback. Cabinet parsing and the decompressors are
// libmspack's; every file access, the cabinets' included, goes through the caller's callbacks,
// which name files by small integer handles.
//
// Paths are in the file system's own form (UTF-8, "/" separators). A cabinet folder ends with
// "/" or is empty; the name of a following cabinet is taken from the cabinet header only when
// it is a plain name (no separator, not "." or "..") and is looked for in the current folder.
#include <cstddef>
#include <cstdint>

namespace ostp {

using FdiHandle = intptr_t;

// Open flags the open callback receives (the C run-time's values).
namespace FdiOpenFlags {
inline constexpr int ReadOnly = 0x0000;
inline constexpr int WriteOnly = 0x0001;
inline constexpr int ReadWrite = 0x0002;
inline constexpr int Append = 0x0008;
inline constexpr int Create = 0x0100;
inline constexpr int Truncate = 0x0200;
inline constexpr int Exclusive = 0x0400;
inline constexpr int Binary = 0x8000;
}  // namespace FdiOpenFlags

// The caller's callbacks. Handles are never -1; -1 answers a failure.
struct FdiCallbacks {
  void* (*alloc)(uint32_t size);                          // zero-filled memory, or null
  void (*free)(void* block);
  FdiHandle (*open)(const char* path, int flags, int mode);  // -1 when it cannot be opened
  int32_t (*read)(FdiHandle handle, void* buffer, uint32_t count);    // bytes read, -1
  int32_t (*write)(FdiHandle handle, const void* buffer, uint32_t count);  // bytes written, -1
  int (*close)(FdiHandle handle);                          // 0, -1
  int32_t (*seek)(FdiHandle handle, int32_t offset, int origin);  // new position, -1
};

// Error codes of the error record.
namespace FdiError {
inline constexpr int None = 0;
inline constexpr int CabinetNotFound = 1;
inline constexpr int NotACabinet = 2;
inline constexpr int UnknownCabinetVersion = 3;
inline constexpr int CorruptCabinet = 4;
inline constexpr int AllocFail = 5;
inline constexpr int BadCompressionType = 6;
inline constexpr int DecompressionFailure = 7;
inline constexpr int TargetFile = 8;
inline constexpr int ReserveMismatch = 9;
inline constexpr int WrongCabinet = 10;
inline constexpr int UserAbort = 11;
}  // namespace FdiError

struct FdiErrorRecord {
  int oper = 0;  // FdiError code
  int type = 0;  // libmspack's error number behind it, 0 when none
  bool error = false;
};

struct FdiCabinetInfo {
  uint32_t cabinetSize = 0;
  uint16_t folderCount = 0;
  uint16_t fileCount = 0;
  uint16_t setId = 0;
  uint16_t cabinetIndex = 0;  // from 0
  bool reserve = false;
  bool hasPrev = false;
  bool hasNext = false;
};

// Notification types.
namespace FdiNotify {
inline constexpr int CabinetInfo = 0;  // a cabinet of the set was opened
inline constexpr int CopyFile = 2;     // answer a handle to write the file to, 0 to skip, -1 to stop
inline constexpr int CloseFileInfo = 3;  // the file was written: answer > 0 to go on, else stop
inline constexpr int NextCabinet = 4;  // the next cabinet could not be used: 0 retries, -1 stops
}  // namespace FdiNotify

// The size of the folder buffer a NextCabinet notification lets the caller rewrite (with its
// terminating zero).
inline constexpr size_t kFdiPathBuffer = 4096;

struct FdiNotification {
  int32_t size = 0;            // CopyFile: the file's size
  const char* name = nullptr;  // CopyFile, CloseFileInfo: the file's name as stored;
                               // CabinetInfo, NextCabinet: the next cabinet's name
  const char* disk = nullptr;  // CabinetInfo, NextCabinet: the next cabinet's disk label
  char* folder = nullptr;      // CabinetInfo, NextCabinet: the cabinet folder (kFdiPathBuffer)
  void* user = nullptr;        // what fdiCopy was given
  FdiHandle handle = 0;        // CloseFileInfo: the handle CopyFile answered
  uint16_t date = 0;           // DOS date and time of the file
  uint16_t time = 0;
  uint16_t attributes = 0;     // as stored; 0x80: the name is UTF-8
  uint16_t setId = 0;
  uint16_t cabinetIndex = 0;   // CabinetInfo: from 0; NextCabinet: the wanted cabinet from 1
  int error = 0;               // NextCabinet: why the cabinet could not be used (FdiError)
};

using FdiNotifyCallback = intptr_t (*)(int type, FdiNotification* notification);

struct FdiContext;

// Null when memory runs out (error record: AllocFail).
FdiContext* fdiCreate(const FdiCallbacks& callbacks, FdiErrorRecord* error);
// The file of the open handle from its start: true when it holds a cabinet (info filled).
bool fdiIsCabinet(FdiContext* context, FdiHandle handle, FdiCabinetInfo* info);
// Runs through every file of the cabinet set that starts with folder + name, in order. A file
// whose CopyFile notification answers a handle is written there and then announced with
// CloseFileInfo. Such a handle stays the caller's: the layer never closes it, also not when
// writing fails. False on failure, with the error record filled.
bool fdiCopy(FdiContext* context, const char* name, const char* folder, FdiNotifyCallback notify,
             void* user);
void fdiDestroy(FdiContext* context);

}  // namespace ostp
