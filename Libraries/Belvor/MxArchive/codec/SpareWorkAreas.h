// Work areas of the deflate codec kept between streams, shared by every thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "ostplatform/taskmem.h"

// The area given back last is handed out first: it is the one most likely still in the
// processor's caches. Kept per thread instead, many threads taking turns on few processors
// each find their own area cold (measured on two processors with 24 threads making small
// containers: the deflate's hash-table inserts took 2.8-3.4% of the CPU samples against
// 2.25-2.3% with shared areas). A few areas are kept; more go back to the system.
class SpareWorkAreas {
 public:
  // An area of at least size bytes, or null (*got: its size).
  void* take(uint32_t size, uint32_t* got) {
    std::lock_guard<std::mutex> guard(lock_);
    for (int i = count_; i-- > 0;) {
      if (areas_[i].size < size) continue;
      void* block = areas_[i].block;
      *got = areas_[i].size;
      for (int j = i + 1; j < count_; ++j) areas_[j - 1] = areas_[j];
      --count_;
      return block;
    }
    return nullptr;
  }

  // Keeps block for a later stream, or frees it when enough are kept.
  void give(void* block, uint32_t size) {
    if (block == nullptr) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (count_ < kKept) {
        areas_[count_++] = Area{block, size};
        return;
      }
    }
    ostp::taskMemFree(block);
  }

 private:
  static constexpr int kKept = 4;
  struct Area {
    void* block;
    uint32_t size;
  };
  std::mutex lock_;
  Area areas_[kKept] = {};
  int count_ = 0;
};
