/*
 * Reads and writes the strong-encryption record of a ZIP archive and turns a password or recipient
 * certificates into keys. One class plays two roles: a master method holds algorithm, flags,
 * recipients and master key, while a file method, marked by a set master_, holds one item's key
 * and validation data and leaves record questions to its master. Control runs from load or
 * setAlgorithm through setCertificateStore and prepareKey to createFileMethod, whose result makes
 * the transforms. The bits of state_ track which secret is still wanted. A writer saves the full
 * record last, because erd_ and validation_ are filled on the way.
 */
#include "crypto/CryptoMethod.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "core/MxThrow.h"
#include "crypto/CryptoCrypt.h"
#include "crypto/CryptoHash.h"
#include "crypto/KeyProvider.h"
#include "crypto/TradCrypt.h"

namespace {

constexpr uint32_t kRandomDataLength = 128;
// Makes keyAlgorithm answer algorithm 0x6603 in place of the content algorithm, so the master key
// is of that kind while item keys still follow algorithm_.
constexpr uint16_t kFlagKeyWrap = 0x4000;
// When set, master keys are wrapped and unwrapped with flag 0 instead of 0x40, and
// getVersionNeeded answers at least 61.
constexpr uint16_t kFlagNoOaep = 0x0100;

// The low byte must be 1 (password), 2 (certificates) or 3 (either), and the high byte may hold
// just the two flags above: 0x4102 passes, 0x0004 and 0x0201 do not.
bool flagsValid(uint16_t flags) {
  const uint16_t low = flags & 0xFF;
  return (flags & 0xFF00 & ~(kFlagKeyWrap | kFlagNoOaep)) == 0 && low >= 1 && low <= 3;
}

// Writes the low byte first and moves the caller's pointer, which is how saveMaster gets its
// length from p - out. Higher bits are dropped; 0x6602 goes out as 02 66.
void put16(uint8_t*& p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p += 2;
}
void put32(uint8_t*& p, uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p, v >> 16);
}
void putBytes(uint8_t*& p, const void* data, uint32_t n) {
  // An empty field may come with a null pointer, which memcpy does not allow even for 0 bytes.
  if (n) std::memcpy(p, data, n);
  p += n;
}

// Reads little-endian fields of a record; running past its end is 1115.
struct RecordReader {
  const uint8_t* p;
  // Shrinks by what used grows by, so their sum stays the record length; load answers used as the
  // bytes consumed.
  uint32_t left;
  uint32_t used = 0;
  void need(uint32_t n) {
    if (left < n) MX_THROW(MxCryptoStatus::RecordInvalid);
  }
  uint32_t u16() {
    need(2);
    const uint32_t v = p[0] | (p[1] << 8);
    skip(2);
    return v;
  }
  uint32_t u32() {
    // The low half is read in a statement of its own because both reads move p and their order
    // must be fixed.
    const uint32_t lo = u16();
    return lo | (u16() << 16);
  }
  const uint8_t* bytes(uint32_t n) {
    need(n);
    const uint8_t* at = p;
    skip(n);
    return at;
  }
  void skip(uint32_t n) {
    // Makes no bounds check itself: a caller has to pass need for the same count first.
    p += n;
    left -= n;
    used += n;
  }
};

// A field of a record: empty when its size is 0.
void assignField(MxBuffer& field, const uint8_t* bytes, uint32_t n) {
  if (n) field.assign(bytes, n);
  else field.release();
}

// Decrypts whole transform input into a buffer sized for it; answers the bytes produced.
uint32_t runTransform(MxDataTransform* t, const void* in, uint32_t n, MxBuffer& out, uint32_t room, bool final) {
  // At least one byte is allocated, so the transform gets a real output pointer even when no
  // output is expected.
  out.allocate(room ? room : 1);
  return t->transform(in, n, out.base(), out.size(), final);
}

}  // namespace

CryptoMethod::CryptoMethod(CryptoProvider* provider) : provider_(provider) {}

