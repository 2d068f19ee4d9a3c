#pragma once
// A stream over one memory block that never grows: writes near the end store what fits.
#include <cstdint>

#include "core/StreamBase.h"

class MemoryStream : public MxStreamImpl<> {
 public:
  // A null block makes the stream allocate (and later free) one of capacity bytes.
  MemoryStream(void* block, uint32_t capacity);
  ~MemoryStream() override;

  void* getInterface(uint32_t id) override;
  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  bool setSize(uint64_t size) override;
  uint32_t getStat(MxStat* stat) override;

 private:
  uint8_t* start_;
  uint8_t* position_;
  uint8_t* end_;
  bool owned_;
};
