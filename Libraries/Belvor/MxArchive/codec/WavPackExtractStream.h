#pragma once
// The extract stream of method 97: audio compressed with the WavPack library. copyTo decodes and
// rebuilds the file that was compressed: the stored leading wrapper (its RIFF header), the
// samples as little-endian bytes, and the stored trailing wrapper.
#include <cstdint>
#include <vector>

#include "codec/CompressStream.h"

struct WavpackContext;

class WavPackExtractStream : public CompressStream {
 public:
  // A null stream gives a null stream back. size: the item's plain size.
  static MxPtr<MxCompressStream> create(MxStream* stream, uint64_t size);
  ~WavPackExtractStream() override;

  void* getInterface(uint32_t id) override;
  // Delivers up to count bytes (all ones: everything) to destination (null: count only). Data
  // the library cannot open give no output and no error.
  void copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead, uint64_t* bytesWritten) override;
  uint32_t getMethodID() override;

  // The library's stream-reader callbacks (id: the stream).
  static int32_t readBytes(void* id, void* data, int32_t count);
  static int32_t writeBytes(void* id, void* data, int32_t count);
  static int64_t getPosition(void* id);
  static int setPositionAbsolute(void* id, int64_t position);
  static int setPositionRelative(void* id, int64_t delta, int mode);
  static int pushBackByte(void* id, int c);
  static int64_t getLength(void* id);
  static int canSeek(void* id);
  static int truncateHere(void* id);
  static int closeStream(void* id);

 protected:
  void end() override;

 private:
  explicit WavPackExtractStream(uint64_t size);
  bool open();
  // Moves wrapper bytes into the output buffer, growing it when needed.
  void takeWrapper();
  void fillSamples();
  void deliver(MxStream* destination, uint64_t* remaining);

  WavpackContext* context_ = nullptr;
  int channels_ = 0;
  int bytesPerSample_ = 0;
  uint32_t frameBytes_ = 0;
  std::vector<uint8_t> output_;
  uint32_t outputPos_ = 0;
  uint32_t pending_ = 0;
  std::vector<int32_t> samples_;
  int pushedBack_ = -1;
  bool leadingDone_ = false;
  bool finished_ = false;
  uint64_t size_;
};