// The store is closed in the body, while provider_, whose library context the close needs, is
// still alive.
CryptoMethod::~CryptoMethod() {
  closeRecipientStore();
  if (erd_.size()) erd_.zeroMemory();
  if (validation_.size()) validation_.zeroMemory();
}

void* CryptoMethod::getInterface(uint32_t id) {
  return id == MxIid::CryptoMethod ? static_cast<MxCryptoMethod*>(this) : nullptr;
}

// Answers the bytes that save needs for a kind, and save refuses a smaller buffer. A file method
// adds its validation field, 2 bytes of length and the data, to the master's size, except for
// kinds 1 and 2.
uint32_t CryptoMethod::sizeMax(uint32_t kind) {
  if (isFileMethod()) {
    uint32_t size = master_->sizeMax(kind);
    if (kind != 1 && kind != 2) size += 2 + validation_.size();
    return size;
  }
  const uint32_t count = static_cast<uint32_t>(recipients_.size());
  if (kind == 1) return 8;
  // 12 is the 8-byte header and a 4-byte count. With recipients, 4 more bytes hold the hash
  // algorithm and hash size: two recipients with 20-byte hashes need 16 + 40 = 56.
  if (kind == 2) return count ? 16 + count * hashSize_ : 12;
  // 14 is the 8-byte header, 2 bytes of length for erd_ and the 4-byte count.
  uint32_t size = 14 + erd_.size();
  if (count) {
    size += 4;
    for (const MxBuffer& r : recipients_) size += 2 + r.size();
  }
  return size;
}

// Writes the part of the record that the master owns, without bounds checks: save has compared the
// capacity with sizeMax before calling. Kind 1 ends after the four header fields.
uint32_t CryptoMethod::saveMaster(uint8_t* out, uint32_t kind) {
  if (!algorithm_) MX_THROW(MxStatus::NotReady);
  const uint32_t count = static_cast<uint32_t>(recipients_.size());
  // In certificate-only mode a record without recipients would leave no way to reach the master
  // key.
  if (kind == 3 && (flags_ & 3) == 2 && count == 0) MX_THROW(MxStatus::NotReady);
  // The random data exists only after a load or after the first createFileMethod, so a full record
  // cannot be saved earlier.
  if (kind == 3 && erd_.size() == 0) MX_THROW(MxStatus::NotReady);
  // Kind 2 lists the first hash-size bytes of every entry: a loaded entry shorter than that
  // has no hash to list.
  if (kind == 2)
    for (const MxBuffer& r : recipients_)
      if (r.size() < hashSize_) MX_THROW(MxCryptoStatus::RecordInvalid);
  uint8_t* p = out;
  put16(p, kind);
  put16(p, algorithm_->getAlgId());
  put16(p, algorithm_->getKeyBits());
  put16(p, flags_);
  if (kind == 2) {
    put32(p, count);
    if (count) {
      put16(p, hashAlgorithm_);
      put16(p, hashSize_);
      for (const MxBuffer& r : recipients_) putBytes(p, r.base(), hashSize_);
    }
  } else if (kind == 3) {
    put16(p, erd_.size());
    putBytes(p, erd_.base(), erd_.size());
    put32(p, count);
    if (count) {
      put16(p, hashAlgorithm_);
      put16(p, hashSize_);
      for (const MxBuffer& r : recipients_) {
        put16(p, r.size());
        putBytes(p, r.base(), r.size());
      }
    }
  }
  return static_cast<uint32_t>(p - out);
}

uint32_t CryptoMethod::save(void* buffer, uint32_t capacity, uint32_t kind) {
  if (kind == 0) kind = 3;
  if (kind > 3) MX_THROW(MxStatus::InvalidArgument);
  if (!buffer) MX_THROW(MxStatus::NullObject);
  // This single check covers the writes below, here and in saveMaster.
  if (capacity < sizeMax(kind)) MX_THROW(MxStatus::InvalidArgument);
  auto* out = static_cast<uint8_t*>(buffer);
  if (!isFileMethod()) return saveMaster(out, kind);
  uint32_t n = master_->saveMaster(out, kind);
  if (kind == 3) {
    // A file method that writes gets its validation data from createEncryptor, which therefore has
    // to run before a full save.
    if (validation_.size() == 0) MX_THROW(MxStatus::NotReady);
    uint8_t* p = out + n;
    put16(p, validation_.size());
    putBytes(p, validation_.base(), validation_.size());
    n = static_cast<uint32_t>(p - out);
  }
  return n;
}

