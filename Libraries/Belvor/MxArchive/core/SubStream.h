#pragma once
// A window of its inner stream that begins where the inner stream stood at construction.
#include "core/FilteredStream.h"

class SubStream : public FilteredStream {
 public:
  SubStream(MxStream* inner, uint64_t length);

  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  int32_t getDisk() override { return 0; }
  MxPtr<MxStream> clone() override;
  uint32_t getStat(MxStat* stat) override;

 private:
  uint32_t clip(uint32_t count) const;

  uint64_t position_ = 0;
  uint64_t length_;
};

// A read stream over the next length bytes of parent from where it stands now (the form the
// library uses; mxCreateSubStream is its export). A null or closed parent or a length of 0
// throws 104.
MxPtr<MxStream> createSubStream(MxStream* parent, uint64_t length);
