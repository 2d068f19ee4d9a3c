// The ZIP reader: decrypting items and the central directory, with the passwords of the
// context's cache first and then those the password listener gives.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxCertificate.h"
#include "MxArchive/MxCrypto.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxSession.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/PasswordCache.h"
#include "core/Crc32.h"
#include "core/MxThrow.h"
#include "core/StreamBase.h"
#include "core/TransformStream.h"
#include "crypto/CryptoAlgTable.h"
#include "crypto/MarlixDecryptStream.h"
#include "crypto/WinZipDecryptStream.h"
#include "zip/ObjectVector.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipExtractArchive.h"

namespace {

// Bytes already read from a stream, handed out again in front of the rest of it.
class PrefixedStream : public MxForwardReadStream<> {
 public:
  PrefixedStream(const uint8_t* prefix, uint32_t length, MxStream* rest)
      : prefix_(prefix, prefix + length), rest_(rest) {}
  uint32_t read(void* buffer, uint32_t count) override {
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    if (at_ < prefix_.size()) {
      done = static_cast<uint32_t>(std::min<size_t>(count, prefix_.size() - at_));
      std::memcpy(out, prefix_.data() + at_, done);
      at_ += done;
    }
    if (done < count) done += rest_->read(out + done, count - done);
    position_ += done;
    return done;
  }

