/*
 * Signs and verifies ZIP items and the central directory, and carries the certificates this needs
 * in extra fields. When writing, signers are prepared first so that their hashes can be
 * registered, signItem then adds the item records, and prepareCentralSignature builds a
 * signer-only record that writeSignatureRecord later completes and writes. When reading, the load
 * methods fill the stores and the central record, and readSignatureRecord looks up the signer and
 * verifies. The outcome collects in flags_ and verifiedStatus_, from which centralStatus answers
 * without verifying again. A listener's cancel travels as exception status 4, which the handlers
 * around signing and verifying pass on.
 */
#include "zip/ZipDS.h"

#include <algorithm>

#include "MxArchive/MxException.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "core/MxThrow.h"
#include "crypto/CertStore.h"
#include "crypto/CryptoAlgTable.h"
#include "crypto/CryptoCert.h"
#include "crypto/CryptoHash.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipBytes.h"
#include "zip/ZipCentralExtraData.h"
#include "zip/ZipStatus.h"
#include "zip/ZipExtraFields.h"

namespace {

constexpr uint32_t kCancel = 4;
constexpr uint32_t kMemoryStore = 32;
constexpr uint32_t kAddAlways = 4;
// Bits of the status byte kept in memory in each 0x0015 record (the high byte of its version).
constexpr uint8_t kRecordVerified = 1;
constexpr uint8_t kRecordFailed = 2;

// Raises the status that the catch blocks below compare with kCancel and rethrow, while they turn
// other failures into a reported status.
void cancelOn(int32_t answer) {
  if (answer == MxListenerAnswer::Cancel) MX_THROW(kCancel);
}

bool isWeak(uint16_t hashAlgorithm) {
  return hashAlgorithm == ZipSignHash::Md5 || hashAlgorithm == ZipSignHash::Sha1;
}

// The status of a signature that matches its data, by its signer's trust status.
uint32_t matchingStatus(uint32_t validity, uint16_t hashAlgorithm) {
  // A signer is only as good as its chain: the certificates an archive carries prove
  // nothing by themselves.
  if (validity & (MxCertTrust::NotValidNow | MxCertTrust::ValidityNotNested))
    return ZipSignStatus::SignerNotValid;
  if (validity & (MxCertTrust::UntrustedRoot | MxCertTrust::NoIssuer |
                  MxCertTrust::SignatureNotVerified | MxCertTrust::Revoked))
    return ZipSignStatus::UntrustedSigner;
  if (isWeak(hashAlgorithm)) return ZipSignStatus::WeakHash;
  return ZipSignStatus::Verified;
}

// Calls f(data, size) for every field with the id in the item's block, in order.
template <class F>
void eachField(ZipArchiveItem* item, uint16_t wanted, F&& f) {
  const uint8_t* position = item->getExtraData();
  uint32_t remaining = item->getExtraLength();
  uint16_t id = 0;
  uint32_t size = 0;
  while (position && remaining != 0) {
    const uint8_t* data = item->nextExtraField(position, &id, &size, &remaining);
    if (!data) break;
    if (id == wanted) f(data, size);
    // Only the data size is taken off here; the field's header has to be accounted for by
    // nextExtraField, which gets the address of remaining for that.
    remaining -= size;
    position = data + size;
  }
}

}  // namespace

ZipDS::ZipDS(MxObject* session) : session_(session) {
  if (!session) MX_THROW(MxStatus::InvalidArgument);
}

ZipDS::~ZipDS() = default;

// Makes the signer store on first use. Its mere existence matters, since storeFieldData produces
// certificate data as soon as store_ is set, so call this only when a store is really wanted.
MxCertificateStore* ZipDS::store() {
  if (!store_) mxCreateCertificateStore(store_, session_.get(), kMemoryStore, nullptr);
  if (!store_) MX_THROW(MxStatus::NullObject);
  return store_.get();
}

// Separates two kinds of refusal: a false answer with known set means the algorithm is in the
// table but not permitted, and with known cleared that the table has no row for it. Callers report
// these as HashNotAllowed and UnknownHash.
bool ZipDS::isAllowed(uint16_t hashAlgorithm, bool* known) {
  const CryptoAlgInfo* row = nullptr;
  const bool allowed = findCryptoAlgorithm(hashAlgorithm, &row);
  if (known) *known = row != nullptr;
  return allowed;
}

