#pragma once
// The one byte-stream interface of the toolkit: files, pipes, memory blocks, windows of other
// streams, filters, codecs, ciphers and multi-volume sets all implement it, and the archive
// formats read and write only through it. Positions and sizes are unsigned 64-bit.
#include <cstdint>

#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPtr.h"

class MxStat;

// Capability bits answered by getStat.
namespace MxStreamCaps {
inline constexpr uint32_t AtEnd = 0x001;
inline constexpr uint32_t Readable = 0x002;
inline constexpr uint32_t Writable = 0x004;
inline constexpr uint32_t Rewindable = 0x008;      // may return to a position noted earlier
inline constexpr uint32_t RelativeSeek = 0x010;    // may seek from the current position, also back
inline constexpr uint32_t MultiVolume = 0x020;
inline constexpr uint32_t Resizable = 0x040;
inline constexpr uint32_t Shared = 0x100;
inline constexpr uint32_t ReadAccess = 0x200;
}  // namespace MxStreamCaps

namespace MxSeek {
inline constexpr uint32_t Begin = 0;
inline constexpr uint32_t Current = 1;
inline constexpr uint32_t End = 2;
inline constexpr int32_t CurrentDisk = -2;
}  // namespace MxSeek

class MX_EXPORT MxStream : public MxObject {
 public:
  // Answers the bytes read; 0 at the end of the data.
  virtual uint32_t read(void* buffer, uint32_t count) = 0;
  virtual uint32_t write(const void* buffer, uint32_t count) = 0;
  virtual void flush() = 0;
  // disk: a volume number, or MxSeek::CurrentDisk. Answers the new position.
  virtual uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) = 0;
  virtual uint64_t tell() = 0;
  virtual int32_t getDisk() = 0;
  virtual int32_t getDiskCount() = 0;
  virtual bool isOpen() = 0;
  // An independent stream over the same data, or an empty pointer when the class cannot.
  virtual MxPtr<MxStream> clone() = 0;
  virtual void close() = 0;
  virtual bool setSize(uint64_t size) = 0;
  // Fills what the stream knows into stat (when given) and answers the capability bits.
  virtual uint32_t getStat(MxStat* stat) = 0;
  // Makes room for count bytes after the position. Multi-volume streams read flag 0x1 as
  // leave to move on to the next volume.
  virtual bool reserve(uint32_t count, uint32_t flags) = 0;
  virtual void copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead,
                      uint64_t* bytesWritten) = 0;

 protected:
  ~MxStream() = default;
};

// A stream over a memory block: a null data pointer makes the stream allocate (and own) a
// block of that size; a given block is used in place and never freed. The block never grows.
MX_EXPORT MxPtr<MxStream> mxCreateMemoryStream(void* data, uint32_t size);
// A window of length bytes of inner, starting at inner's position now.
MX_EXPORT MxPtr<MxStream> mxCreateSubStream(MxStream* inner, uint64_t length);
// Copies count bytes (all ones: until the source ends) in blocks of at most 32768 bytes; a
// null destination skips them. The totals tell what happened; a short write is no error.
MX_EXPORT void mxStreamCopyTo(MxStream* source, MxStream* destination, uint64_t count,
                              uint64_t* bytesRead, uint64_t* bytesWritten);
// A read or write buffer of size bytes in front of stream (a null stream or size 0: 104).
MX_EXPORT MxPtr<MxStream> mxCreateBufferedStream(MxStream* stream, uint32_t size);
// Reads stream one text line at a time through a 4096-byte buffer. flags: 0x1 strips
// trailing blanks and tabs, 0x2 skips empty lines.
MX_EXPORT MxPtr<MxStream> mxCreateLineStream(MxStream* stream, uint32_t flags);