// Parses a record into locals and stores them only once the parse has succeeded, so a truncated
// record leaves the members as they were. An expectedKind of 0 accepts whatever kind the record
// names. Answers the bytes used, which may be fewer than length.
uint32_t CryptoMethod::load(const void* data, uint32_t length, uint32_t expectedKind) {
  if (!data) MX_THROW(MxStatus::NullObject);
  // A method that already has its key cannot be loaded over: the key would no longer belong to the
  // flags and algorithm.
  if (!provider_ || key_) MX_THROW(MxStatus::NotReady);
  if (length < 2) MX_THROW(MxStatus::InvalidArgument);
  RecordReader r{static_cast<const uint8_t*>(data), length};
  const uint32_t kind = r.u16();
  if (kind > 3 || (expectedKind && expectedKind != kind)) MX_THROW(MxCryptoStatus::RecordFormat);
  const uint32_t algId = r.u16(), bits = r.u16();
  const uint16_t flags = static_cast<uint16_t>(r.u16());
  if (!flagsValid(flags)) MX_THROW(MxCryptoStatus::RecordInvalid);

  MxBuffer erd, validation;
  std::vector<MxBuffer> entries;
  uint32_t hashAlgorithm = 0, hashSize = 0;
  if (kind == 2 || kind == 3) {
    if (kind == 3) {
      const uint32_t n = r.u16();
      assignField(erd, r.bytes(n), n);
    }
    const uint32_t count = r.u32();
    if (count) {
      hashAlgorithm = r.u16();
      hashSize = r.u16();
      // Every entry needs bytes of its own: a count larger than the record cannot be real.
      if (count > r.left) MX_THROW(MxCryptoStatus::RecordInvalid);
      entries.resize(count);
      for (MxBuffer& e : entries) {
        // Kind 2 stores bare hashes of one common size, while kind 3 gives each entry its own
        // length, because a wrapped key follows the hash.
        const uint32_t n = kind == 2 ? hashSize : r.u16();
        assignField(e, r.bytes(n), n);
      }
    }
    if (kind == 3) {
      const uint32_t n = r.u16();
      assignField(validation, r.bytes(n), n);
    }
  }

  if (flags & kFlagKeyWrap) keyWrap_ = provider_->getAlgorithm(0x6603, 0);
  algorithm_ = provider_->getAlgorithm(algId, bits);
  flags_ = flags;
  // Both secrets that the mode allows start out as wanted; setCertificateStore and prepareKey
  // clear the bits.
  state_ = flags & 3;
  erd_ = erd;
  validation_ = validation;
  if (kind == 2 || kind == 3) {
    hashAlgorithm_ = static_cast<uint16_t>(hashAlgorithm);
    hashSize_ = static_cast<uint16_t>(hashSize);
  }
  // A kind 2 record has hashes but no wrapped keys, so it must not replace full entries that are
  // already present.
  if (kind == 3 || recipients_.empty()) recipients_ = std::move(entries);
  return r.used;
}

// Sets up a method for writing. The flags are reduced to what the mode can use before they are
// stored, since getFlags and the saved record show the stored value.
void CryptoMethod::setAlgorithm(uint16_t flags, MxCryptoAlg* algorithm) {
  if (!algorithm) MX_THROW(MxStatus::NullObject);
  // The first algorithm stays: a later call, or one after load, returns without a change or an
  // error.
  if (algorithm_) return;
  if (!provider_) MX_THROW(MxStatus::NotReady);
  if (!flagsValid(flags)) MX_THROW(MxStatus::InvalidArgument);
  const bool certificates = (flags & 2) != 0;
  // Both high flags concern wrapping for certificates, so password-only mode drops them: 0x4101 is
  // stored as 0x0001. A Classic algorithm drops the key-wrap flag in every mode.
  if (!certificates || (algorithm->getFlags() & MxCryptoAlgFlags::Classic)) flags &= ~kFlagKeyWrap;
  if (!certificates) flags &= ~kFlagNoOaep;
  if (flags & kFlagKeyWrap) keyWrap_ = provider_->getAlgorithm(0x6603, 0);
  algorithm_ = algorithm;
  flags_ = flags;
  state_ = flags & 3;
}

