/*
 * Describes a compression method as three bytes: an id, a level and an options byte, whose meaning
 * depends on the id. The setters turn a caller's level and options into those bytes and the
 * getters turn them back, so the id has to be in place first. Names, versions and capabilities
 * come from a constant table searched by id. save() and load() carry the three bytes as 16-bit
 * little-endian fields.
 */
#include "MxArchive/MxCompressMethod.h"

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

namespace {

struct MethodInfo {
  uint8_t id;
  const char16_t* name;
  uint16_t version;
  uint32_t capabilities;
};

constexpr MethodInfo kMethods[] = {
    {MX_CM_STORE, u"Store", 10, 0},
    {MX_CM_SHRUNK, u"Shrunk", 0, 0},
    {MX_CM_REDUCE1, u"Reduce", 0, 0},
    {MX_CM_REDUCE2, u"Reduce", 0, 0},
    {MX_CM_REDUCE3, u"Reduce", 0, 0},
    {MX_CM_REDUCE4, u"Reduce", 0, 0},
    {MX_CM_IMPLODE, u"Implode", 10, 2},
    {MX_CM_TOKENIZE, u"Tokenize", 0, 0},
    {MX_CM_DEFLATE, u"Deflate", 20, 15},
    {MX_CM_DEFLATE64, u"Deflate64", 21, 15},
    {MX_CM_VESK_IMPLODE, u"Vesk Implode", 25, 15},
    {MX_CM_BZIP2, u"BZip2", 46, 15},
    {MX_CM_LZMA, u"LZMA", 63, 3},
    {MX_CM_IBMCMPSC, u"IBMCMPSC", 64, 0},
    {MX_CM_WAVPACK, u"WavPack", 63, 0},
    {MX_CM_PPMD, u"PPMd", 63, 3},
};

constexpr MethodInfo kUnknown = {0, u"Unknown", 0, 0};

// An id without a row gets kUnknown, so the reference is valid for any id and refers to static
// data.
const MethodInfo& infoOf(MX_COMPRESS_METHOD method) {
  for (const MethodInfo& info : kMethods)
    if (info.id == method) return info;
  return kUnknown;
}

constexpr uint8_t kPpmdLargeOptions = 0x80;  // in the PPMd level byte: options of 256

bool isImplode(uint8_t id) { return id == MX_CM_IMPLODE || id == MX_CM_VESK_IMPLODE; }

// Takes two bytes, low byte first, then advances the caller's pointer and lowers its remaining
// count, so successive calls walk through the data.
uint16_t readU16(const uint8_t*& p, uint32_t& left) {
  if (left < 2) MX_THROW(MxStatus::InvalidArgument);
  const uint16_t v = static_cast<uint16_t>(p[0] | (p[1] << 8));
  p += 2;
  left -= 2;
  return v;
}

void writeU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

MxCompressMethod::MxCompressMethod() : methodId_(MX_CM_DEFLATE), levelByte_(5), optionsByte_(0) {}

MxCompressMethod::MxCompressMethod(MX_COMPRESS_METHOD method)
    : methodId_(method), levelByte_(0), optionsByte_(0) {
  // Zero asks setLevel() for the method's default: 5 for Deflate, 9 for BZip2, 16 for PPMd and 4
  // KB for Implode.
  setLevel(0);
  setOptions(0);
}

MxCompressMethod::MxCompressMethod(const MxCompressMethod& other) = default;
MxCompressMethod& MxCompressMethod::operator=(const MxCompressMethod& other) = default;
MxCompressMethod::~MxCompressMethod() = default;

bool MxCompressMethod::operator==(const MxCompressMethod& other) const {
  return methodId_ == other.methodId_ && levelByte_ == other.levelByte_ &&
         optionsByte_ == other.optionsByte_;
}

bool MxCompressMethod::operator!=(const MxCompressMethod& other) const { return !(*this == other); }

MX_COMPRESS_METHOD MxCompressMethod::getMethodID() const {
  return static_cast<MX_COMPRESS_METHOD>(methodId_);
}

// Changes the id alone: the level and options bytes stay and are read by the new method's rules.
// setMethod() derives them afresh.
void MxCompressMethod::setMethodID(MX_COMPRESS_METHOD method) { methodId_ = method; }

void MxCompressMethod::setMethod(MX_COMPRESS_METHOD method, uint16_t level, uint16_t options) {
  // The order matters: both setters branch on the id, and for PPMd setLevel() overwrites the byte
  // in which setOptions() keeps its flag. PPMd with level 8 and options 256 ends as level byte
  // 0x88 and options byte 0.
  methodId_ = method;
  setLevel(level);
  setOptions(options);
}

uint16_t MxCompressMethod::getLevel() const {
  // The byte counts kilobytes, so a stored 2 comes back as 2048.
  if (isImplode(methodId_)) return static_cast<uint16_t>(levelByte_ << 10);
  // The top bit belongs to the options, not the level.
  if (methodId_ == MX_CM_PPMD) return levelByte_ & 0x7F;
  return levelByte_;
}

void MxCompressMethod::setLevel(uint16_t level) {
  switch (methodId_) {
    case MX_CM_STORE:
      levelByte_ = 0;
      break;
    case MX_CM_IMPLODE:
    case MX_CM_VESK_IMPLODE:
      // The level is the sliding dictionary: 1, 2 or 4 KB.
      if (level != 1024 && level != 2048 && level != 4096) level = 4096;
      levelByte_ = static_cast<uint8_t>(level / 1024);
      break;
    case MX_CM_DEFLATE:
    case MX_CM_DEFLATE64:
      levelByte_ = static_cast<uint8_t>(level == 0 ? 5 : level > 9 ? 9 : level);
      break;
    case MX_CM_BZIP2:
      // Unlike Deflate, where 0 means 5, both 0 and levels above 9 give 9 here.
      levelByte_ = static_cast<uint8_t>(level == 0 || level > 9 ? 9 : level);
      break;
    case MX_CM_PPMD:
      // The whole byte is written, so options of 256 must be set again afterwards.
      levelByte_ = static_cast<uint8_t>(level == 0 || level > 16 ? 16 : level < 2 ? 2 : level);
      break;
    default:
      levelByte_ = static_cast<uint8_t>(level);
      break;
  }
}

uint16_t MxCompressMethod::getOptions() const {
  if (methodId_ == MX_CM_PPMD && (levelByte_ & kPpmdLargeOptions)) return optionsByte_ + 256;
  return optionsByte_;
}

void MxCompressMethod::setOptions(uint16_t options) {
  if (methodId_ == MX_CM_PPMD) {
    // A byte cannot hold 256, so the flag in the level byte stands for it; larger values also read
    // back as 256.
    if (options >= 256) {
      optionsByte_ = 0;
      levelByte_ |= kPpmdLargeOptions;
    } else {
      optionsByte_ = static_cast<uint8_t>(options);
      // Clears a flag left by an earlier 256, which would otherwise add 256 to the new value.
      levelByte_ &= static_cast<uint8_t>(~kPpmdLargeOptions);
    }
    return;
  }
  optionsByte_ = static_cast<uint8_t>(options);
}

const char16_t* MxCompressMethod::getName() const { return getName(getMethodID()); }
uint16_t MxCompressMethod::getVersion() const { return getVersion(getMethodID()); }
uint32_t MxCompressMethod::getCapabilities() const { return getCapabilities(getMethodID()); }

const char16_t* MxCompressMethod::getName(MX_COMPRESS_METHOD method) { return infoOf(method).name; }

uint16_t MxCompressMethod::getVersion(MX_COMPRESS_METHOD method) { return infoOf(method).version; }

uint32_t MxCompressMethod::getCapabilities(MX_COMPRESS_METHOD method) {
  return infoOf(method).capabilities;
}

uint32_t MxCompressMethod::sizeMax(uint32_t) { return 6; }

uint32_t MxCompressMethod::save(void* buffer, uint32_t size, uint32_t) {
  if (!buffer || size == 0) MX_THROW(MxStatus::NullObject);
  if (size < 6) MX_THROW(MxStatus::InvalidArgument);
  auto* p = static_cast<uint8_t*>(buffer);
  writeU16(p, methodId_);
  writeU16(p + 2, levelByte_);
  writeU16(p + 4, optionsByte_);
  return 6;
}

uint32_t MxCompressMethod::load(const void* data, uint32_t size, uint32_t) {
  if (!data || size == 0) MX_THROW(MxStatus::NullObject);
  const auto* p = static_cast<const uint8_t*>(data);
  // All three fields are read before a member changes, so data shorter than 6 bytes throws and
  // leaves the object as it was.
  const uint16_t method = readU16(p, size);
  const uint16_t level = readU16(p, size);
  const uint16_t options = readU16(p, size);
  // The stored bytes come back as they were saved: passing them through the setters would
  // turn 1 KB and 2 KB Implode dictionaries and PPMd options of 256 into other values.
  methodId_ = static_cast<uint8_t>(method);
  levelByte_ = static_cast<uint8_t>(level);
  optionsByte_ = static_cast<uint8_t>(options);
  return 6;
}
