#pragma once
// A ZIP compression method with its level and options, as archive and item options carry and
// persist it. The setters never fail: out-of-range levels are brought into the method's range.
#include <cstdint>

#include "MxArchive/MxExport.h"
#include "MxArchive/MxPersistMemory.h"

enum MX_COMPRESS_METHOD : uint8_t {
  MX_CM_STORE = 0,
  MX_CM_SHRUNK = 1,
  MX_CM_REDUCE1 = 2,
  MX_CM_REDUCE2 = 3,
  MX_CM_REDUCE3 = 4,
  MX_CM_REDUCE4 = 5,
  MX_CM_IMPLODE = 6,
  MX_CM_TOKENIZE = 7,
  MX_CM_DEFLATE = 8,
  MX_CM_DEFLATE64 = 9,
  MX_CM_VESK_IMPLODE = 10,
  MX_CM_BZIP2 = 12,
  MX_CM_LZMA = 14,
  MX_CM_IBMCMPSC = 16,
  MX_CM_WAVPACK = 97,
  MX_CM_PPMD = 98,
  MX_CM_END = 255,  // ends the method table
};

// Capability bits of a method.
inline constexpr uint32_t MX_CM_CAN_COMPRESS = 0x1;
inline constexpr uint32_t MX_CM_CAN_EXTRACT = 0x2;
inline constexpr uint32_t MX_CM_CAN_COMPRESS_CD = 0x4;  // may compress the central directory
inline constexpr uint32_t MX_CM_CAN_EXTRACT_CD = 0x8;

class MX_EXPORT MxCompressMethod : public MxPersistMemory {
 public:
  MxCompressMethod();  // Deflate, level 5
  // The method with its default level and options 0.
  MxCompressMethod(MX_COMPRESS_METHOD method);
  MxCompressMethod(const MxCompressMethod& other);
  MxCompressMethod& operator=(const MxCompressMethod& other);
  ~MxCompressMethod();

  bool operator==(const MxCompressMethod& other) const;
  bool operator!=(const MxCompressMethod& other) const;

  MX_COMPRESS_METHOD getMethodID() const;
  void setMethodID(MX_COMPRESS_METHOD method);
  void setMethod(MX_COMPRESS_METHOD method, uint16_t level, uint16_t options);
  // Implode: the dictionary size in bytes; PPMd: the model order; others the level.
  uint16_t getLevel() const;
  void setLevel(uint16_t level);
  // PPMd: the model memory in MB (0 to 256); others the options byte.
  uint16_t getOptions() const;
  void setOptions(uint16_t options);

  const char16_t* getName() const;
  uint16_t getVersion() const;
  uint32_t getCapabilities() const;
  static const char16_t* getName(MX_COMPRESS_METHOD method);
  // The ZIP version needed to extract (major * 10 + minor).
  static uint16_t getVersion(MX_COMPRESS_METHOD method);
  static uint32_t getCapabilities(MX_COMPRESS_METHOD method);

  // Saved form: method, level byte and options byte, each a little-endian u16 (6 bytes).
  uint32_t sizeMax(uint32_t flags) override;
  uint32_t load(const void* data, uint32_t size, uint32_t flags) override;
  uint32_t save(void* buffer, uint32_t size, uint32_t flags) override;

 private:
  uint8_t methodId_;
  uint8_t levelByte_;
  uint8_t optionsByte_;
};