// Loads a certificate field made of a two-byte little-endian version and the saved store. A field
// without a version, or with version 0, is ignored.
void ZipDS::loadStoreField(const uint8_t* data, uint32_t size, MxPtr<MxCertificateStore>& into,
                           uint32_t flag) {
  if (size < 2 || (data[0] | (data[1] << 8)) == 0) return;
  try {
    MxPtr<MxCertificateStore> loaded;
    mxCreateCertificateStore(loaded, session_.get(), kMemoryStore, nullptr);
    CertStore* s = CertStore::from(loaded.get());
    // A field of exactly two bytes has a version but no store data, so it leaves both the target
    // and the flag as they were.
    if (!s || size == 2) return;
    s->load(data + 2, size - 2, 0);
    // The target is replaced only after load has succeeded; if it throws, an earlier store stays
    // in place and the flag is not set.
    into = loaded;
    flags_ |= flag;
  } catch (const MxException&) {
    // A store that cannot be loaded is dropped: its signers count as missing.
  }
}

void ZipDS::loadCentralField(const uint8_t* data, uint32_t size) {
  // Set before parsing, so that a field which cannot be read still counts as present and
  // centralStatus does not answer NoSignature for it.
  flags_ |= kCentralField;
  try {
    if (size == 0) MX_THROW(ZipSignStatus::Damaged);
    const uint32_t used = central_.load(data, size, 0);
    // Only a record that fills the field exactly has a known version and gets its hash classified.
    // With an algorithm missing from the table neither hash flag is set, which centralStatus reads
    // as UnknownHash.
    if (used == size) {
      flags_ |= kVersionKnown;
      bool known = false;
      if (isAllowed(central_.hashAlgorithm, &known)) flags_ |= kHashOffered;
      else if (known) flags_ |= kHashNotAllowed;
    }
  } catch (const MxException& e) {
    if (e.getStatus() == ZipSignStatus::UnknownVersion) flags_ &= ~kVersionKnown;
    else flags_ |= kDamaged;
  }
}

// Takes the central certificates and the central signature from an item's extra block, using the
// first usable field of each kind, and answers the flags gathered so far.
uint32_t ZipDS::loadFromItem(ZipArchiveItem* item) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  bool storeSeen = false;
  eachField(item, ZipExtraId::CentralCertificates, [&](const uint8_t* data, uint32_t size) {
    // A field that is too short or has version 0 does not count as seen, so a later one can still
    // supply the store. The signature below is stricter: its first field counts even when it is
    // damaged.
    if (storeSeen || size < 2 || (data[0] | (data[1] << 8)) == 0) return;
    storeSeen = true;
    loadStoreField(data, size, store_, kStoreLoaded);
  });
  bool centralSeen = false;
  eachField(item, ZipExtraId::CentralSignature, [&](const uint8_t* data, uint32_t size) {
    if (centralSeen) return;
    centralSeen = true;
    loadCentralField(data, size);
  });
  // The fields are removed only after both walks, because the walks hold pointers into the block
  // that removal changes.
  item->removeExtraField(ZipExtraId::CentralCertificates);
  item->removeExtraField(ZipExtraId::CentralSignature);
  return flags_;
}

// Applies the rules of loadFromItem to a separate extra data record in a single pass, and also
// picks up the recipients' certificates.
uint32_t ZipDS::loadFromExtraRecord(ZipCentralExtraData* record) {
  if (!record) MX_THROW(MxStatus::InvalidArgument);
  bool storeSeen = false, recipientsSeen = false, centralSeen = false;
  const uint8_t* position = record->getData();
  uint32_t remaining = record->getLength();
  uint16_t id = 0;
  uint32_t size = 0;
  while (position && remaining != 0) {
    const uint8_t* data = record->nextField(position, &id, &size, &remaining);
    if (!data) break;
    if (id == ZipExtraId::CentralCertificates && !storeSeen && size >= 2 && (data[0] | (data[1] << 8)) != 0) {
      storeSeen = true;
      loadStoreField(data, size, store_, kStoreLoaded);
    } else if (id == ZipExtraId::RecipientCertificates && !recipientsSeen && size >= 2 &&
               (data[0] | (data[1] << 8)) != 0) {
      recipientsSeen = true;
      // Flag 0 leaves flags_ alone: kStoreLoaded speaks of the signers' store only.
      loadStoreField(data, size, recipients_, 0);
    } else if (id == ZipExtraId::CentralSignature && !centralSeen) {
      centralSeen = true;
      loadCentralField(data, size);
    }
    remaining -= size;
    position = data + size;
  }
  record->removeField(ZipExtraId::CentralCertificates);
  record->removeField(ZipExtraId::RecipientCertificates);
  record->removeField(ZipExtraId::CentralSignature);
  return flags_;
}

