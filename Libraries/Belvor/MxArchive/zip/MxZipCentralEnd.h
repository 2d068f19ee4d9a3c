#pragma once
// What an archive's end records say (interface ids 54 and 55): the place and size of the
// central directory, the entry counts, the comment, and for a compressed or encrypted central
// directory how it is stored.
#include <cstdint>

#include "MxArchive/MxObject.h"

class MxZipCentralEnd : public MxObject {
 public:
  virtual uint16_t getVersionMadeBy() = 0;
  virtual uint16_t getVersionNeeded() = 0;
  virtual uint32_t getDisk() = 0;
  virtual uint64_t getEntriesOnDisk() = 0;
  virtual uint64_t getTotalEntries() = 0;
  virtual uint64_t getCentralSize() = 0;
  virtual uint64_t getCentralOffset() = 0;
  virtual uint32_t getCentralStartDisk() = 0;
  virtual const char16_t* getComment() = 0;

 protected:
  ~MxZipCentralEnd() = default;
};

class MxZipCentralEndCompress : public MxZipCentralEnd {
 public:
  virtual uint64_t getCentralCompressedSize() = 0;
  virtual uint64_t getCentralUncompressedSize() = 0;
  virtual uint16_t getCentralMethod() = 0;
  // Answers the algorithm id; either pointer may be null.
  virtual uint16_t getCentralEncryption(uint32_t* bitLength, uint32_t* flags) = 0;
  virtual uint16_t getCentralHashId() = 0;
  virtual ~MxZipCentralEndCompress() = default;
};
