#pragma once
// The decoding stream of one LHA member: stored members (-lh0-, -lz4-) are copied, -lh4- to
// -lh7- expanded by the LhaDecoder. It only copies (read fails with 207) and expands the member
// again on every copy.
#include <cstdint>

#include "codec/CompressStream.h"

class MxArchiveItem;

class LhaExtractStream : public CompressStream {
 public:
  LhaExtractStream(MxArchiveItem* item, const char* methodId);
  ~LhaExtractStream() override;

  uint32_t read(void* buffer, uint32_t count) override;
  // Writes the member's data to destination (count is not consulted). The counters tell the
  // bytes the destination stored; one that stores fewer than it is given fails with 202.
  void copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead,
              uint64_t* bytesWritten) override;
  uint32_t getMethodID() override { return method_; }

 private:
  MxArchiveItem* item_;  // not counted: the caller keeps the item alive
  uint32_t method_;
  char methodId_[11] = {};
};

// 104 for a null argument; 1277 (with the id as its text) for a method id that cannot be
// extracted.
MxPtr<MxCompressStream> createLhaExtractStream(MxStream* source, MxArchiveItem* item, const char* methodId);
