// ZipCreateArchive: how an item (or the central directory) is encrypted, and with which key.
#include <cstring>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxCertificate.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxSession.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/PasswordCache.h"
#include "core/MxThrow.h"
#include "core/TransformStream.h"
#include "ostplatform/certstore.h"
#include "crypto/MarlixEncryptStream.h"
#include "zip/CryptoMethodCache.h"
#include "zip/ZipCreateArchive.h"
#include "zip/ZipCreateArchiveSupport.h"
#include "zip/ZipExtraFields.h"
#include "zip/ZipStatus.h"

namespace {

// Decides how an item or the central directory is encrypted and keeps the resulting key state for
// the code that writes the data. setupItemEncryption clears the previous state, picks the
// algorithm, then either stores a password for traditional encryption or lets
// setupStrongEncryption find or build a method and derive a file key from it. The stream openers
// come last and rely on that state: password_ for the traditional kind, cipher_ and
// decryptionHeader_ for the strong kind. A method held in centralMethod_ overrides the item
// options.
constexpr uint32_t kTraditional = 1;
constexpr uint32_t kPasswordCacheFlag = 0x1;
constexpr uint32_t kStrongHeaderField = 0x0017;
constexpr uint32_t kIvSize = 16;
constexpr int32_t kCancel = 4;

MxPasswordListener* passwordListenerOf(MxArchiveContext* context, MxPtr<MxPasswordListener>& held) {
  if (context) context->getPasswordListener(held);
  return held.get();
}

// Does nothing unless the context's flag 0x1 is set and it holds a password cache. A caller that
// wipes its buffer must call this first.
void rememberPassword(MxArchiveContext* context, const MxBuffer& password, uint32_t length) {
  if (!context || length == 0 || !(context->getFlags() & kPasswordCacheFlag)) return;
  MxPtr<MxObject> found;
  context->getObject(found, MxContextObject::PasswordCache);
  if (!found) return;
  if (auto* cache = static_cast<PasswordCache*>(found->getInterface(MxClsid::PasswordCache)))
    cache->addUnique(password.base(), length);
}

// Bounded by the buffer size, so a missing terminator is no problem: 16 bytes that begin with
// "abc" and a zero give 3, 16 non-zero bytes give 16.
uint32_t textLength(const MxBuffer& buffer) {
  const auto* p = static_cast<const char*>(buffer.base());
  if (!p) return 0;
  return static_cast<uint32_t>(strnlen(p, buffer.size()));
}

}  // namespace

// Created on first use and then kept. A missing session throws NotReady; a session that cannot
// supply the object throws NoProvider.
MxCryptoSimpleSession& ZipCreateArchive::cryptoSession() {
  if (cryptoSession_) return *cryptoSession_;
  auto* session = session_ ? static_cast<MxSession*>(session_->getInterface(MxClsid::Session)) : nullptr;
  if (!session) MX_THROW(MxStatus::NotReady);
  MxPtr<MxObject> made = session->createObject(MxIid::CryptoSimpleSession);
  auto* crypto =
      made ? static_cast<MxCryptoSimpleSession*>(made->getInterface(MxIid::CryptoSimpleSession)) : nullptr;
  if (!crypto) MX_THROW(MxCryptoStatus::NoProvider);
  cryptoSession_ = crypto;
  return *cryptoSession_;
}

// Tries the vector already held, then the one in the context, then makes a new one and puts it
// into the context, where another archive with the same context can find its methods. Once
// methods_ is set, the context argument no longer matters.
ObjectVector& ZipCreateArchive::methodCache(MxArchiveContext* context) {
  if (methods_) return *methods_;
  if (context) {
    MxPtr<MxObject> found;
    context->getObject(found, MxContextObject::EncryptMethods);
    if (found) {
      if (auto* vector = static_cast<ObjectVector*>(found->getInterface(MxClsid::ObjectVector))) {
        methods_ = vector;
        return *methods_;
      }
    }
  }
  methods_ = ObjectVector::create();
  if (context) {
    MxPtr<MxObject> previous;
    context->setObject(previous, MxContextObject::EncryptMethods, methods_.get());
  }
  return *methods_;
}

