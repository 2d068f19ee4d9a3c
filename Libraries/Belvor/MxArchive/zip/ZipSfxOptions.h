#pragma once
// The options block of a self-extracting archive: six optional texts and a flag word, written
// between the stub and the ZIP archive. The block proper starts at a file offset that is a
// multiple of 12; everything after its signature and format word is scrambled with the file
// offset, so the block can be found again but is not plain text in the executable.
//
//   0  u32 signature 0x0A094B50
//   4  u32 0x00150015 (high half: block format 21)
//   8  u32 block size (from offset 0 to the end of the end record)
//  12  u16 version (2)
//  14  u16 flags
//  16  records: u32 length (text bytes + 2), u16 type, text bytes; then u32 0
#include <cstdint>

#include "MxArchive/MxSfx.h"
#include "MxArchive/MxString.h"

namespace ZipSfxBlock {
inline constexpr uint32_t Signature = 0x0A094B50;
inline constexpr uint32_t FormatWord = 0x00150015;
inline constexpr uint16_t Format = 21;
inline constexpr uint16_t Version = 2;
inline constexpr uint16_t DefaultFlags = 0x0200;
// Units of 12 bytes load looks at for a signature.
inline constexpr uint32_t SearchUnits = 100000;
// The largest block load accepts; the texts of a real block are far smaller.
inline constexpr uint32_t MaxBlockSize = 16u << 20;
}  // namespace ZipSfxBlock

class ZipSfxOptions : public MxObjectImpl<MxZipSfxOptions> {
 public:
  // New options with the defaults (101 when they cannot be allocated).
  static MxPtr<ZipSfxOptions> create();

  void* getInterface(uint32_t id) override;

  bool load(MxStream* stream) override;
  void save(MxStream* stream) override;
  uint32_t detectPlatform(MxStream* stream, uint16_t magic) override;

  uint16_t getFlags() override { return flags_; }
  void setFlags(uint16_t flags) override { flags_ = flags; }
  const char16_t* getText1() override { return chars(texts_[0]); }
  void setText1(const char16_t* text) override { texts_[0] = text; }
  const char16_t* getText3() override { return chars(texts_[2]); }
  const char16_t* getText3Head() override;
  const char16_t* getText3Pairs() override;
  void setText3(const char16_t* text) override { texts_[2] = text; }
  const char16_t* getText4() override { return chars(texts_[3]); }
  const char16_t* getText4Items() override;
  void setText4(const char16_t* text) override { texts_[3] = text; }
  const char16_t* getText5() override { return chars(texts_[4]); }
  void setText5(const char16_t* text) override { texts_[4] = text; }
  const char16_t* getText2() override { return chars(texts_[1]); }
  void setText2(const char16_t* text) override { texts_[1] = text; }
  const char16_t* getText6() override { return chars(texts_[5]); }
  void setText6(const char16_t* text) override { texts_[5] = text; }
  uint32_t getBlockSize() override;

  // Trims texts and flags to what the engine's capabilities support (a null engine: 104).
  void restrictTo(MxZipSfxEngine* engine);
  // Back to version 2, flags 0x0200 and no texts.
  void reset();

  // The stored length of text n (1..6) as load read it (0: not read), and the end record's.
  uint32_t storedLength(int n) const { return n >= 1 && n <= 6 ? storedLengths_[n - 1] : 0; }
  uint32_t terminatorLength() const { return terminatorLength_; }

  // XORs n bytes that sit at file offset `offset` + 8 on with the block scramble.
  static void scramble(uint8_t* bytes, uint32_t n, uint64_t blockOffset, uint32_t firstIndex);

 private:
  bool readBlock(MxStream* stream);
  bool parse(const uint8_t* body, uint32_t size, uint16_t format);
  bool validate(uint16_t format) const;
  void encodeText(int index, MxBuffer& out, uint32_t* length) const;
  bool written(int index) const;
  // The characters of a text; an empty text answers "" rather than null.
  static const char16_t* chars(const MxString& text) { return text.isEmpty() ? u"" : text.str(); }

  uint16_t flags_ = ZipSfxBlock::DefaultFlags;
  uint16_t version_ = ZipSfxBlock::Version;
  MxString texts_[6];
  uint32_t storedLengths_[6] = {};
  uint32_t terminatorLength_ = 0;
  MxString head_;
  MxString pairs_;
  MxString items_;
};