void CryptoMethod::setAlgorithmId(uint16_t flags, uint32_t algId, uint32_t keyBits) {
  if (!provider_) MX_THROW(MxStatus::NotReady);
  MxPtr<MxCryptoAlg> alg = provider_->getAlgorithm(algId, keyBits);
  setAlgorithm(flags, alg.get());
}

// Answers 0 when no secret is missing, 7 when a certificate store is wanted and 6 when a password
// is. The certificate bit is tested first, so a state of 3 answers 7.
uint32_t CryptoMethod::getStatus(uint16_t* flags) {
  if (flags) *flags = flags_;
  if (!algorithm_) return MxStatus::NotReady;
  if (state_ & 2) return 7;
  if (state_ & 1) return 6;
  return 0;
}

MxPtr<MxCryptoAlg> CryptoMethod::getAlgorithm() { return isFileMethod() ? master_->getAlgorithm() : algorithm_; }

uint16_t CryptoMethod::getFlags() { return isFileMethod() ? master_->getFlags() : flags_; }

uint32_t CryptoMethod::getVersionNeeded() {
  if (isFileMethod()) return master_->getVersionNeeded();
  if (!algorithm_) MX_THROW(MxStatus::NotReady);
  const uint32_t v = algorithm_->getVersionNeeded();
  // The algorithm's version is raised to this floor: 51 stays 51 normally but becomes 61 when
  // kFlagNoOaep is set.
  const uint32_t floor = (flags_ & kFlagNoOaep) ? 61 : 50;
  return v < floor ? floor : v;
}

// Obtains the master key and answers the status that remains. Existing recipients with a store
// mean reading, so an entry is unwrapped; a store without recipients means writing, so entries are
// built. The password step lies between the two, which lets a password key be wrapped for
// recipients in mode 3.
uint32_t CryptoMethod::prepareKey(const void* password, uint32_t length) {
  const uint32_t mode = flags_ & 0xFF;
  if (mode == 1 && (!password || length == 0)) MX_THROW(MxStatus::InvalidArgument);
  if (!algorithm_ || !provider_) MX_THROW(MxStatus::NotReady);
  if ((mode & 2) && recipientStore_ && !recipients_.empty()) {
    // Reading: the user's own entry opens the master key.
    MxPtr<CryptoKey> found = findRecipientKey();
    if (found) {
      key_ = found;
      state_ &= ~1u;
      return 0;
    }
    // No key of ours opens an entry. Certificates only: a certificate is still needed; either
    // secret: the password is what remains (state bit 0).
    if (mode == 2) {
      state_ |= 2;
      return getStatus(nullptr);
    }
  } else if ((mode & 2) && !recipientStore_ && mode == 2) {
    // Certificates are the only secret here and no store is set, so a password could not help.
    return getStatus(nullptr);
  }
  if ((state_ & 1) && password && length) {
    MxPtr<CryptoHash> hash = provider_->createHash(0x8004);
    hash->update(password, length);
    // The password's hash seeds a key of the wrapping algorithm when there is one, as the random
    // master key below does.
    key_ = provider_->createKey(keyAlgorithm()->getAlgId(), hash.get(), keyAlgorithm()->getKeyBits());
    state_ &= ~1u;
    // A loaded record that allows either secret: the password's key is the master key the
    // recipients' entries wrap, so no certificate is needed any more.
    if (mode == 3 && !recipients_.empty()) state_ &= ~2u;
  }
  if ((mode & 2) && recipientStore_ && recipients_.empty()) {
    // Writing: a random master key (unless a password made one) wrapped for every recipient.
    if (!key_ && mode != 3)
      key_ = provider_->createKey(keyAlgorithm()->getAlgId(), nullptr, keyAlgorithm()->getKeyBits());
    if (key_) buildRecipients(key_.get());
    if (recipients_.empty()) {
      // No recipient entry could be built: fall back to the password where the mode allows it.
      setCertificateStore(1, nullptr);
      if (mode & 1) {
        // Drops the certificate bit just set. The password bit stays only if no password has made
        // a key yet, so the status becomes 0 or 6.
        state_ &= 1;
        flags_ = static_cast<uint16_t>((flags_ & 0xFF00) | 1);
      }
    } else {
      state_ &= ~2u;
      if (mode == 2) state_ &= ~1u;  // the random master key is the key
    }
  }
  return getStatus(nullptr);
}

