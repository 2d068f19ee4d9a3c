#pragma once
// The base of every stream over another stream. It remembers where the inner stream stood
// when the filter was made, forwards what a filter does not change, and is not open once the
// inner stream is let go.
#include "MxArchive/MxPtr.h"
#include "core/StreamBase.h"

class FilteredStream : public MxStreamImpl<> {
 public:
  explicit FilteredStream(MxStream* inner);
  ~FilteredStream() override;

  void* getInterface(uint32_t id) override;
  void flush() override;
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  int32_t getDisk() override;
  int32_t getDiskCount() override;
  bool isOpen() override;
  void close() override;
  bool setSize(uint64_t size) override;
  uint32_t getStat(MxStat* stat) override;
  bool reserve(uint32_t count, uint32_t flags) override;

 protected:
  // The inner stream, or 201 when the filter has none.
  MxStream* innerOrThrow() const;

  MxPtr<MxStream> inner_;
  uint64_t basePosition_ = 0;
  int32_t baseDisk_ = 0;
};
