#pragma once
// Streams over files, devices and named pipes, and the metadata interface of an open file.
#include <cstdint>

#include "MxArchive/MxExport.h"
#include "MxArchive/MxFileSystem.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStream.h"

class MxStat;

// Access, share and disposition values as the file services take them.
namespace MxFileAccess {
inline constexpr uint32_t Read = 0x80000000u;
inline constexpr uint32_t Write = 0x40000000u;
inline constexpr uint32_t ShareRead = 0x1;
inline constexpr uint32_t ShareWrite = 0x2;
inline constexpr uint32_t CreateNew = 1;
inline constexpr uint32_t CreateAlways = 2;
inline constexpr uint32_t OpenExisting = 3;
inline constexpr uint32_t OpenAlways = 4;
inline constexpr uint32_t TruncateExisting = 5;
// Or-ed into a disposition: create the missing parent folder and try once more.
inline constexpr uint32_t CreateParent = 0x8000;
}  // namespace MxFileAccess

// Option flags of a file stream.
namespace MxFileStreamFlags {
inline constexpr uint16_t DeleteOnClose = 0x01;
inline constexpr uint16_t NotOwned = 0x04;       // closing forgets the handle
inline constexpr uint16_t WriteThrough = 0x08;
inline constexpr uint16_t PartialOnDiskFull = 0x10;  // write what fits instead of failing
inline constexpr uint16_t NotSeekable = 0x20;    // set by the stream for pipes and devices
}  // namespace MxFileStreamFlags

class MX_EXPORT MxExtraStat : public MxObject {
 public:
  // The capability bits of the stream, and (with a stat) the metadata of the open file.
  virtual uint32_t getExtraStat(MxStat* stat, uint32_t flags) = 0;

 protected:
  ~MxExtraStat() = default;
};

// Opens a file stream. With a status pointer a failure stores the status there and leaves out
// empty; without one it throws MxFileException (status, path, system error). The stat's
// attributes become those of a created file.
MX_EXPORT MxPtr<MxStream>& mxCreateFileStream(MxPtr<MxStream>& out, const char16_t* path,
                                              uint32_t access, uint32_t share,
                                              uint32_t disposition, uint32_t* status,
                                              const MxStat* stat, uint16_t flags);
// A stream over a descriptor the caller opened (MxInvalidFileHandle throws 104).
MX_EXPORT MxPtr<MxStream>& mxCreateFileStreamFromHandle(MxPtr<MxStream>& out,
                                                        MxFileHandle handle, uint16_t flags);
