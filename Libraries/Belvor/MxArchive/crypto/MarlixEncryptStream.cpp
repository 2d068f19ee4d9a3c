/*
 * Encrypts ZIP item data on its way to a target stream. Creation writes the encrypted 12-byte
 * header at once and keeps the key state that follows it; each write then continues from that
 * state, so the order of writes is the order of the cipher.
 */
#include "crypto/MarlixEncryptStream.h"

#include <algorithm>
#include <new>

#include "MxArchive/MxCrypto.h"
#include "core/MxThrow.h"
#include "crypto/CryptoAlgTable.h"

MxPtr<MxStream> MarlixEncryptStream::create(MxStream* target, const void* password, uint32_t length,
                                            ZipCipherItem* item, uint32_t chunkSize) {
  if (isRestrictedCryptoMode()) MX_THROW(MxCryptoStatus::Restricted);
  if (!target || !password || !length || !item) MX_THROW(MxStatus::InvalidArgument);
  auto* stream = new (std::nothrow) MarlixEncryptStream(target, chunkSize);
  if (!stream) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxStream> held(stream);
  tradInitKeys(password, length, stream->savedKeys_);
  uint8_t header[12];
  tradHeaderBytes(header);
  // This is the byte the decrypting stream compares, so the item's flags and its time or CRC must
  // be final before create is called.
  header[11] = (item->getGeneralFlags() & 0x08) ? static_cast<uint8_t>(item->getDosDateTime() >> 8)
                                                : static_cast<uint8_t>(item->getCrc() >> 24);
  tradEncryptBuffer(header, header, 12, stream->savedKeys_);
  if (target->write(header, 12) != 12) MX_THROW(MxStatus::ShortWrite);
  stream->keys_ = stream->savedKeys_;
  return held;
}

uint32_t MarlixEncryptStream::write(const void* buffer, uint32_t count) {
  MxStream* inner = innerOrThrow();
  if (count && !buffer) MX_THROW(MxStatus::InvalidArgument);
  const auto* in = static_cast<const uint8_t*>(buffer);
  for (uint32_t done = 0; done < count;) {
    // Encrypting by way of chunk_ leaves the caller's data unchanged. After a short write the keys
    // are already past the bytes the target refused, so the same data cannot simply be written
    // again.
    const uint32_t n = std::min(chunk_.size(), count - done);
    tradEncryptBuffer(in + done, chunk_.base(), n, keys_);
    if (inner->write(chunk_.base(), n) != n) MX_THROW(MxStatus::ShortWrite);
    done += n;
  }
  total_ += count;
  return count;
}

uint32_t MarlixEncryptStream::getStat(MxStat* stat) { return innerOrThrow()->getStat(stat) & ~0x372u; }
