#pragma once
// The base of every codec stream: the underlying stream, the two byte counters, the coder
// state bits, and the callbacks through which the coder cores reach the streams around them.
// A bare CompressStream is the store stream (method 0), which passes bytes through unchanged.
#include <cstdint>

#include "MxArchive/MxCompressStream.h"
#include "MxArchive/MxPtr.h"
#include "core/StreamBase.h"

// Callbacks of the coder cores; context is the stream that drives the core.
using CodecReadCallback = uint32_t (*)(uint8_t* buffer, uint32_t size, void* context);
using CodecWriteCallback = void (*)(const uint8_t* bytes, uint32_t count, void* context);

// Size of the work area a callback coder runs over; decoders are asked with the method id
// or-ed with 0x8000. 0 for a kind without one.
uint32_t codecWorkSize(uint32_t kind);

class CompressStream : public MxObjectImpl<MxCompressStream> {
 public:
  // Bits of state_.
  static constexpr uint16_t Active = 0x1;
  static constexpr uint16_t Compressing = 0x2;
  static constexpr uint16_t SourceDone = 0x4;

  explicit CompressStream(bool compress);
  // Releases the underlying stream without ending the coder.
  ~CompressStream() override;

  void* getInterface(uint32_t id) override;

  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  void flush() override;
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  uint64_t tell() override;
  int32_t getDisk() override;
  int32_t getDiskCount() override;
  bool isOpen() override;
  MxPtr<MxStream> clone() override;
  void close() override;
  bool setSize(uint64_t size) override;
  uint32_t getStat(MxStat* stat) override;
  bool reserve(uint32_t count, uint32_t flags) override;
  void copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead,
              uint64_t* bytesWritten) override;

  void setStream(MxStream* stream, uint16_t param, uint16_t flag) override;
  bool isCompressing() override;
  uint64_t getCompressedSize() override;
  uint32_t getMethodID() override;
  float getRatio() override;
  uint64_t getUncompressedSize() override;

  // The callbacks handed to the coder cores (context: the stream). Reading takes from the
  // source (the underlying stream of an extract stream, the copyFrom source of a compressor);
  // writing goes to the destination (the underlying stream of a compressor, the copyTo
  // destination of an extract stream, or nowhere when that is null). A failure inside is kept
  // in status_ and thrown by throwIfFailed once the core has returned (a file's failure as the
  // file exception it was).
  static uint32_t readCallback(uint8_t* buffer, uint32_t size, void* context);
  static void writeCallback(const uint8_t* bytes, uint32_t count, void* context);

 protected:
  // Starts the coder: sets Active. end() stops it, frees its memory and clears Active and
  // SourceDone.
  virtual void begin();
  virtual void end();

  // For destructors, which must not throw: close() (a compressor finishes its data there), then
  // end the coder if it still runs; failures are swallowed (an explicit close reports them).
  void closeQuietly() noexcept;
  MxStream* streamOrThrow() const;
  void throwIfFailed();
  // Keeps a callback's failure in status_ unless one is kept already.
  void keepFailure(const MxException& e);
  // The core result of a callback coder as a status: 3, 5, 6 wrong data (404), 7 data ended too
  // early (405), others 402.
  [[noreturn]] static void throwCoreResult(int result);

  MxPtr<MxStream> stream_;
  uint16_t param_ = 0xFFFF;
  uint16_t flag_ = 0;
  uint16_t state_;
  uint64_t compressedCount_ = 0;
  uint64_t uncompressedCount_ = 0;
  uint64_t startPosition_ = 0;
  int32_t startDisk_ = 0;

  // Callback plumbing.
  uint32_t status_ = 0;
  // A file's failure behind status_ (status fileStatus_): its system error and name, which
  // throwIfFailed passes on, so that the caller hears what the system said (a file too large).
  uint32_t fileStatus_ = 0;
  uint32_t fileError_ = 0;
  MxString failedFile_;
  MxStream* source_ = nullptr;       // where readCallback reads (not owned)
  MxPtr<MxStream> destination_;      // copyTo target of an extract stream
};

// A store stream over stream (compress: written bytes go to the stream; extract: read bytes
// come from it).
MxPtr<MxCompressStream> createStoreStream(MxStream* stream, bool compress);