// Collects the entries in a local list and stores them after the loop, so an error raised midway
// leaves recipients_ unchanged. An empty result is no error here; prepareKey tests for it.
void CryptoMethod::buildRecipients(CryptoKey* master) {
  if (!master || !recipientStore_) MX_THROW(MxStatus::InvalidArgument);
  CertlibContext* ctx = provider_->libraryContext();
  auto* store = static_cast<CertlibStore*>(recipientStore_);
  std::vector<MxBuffer> built;
  uint16_t hashSize = 0;
  for (CertlibCert* cert = certlibEnumCertificates(ctx, store, nullptr); cert;
       cert = certlibEnumCertificates(ctx, store, cert)) {
    try {
      auto* kp = new (std::nothrow) KeyProvider(provider_.get());
      if (!kp) MX_THROW(MxStatus::NoMemory);
      MxPtr<KeyProvider> keyProvider(kp);
      keyProvider->borrowProviderHandle(provider_->providerHandle());
      keyProvider->importPublicKey(cert, hashAlgorithm_, nullptr);
      MxPtr<CryptoKey> publicKey = keyProvider->providerKey();
      if (!publicKey) MX_THROW(MxCryptoStatus::ImportFailed);
      MxBuffer wrapped;
      // The value 0x40 must match the one findRecipientKey passes for the same flags_, or the
      // entry will not unwrap.
      master->exportKey(wrapped, publicKey.get(), (flags_ & kFlagNoOaep) ? 0 : 0x40, ostp::crypt::kSimpleBlob);
      const MxBuffer& hash = keyProvider->publicKeyHash();
      MxBuffer entry;
      entry.allocate(hash.size() + wrapped.size());
      std::memcpy(entry.base(), hash.base(), hash.size());
      std::memcpy(static_cast<uint8_t*>(entry.base()) + hash.size(), wrapped.base(), wrapped.size());
      hashSize = static_cast<uint16_t>(hash.size());
      built.push_back(entry);
    } catch (const MxException&) {
      if (!failedStore_) {
        // Normal passes hand the certificate back to the enumeration call; leaving the loop early
        // means freeing it here.
        certlibFreeCertificate(ctx, cert);
        throw;
      }
      // Reported to the caller through the failed-recipient store, never dropped silently.
      certlibAddCertificate(ctx, static_cast<CertlibStore*>(failedStore_), cert, ostp::cert::kAddAlways, nullptr);
    }
  }
  if (!built.empty()) {
    recipients_ = std::move(built);
    hashSize_ = hashSize;
  }
}

