/*
 * Expands BinHex run-length coding from a six-bit decoder and keeps a CRC of the expanded bytes. A
 * run that does not fit into the caller's buffer is carried over to the next read. A caller checks
 * a section by resetting the CRC, reading the section, taking expectedCrc and only then reading
 * the stored value.
 */
#include "formats/BinHexDecodeStream.h"

#include <new>

#include "MxArchive/MxEncode.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/DecodeStream.h"
#include "core/MxThrow.h"

namespace {
constexpr uint32_t kInputSize = 1024;
constexpr uint8_t kRunMarker = 0x90;
}  // namespace

BinHexDecodeStream::BinHexDecodeStream(MxStream* sixBit) : FilteredStream(sixBit) {}

void* BinHexDecodeStream::getInterface(uint32_t id) {
  if (id == MxClsid::BinHexDecodeStream) return this;
  return FilteredStream::getInterface(id);
}

uint16_t BinHexDecodeStream::updateCrc(uint16_t crc, const uint8_t* data, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool out = crc & 0x8000;
      // Data bits enter at the low end, so the last 16 have not yet passed through the register;
      // expectedCrc pushes them out with two zero bytes. From 0, the byte 0x01 leaves 0x0001, and
      // the two zero bytes turn that into 0x1021.
      crc = static_cast<uint16_t>(crc << 1 | ((data[i] >> bit) & 1));
      if (out) crc ^= 0x1021;
    }
  }
  return crc;
}

uint16_t BinHexDecodeStream::expectedCrc() const {
  const uint8_t zeros[2] = {0, 0};
  return updateCrc(crc_, zeros, 2);
}

bool BinHexDecodeStream::readStoredCrc(uint16_t& out) {
  uint8_t bytes[2];
  uint32_t got = 0;
  while (got < 2) {
    // The stored CRC is run-length coded like the rest and goes through read, which also feeds it
    // into crc_. The expected value must therefore be taken before this call.
    const uint32_t n = read(bytes + got, 2 - got);
    if (n == 0) return false;
    got += n;
  }
  out = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  return true;
}

bool BinHexDecodeStream::nextInput(uint8_t& byte) {
  if (inputPos_ == inputCount_) {
    if (!input_.base()) input_.allocate(kInputSize);
    inputCount_ = innerOrThrow()->read(input_.base(), kInputSize);
    inputPos_ = 0;
    if (inputCount_ == 0) return false;
  }
  byte = static_cast<const uint8_t*>(input_.base())[inputPos_++];
  return true;
}

uint32_t BinHexDecodeStream::read(void* buffer, uint32_t count) {
  if (!buffer) MX_THROW(MxStatus::InvalidArgument);
  innerOrThrow();
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    // Repeats left from an earlier call are served before new input is touched.
    if (repeats_ > 0) {
      --repeats_;
      out[done++] = last_;
      continue;
    }
    uint8_t c;
    if (!nextInput(c)) break;
    if (c != kRunMarker) {
      last_ = c;
      out[done++] = c;
      continue;
    }
    uint8_t k;
    // Data that end right after a marker end the reading, and the marker yields nothing.
    if (!nextInput(k)) break;
    if (k == 0) {
      // A marker followed by 0 stands for the byte 0x90 itself, which a following run can then
      // repeat.
      last_ = kRunMarker;
      out[done++] = kRunMarker;
    } else if (k > 1) {
      // The byte before the marker counts as the first of the k.
      out[done++] = last_;
      // For 41 90 04 the first 41 is already out, one more is written above and two remain, four
      // in all.
      repeats_ = k - 2u;
    }
    // A count of 1 repeats nothing.
  }
  crc_ = updateCrc(crc_, out, done);
  total_ += done;
  return done;
}

uint32_t BinHexDecodeStream::write(const void*, uint32_t) { MX_THROW(MxStatus::NotReadable); }

uint64_t BinHexDecodeStream::seek(int64_t offset, uint32_t origin, int32_t) {
  if (offset == 0 && origin == MxSeek::Current) return total_;
  MX_THROW(MxStatus::SeekNotSupported);
}

uint32_t BinHexDecodeStream::getStat(MxStat* stat) {
  return innerOrThrow()->getStat(stat) & ~(0x4u | 0x10u | 0x20u | 0x100u);
}

MxPtr<BinHexDecodeStream> createBinHexDecodeStream(MxStream* source) {
  if (!source) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxStream> sixBit = createDecodeStream(source, MxEncoding::BinHex, 4096);
  auto* stream = new (std::nothrow) BinHexDecodeStream(sixBit.get());
  if (!stream) MX_THROW(MxStatus::NoMemory);
  return MxPtr<BinHexDecodeStream>(stream);
}
