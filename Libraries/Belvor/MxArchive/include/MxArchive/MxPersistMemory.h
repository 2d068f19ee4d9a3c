#pragma once
// Persistence of the toolkit's persisted records (interface id 35). Each record fixes its own
// little-endian layout; the flags choose a form where a record has several.
#include <cstdint>

#include "MxArchive/MxExport.h"

class MX_EXPORT MxPersistMemory {
 public:
  // An upper bound of the saved form in bytes.
  virtual uint32_t sizeMax(uint32_t flags) = 0;
  // Restores the record from the block; answers the bytes consumed. 102 for missing data,
  // 104 for a short block.
  virtual uint32_t load(const void* data, uint32_t size, uint32_t flags) = 0;
  // Writes the record; answers the bytes written. 102 for a missing buffer, 104 for one
  // smaller than sizeMax.
  virtual uint32_t save(void* buffer, uint32_t size, uint32_t flags) = 0;

 protected:
  MxPersistMemory() = default;
  MxPersistMemory(const MxPersistMemory&) = default;
  MxPersistMemory& operator=(const MxPersistMemory&) = default;
  ~MxPersistMemory() = default;
};