// Looks the signer up by issuer and serial number, the pair the record stores. Without a store the
// answer is null, which verify reports as NoSignature.
MxPtr<MxCertificate> ZipDS::findSigner(const CAVMethod& record) {
  if (!store_) return {};
  return store_->findByIssuerSerial(record.signer.getIssuer(), record.signer.getIssuerLength(),
                                    record.signer.getSerial(), record.signer.getSerialLength());
}

// Sends one event when there is no certificate to name; otherwise a begin, the signature status,
// the trust bits and an end. A cancel at any step throws at once, so the listeners then get no
// closing end.
void ZipDS::report(ArchiveContext* context, MxObject* archive, MxCertificate* certificate,
                   uint32_t status, uint32_t validity) {
  if (!context) return;
  if (!certificate) {
    cancelOn(context->notifyEvent(archive, nullptr, kOpReport, nullptr, status));
    return;
  }
  const char16_t* name = certificate->getDisplayName();
  cancelOn(context->notifyBegin(archive, nullptr, kOpReport, name, 0));
  cancelOn(context->notifyEvent(archive, nullptr, kOpVerifyStatus, nullptr, status));
  cancelOn(context->notifyEvent(archive, nullptr, kOpValidity, nullptr, validity));
  cancelOn(context->notifyEnd(archive, nullptr, kOpReport, name, status));
}

// Checks one signature, reports it and answers its status. The flags, where asked for, tell more
// than the status: a matching signature from an expired signer gives SignerNotValid together with
// kVerified and kSignerInvalid, because kVerified means only that the signature fits the hash.
uint32_t ZipDS::verify(ArchiveContext* context, MxCertificate* certificate, MxHash* hash,
                       const MxBuffer& signature, uint16_t hashAlgorithm, uint32_t* flags) {
  if (!certificate) {
    report(context, nullptr, nullptr, ZipSignStatus::NoSignature, 0);
    return ZipSignStatus::NoSignature;
  }
  CryptoCert* cert = CryptoCert::from(certificate);
  uint32_t status = ZipSignStatus::Mismatch;
  uint32_t validity = 0;
  if (!cert) {
    status = ZipSignStatus::Mismatch;
  } else if (!hash) {
    bool known = false;
    // Without a hash object nothing can be compared, so the table decides the reason. An algorithm
    // that is allowed but has no hash here also ends as UnknownHash.
    status = !isAllowed(hashAlgorithm, &known) && known ? ZipSignStatus::HashNotAllowed
                                                        : ZipSignStatus::UnknownHash;
  } else {
    auto* cryptoHash = static_cast<CryptoHash*>(hash->getInterface(MxClsid::CryptoHash));
    bool matches = false;
    try {
      matches = cryptoHash && cert->verifySignature(cryptoHash, signature.base(), signature.size());
    } catch (const MxException& e) {
      // Failures other than a cancel leave matches false and so become a Mismatch instead of
      // ending the whole verification.
      if (e.getStatus() == kCancel) throw;
    }
    // The trust status is read even when the signature does not match, so that the report and
    // kSignerInvalid describe the signer in both cases.
    validity = cert->getTrustStatus(nullptr);
    if (!matches) {
      status = ZipSignStatus::Mismatch;
    } else {
      if (flags) *flags |= kVerified;
      status = matchingStatus(validity, hashAlgorithm);
    }
    if (flags && (validity & (MxCertTrust::NotValidNow | MxCertTrust::ValidityNotNested)))
      *flags |= kSignerInvalid;
  }
  report(context, nullptr, certificate, status, validity);
  return status;
}

// Lists the algorithms whose hashes verifyItemSignatures will ask for, each once and in order of
// first use: records with algorithms A, B and A give A, B. Records that do not parse completely
// are left out.
std::vector<uint16_t> ZipDS::itemHashAlgorithms(ZipArchiveItem* item) {
  std::vector<uint16_t> out;
  if (!item) return out;
  eachField(item, ZipExtraId::Signature, [&](const uint8_t* data, uint32_t size) {
    CAVMethod record;
    try {
      if (record.load(data, size, 0) != size) return;
    } catch (const MxException&) {
      return;
    }
    if (std::find(out.begin(), out.end(), record.hashAlgorithm) == out.end())
      out.push_back(record.hashAlgorithm);
  });
  return out;
}

