#pragma once
// Running checksums and digests, and the stream that feeds them with the data passing through
// it. Algorithm ids: 1 CRC-32, 2 the ZIP AV checksum, 3 CRC-16; any other id is a crypto
// provider's ALG_ID.
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStream.h"

namespace MxHashAlg {
inline constexpr uint16_t Crc32 = 1;
inline constexpr uint16_t ZipAV = 2;
inline constexpr uint16_t Crc16 = 3;
}  // namespace MxHashAlg

class MX_EXPORT MxHash : public MxObject {
 public:
  virtual uint16_t getAlgorithm() = 0;
  virtual void update(const void* data, uint32_t length) = 0;
  // out is reallocated to the size of the value.
  virtual void getValue(MxBuffer& out) = 0;
  virtual void setValue(const void* data, uint32_t size) = 0;
  virtual void reset() = 0;

 protected:
  ~MxHash() = default;
};

class MX_EXPORT MxHashStream : public MxStream {
 public:
  // The value of the listed hash of that algorithm as a number (a 2-byte value widened), 0
  // when none is listed.
  virtual uint32_t getValue32(uint16_t algorithm) = 0;
  // Lists the hash unless one of its algorithm is listed already.
  virtual void addHash(MxHash* hash) = 0;
  // The listed hash of that algorithm, or a new one from mxCreateHash that is listed.
  virtual MxPtr<MxHash> addHashById(uint32_t algorithm) = 0;
  virtual MxPtr<MxHash> getHash(uint16_t algorithm) = 0;
  // Restarts every hash and the text test.
  virtual void resetAll() = 0;

 protected:
  ~MxHashStream() = default;
};

// A new hash of that algorithm; empty when no crypto provider offers the ALG_ID.
MX_EXPORT MxPtr<MxHash> mxCreateHash(uint32_t algorithm);
// A hash stream over stream (null: a sink that only hashes what is written), with a hash of
// the algorithm listed when its low 16 bits are not 0.
MX_EXPORT MxPtr<MxHashStream> mxCreateHashStream(MxStream* stream, uint32_t algorithm);
