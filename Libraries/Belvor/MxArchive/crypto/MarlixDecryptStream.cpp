/*
 * Checks a password against the 12-byte encryption header of a ZIP item and, when it fits,
 * decrypts the data as it is read. Creation runs the header through the cipher, which brings the
 * keys to the state the first data byte needs; reading carries on from there. The keys change with
 * each byte, so data must pass through once and in order.
 */
#include "crypto/MarlixDecryptStream.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "MxArchive/MxCrypto.h"
#include "core/MxThrow.h"

MxPtr<MxStream> MarlixDecryptStream::create(MxStream* source, const void* password, uint32_t length,
                                            ZipCipherItem* item, MxBuffer& header, uint32_t chunkSize) {
  if (!source || !password || !length || !item) MX_THROW(MxStatus::InvalidArgument);
  if (header.size() != 12) {
    header.allocate(12);
    uint32_t got = 0;
    // The source may deliver the header in pieces. A short one is released, since a buffer of 12
    // bytes would be taken as complete on the next attempt.
    while (got < 12) {
      const uint32_t n = source->read(static_cast<uint8_t*>(header.base()) + got, 12 - got);
      if (n == 0) break;
      got += n;
    }
    if (got < 12) {
      header.release();
      MX_THROW(MxCryptoStatus::CorruptHeader);
    }
  }
  auto* stream = new (std::nothrow) MarlixDecryptStream(source, chunkSize);
  if (!stream) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxStream> held(stream);
  stream->basePosition_ -= 12;  // the header lies before the position the filter found
  tradInitKeys(password, length, stream->savedKeys_);
  uint8_t plain[12];
  // Decrypts into a separate array so that header stays encrypted for the next password.
  tradDecryptBuffer(header.base(), plain, 12, stream->savedKeys_);
  // With flag 0x08 the check byte comes from the time, otherwise from the CRC: 0xA1B2C3D4 gives
  // 0xA1. As one byte is compared, a match does not prove the password.
  const uint8_t check = (item->getGeneralFlags() & 0x08) ? static_cast<uint8_t>(item->getDosDateTime() >> 8)
                                                         : static_cast<uint8_t>(item->getCrc() >> 24);
  const bool right = plain[11] == check;
  OPENSSL_cleanse(plain, sizeof plain);
  if (!right) return {};
  stream->keys_ = stream->savedKeys_;
  return held;
}

uint32_t MarlixDecryptStream::read(void* buffer, uint32_t count) {
  MxStream* inner = innerOrThrow();
  if (!buffer || count == 0) MX_THROW(MxStatus::InvalidArgument);
  if (steppedBack_) MX_THROW(MxStatus::NotReadable);
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    // A count of 10 with a 4-byte chunk reads 4, 4 and 2; the end of the source gives a smaller
    // total.
    const uint32_t want = std::min(chunk_.size(), count - done);
    const uint32_t got = inner->read(chunk_.base(), want);
    if (got == 0) break;
    tradDecryptBuffer(chunk_.base(), out + done, got, keys_);
    done += got;
  }
  total_ += done;
  return done;
}

uint32_t MarlixDecryptStream::getStat(MxStat* stat) {
  // Stepping back is passed on to the stream below (seek); nothing else of its seeking is.
  return innerOrThrow()->getStat(stat) & ~0x164u;
}