// Answers one status for each signature field, in field order, including fields that are damaged.
// One bad record does not stop those after it; only a cancel or an exception of another type ends
// the walk.
std::vector<uint32_t> ZipDS::verifyItemSignatures(ArchiveContext* context, const char16_t* name,
                                                  ZipArchiveItem* item, MxHashStream* hashes) {
  if (!name || !item || !hashes) MX_THROW(MxStatus::InvalidArgument);
  std::vector<uint32_t> statuses;
  eachField(item, ZipExtraId::Signature, [&](const uint8_t* data, uint32_t size) {
    CAVMethod record;
    uint32_t status;
    try {
      if (size == 0 || record.load(data, size, 0) != size) {
        status = ZipSignStatus::Damaged;
        report(context, nullptr, nullptr, status, 0);
        statuses.push_back(status);
        return;
      }
      MxPtr<MxCertificate> signer = findSigner(record);
      // No hash is fetched for an unknown signer, since verify returns NoSignature before it looks
      // at the hash.
      MxPtr<MxHash> hash = signer ? hashes->getHash(record.hashAlgorithm) : MxPtr<MxHash>();
      status = verify(context, signer.get(), hash.get(), record.signature, record.hashAlgorithm,
                      nullptr);
    } catch (const MxException& e) {
      if (e.getStatus() == kCancel) throw;
      status = e.getStatus() == MxStatus::InvalidArgument ? ZipSignStatus::Damaged : e.getStatus();
      report(context, nullptr, nullptr, status, 0);
      statuses.push_back(status);
      return;
    }
    // The outcome is kept in the record's version high byte, in memory only.
    if (size >= 2) {
      uint8_t& byte = const_cast<uint8_t*>(data)[1];
      // The mask clears bits 0, 1, 3 and 4 and keeps the others, so an earlier outcome cannot
      // remain beside the new one. A byte of 0xFF with status 0 becomes 0xE4 | 1 = 0xE5. Records
      // that took one of the early returns above keep their byte unchanged.
      byte = static_cast<uint8_t>((byte & ~0x1B) | (status == 0 ? kRecordVerified : kRecordFailed));
    }
    statuses.push_back(status);
  });
  return statuses;
}

// Chooses the signers for the next signItem call and registers their hashes with the stream.
// Signers left from an earlier item are dropped first, and a folder ends up with none.
void ZipDS::prepareItemSigners(ZipArchiveItem* item, MxHashStream* hashes,
                               const std::vector<Signer>& signers) {
  if (!item || !hashes) MX_THROW(MxStatus::InvalidArgument);
  itemSigners_.clear();
  if (item->getFlags() & MxItemFlags::Folder) return;
  for (const Signer& s : signers) {
    if (!s.certificate) continue;
    Signer entry = s;
    if (entry.hashAlgorithm == 0) entry.hashAlgorithm = ZipSignHash::Default;
    // The algorithm id is settled before this, because signItem fetches the hash by the id kept in
    // the entry; a 0 left in place would ask for a different one.
    hashes->addHashById(entry.hashAlgorithm);
    itemSigners_.push_back(entry);
  }
}

// Keeps the certificate referenced in used_ and stores its chain once per object. The test
// compares pointers, so a second object for the same certificate passes it, and the issuer and
// serial lookup in addChainToStore then prevents a duplicate.
void ZipDS::addWithChain(MxCertificate* certificate) {
  for (const auto& used : used_)
    if (used.get() == certificate) return;
  used_.push_back(MxPtr<MxCertificate>(certificate));
  addChainToStore(certificate);
}

void ZipDS::addChainToStore(MxCertificate* certificate) {
  MxCertificateStore* s = store();
  MxPtr<MxCertificate> current(certificate);
  // Goes from the certificate up through its issuers, at most 16 steps, so that issuers naming
  // each other in a circle cannot keep it running. A certificate already in the store does not end
  // the walk, as its issuers may still be missing.
  for (int depth = 0; current && depth < 16; ++depth) {
    CertificateID id;
    CryptoCert* cert = CryptoCert::from(current.get());
    if (!cert) break;
    cert->getCertificateID(id);
    if (!s->findByIssuerSerial(id.getIssuer(), id.getIssuerLength(), id.getSerial(), id.getSerialLength()))
      s->addCertificate(current.get(), kAddAlways);
    MxPtr<MxCertificate> issuer = current->getIssuer();
    // A root is its own issuer, whether given as the same object or as an equal one. For a leaf,
    // an intermediate and a root the walk handles three certificates and stops here.
    if (!issuer || issuer.get() == current.get() || current->isSameCertificate(issuer.get())) break;
    current = issuer;
  }
}