// Gives back the listener's answer, or 1 when there is no listener; callers accept a password only
// on 0. Cancelling throws here, so callers need not test for it. The stat describes the current
// item, or the archive when no item is open.
int32_t ZipCreateArchive::askPassword(MxArchiveContext* context, uint32_t requestFlags,
                                      uint32_t kind, MxBuffer& password) {
  MxPtr<MxPasswordListener> held;
  MxPasswordListener* listener = passwordListenerOf(context, held);
  if (!listener) return 1;
  MxStat stat;
  if (current_) current_->getStat(stat, 0, nullptr);
  else getArchiveStat(stat);
  MxBuffer second;
  const int32_t answer =
      listener->getPassword(static_cast<MxCreateArchive*>(this), &stat, requestFlags, kind, 0,
                            password, &second);
  if (answer == kCancel) MX_THROW(kCancel);
  return answer;
}

// The password bytes are overwritten before release(), while they can still be reached. This runs
// at the start of a setup and when an item finishes, so one item's password and file key do not
// carry over to the next.
void ZipCreateArchive::clearEncryption() {
  encAlgorithm_ = 0;
  encHeaderLength_ = 0;
  if (password_.base()) std::memset(password_.base(), 0, password_.size());
  password_.release();
  passwordLength_ = 0;
  itemMethod_.reset();
  fileKey_.reset();
  cipher_.reset();
  decryptionHeader_.clear();
}

// Needs current_ from createItem. Leaves one of three states: no encryption, a traditional
// password, or a strong file key. A retry calls it again for the same item, which may ask for the
// password a second time.
void ZipCreateArchive::setupItemEncryption(MxArchiveContext* context, MxItemOptions* options) {
  if (!current_ || !options) MX_THROW(MxStatus::InvalidArgument);
  uint16_t bits = 0, flags = 0;
  uint32_t algorithm;
  if (centralMethod_) {
    MxPtr<MxCryptoAlg> alg = centralMethod_->getAlgorithm();
    algorithm = alg ? alg->getAlgId() : 0;
    bits = alg ? static_cast<uint16_t>(alg->getKeyBits()) : 0;
    flags = centralMethod_->getFlags();
  } else {
    algorithm = options->getEncryption(&bits, &flags);
  }
  clearEncryption();
  if (session_ && !session_->getInterface(MxClsid::Session)) MX_THROW(MxStatus::NotReady);
  if (algorithm == 0) {
    current_->setEncryption(0, 0, 0);
    // 0x41 is bit 0 (encrypted) and bit 6 (strong encryption) of the general-purpose flags, so
    // 0x0841 becomes 0x0800.
    current_->setGeneralFlags(current_->getGeneralFlags() & ~0x41);
    return;
  }
  if (algorithm != kTraditional) {
    MxPtr<MxOptionsAttachment> recipients;
    options->getAttachedObject(recipients);
    if (!setupStrongEncryption(context, algorithm, bits, flags, recipients.get()))
      MX_THROW(ZipWriterStatus::NoEncryptionKey);
    return;
  }
  // Traditional encryption needs a password; without one the item is refused, never written
  // in the clear.
  MxBuffer password;
  const int32_t answer = askPassword(context, MxPasswordRequest::Write, 0x00010001, password);
  // With an answer other than 0 the length is 0, whatever the listener left in the buffer.
  const uint32_t length = answer == 0 ? textLength(password) : 0;
  if (length == 0) {
    if (password.base()) std::memset(password.base(), 0, password.size());
    MX_THROW(ZipWriterStatus::NoEncryptionKey);
  }
  password_ = password;
  std::memset(password.base(), 0, password.size());
  passwordLength_ = length;
  encAlgorithm_ = kTraditional;
  // The traditional encryption header takes 12 bytes and counts as compressed data: 500 bytes of
  // data are recorded as 512.
  encHeaderLength_ = 12;
  current_->setGeneralFlags((current_->getGeneralFlags() & ~0x40) | 0x01);
  rememberPassword(context, password_, length);
}

namespace {

bool hasCertificates(MxCertificateStore* store) {
  MxPtr<MxObjectIterator<MxCertificate>> it;
  store->getCertificates(it);
  MxPtr<MxCertificate> first;
  if (it) it->next(first);
  return static_cast<bool>(first);
}

}  // namespace

