#pragma once
// Answers the stub library's password questions: the first attempt gets the first password,
// the second attempt the second one, later attempts nothing (3), so the reader gives up.
// The passwords are not part of the code: they come from the settings as the scrambled
// blocks the library format keeps them in, and are unscrambled only into the answer.
#include <cstdint>
#include <vector>

#include "MxArchive/MxPasswordListener.h"
#include "MxArchive/MxPtr.h"

class ZipSfxPasswordListener : public MxObjectImpl<MxPasswordListener> {
 public:
  // first: the first password's scrambled block (all of it is the password); second: the
  // second one's (a 9-byte block gives its first 7 bytes, any other length all of them).
  static MxPtr<ZipSfxPasswordListener> create(std::vector<uint8_t> first, std::vector<uint8_t> second);
  ~ZipSfxPasswordListener() override;

  void* getInterface(uint32_t id) override;
  int32_t getPassword(MxObject* archive, MxStat* item, uint32_t requestFlags, uint32_t kind,
                      uint32_t retry, MxBuffer& password, MxBuffer* second) override;

 private:
  ZipSfxPasswordListener() = default;
  std::vector<uint8_t> first_;
  std::vector<uint8_t> second_;
};
