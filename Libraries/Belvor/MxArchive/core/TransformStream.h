#pragma once
// Runs the data read or written through a block transform (a cipher). Input is handed to the
// transform in whole blocks; on reading one block is held back until the source is known to
// go on, so that the last call can carry the final flag.
#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxCrypto.h"
#include "core/FilteredStream.h"

class TransformStream : public FilteredStream {
 public:
  TransformStream(MxDataTransform* transform, MxStream* inner, uint32_t bufferSize);
  ~TransformStream() override;

  uint32_t read(void* buffer, uint32_t count) override;
  // A write of 0 bytes finishes: the collected input goes through with the final flag (once
  // also when nothing was written since the last finish).
  uint32_t write(const void* buffer, uint32_t count) override;
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  void close() override;
  uint32_t getStat(MxStat* stat) override;

  uint32_t inputChunk() const { return inChunk_; }
  uint32_t inputBufferSize() const { return inBuffer_.size(); }
  uint32_t outputCapacity() const { return outCapacity_; }

 private:
  MxStream* openInner() const;
  // Transforms the first n collected bytes; answers the output length.
  uint32_t run(uint32_t n, bool final);
  void writeOutput(MxStream* inner, uint32_t n);

  MxPtr<MxDataTransform> transform_;
  MxBuffer inBuffer_;
  MxBuffer outBuffer_;
  uint32_t inChunk_ = 0;
  uint32_t keepBack_ = 0;
  uint32_t outCapacity_ = 0;
  uint32_t held_ = 0;
  uint32_t inCount_ = 0;
  uint32_t outPos_ = 0;
  uint32_t outAvail_ = 0;
  bool ended_ = false;     // reading: the source is exhausted
  bool finished_ = false;  // reading: the final call was made
  bool writing_ = false;
  bool finalWritten_ = false;  // writing: the final call was made and nothing followed
  uint64_t total_ = 0;
};

// All three are required (104).
MxPtr<MxStream> createTransformStream(MxDataTransform* transform, MxStream* stream,
                                      uint32_t bufferSize);
