#include "crypto/TradCryptStream.h"

#include <openssl/crypto.h>

#include "MxArchive/MxCrypto.h"
#include "MxArchive/MxStream.h"
#include "core/MxThrow.h"

TradCryptStream::TradCryptStream(MxStream* inner, uint32_t chunkSize) : FilteredStream(inner) {
  chunk_.allocate(chunkSize ? chunkSize : 1024);
}

TradCryptStream::~TradCryptStream() { wipe(); }

void TradCryptStream::close() {
  wipe();
  FilteredStream::close();
}

void TradCryptStream::wipe() {
  OPENSSL_cleanse(&savedKeys_, sizeof savedKeys_);
  OPENSSL_cleanse(&keys_, sizeof keys_);
  if (chunk_.size()) chunk_.zeroMemory();
}

uint64_t TradCryptStream::seek(int64_t offset, uint32_t origin, int32_t disk) {
  MxStream* inner = innerOrThrow();
  if (offset == 0 && (disk == 0 || disk == MxSeek::CurrentDisk)) {
    if (origin == MxSeek::Current) return total_;
    if (origin == MxSeek::Begin && (inner->getStat(nullptr) & MxStreamCaps::Rewindable)) {
      inner->seek(static_cast<int64_t>(basePosition_), MxSeek::Begin, baseDisk_);
      uint8_t header[12];
      uint32_t got = 0;
      while (got < 12) {
        const uint32_t n = inner->read(header + got, 12 - got);
        if (n == 0) break;
        got += n;
      }
      if (got < 12) MX_THROW(MxCryptoStatus::CorruptHeader);
      keys_ = savedKeys_;
      total_ = 0;
      steppedBack_ = false;
      return 0;
    }
  }
  if (origin == MxSeek::Current && offset < 0 && static_cast<uint64_t>(-offset) <= total_ &&
      (disk == 0 || disk == MxSeek::CurrentDisk)) {
    // A decoder that has found the end of its data gives back what it read beyond them: the
    // stream below steps back over those bytes. The key state cannot follow, so nothing more
    // is read through this filter.
    inner->seek(offset, MxSeek::Current, MxSeek::CurrentDisk);
    total_ -= static_cast<uint64_t>(-offset);
    steppedBack_ = true;
    return total_;
  }
  MX_THROW(MxStatus::SeekNotSupported);
}
