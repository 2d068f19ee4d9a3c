#pragma once
// One stub of the stub library: an encrypted item whose comment is its information text
// ("description|engine id (hex)|engine number|capabilities|"). The stub is stored with its
// first 65,535 bytes block-scrambled; writeStub unscrambles it, checks it against the
// SHA-256 list that came with the library, marks its executable header and writes it.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxSfx.h"
#include "MxArchive/MxString.h"

namespace ZipSfxStatus {
inline constexpr uint32_t StubNotTrusted = 1140;  // the stub is not on the library's hash list
inline constexpr uint32_t StubTooLarge = 1141;    // a stub larger than any stub can be
}  // namespace ZipSfxStatus

// The marker written into a stub's executable header.
inline constexpr uint32_t kZipSfxMarker = 0x30304B50;
// The largest stub writeStub reads into memory.
inline constexpr uint64_t kZipSfxMaxStub = 64ull << 20;

// The SHA-256 of every stub the library's administrator vouches for, by the stub's path in
// the library. Lines as sha256sum writes them: 64 hex digits, blanks, an optional '*', the
// name; other lines are ignored.
class ZipSfxHashList {
 public:
  static std::shared_ptr<const ZipSfxHashList> parse(const std::string& text);
  bool matches(const std::u16string& name, const uint8_t* data, uint64_t size) const;
  bool empty() const { return hashes_.empty(); }

 private:
  std::map<std::u16string, std::array<uint8_t, 32>> hashes_;
};

class ZipSfxEngine : public MxObjectImpl<MxZipSfxEngine> {
 public:
  // Reads the item's information text (a missing context, library or item: 104). hashes may
  // be null: then no stub is trusted.
  static MxPtr<ZipSfxEngine> create(MxArchiveContext* context, MxExtractArchive* library,
                                    MxArchiveItem* item,
                                    std::shared_ptr<const ZipSfxHashList> hashes);

  // Answers 31, 49 and 185; any other id is passed to the library item.
  void* getInterface(uint32_t id) override;

  uint64_t getStubSize() override;
  uint64_t writeStub(MxStream* stream) override;
  uint32_t getEngineId() override { return engineId_; }
  uint32_t getEngineNumber() override { return engineNumber_; }
  uint32_t getCapabilities() override { return capabilities_; }
  const char16_t* getName() override;
  const char16_t* getDescription() override { return description_.isEmpty() ? u"" : description_.str(); }
  uint32_t getPlatforms() override { return platforms_; }

  // The platform bits of an engine name (the table of name prefixes).
  static uint32_t platformBits(const char16_t* name);
  // Byte i of an n-byte block XOR the low 8 bits of n - i (its own inverse).
  static void blockScramble(uint8_t* bytes, uint32_t n);
  // Writes the marker where the stub's header kind keeps it; a stub too short for it is left.
  static void markHeader(uint8_t* stub, uint64_t size, bool dosJunior);

 private:
  ZipSfxEngine() = default;
  void parseInfo(const char16_t* text);

  MxPtr<MxArchiveContext> context_;
  MxPtr<MxExtractArchive> library_;
  MxPtr<MxArchiveItem> item_;
  std::shared_ptr<const ZipSfxHashList> hashes_;
  uint32_t engineId_ = 0;
  uint32_t engineNumber_ = 0;
  uint32_t capabilities_ = 0;
  uint32_t platforms_ = 0;
  MxString description_;
};