 private:
  std::vector<uint8_t> prefix_;
  size_t at_ = 0;
  MxPtr<MxStream> rest_;
};

constexpr uint32_t kCancel = 4;
constexpr uint32_t kNoPasswordAfterWrong = 6;
constexpr uint32_t kNoSecret = 7;
constexpr uint32_t kNoListener = 8;
constexpr uint32_t kNoPasswordAfterWrongEither = 9;
constexpr uint32_t kNoPassword = 11;
constexpr uint32_t kSecretNotAllowed = 54;
constexpr uint32_t kBadDecryptionHeader = 507;
constexpr uint32_t kWrongKey = 508;
constexpr uint32_t kRestricted = 510;
// A decryption header larger than this is not one a writer makes.
constexpr uint32_t kMaxDecryptionHeader = 16u << 20;

// A password in the clear for as long as the object lives; wiped afterwards.
struct ClearPassword {
  std::vector<uint8_t> bytes;
  ~ClearPassword() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  const void* data() const { return bytes.empty() ? "" : static_cast<const void*>(bytes.data()); }
  uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
};

// The listener's answer up to its first zero byte.
void takePassword(ClearPassword& out, MxBuffer& buffer) {
  const auto* p = static_cast<const uint8_t*>(buffer.base());
  uint32_t n = 0;
  while (p && n < buffer.size() && p[n] != 0) ++n;
  out.bytes.assign(p, p + n);
  if (buffer.size()) OPENSSL_cleanse(buffer.base(), buffer.size());
}

void unmaskEntry(ClearPassword& out, const MxBuffer& masked) {
  const auto* p = static_cast<const uint8_t*>(masked.base());
  out.bytes.assign(p, p + masked.size());
  if (!out.bytes.empty()) PasswordCache::mask(out.bytes.data(), out.size());
}

void readExactly(MxStream* stream, void* out, uint32_t n, uint32_t status) {
  auto* p = static_cast<uint8_t*>(out);
  uint32_t got = 0;
  while (got < n) {
    const uint32_t r = stream->read(p + got, n - got);
    if (r == 0) MX_THROW(status);
    got += r;
  }
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The user's personal certificate store, registered in the context on first use; empty when it
// cannot be opened.
MxPtr<MxCertificateStore> myStore(ArchiveContext* context, MxSession* session) {
  MxPtr<MxObject> held;
  context->getObject(held, MxContextObject::MyStore);
  if (held) {
    if (void* p = held->getInterface(MxIid::CertificateStore)) return static_cast<MxCertificateStore*>(p);
  }
  MxPtr<MxCertificateStore> store;
  try {
    mxCreateCertificateStore(store, session, MxCertStoreKind::My, nullptr);
  } catch (const MxException&) {
    return {};
  }
  MxPtr<MxObject> previous;
  context->setObject(previous, MxContextObject::MyStore, store.get());
  return store;
}

}  // namespace

MxPtr<ObjectVector> ZipExtractArchive::decryptMethods(ArchiveContext* context) {
  MxPtr<MxObject> held;
  context->getObject(held, MxContextObject::DecryptMethods);
  if (held) {
    if (void* p = held->getInterface(MxClsid::ObjectVector)) return static_cast<ObjectVector*>(p);
  }
  MxPtr<ObjectVector> made = ObjectVector::create();
  MxPtr<MxObject> previous;
  context->setObject(previous, MxContextObject::DecryptMethods, made.get());
  return made;
}

MxPtr<PasswordCache> ZipExtractArchive::passwordCache(ArchiveContext* context) {
  MxPtr<MxObject> held;
  context->getObject(held, MxContextObject::PasswordCache);
  if (held) {
    if (void* p = held->getInterface(MxClsid::PasswordCache)) return static_cast<PasswordCache*>(p);
  }
  MxPtr<PasswordCache> cache = PasswordCache::create();
  MxPtr<MxObject> previous;
  context->setObject(previous, MxContextObject::PasswordCache, cache.get());
  return cache;
}

void ZipExtractArchive::openDecryptingStream(MxPtr<MxStream>& out, MxObject* contextObject,
                                             MxStream* stream, MxArchiveItem* archiveItem) {
  out.reset();
  ArchiveContext* context = contextOf(contextObject);
  void* p = archiveItem ? archiveItem->getInterface(MxClsid::ZipArchiveItem) : nullptr;
  if (!context || !stream || !p) MX_THROW(MxStatus::InvalidArgument);
  auto* item = static_cast<ZipArchiveItem*>(p);
  const uint16_t general = item->getGeneralFlags();
  if ((general & 0x41) == 0x41) {
    openStrongDecryption(out, contextObject, stream, item);
  } else if (general & 0x1) {
    passwordSchemes(out, context, stream, item);
  } else {
    out = stream;
  }
}

void ZipExtractArchive::passwordSchemes(MxPtr<MxStream>& out, ArchiveContext* context,
                                        MxStream* stream, ZipArchiveItem* item) {
  if (isRestrictedCryptoMode()) MX_THROW(kRestricted);
  const bool aes = item->getRawMethod() == 99;
  MxPtr<MxPasswordListener> listener;
  context->getPasswordListener(listener);
  MxPtr<PasswordCache> cache = passwordCache(context);
  MxBuffer header;
  ZipCipherItem* cipherItem = item;
  auto attempt = [&](const ClearPassword& password) {
    return aes ? WinZipDecryptStream::create(stream, password.data(), password.size(), cipherItem, header, 1024)
               : MarlixDecryptStream::create(stream, password.data(), password.size(), cipherItem, header, 1024);
  };
  for (uint32_t i = 0; i < cache->count(); ++i) {
    ClearPassword password;
    unmaskEntry(password, cache->entry(i));
    out = attempt(password);
    if (out) return;
  }
  if (!listener) MX_THROW(kNoListener);
  MxStat stat;
  stat.setUsageMask(0xFFFF);
  item->getStat(stat, 1, nullptr);
  const uint32_t kind = aes ? 0x66100001u : 0x00010001u;
  // The first answer that passed the traditional header's check but did not read the item:
  // taken when the listener has nothing better or gives it again, so that damaged data still
  // read as damaged.
  ClearPassword unconfirmed;
  for (uint32_t retry = 0;; ++retry) {
    MxBuffer answer;
    const int32_t reply = listener->getPassword(static_cast<MxExtractArchive*>(this), &stat,
                                                MxPasswordRequest::Read, kind, retry, answer, nullptr);
    ClearPassword password;
    takePassword(password, answer);
    if (reply == MxListenerAnswer::Cancel) MX_THROW(kCancel);
    if (reply != 0) {
      if (!unconfirmed.bytes.empty() && (out = attempt(unconfirmed))) {
        cache->add(unconfirmed.data(), unconfirmed.size());
        return;
      }
      MX_THROW(retry == 0 ? kNoPassword : kNoPasswordAfterWrong);
    }
    out = attempt(password);
    const bool again = !unconfirmed.bytes.empty() && password.bytes == unconfirmed.bytes;
    if (out && !aes && !again && !traditionalPasswordReads(out.get(), stream, item)) {
      if (unconfirmed.bytes.empty()) unconfirmed.bytes = password.bytes;
      out.reset();
    }
    if (out) {
      cache->add(password.data(), password.size());
      return;
    }
  }
}

bool ZipExtractArchive::traditionalPasswordReads(MxStream* decrypted, MxStream* source, ZipArchiveItem* item) {
  // The header checks a password by one byte, so one wrong password in 256 passes it, and the
  // item would then fail as damaged data although the next answer would read it. Where the
  // data can be read again, an answer is taken once they decode under it to the size and CRC
  // the archive records; read front to back, the check byte is all there is.
  if ((flags_ & MxReaderFlags::Sequential) || scan_ || !(source->getStat(nullptr) & MxStreamCaps::Rewindable) ||
      !item->shouldCheckCrc())
    return true;
  bool reads = false;
  try {
    MxPtr<MxStream> decoder;
    createItemDecoder(decoder, nullptr, decrypted, item, MxOpenFlags::Decode);
    const uint64_t size = item->getSize();
    std::vector<uint8_t> buffer(64 * 1024);
    uint64_t got = 0;
    uint32_t crc = 0;
    for (uint32_t n; got <= size && (n = decoder->read(buffer.data(), static_cast<uint32_t>(buffer.size()))) > 0;) {
      crc = crc32Buffer(crc, buffer.data(), n);
      got += n;
    }
    reads = got == size && crc == item->getCrc();
    OPENSSL_cleanse(buffer.data(), buffer.size());
  } catch (const MxException& e) {
    if (e.getStatus() == MxStatus::NoMemory) throw;
  }
  // Back to the start of the data, for the stream handed out or the next answer's.
  decrypted->seek(0, MxSeek::Begin, 0);
  return reads;
}

void ZipExtractArchive::openStrongDecryption(MxPtr<MxStream>& out, MxObject* contextObject,
                                             MxStream* stream, ZipArchiveItem* item) {
  out.reset();
  ArchiveContext* context = contextOf(contextObject);
  if (!context || !stream) MX_THROW(MxStatus::InvalidArgument);
  auto* session = static_cast<MxSession*>(session_ ? session_->getInterface(MxClsid::Session) : nullptr);
  if (!session) MX_THROW(MxStatus::NotReady);
  MxPtr<MxPasswordListener> listener;
  context->getPasswordListener(listener);
  MxPtr<PasswordCache> cache = passwordCache(context);
  if (!cache) MX_THROW(MxStatus::NullObject);

  // The decryption header: IV size, IV, size of the rest, the rest.
  uint8_t two[2];
  readExactly(stream, two, 2, kBadDecryptionHeader);
  std::vector<uint8_t> iv(le16(two));
  if (!iv.empty()) {
    readExactly(stream, iv.data(), static_cast<uint32_t>(iv.size()), kBadDecryptionHeader);
  } else {
    if (!item) MX_THROW(MxStatus::InvalidArgument);
    const uint32_t crc = item->getCrc();
    const uint64_t size = item->getSize();
    for (int i = 0; i < 4; ++i) iv.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    for (int i = 0; i < 8; ++i) iv.push_back(static_cast<uint8_t>(size >> (8 * i)));
  }
  uint8_t four[4];
  readExactly(stream, four, 4, kBadDecryptionHeader);
  const uint32_t restSize = static_cast<uint32_t>(four[0] | (four[1] << 8) | (four[2] << 16)) |
                            (static_cast<uint32_t>(four[3]) << 24);
  if (restSize < 10 || restSize > kMaxDecryptionHeader) MX_THROW(kBadDecryptionHeader);
  std::vector<uint8_t> rest(restSize);
  readExactly(stream, rest.data(), restSize, kBadDecryptionHeader);
  const uint16_t algId = le16(rest.data() + 2);
  const uint16_t headerFlags = le16(rest.data() + 6);
  const uint8_t secrets = headerFlags & 0xFF;
  const bool passwordsAllowed = secrets & 0x1;
  const bool certificatesAllowed = secrets & 0x2;
  if (!passwordsAllowed && !certificatesAllowed) MX_THROW(kSecretNotAllowed);

  MxPtr<MxObject> cryptoObject = session->createObject(MxIid::CryptoSimpleSession);
  auto* crypto = static_cast<MxCryptoSimpleSession*>(
      cryptoObject ? cryptoObject->getInterface(MxIid::CryptoSimpleSession) : nullptr);
  if (!crypto) MX_THROW(MxStatus::NotReady);
  auto loaded = [&]() {
    MxPtr<MxCryptoMethod> method = crypto->createCryptoMethod();
    if (method->load(rest.data(), restSize, 3) != restSize) MX_THROW(kBadDecryptionHeader);
    return method;
  };
  // The header's own method: its algorithm and check data are what every candidate is measured
  // against; it is also the first fresh method.
  MxPtr<MxCryptoMethod> checker = loaded();
  MxPtr<MxCryptoAlg> headerAlgorithm = checker->getAlgorithm();
  const uint32_t headerAlgId = headerAlgorithm->getAlgId();
  const uint32_t headerKeyBits = headerAlgorithm->getKeyBits();

  // Methods that opened earlier items with a certificate are tried first.
  MxPtr<ObjectVector> remembered;
  if (certificatesAllowed) remembered = decryptMethods(context);

  // The first cipher block of the data, read once for every candidate's check.
  uint8_t firstBlock[16];
  uint32_t firstLength = 0;
  bool firstRead = false;

  MxPtr<MxDataTransform> decryptor;
  // A candidate is good when its algorithm is the header's and the key it holds opens the
  // header's check data; any failure on the way makes it a failed candidate.
  auto good = [&](MxCryptoMethod* candidate) -> bool {
    try {
      MxPtr<MxCryptoAlg> alg = candidate->getAlgorithm();
      if (!alg) return false;
      const uint32_t id = alg->getAlgId();
      const bool rc2 = (id == 0x6602 || id == 0x6702) && (headerAlgId == 0x6602 || headerAlgId == 0x6702);
      if ((id != headerAlgId && !rc2) || alg->getKeyBits() != headerKeyBits) return false;
      MxPtr<MxCryptoMethod> file;
      candidate->createFileMethod(file, iv.data(), static_cast<uint32_t>(iv.size()));
      if (!file) return false;
      MxPtr<MxDataTransform> attempt;
      file->createDecryptor(attempt, iv.data(), static_cast<uint32_t>(iv.size()));
      if (!attempt) return false;
      if (!firstRead) {
        while (firstLength < sizeof firstBlock) {
          const uint32_t n = stream->read(firstBlock + firstLength, sizeof firstBlock - firstLength);
          if (n == 0) break;
          firstLength += n;
        }
        firstRead = true;
      }
      if (!checker->verifyPassword(attempt.get(), firstLength, firstBlock)) return false;
      decryptor = attempt;
      return true;
    } catch (const MxException& e) {
      if (e.getStatus() == MxStatus::NoMemory) throw;
      return false;
    }
  };

  MxPtr<MxCryptoMethod> chosen;
  for (size_t i = remembered ? remembered->size() : 0; i-- > 0 && !chosen;) {
    auto* method = static_cast<MxCryptoMethod*>(remembered->at(i)->getInterface(MxIid::CryptoMethod));
    if (method && good(method)) chosen = method;
  }
  for (uint32_t i = 0; passwordsAllowed && i < cache->count() && !chosen; ++i) {
    ClearPassword password;
    unmaskEntry(password, cache->entry(i));
    MxPtr<MxCryptoMethod> method = loaded();
    try {
      method->prepareKey(password.data(), password.size());
    } catch (const MxException& e) {
      if (e.getStatus() == MxStatus::NoMemory) throw;
      continue;
    }
    if (good(method.get())) chosen = method;
  }

  // The fresh method: the user's certificates first where the header allows them, then the
  // listener's passwords, until one opens the data or the listener stops.
  if (!chosen) {
    MxStat stat;
    bool statFilled = false;
    const uint32_t request =
        item ? MxPasswordRequest::Read : MxPasswordRequest::Read | MxPasswordRequest::CentralDirectory;
    const uint32_t kind = (static_cast<uint32_t>(algId) << 16) | secrets;
    MxPtr<MxCryptoMethod> fresh = checker;
    bool certificateTried = false;
    for (uint32_t retry = 0; !chosen;) {
      bool asked = false;
      ClearPassword password;
      if (fresh->getStatus() == 7) {
        if (!certificatesAllowed) {
          if (secrets != 3) MX_THROW(kSecretNotAllowed);
        } else if (!certificateTried) {
          // The user's store is searched once: it does not change between passes.
          certificateTried = true;
          bool opened = false;
          try {
            MxPtr<MxCertificateStore> mine = myStore(context, session);
            if (mine && mine->getHandle()) {
              fresh->setCertificateStore(0, mine->getHandle());
              opened = fresh->prepareKey(nullptr, 0) == 0;
            }
          } catch (const MxException& e) {
            if (e.getStatus() == MxStatus::NoMemory) throw;
          }
          if (!opened && secrets != 3) MX_THROW(kNoSecret);
        } else if (secrets != 3) {
          MX_THROW(kNoSecret);
        }
      }
      if (fresh->getStatus() != 0) {
        // A password is needed.
        if (!passwordsAllowed) MX_THROW(kSecretNotAllowed);
        if (!listener) MX_THROW(kNoListener);
        if (!statFilled) {
          stat.setUsageMask(0xFFFF);
          if (item) item->getStat(stat, 1, nullptr);
          else getArchiveStat(&stat);
          statFilled = true;
        }
        MxBuffer answer;
        const int32_t reply = listener->getPassword(static_cast<MxExtractArchive*>(this), &stat, request, kind,
                                                    retry, answer, nullptr);
        takePassword(password, answer);
        if (reply == MxListenerAnswer::Cancel) MX_THROW(kCancel);
        if (reply != 0) {
          if (retry == 0) MX_THROW(kNoPassword);
          MX_THROW(secrets == 3 ? kNoPasswordAfterWrongEither : kNoPasswordAfterWrong);
        }
        asked = true;
        ++retry;
        try {
          fresh->prepareKey(password.data(), password.size());
        } catch (const MxException& e) {
          if (e.getStatus() == MxStatus::NoMemory) throw;
        }
      }
      if (good(fresh.get())) {
        chosen = fresh;
        if (asked) {
          cache->add(password.data(), password.size());
        } else if (remembered) {
          remembered->add(fresh.get());  // opened by a certificate: tried first for the next item
        }
        break;
      }
      if (!asked) MX_THROW(kNoSecret);
      // A new fresh method for the next pass; the certificates, tried once, are not tried again.
      fresh = loaded();
    }
  }
  if (!item) centralDecryptor_ = chosen;
  // A decryptor that holds a block back has taken the first block in already; any other
  // starts again at the beginning of the data.
  // starts again at the beginning of the data: the block read for the checks is handed to it
  // in front of the rest, so the data are read once (a pipe cannot go back).
  MxPtr<MxStream> source(stream);
  if (decryptor->getKind() != 5) source = MxPtr<MxStream>(new PrefixedStream(firstBlock, firstLength, stream));
  out = createTransformStream(decryptor.get(), source.get(), 16384);
}