// Adds one signature field per prepared signer, taking the hashes registered by
// prepareItemSigners, so it belongs after the item's data has been hashed. A signer that fails is
// reported as an event and the others still sign.
void ZipDS::signItem(ArchiveContext* context, MxObject* archive, ZipArchiveItem* item,
                     MxHashStream* hashes) {
  if (!item || !hashes) MX_THROW(MxStatus::InvalidArgument);
  // An item nobody signs leaves the archive without a signer store: the store (with the
  // system stores it searches) is made only for a signature.
  if (itemSigners_.empty()) return;
  // Called outside the try block, so failing to make the store ends the whole call instead of
  // being reported once for each signer.
  store();
  for (const Signer& s : itemSigners_) {
    const char16_t* name = s.certificate ? s.certificate->getDisplayName() : u"Unknown";
    try {
      CryptoCert* cert = CryptoCert::from(s.certificate.get());
      if (!cert || !cert->getContext()) {
        if (context) cancelOn(context->notifyEvent(archive, nullptr, kOpSignItem, u"Unknown",
                                                   MxStatus::NullObject));
        continue;
      }
      MxPtr<MxHash> hash = hashes->getHash(s.hashAlgorithm);
      auto* cryptoHash = hash ? static_cast<CryptoHash*>(hash->getInterface(MxClsid::CryptoHash)) : nullptr;
      if (!cryptoHash) MX_THROW(ZipSignStatus::UnknownHash);
      CAVMethod record;
      record.version = 1;
      record.hashAlgorithm = s.hashAlgorithm;
      cert->getCertificateID(record.signer);
      cert->signHash(cryptoHash, record.signature);
      if (placeholder_) {
        // The signature is made first even for a placeholder, because its length is needed: the
        // buffer is allocated again at that same size, and the record takes as much room as a real
        // one.
        record.signature.allocate(record.signature.size(), true);
      }
      // Comes after signing, so a signer whose key or hash failed adds no certificates to the
      // store.
      addWithChain(s.certificate.get());
      MxBuffer saved;
      saved.allocate(record.sizeMax(0));
      // sizeMax is only an upper bound for the buffer; the field gets just the n bytes that save
      // reports.
      const uint32_t n = record.save(saved.base(), saved.size(), 0);
      item->addExtraField(ZipExtraId::Signature, saved.base(), n);
    } catch (const MxException& e) {
      if (e.getStatus() == kCancel) throw;
      if (context) cancelOn(context->notifyEvent(archive, nullptr, kOpSignItem, name, e.getStatus()));
    }
  }
  // Signers serve one item. If a cancel skips this line, the next prepareItemSigners clears them.
  itemSigners_.clear();
}

namespace {

// The signer list of an options object (interface id 44), or null.
MxSignatureList* signaturesOf(MxObject* options) {
  return options ? static_cast<MxSignatureList*>(options->getInterface(MxIid::SignatureList)) : nullptr;
}

// The first mask applies to an item's store flags and the second to the archive's signing flags;
// kPlaceholder is tested in both.
constexpr uint8_t kStoreSignItems = 0x02;
constexpr uint8_t kSignCentral = 0x04;
constexpr uint8_t kPlaceholder = 0x80;

}  // namespace

// Collects the signers from the item's options and passes them to the other overload. It does so
// even when the list is empty, so that the previous item's signers are cleared. An algorithm of 0
// in the list is replaced there by the default.
void ZipDS::prepareItemSigners(ZipArchiveItem* item, MxHashStream* hashes, MxItemOptions* options) {
  if (!item || !hashes || !options) MX_THROW(MxStatus::InvalidArgument);
  std::vector<Signer> signers;
  const uint8_t storeFlags = options->getStoreFlags();
  if (storeFlags & kStoreSignItems) {
    if (MxSignatureList* list = signaturesOf(options)) {
      const uint32_t n = list->count();
      for (uint32_t i = 0; i < n; ++i) {
        Signer s;
        list->get(s.certificate, i, &s.hashAlgorithm, nullptr);
        signers.push_back(s);
      }
    }
    placeholder_ = storeFlags & kPlaceholder;
  }
  prepareItemSigners(item, hashes, signers);
}