// Finds the entry by comparing public-key hashes and only then asks for the exchange key that
// unwraps it. An error on a matching entry ends the work on that certificate, and the search goes
// on with the next one.
MxPtr<CryptoKey> CryptoMethod::findRecipientKey() {
  if (!recipientStore_ || recipients_.empty()) MX_THROW(MxStatus::NotReady);
  CertlibContext* ctx = provider_->libraryContext();
  auto* store = static_cast<CertlibStore*>(recipientStore_);
  for (CertlibCert* cert = certlibEnumCertificates(ctx, store, nullptr); cert;
       cert = certlibEnumCertificates(ctx, store, cert)) {
    try {
      auto* kp = new (std::nothrow) KeyProvider(provider_.get());
      if (!kp) MX_THROW(MxStatus::NoMemory);
      MxPtr<KeyProvider> keyProvider(kp);
      keyProvider->importPublicKey(cert, hashAlgorithm_, provider_->providerHandle());
      const MxBuffer& hash = keyProvider->publicKeyHash();
      for (const MxBuffer& entry : recipients_) {
        // An entry no longer than the hash carries no wrapped key. The size tests also keep memcmp
        // inside both buffers.
        if (hash.size() != hashSize_ || entry.size() <= hashSize_ ||
            std::memcmp(entry.base(), hash.base(), hashSize_) != 0)
          continue;
        keyProvider->importPublicKey(cert, hashAlgorithm_, nullptr);
        MxPtr<CryptoKey> exchange = keyProvider->getExchangeKey();
        MxPtr<CryptoKey> key = keyProvider->importKey(static_cast<const uint8_t*>(entry.base()) + hashSize_,
                                                      entry.size() - hashSize_, exchange.get(), keyAlgorithm(),
                                                      (flags_ & kFlagNoOaep) ? 0 : 0x40);
        certlibFreeCertificate(ctx, cert);
        return key;
      }
    } catch (const MxException&) {
      // This certificate's key is not here or does not open the entry: try the next one.
    }
  }
  return {};
}

// Option 4 sets the store for failed recipients, which is not closed here and stays the caller's.
// Otherwise bits 0x8000 and 2 are masked off and the rest must be 0 or 1, or the call is ignored:
// 0x8001 leaves 1 and is accepted, 5 is not.
void CryptoMethod::setCertificateStore(uint32_t option, void* store) {
  if (option == 4) {
    failedStore_ = store;
    return;
  }
  const uint32_t rest = option & ~0x8002u;
  if (rest != 0 && rest != 1) return;
  // Needs the flags, so load or setAlgorithm has to come first.
  if (!(flags_ & 2)) MX_THROW(MxStatus::InvalidArgument);
  if (store) {
    closeRecipientStore();
    recipientStore_ = store;
    // Bit 0x8000 hands the store over, and closeRecipientStore will then close it; without the bit
    // it is merely forgotten.
    ownsStore_ = (option & 0x8000) != 0;
    state_ &= ~2u;
  } else {
    closeRecipientStore();
    state_ |= 2;
  }
}

void CryptoMethod::closeRecipientStore() {
  if (recipientStore_ && ownsStore_ && provider_)
    certlibCloseStore(provider_->libraryContext(), static_cast<CertlibStore*>(recipientStore_), 0);
  recipientStore_ = nullptr;
}

void CryptoMethod::decryptRandomData(MxBuffer& random, const void* iv, uint32_t ivLength) {
  MxPtr<MxDataTransform> dec = createTransform(false, key_.get(), iv, ivLength, nullptr, 0);
  const uint32_t ib = dec->getInputBlockSize(), ob = dec->getOutputBlockSize();
  // Rounds up to whole blocks: 144 encrypted bytes with 16-byte blocks give (144 + 15) / 16 = 9
  // blocks and room for 144 bytes.
  const uint32_t blocks = (erd_.size() + ib - 1) / ib;
  MxBuffer out;
  const uint32_t n = runTransform(dec.get(), erd_.base(), erd_.size(), out, blocks * ob, true);
  random.assign(out.base(), n);
  // The scratch buffer held the plain random data from which item keys are derived.
  out.zeroMemory();
}