// Serves an open item, or the central directory when current_ is null. An existing method is
// reused without asking for a password; otherwise one is built from a password, certificates or
// both. False means neither was to be had; other failures throw.
bool ZipCreateArchive::setupStrongEncryption(MxArchiveContext* context, uint32_t algorithm,
                                             uint32_t keyBits, uint32_t flags,
                                             MxObject* recipients) {
  if (session_ && !session_->getInterface(MxClsid::Session)) MX_THROW(MxStatus::NotReady);
  MxCryptoSimpleSession& crypto = cryptoSession();
  ObjectVector& cache = methodCache(context);

  MxPtr<MxCryptoMethod> method;
  if (centralMethod_) {
    method = centralMethod_;
  } else {
    for (size_t i = cache.size(); i-- > 0;) {
      auto* entry = static_cast<CryptoMethodCache*>(cache.at(i));
      if (entry && entry->matches(algorithm, keyBits, flags)) {
        method = entry->method();
        break;
      }
    }
  }
  if (!method) {
    MxBuffer password;
    // The kind carries the algorithm in its upper half and the low flag byte below: algorithm
    // 0x6610 with flags 0x0103 gives 0x66100003.
    const int32_t answer = askPassword(context,
                                       current_ ? MxPasswordRequest::Write
                                                : MxPasswordRequest::Write | MxPasswordRequest::CentralDirectory,
                                       (algorithm << 16) | (flags & 0xFF), password);
    const uint32_t length = answer == 0 ? textLength(password) : 0;
    // Recipient certificates: a non-empty store attached to the options, used when the
    // flags ask for certificates.
    MxCertificateStore* recipientStore = nullptr;
    if (recipients && (flags & 0x02)) {
      recipientStore = static_cast<MxCertificateStore*>(recipients->getInterface(MxIid::CertificateStore));
      if (recipientStore && !hasCertificates(recipientStore)) recipientStore = nullptr;
    }
    // The two low bits are rebuilt from what was really obtained. Flags 0x0103 with no password
    // and a non-empty store become 0x0102.
    uint32_t methodFlags = flags & 0xFF00;
    if (length != 0) methodFlags |= 0x01;
    if (recipientStore) methodFlags |= 0x02;
    if (!(methodFlags & 0x03)) {
      if (password.base()) std::memset(password.base(), 0, password.size());
      return false;
    }
    method = crypto.createCryptoMethod();
    method->setAlgorithmId(static_cast<uint16_t>(methodFlags), algorithm, keyBits);
    // The status says what the method still wants. On 7 it is given the recipient store and asked
    // again; the password is passed to prepareKey only if the status is then 6.
    uint32_t need = method->getStatus();
    if (need == 7 && recipientStore) {
      // The method closes its own copy of the handle.
      auto* handle = ostp::cert::duplicateStore(static_cast<ostp::cert::Store*>(recipientStore->getHandle()));
      method->setCertificateStore(0x8001, handle);
      need = method->getStatus();
    }
    MxPtr<MxCertificateStore> failed;
    // The method is lent a memory store for the certificates it fails on. That store belongs to
    // this block while the method lives on, so it is detached again on both the normal and the
    // throwing path.
    if (recipientStore && session_) {
      mxCreateCertificateStore(failed, session_.get(), MxCertStoreKind::Memory, nullptr);
      method->setCertificateStore(4, failed->getHandle());
    }
    uint32_t derived = 0;
    try {
      derived = method->prepareKey(need == 6 ? password.base() : nullptr, need == 6 ? length : 0);
    } catch (...) {
      method->setCertificateStore(4, nullptr);
      if (password.base()) std::memset(password.base(), 0, password.size());
      throw;
    }
    method->setCertificateStore(4, nullptr);
    if (failed) {
      // Every recipient the method could not encrypt for is reported.
      failed->clearCaches();
      MxPtr<MxObjectIterator<MxCertificate>> it;
      failed->getCertificates(it);
      for (MxPtr<MxCertificate> c; it && (it->next(c), c);)
        zipwriter::notifyEvent(context, this, current_ ? static_cast<MxArchiveItemUpdate*>(current_.get()) : nullptr, 33,
                    c->getDisplayName(), 5);
    }
    // Must come before the wipe, which leaves only zeros to remember.
    rememberPassword(context, password, length);
    if (password.base()) std::memset(password.base(), 0, password.size());
    // Checked this late so that the store is detached, the failed recipients are reported and the
    // password is wiped before the throw.
    if (derived != 0) MX_THROW(MxCryptoStatus::CallFailed);
    if (current_) {
      // Filed under the requested flags, not the reduced methodFlags, because the search above
      // compares the requested ones.
      cache.add(CryptoMethodCache::create(method.get(), recipientStore ? recipients : nullptr, algorithm, keyBits, flags).get());
    } else {
      centralMethod_ = method;
      if (context) {
        MxPtr<MxObject> previous;
        context->setObject(previous, MxContextObject::CentralMethod, method.get());
      }
    }
  }
  itemMethod_ = method;

  if (current_) {
    std::vector<uint8_t> record(method->sizeMax(2));
    const uint32_t n = method->save(record.data(), static_cast<uint32_t>(record.size()), 2);
    // A retry comes through here again, so the earlier record is removed before the length is
    // checked. The 4 added bytes are the field's id and length: 100 bytes present and a 60-byte
    // record make 164, against a limit set by the 16-bit length of the extra block.
    current_->removeExtraField(kStrongHeaderField);
    if (current_->getExtraLength() + n + 4 > 0xFFFF) MX_THROW(ZipStatus::ExtraBlockTooLarge);
    current_->addExtraField(kStrongHeaderField, record.data(), n);
    current_->setGeneralFlags(current_->getGeneralFlags() | 0x41);
  }
  makeFileKey();
  encAlgorithm_ = algorithm;
  return true;
}