// Builds the central record with the signer and algorithm but no signature yet, and answers how
// many bytes of out are valid, or 0 when there is nothing to write. The buffer is allocated for
// the maximum, so use the answer as the length. Only the first entry of the signature list is
// used.
uint32_t ZipDS::prepareCentralSignature(MxArchiveOptions* options, MxBuffer& out) {
  if (!options) MX_THROW(MxStatus::InvalidArgument);
  signer_.reset();
  const uint8_t signing = options->getSigningFlags();
  MxSignatureList* list = signaturesOf(options);
  if (!(signing & kSignCentral) || !list || list->count() == 0) return 0;
  placeholder_ = signing & kPlaceholder;
  MxPtr<MxCertificate> certificate;
  uint16_t hashAlgorithm = 0;
  list->get(certificate, 0, &hashAlgorithm, nullptr);
  if (!certificate) return 0;
  signer_ = certificate;
  CryptoCert* cert = CryptoCert::from(certificate.get());
  // Without a certificate context there is nothing to name or sign with; the record's writing
  // reports it.
  if (!cert || !cert->getContext()) return 0;
  CertificateID id;
  cert->getCertificateID(id);
  // The chain is walked only when the signer is not in the store yet, for example because it
  // already signed an item.
  if (!store()->findByIssuerSerial(id.getIssuer(), id.getIssuerLength(), id.getSerial(), id.getSerialLength()))
    addChainToStore(certificate.get());
  // Starting from a fresh record keeps a signature or signer of an earlier run out of the saved
  // bytes.
  central_ = CAVMethod();
  central_.version = 1;
  central_.hashAlgorithm = hashAlgorithm == 0 ? ZipSignHash::Default : hashAlgorithm;
  central_.signer = id;
  out.allocate(central_.sizeMax(0));
  const uint32_t n = central_.save(out.base(), out.size(), 0);
  // Sets the flags that loadCentralField would set on reading this record back with an allowed
  // hash, so centralStatus works on the writing side too.
  flags_ |= kCentralField | kVersionKnown | kHashOffered;
  return n;
}

// Produces the data of a certificate field in the layout loadStoreField expects, a version of 1 in
// two bytes and then the saved store. If save uses 900 of at most 1000 bytes, 1002 are allocated
// and 902 handed out. Without a store, or for another field id, out stays empty.
void ZipDS::storeFieldData(uint16_t fieldId, MxBuffer& out) {
  out.release();
  MxCertificateStore* s = fieldId == ZipExtraId::CentralCertificates ? store_.get()
                          : fieldId == ZipExtraId::RecipientCertificates ? recipients_.get()
                                                                          : nullptr;
  CertStore* saved = s ? CertStore::from(s) : nullptr;
  if (!saved) return;
  const uint32_t max = saved->sizeMax(0);
  MxBuffer bytes;
  bytes.allocate(max + 2);
  auto* p = static_cast<uint8_t*>(bytes.base());
  p[0] = 1;
  p[1] = 0;
  const uint32_t n = saved->save(p + 2, max, 0);
  out.assign(p, n + 2);
}

// Completes the record from prepareCentralSignature with its signature and writes it behind its
// header. The answer is the number of bytes written, or 0; apart from a cancel, a failure while
// signing or writing reaches the listeners only as the status of the end notification.
uint32_t ZipDS::writeSignatureRecord(ArchiveContext* context, MxObject* archive,
                                     MxHashStream* hashes, MxStream* stream) {
  if (!hashes || !stream) MX_THROW(MxStatus::InvalidArgument);
  if (!signer_) return 0;
  CryptoCert* cert = CryptoCert::from(signer_.get());
  if (!cert || !cert->getContext()) {
    if (context) cancelOn(context->notifyEvent(archive, nullptr, kOpSignRecord, u"Unknown",
                                               MxStatus::NullObject));
    return 0;
  }
  bool known = false;
  for (const auto& used : used_) known = known || used.get() == signer_.get();
  // Only the reference is kept here; prepareCentralSignature has already seen to the certificate's
  // chain in the store.
  if (!known) used_.push_back(signer_);
  const char16_t* name = signer_->getDisplayName();
  if (context) cancelOn(context->notifyBegin(archive, nullptr, kOpSignRecord, name, 0));
  uint32_t status = 0;
  uint32_t written = 0;
  try {
    MxPtr<MxHash> hash = hashes->getHash(central_.hashAlgorithm);
    auto* cryptoHash = hash ? static_cast<CryptoHash*>(hash->getInterface(MxClsid::CryptoHash)) : nullptr;
    if (!cryptoHash) MX_THROW(ZipSignStatus::UnknownHash);
    cert->signHash(cryptoHash, central_.signature);
    const uint32_t validity = cert->getTrustStatus(nullptr);
    if (placeholder_) {
      central_.signature.allocate(central_.signature.size(), true);
    } else {
      // What a reader of the archive will make of it (the reader this archive is handed to
      // takes it over instead of verifying the signature again).
      flags_ |= kVerified;
      verifiedStatus_ = matchingStatus(validity, central_.hashAlgorithm);
    }
    if (validity & (MxCertTrust::NotValidNow | MxCertTrust::ValidityNotNested)) flags_ |= kSignerInvalid;
    const uint32_t n = central_.sizeMax(0);
    // The header holds the length in 16 bits, so a larger record would be written with a truncated
    // size.
    if (n > 0xFFFF) MX_THROW(ZipSignStatus::Damaged);
    const ZipDigitalSignature header{static_cast<uint16_t>(n)};
    std::vector<uint8_t> record(ZipDigitalSignature::kHeaderSize + n);
    header.writeHeader(record.data());
    central_.save(record.data() + ZipDigitalSignature::kHeaderSize, n, 0);
    // Taken before the write, so the position and volume are those of the header's first byte.
    recordOffset_ = stream->tell();
    recordVolume_ = static_cast<uint32_t>(stream->getDisk());
    if (stream->write(record.data(), static_cast<uint32_t>(record.size())) != record.size())
      MX_THROW(MxStatus::ShortWrite);
    written = static_cast<uint32_t>(record.size());
  } catch (const MxException& e) {
    if (e.getStatus() == kCancel) throw;
    status = e.getStatus();
  } catch (...) {
    status = MxStatus::ForeignException;
  }
  if (context) cancelOn(context->notifyEnd(archive, nullptr, kOpSignRecord, name, status));
  return written;
}

