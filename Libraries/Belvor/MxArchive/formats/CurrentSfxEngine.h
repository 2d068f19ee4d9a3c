#pragma once
// The stub in front of an archive that is being updated, offered to the writer as a
// self-extractor engine so that the new archive starts with the same bytes (the stub and
// whatever options block followed it).
#include <cstdint>

#include "MxArchive/MxObject.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxSfx.h"
#include "MxArchive/MxStream.h"

class CurrentSfxEngine final : public MxObjectImpl<MxSfxEngine> {
 public:
  // prefix: the old archive's prefix stream (what lies before its first record); may be null,
  // and then both operations fail with 102. No memory: 101.
  static MxPtr<CurrentSfxEngine> create(MxStream* prefix);

  // Answers 31 with itself, any other id null.
  void* getInterface(uint32_t id) override;
  // The prefix's length; the prefix stream is left at its start.
  uint64_t getStubSize() override;
  // Copies the whole prefix into stream (null: 104); answers the bytes copied. A target that
  // stores fewer bytes than were read fails with 202.
  uint64_t writeStub(MxStream* stream) override;

 private:
  explicit CurrentSfxEngine(MxStream* prefix) : prefix_(prefix) {}

  MxPtr<MxStream> prefix_;
};
