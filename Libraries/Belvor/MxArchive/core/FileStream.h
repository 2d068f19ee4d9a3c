#pragma once
// The toolkit's stream over a file, device or named-pipe handle.
#include <cstdint>
#include <memory>

#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxString.h"
#include "core/StreamBase.h"

class FileStream : public MxStreamImpl<MxExtraStat> {
 public:
  FileStream(uint32_t access, uint32_t share, uint32_t disposition, uint16_t flags);
  ~FileStream() override;

  void* getInterface(uint32_t id) override;
  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  void flush() override;
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  uint64_t tell() override { return position_; }
  bool isOpen() override { return handle_ != MxInvalidFileHandle; }
  MxPtr<MxStream> clone() override;
  void close() override;
  bool setSize(uint64_t size) override;
  uint32_t getStat(MxStat* stat) override { return getExtraStat(stat, 0); }
  bool reserve(uint32_t count, uint32_t flags) override;
  uint32_t getExtraStat(MxStat* stat, uint32_t flags) override;

  // Opens the stream's path: 0 or the mapped status.
  uint32_t open(const MxStat* stat);
  void adoptHandle(MxFileHandle handle);
  void setPath(const char16_t* path) { path_ = path; }
  const MxString& getPath() const { return path_; }
  uint16_t getFlags() const { return flags_; }
  MxFileHandle getHandle() const { return handle_; }
  // Writes to a regular file (and seeks among them) stay in memory, up to capacity bytes in
  // one run, and reach the file when the run is full or leaves the bytes kept, and before a
  // read, a resize, a size query, flush, clone or close. A failed write-out fails every later
  // write and flush of the stream, so no later success hides the loss.
  void bufferWrites(uint32_t capacity);
  // Reads of a regular file opened only for reading take capacity bytes at a time and are
  // answered from them; reads at least that long go straight to the caller. Seeks move
  // nothing until the handle is used.
  void bufferReads(uint32_t capacity);
  // Takes a handle of a file just made (position 0), as open gave it.
  void adoptNewHandle(MxFileHandle handle);

 private:
  void requireOpen() const;
  [[noreturn]] void throwLastError() const;
  [[noreturn]] void throwError(uint32_t err) const;
  bool seekable() const { return !(flags_ & MxFileStreamFlags::NotSeekable); }
  // justOpened: the handle comes from open, whose look at the file answers.
  void markDeviceOrPipe(bool justOpened);
  bool buffered() const { return pendingCapacity_ != 0; }
  bool lazySeeks() const { return pendingCapacity_ != 0 || readCapacity_ != 0; }
  uint32_t readAhead(uint8_t* out, uint32_t count);
  uint32_t writeAtHandle(const uint8_t* in, uint32_t count);
  void writePending();
  void placeHandle();

  MxString path_;
  MxFileHandle handle_ = MxInvalidFileHandle;
  uint32_t access_;
  uint32_t share_;
  uint32_t disposition_;
  bool atEnd_ = true;
  uint16_t flags_;
  uint64_t position_ = 0;
  bool socket_ = false;
  uint64_t endAt_ = ~0ull;  // where a short read of the regular file met its end
  // The kept writes: pendingLength_ bytes that belong at pendingAt_ in the file.
  std::unique_ptr<uint8_t[]> pending_;
  uint32_t pendingCapacity_ = 0;
  uint32_t pendingAllocated_ = 0;
  uint32_t pendingLength_ = 0;
  uint64_t pendingAt_ = 0;
  uint64_t handlePosition_ = 0;  // where the handle stands while writes are kept
  uint32_t failedError_ = 0;     // the system error a write-out of kept bytes met
  // Bytes read ahead: readLength_ bytes of the file from readAt_.
  std::unique_ptr<uint8_t[]> readBlock_;
  uint32_t readCapacity_ = 0;
  uint32_t readLength_ = 0;
  uint64_t readAt_ = 0;
};

// The internal factories of the archive model and the formats. A null status makes failures
// throw; with one, the status is stored and the result is empty.
MxPtr<MxStream> openFileStream(const char16_t* path, uint32_t access, uint32_t share,
                               uint32_t disposition, uint32_t* status, const MxStat* stat,
                               uint16_t flags);
// A stream over the handle of a file just made by the toolkit (as mxCreateFileStreamFromHandle
// with no flags gives, without asking the system where the handle stands).
MxPtr<MxStream> createStreamOverNewFile(MxFileHandle handle);
// A read/write stream on a new temporary file in the folder, without sharing.
MxPtr<MxStream> createTempFileStream(const char16_t* folder, uint32_t* status, uint16_t flags);
