/*
 * Expands items that carry their own dictionary. The first read calls open, which checks the
 * six-byte header, loads the dictionary and starts the expander; later reads go on from state_
 * until one produces nothing. Header, dictionary and symbols lie one after the other in the same
 * input, so each part must be consumed exactly before the next. A null state_ means that open has
 * still to run.
 */
#include "codec/ZOS_CMPSCExtractStream.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "codec/CmpscCb.h"
#include "codec/DeflateExtractStream.h"
#include "core/MemoryStream.h"
#include "core/MxThrow.h"

namespace {
constexpr uint32_t WorkBytes = 0x8000 + 576;
}

ZOS_CMPSCExtractStream::ZOS_CMPSCExtractStream(uint64_t size) : CompressStream(false), size_(size) {}

ZOS_CMPSCExtractStream::~ZOS_CMPSCExtractStream() = default;

MxPtr<MxCompressStream> ZOS_CMPSCExtractStream::create(MxStream* stream, uint64_t size) {
  if (stream == nullptr) return {};
  auto* object = new (std::nothrow) ZOS_CMPSCExtractStream(size);
  if (object == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressStream> out(object);
  object->setStream(stream, 0xFFFF, 0);
  return out;
}

void* ZOS_CMPSCExtractStream::getInterface(uint32_t id) {
  if (id == MxClsid::ZOS_CMPSCExtractStream) return static_cast<MxCompressStream*>(this);
  return CompressStream::getInterface(id);
}

uint32_t ZOS_CMPSCExtractStream::getMethodID() { return 16; }

void ZOS_CMPSCExtractStream::begin() {
  // A restart reads the header again.
  state_ = nullptr;
  ended_ = false;
  CompressStream::begin();
}

// Repeats the callback because one call may give fewer bytes than asked. Failures are thrown at
// the end, so a short count returned from here means that the input ended.
uint32_t ZOS_CMPSCExtractStream::readSome(uint8_t* buffer, uint32_t count) {
  uint32_t got = 0;
  while (got < count) {
    const uint32_t n = readCallback(buffer + got, count - got, this);
    if (n == 0) break;
    got += n;
  }
  throwIfFailed();
  return got;
}

void ZOS_CMPSCExtractStream::open() {
  status_ = 0;
  uint8_t header[6];
  if (readSome(header, 6) < 6) MX_THROW(MxStatus::CoderStartFailed);
  version_ = header[0];
  symbolBits_ = header[1] & 0x0F;
  flags_ = header[1] & 0xF0;
  // Little-endian: the bytes 00 10 00 00 give 4096. The cast on the last byte keeps a value of
  // 0x80 or more from being shifted into the sign bit of an int.
  dictionaryLength_ = header[2] | header[3] << 8 | header[4] << 16 | static_cast<uint32_t>(header[5]) << 24;
  // A second header byte of 0x8C passes with 12-bit symbols and a raw dictionary, 0xCC is the same
  // with a deflated one, and 0xBC is refused for its 0x30 bits.
  if (version_ != 1 || symbolBits_ < 9 || symbolBits_ > 13 || (flags_ & 0x30) || !(flags_ & 0x80) ||
      dictionaryLength_ == 0)
    MX_THROW(MxStatus::CoderStartFailed);
  // Eight dictionary bytes for each possible symbol: 4096 for 9 bits, 65536 for 13.
  const uint32_t full = (1u << symbolBits_) * 8;
  // The length comes from the item: nothing is allocated before it is checked against what the
  // symbol size can use (a deflated dictionary of that size never needs twice as many bytes).
  if (flags_ & 0x40) {
    if (dictionaryLength_ > 2 * full) MX_THROW(MxStatus::CoderStartFailed);
    MxBuffer packed;
    packed.allocate(dictionaryLength_);
    if (readSome(static_cast<uint8_t*>(packed.base()), dictionaryLength_) < dictionaryLength_)
      MX_THROW(MxStatus::CoderStartFailed);
    // The spare byte reveals a dictionary that inflates to one byte too many: written is then full
    // + 1 and fails the check below.
    dictionary_.allocate(full + 1);
    MxPtr<MemoryStream> in(new (std::nothrow) MemoryStream(packed.base(), dictionaryLength_));
    MxPtr<MemoryStream> out(new (std::nothrow) MemoryStream(dictionary_.base(), full + 1));
    if (!in || !out) MX_THROW(MxStatus::NoMemory);
    uint64_t read = 0, written = 0;
    try {
      MxPtr<MxCompressStream> inflater = DeflateExtractStream::create(in.get(), 8);
      inflater->copyTo(out.get(), UINT64_MAX, &read, &written);
    } catch (const MxException&) {
      MX_THROW(MxStatus::CoderStartFailed);
    }
    if (read != dictionaryLength_ || written != full) MX_THROW(MxStatus::CoderStartFailed);
    // From here on the length is that of the inflated dictionary, as the raw branch and the start
    // call expect.
    dictionaryLength_ = full;
  } else {
    // Bytes beyond what the symbols can reach are read past, not kept.
    const uint32_t keep = dictionaryLength_ < full ? dictionaryLength_ : full;
    dictionary_.allocate(keep);
    if (readSome(static_cast<uint8_t*>(dictionary_.base()), keep) < keep) MX_THROW(MxStatus::CoderStartFailed);
    uint8_t skip[512];
    // The symbols follow the dictionary, so the surplus has to be consumed. With 12-bit symbols
    // full is 32768, and a length of 40000 leaves 7232 bytes to skip.
    for (uint32_t left = dictionaryLength_ - keep; left > 0;) {
      const uint32_t n = readSome(skip, left < sizeof(skip) ? left : static_cast<uint32_t>(sizeof(skip)));
      if (n == 0) MX_THROW(MxStatus::CoderStartFailed);
      left -= n;
    }
  }
  if (work_.size() < WorkBytes) work_.allocate(WorkBytes);
  // A raw dictionary may be shorter than full; the expander is told how many bytes are really
  // there.
  const uint32_t available = dictionaryLength_ < full ? dictionaryLength_ : full;
  state_ = cmpscExpandStart(readCallback, WorkBytes, work_.base(), symbolBits_,
                            static_cast<const uint8_t*>(dictionary_.base()), available, this);
  throwIfFailed();
  if (state_ == nullptr) MX_THROW(MxStatus::CoderStartFailed);
}

uint32_t ZOS_CMPSCExtractStream::read(void* buffer, uint32_t count) {
  streamOrThrow();
  if (buffer == nullptr) MX_THROW(MxStatus::NullObject);
  if (ended_ || count == 0) return 0;
  if (state_ == nullptr) open();
  status_ = 0;
  uint32_t produced = 0;
  const int result = cmpscExpandRead(state_, static_cast<uint8_t*>(buffer), count, &produced);
  uncompressedCount_ += produced;
  throwIfFailed();
  if (result < 0) MX_THROW(MxStatus::WrongData);
  // Remembered so that later reads return 0 without calling the expander again.
  if (produced == 0) ended_ = true;
  return produced;
}