// Makes a new IV and file key from itemMethod_ and lays out the decryption header: IV size in
// bytes 0-1, IV in 2-17, record length in 18-21 (low byte first), record from 22. sizeMax only
// bounds the record, so the header is trimmed afterwards: a record of 300 bytes stores 2C 01 00 00
// and gives encHeaderLength_ 322.
void ZipCreateArchive::makeFileKey() {
  uint8_t iv[kIvSize];
  cryptoSession().generateRandom(iv, kIvSize);
  fileKey_.reset();
  cipher_.reset();
  itemMethod_->createFileMethod(fileKey_, iv, kIvSize);
  if (!fileKey_) MX_THROW(MxCryptoStatus::CallFailed);
  fileKey_->createEncryptor(cipher_, iv, kIvSize);
  if (!cipher_) MX_THROW(MxCryptoStatus::CallFailed);
  const uint32_t n = fileKey_->sizeMax(3);
  decryptionHeader_.assign(22 + n, 0);
  uint8_t* p = decryptionHeader_.data();
  p[0] = kIvSize;
  p[1] = 0;
  std::memcpy(p + 2, iv, kIvSize);
  const uint32_t saved = fileKey_->save(p + 22, n, 3);
  for (int i = 0; i < 4; ++i) p[18 + i] = static_cast<uint8_t>(saved >> (8 * i));
  decryptionHeader_.resize(22 + saved);
  encHeaderLength_ = static_cast<uint32_t>(decryptionHeader_.size());
}

// Requires makeFileKey to have run. The decryption header goes to the stream unencrypted, ahead of
// the data, so callers must not reserve room for it as well.
MxPtr<MxStream> ZipCreateArchive::openEncryptStream(MxStream* stream) {
  if (!cipher_ || decryptionHeader_.empty()) MX_THROW(MxStatus::NotReady);
  const auto n = static_cast<uint32_t>(decryptionHeader_.size());
  if (stream->write(decryptionHeader_.data(), n) != n) MX_THROW(MxStatus::ShortWrite);
  return createTransformStream(cipher_.get(), stream, 0x4000);
}

// Without encryption the caller gets its own stream back and can write to it in the same way.
MxPtr<MxStream> ZipCreateArchive::openTraditionalEncryptStream(MxStream* stream) {
  if (encAlgorithm_ == 0) return MxPtr<MxStream>(stream);
  return MarlixEncryptStream::create(stream, password_.base(), passwordLength_,
                                     static_cast<ZipCipherItem*>(current_.get()), 1024);
}