// The first item of a new archive makes the data and fills erd_; later calls decrypt that same
// erd_ under the IV they are given. Needs key_, which createFileMethod has checked.
void CryptoMethod::randomData(MxBuffer& random, const void* iv, uint32_t ivLength) {
  if (erd_.size() == 0) {
    random.allocate(kRandomDataLength);
    provider_->generateRandom(random.base(), kRandomDataLength);
    MxPtr<MxDataTransform> enc = createTransform(true, key_.get(), iv, ivLength, nullptr, 0);
    const uint32_t ib = enc->getInputBlockSize(), ob = enc->getOutputBlockSize();
    uint32_t room = kRandomDataLength / ib * ob;
    // The final call may add a padding block, so 16-byte blocks need 128 + 16 = 144 bytes; a
    // cipher that works byte by byte needs just 128.
    if (ib > 1 || ob > 1) room += ob;
    MxBuffer out;
    const uint32_t n = runTransform(enc.get(), random.base(), kRandomDataLength, out, room, true);
    erd_.assign(out.base(), n);
    return;
  }
  try {
    decryptRandomData(random, iv, ivLength);
  } catch (const MxException& e) {
    MxPtr<MxCryptoAlg> alg = key_->getAlgorithm();
    // Only a BadData status with RC2 above 40 bits is worth a second attempt; other errors go on
    // to the caller.
    if (e.getStatus() != MxCryptoStatus::BadData || alg->getAlgId() != 0x6602 || alg->getKeyBits() <= 40) throw;
    // Written with the corrected RC2 that the provider knows by the plain id: try that.
    MxPtr<MxCryptoAlg> corrected = provider_->getAlgorithm(0x6702, alg->getKeyBits());
    MxPtr<MxCryptoAlg> previous = key_->switchRc2Variant(corrected.get());
    try {
      decryptRandomData(random, iv, ivLength);
    } catch (...) {
      // Puts the key back on its former algorithm, so that a failed attempt leaves it unchanged.
      key_->switchRc2Variant(previous.get());
      throw;
    }
    // Later keys must follow the variant that worked: createFileMethod reads algorithm_ right
    // after this call.
    if (algorithm_ && algorithm_->getAlgId() == 0x6602) algorithm_ = corrected;
    if (keyWrap_ && keyWrap_->getAlgId() == 0x6602) keyWrap_ = corrected;
  }
}

// Derives one item's key from a hash of its IV followed by the random data. A file method passes
// the request to its master, so items do not nest. The new method keeps its own flags_ and
// algorithm_ unset and answers for them through master_.
void CryptoMethod::createFileMethod(MxPtr<MxCryptoMethod>& out, const void* iv, uint32_t ivLength) {
  if (isFileMethod()) {
    master_->createFileMethod(out, iv, ivLength);
    return;
  }
  if (flags_ == 0 || !provider_ || !key_) MX_THROW(MxStatus::NotReady);
  MxBuffer random;
  // Must run before the item key is created, since it can switch algorithm_ to the corrected RC2.
  randomData(random, iv, ivLength);
  MxPtr<CryptoHash> hash = provider_->createHash(0x8004);
  if (ivLength) hash->update(iv, ivLength);
  hash->update(random.base(), random.size());
  random.zeroMemory();
  auto* file = new (std::nothrow) CryptoMethod(provider_.get());
  if (!file) MX_THROW(MxStatus::NoMemory);
  MxPtr<CryptoMethod, MxCryptoMethod> held(file);
  file->key_ = provider_->createKey(algorithm_->getAlgId(), hash.get(), algorithm_->getKeyBits());
  file->master_ = this;
  // Validation data from a loaded record goes to the file method, where verifyPassword looks for
  // it.
  if (validation_.size()) file->validation_ = validation_;
  out = held.get();
}

// For a file method this also replaces validation_, so the item's data must go through the very
// encryptor returned here; a second call would make other validation data.
void CryptoMethod::createEncryptor(MxPtr<MxDataTransform>& out, const void* iv, uint32_t ivLength) {
  if (!provider_ || !key_) MX_THROW(MxStatus::NotReady);
  MxPtr<MxDataTransform> enc = createTransform(true, key_.get(), iv, ivLength, nullptr, 0);
  if (isFileMethod()) {
    // Fresh validation data: random bytes and their CRC-32, encrypted at the start of the
    // chain that the item's data continues.
    const uint32_t b = enc->getInputBlockSize(), o = enc->getOutputBlockSize();
    // The largest whole number of blocks within 128 bytes: 16-byte blocks give 128. A block larger
    // than 128 gives 0, and one block is used instead.
    uint32_t n = kRandomDataLength / b * b;
    if (n == 0) n = b;
    MxBuffer plain;
    plain.allocate(n);
    auto* p = static_cast<uint8_t*>(plain.base());
    // The last 4 bytes are left for the CRC: of 128 bytes, 124 are random.
    provider_->generateRandom(p, n - 4);
    const uint32_t crc = ~crc32Update(p, n - 4, 0xFFFFFFFFu);
    uint8_t* c = p + n - 4;
    put32(c, crc);
    MxBuffer cipher;
    // Not final, so no padding is added and the chaining state carries over to the item's data.
    const uint32_t produced = runTransform(enc.get(), p, n, cipher, n / b * o, false);
    plain.zeroMemory();
    validation_.assign(cipher.base(), produced);
  }
  out = enc;
}

