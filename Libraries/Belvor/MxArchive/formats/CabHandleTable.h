#pragma once
// The process-wide table that maps the integer file handles of the cabinet decompression
// layer to toolkit streams. Every access is guarded; keys are never 0 or -1 (the layer reads
// 0 as "skip this file" and -1 as a failure).
#include <cstdint>
#include <map>
#include <mutex>

#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStream.h"

class CabHandleTable {
 public:
  static CabHandleTable& instance();
  ~CabHandleTable();

  // Holds a reference to the stream; answers its key.
  int32_t add(MxStream* stream);
  // The stream of the key, or null; no reference is added.
  MxStream* find(int32_t key);
  // Releases the stream and drops the key; unknown keys are ignored.
  void remove(int32_t key);

 private:
  CabHandleTable() = default;
  std::mutex lock_;
  int32_t next_ = 1;
  std::map<int32_t, MxPtr<MxStream>> streams_;
};