// Copies certificates into the store behind the given field, making that store when needed. Other
// field ids are ignored, and a certificate whose issuer and serial number are already present is
// skipped.
void ZipDS::addCertificates(uint16_t fieldId, MxCertificateStore* source) {
  if (!source) MX_THROW(MxStatus::InvalidArgument);
  MxCertificateStore* target = nullptr;
  if (fieldId == ZipExtraId::CentralCertificates) {
    target = store();
  } else if (fieldId == ZipExtraId::RecipientCertificates) {
    if (!recipients_) mxCreateCertificateStore(recipients_, session_.get(), kMemoryStore, nullptr);
    if (!recipients_) MX_THROW(MxStatus::NullObject);
    target = recipients_.get();
  } else {
    return;
  }
  MxPtr<MxObjectIterator<MxCertificate>> it;
  source->getCertificates(it);
  // Each round fetches first and then tests the result, so the loop ends on the first null
  // certificate, and does not start without an iterator.
  for (MxPtr<MxCertificate> c; it && (it->next(c), c);) {
    CertificateID id;
    CryptoCert* cert = CryptoCert::from(c.get());
    if (!cert) continue;
    cert->getCertificateID(id);
    if (!target->findByIssuerSerial(id.getIssuer(), id.getIssuerLength(), id.getSerial(), id.getSerialLength()))
      target->addCertificate(c.get(), kAddAlways);
  }
}

void ZipDS::dropStores() {
  store_.reset();
  recipients_.reset();
}

// Hands the signature state of one object to another, for instance from a writer to a reader. The
// session, the prepared item signers, the used certificates and the placeholder setting of this
// object stay its own.
void ZipDS::copyState(const ZipDS& other) {
  store_ = other.store_;
  recipients_ = other.recipients_;
  central_ = other.central_;
  // The signer as the archive's store holds it (the writer's may carry its private key); a
  // signer that never made it into the central signature field is none.
  signer_.reset();
  flags_ = other.flags_;
  if (store_) flags_ |= kStoreLoaded;  // the archive's 0x0014 field carries it
  if (other.flags_ & kCentralField) {
    // findSigner searches store_ for the issuer and serial in central_, so both must have been
    // copied by now. If the store lacks the signer, the other object's is taken over, but
    // kSignerFound is not set for it by this step.
    signer_ = findSigner(central_);
    if (signer_) flags_ |= kSignerFound;
    else signer_ = other.signer_;
  }
  recordOffset_ = other.recordOffset_;
  recordVolume_ = other.recordVolume_;
  verifiedStatus_ = other.verifiedStatus_;
}

// Fills six bytes, a four-byte signature and a two-byte length, so out must have room for them.
void ZipDigitalSignature::writeHeader(uint8_t* out) const {
  zipbytes::put32(out, ZipSignature::DigitalSignature);
  zipbytes::put16(out + 4, dataSize);
}

// Expects a full header in head. On a different signature dataSize keeps its old value.
bool ZipDigitalSignature::readHeader(const uint8_t* head) {
  if (zipbytes::get32(head) != ZipSignature::DigitalSignature) return false;
  dataSize = zipbytes::get16(head + 4);
  return true;
}