void CryptoMethod::createDecryptor(MxPtr<MxDataTransform>& out, const void* iv, uint32_t ivLength) {
  if (!provider_ || !key_) MX_THROW(MxStatus::NotReady);
  out = createTransform(false, key_.get(), iv, ivLength, nullptr, 0);
}

// Decrypts the validation data and compares its CRC with the one stored in its last 4 bytes. The
// decryptor moves on by everything fed to it, further included, and the plain text is discarded,
// so a caller that goes on with it must allow for that.
bool CryptoMethod::verifyPassword(MxDataTransform* decryptor, uint32_t furtherLength, const void* further) {
  if (!decryptor) MX_THROW(MxStatus::InvalidArgument);
  const uint32_t v = validation_.size();
  if (v <= 4) MX_THROW(MxStatus::NotReady);
  try {
    const uint32_t block = decryptor->getInputBlockSize();
    MxBuffer plain;
    plain.allocate(v + furtherLength + 2 * block, true);
    auto* p = static_cast<uint8_t*>(plain.base());
    uint32_t produced = decryptor->transform(validation_.base(), v, p, v + block, false);
    // A decryptor may hold back its last block until more input arrives: 128 bytes may yield only
    // 112 at first. The data that follows pushes out the rest.
    if (produced < v && further && furtherLength)
      produced += decryptor->transform(further, furtherLength, p + produced, plain.size() - produced, false);
    // Only bytes that were produced count: too few means no match.
    bool right = false;
    if (produced >= v) {
      // With v = 128 the CRC covers bytes 0 to 123, and bytes 124 to 127 hold it, low byte first,
      // as createEncryptor wrote it.
      const uint32_t crc = ~crc32Update(p, v - 4, 0xFFFFFFFFu);
      const uint32_t stored = p[v - 4] | (p[v - 3] << 8) | (p[v - 2] << 16) | (uint32_t(p[v - 1]) << 24);
      right = crc == stored;
    }
    plain.zeroMemory();
    return right;
  } catch (const MxException& e) {
    // A wrong key can surface as bad data in the transform, which is an answer rather than an
    // error.
    if (e.getStatus() == MxCryptoStatus::BadData) return false;
    throw;
  }
}

// Tells whether a kind 2 record describes this method: same algorithm, key size, flags and
// recipient hashes. Hashes are compared in order, so the same recipients listed differently do not
// match. Other kinds answer false.
bool CryptoMethod::matchesRecord(const void* record, uint32_t length, uint32_t kind) {
  if (kind != 2 || !algorithm_ || !record || length < 2) return false;
  try {
    RecordReader r{static_cast<const uint8_t*>(record), length};
    if (r.u16() != 2) return false;
    if (r.u16() != algorithm_->getAlgId() || r.u16() != algorithm_->getKeyBits()) return false;
    if (r.u16() != flags_) return false;
    const uint32_t count = r.u32();
    if (count != recipients_.size()) return false;
    if (count == 0) return true;
    if (r.u16() != hashAlgorithm_ || r.u16() != hashSize_) return false;
    for (const MxBuffer& e : recipients_) {
      const uint8_t* h = r.bytes(hashSize_);
      if (e.size() < hashSize_ || std::memcmp(h, e.base(), hashSize_) != 0) return false;
    }
    return true;
  } catch (const MxException&) {
    return false;  // cut short
  }
}