// Reads the signature record at the stream's position, where available is the number of central
// directory bytes left, and verifies it against hash. Load the stores and the 0x0016 field before
// this, since the signer is looked up in store_ and the flags build on what was loaded.
uint32_t ZipDS::readSignatureRecord(ArchiveContext* context, const char16_t* name, MxStream* stream,
                                    MxHash* hash, uint64_t available) {
  if (!name || !stream) MX_THROW(MxStatus::InvalidArgument);
  signer_.reset();
  recordOffset_ = stream->tell();
  recordVolume_ = static_cast<uint32_t>(stream->getDisk());
  bool recordRead = false;
  uint8_t head[ZipDigitalSignature::kHeaderSize];
  ZipDigitalSignature header;
  uint32_t got = 0;
  if (available >= sizeof head) {
    // A stream may deliver fewer bytes than asked for, so reading goes on until the header is
    // complete or the stream ends.
    while (got < sizeof head) {
      const uint32_t n = stream->read(head + got, sizeof head - got);
      if (n == 0) break;
      got += n;
    }
  }
  if (got == sizeof head && header.readHeader(head) && header.dataSize != 0) {
    const uint32_t size = header.dataSize;
    try {
      // The record belongs to the central directory: it may not claim more than is left of it.
      if (size > available - sizeof head) MX_THROW(ZipSignStatus::Damaged);
      std::vector<uint8_t> data(size);
      uint32_t have = 0;
      while (have < size) {
        const uint32_t n = stream->read(data.data() + have, size - have);
        if (n == 0) break;
        have += n;
      }
      if (have != size) MX_THROW(ZipSignStatus::Damaged);
      CAVMethod record;
      if (record.load(data.data(), size, 0) != size) MX_THROW(ZipSignStatus::Damaged);
      // central_ is replaced only by a record that parsed completely; until then it keeps what the
      // 0x0016 field supplied.
      central_ = record;
      recordRead = true;
      flags_ |= kVersionKnown;
    } catch (const MxException& e) {
      if (e.getStatus() == kCancel) throw;
      if (e.getStatus() == ZipSignStatus::UnknownVersion) {
        flags_ &= ~kVersionKnown;
        report(context, nullptr, nullptr, ZipSignStatus::UnknownVersion, 0);
        return ZipSignStatus::UnknownVersion;
      }
      flags_ |= kDamaged;
    }
  }
  // Also catches damage noted earlier by loadCentralField. A missing header or a size of 0 is not
  // damage and goes on to the verification.
  if (flags_ & kDamaged) {
    report(context, nullptr, nullptr, ZipSignStatus::Damaged, 0);
    return ZipSignStatus::Damaged;
  }
  (void)recordRead;  // without a record the signer-only signature of 0x0016 is verified (and fails)
  signer_ = findSigner(central_);
  if (signer_) flags_ |= kSignerFound;
  uint32_t result = 0;
  const uint32_t status = verify(context, signer_.get(), hash, central_.signature,
                                 central_.hashAlgorithm, &result);
  // Both bits are replaced by this run's result, so those of an earlier verification do not
  // survive.
  flags_ = (flags_ & ~(kVerified | kSignerInvalid)) | result;
  if (flags_ & kVerified) verifiedStatus_ = status;
  // A match proves that the hash was available, even if the loaded field never led to a
  // classification. An existing verdict, including kHashNotAllowed, is left alone.
  if ((flags_ & kVerified) && !(flags_ & (kHashOffered | kHashNotAllowed))) flags_ |= kHashOffered;
  // A signature from a 0x0016 field that was not wholly consumed still counts as one of a
  // known version once it verified with an offered hash and its signer failed the validity
  // check.
  constexpr uint32_t kKnownBy = kHashOffered | kVerified | kSignerInvalid;
  if (!(flags_ & kVersionKnown) && (flags_ & kKnownBy) == kKnownBy) flags_ |= kVersionKnown;
  return status;
}

// Derives the status from the stored flags, and the first test that applies wins: an unknown
// version hides damage, and damage hides a hash problem. A matching signature answers
// verifiedStatus_, which may still be UntrustedSigner or WeakHash; Mismatch remains for a known
// signer whose signature did not match.
uint32_t ZipDS::centralStatus() const {
  if (!(flags_ & kCentralField)) return ZipSignStatus::NoSignature;
  if (!(flags_ & kVersionKnown)) return ZipSignStatus::UnknownVersion;
  if (flags_ & kDamaged) return ZipSignStatus::Damaged;
  if (!(flags_ & kHashOffered))
    return (flags_ & kHashNotAllowed) ? ZipSignStatus::HashNotAllowed : ZipSignStatus::UnknownHash;
  if (flags_ & kVerified) return verifiedStatus_;
  if (!signer_) return ZipSignStatus::NoSignature;
  return ZipSignStatus::Mismatch;
}

uint32_t ZipDS::reportCentralSignature(ArchiveContext* context, const char16_t* name) {
  if (!name) MX_THROW(MxStatus::InvalidArgument);
  const uint32_t status = centralStatus();
  uint32_t validity = 0;
  // The trust bits are read afresh while the status comes from the stored flags, so the two may
  // reflect different moments. Without a signer, report sends a single event and these bits are
  // not used.
  if (signer_) validity = signer_->getTrustStatus(nullptr);
  report(context, nullptr, signer_.get(), status, validity);
  return status;
}
