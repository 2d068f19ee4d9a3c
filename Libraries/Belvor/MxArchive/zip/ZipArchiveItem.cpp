/*
 * Answers questions about one ZIP entry and edits it, working from its header values and the extra
 * block in extra_. Look-ups walk that block again on each call, so edits show at once.
 * extraLength_, not the buffer's size, says how much of the block counts: removals shrink it in
 * place, while additions build a new block and swap it in. Signatures are fields of the same
 * block, but naming their signers needs the certificate store of the item's archive. Some item
 * flags repeat what headers and block say, so updateItemFlags must follow a change to those.
 */
#include "zip/ZipArchiveItem.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "MxArchive/MxCompressMethod.h"
#include "MxArchive/MxCrypto.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/LinkResolve.h"
#include "MxArchive/MxArchiveFolder.h"
#include "core/MxThrow.h"
#include "core/ObjectIterator.h"
#include "crypto/CAVMethod.h"
#include "crypto/CryptoAlgTable.h"
#include "crypto/CryptoCert.h"
#include "crypto/CryptoHash.h"
#include "zip/ExtraFieldBlock.h"
#include "zip/ZipExtraFields.h"
#include "zip/ZipStatus.h"
#include "zip/ZipCreateArchive.h"
#include "zip/ZipDS.h"
#include "zip/ZipExtractArchive.h"

namespace {

constexpr uint32_t kTraditional = 1;

// Algorithm ids that the item reports for its kinds of encryption.
constexpr uint32_t kNoStrongHeader = 0xFFFF;

}  // namespace

ZipArchiveItem::ZipArchiveItem() = default;

ZipArchiveItem::ZipArchiveItem(const ZipArchiveItem& other)
    : BaseArchiveItem(),
      MxZipArchiveItem(),
      MxSHLink(),
      centralOffset_(other.centralOffset_),
      centralVolume_(other.centralVolume_),
      method_(other.method_),
      crc_(other.crc_),
      versionMadeBy_(other.versionMadeBy_),
      versionNeeded_(other.versionNeeded_),
      internalAttributes_(other.internalAttributes_),
      comment_(other.comment_),
      extra_(other.extra_),
      extraLength_(other.extraLength_),
      centralRead_(other.centralRead_) {
  copyFrom(other);
  BaseArchiveItem::setFlags(ZipItemFlags::Copied, ZipItemFlags::Copied);
  // Bit 0 set with bit 6 clear is traditional encryption. Its password check byte depends on bit 3
  // (the time instead of the CRC), so that bit must survive there; for other items it is dropped.
  // Thus 0x0809 stays, while 0x0808 becomes 0x0800.
  const bool traditional = (other.generalFlags_ & 0x41) == 0x01;
  generalFlags_ = traditional ? other.generalFlags_ : other.generalFlags_ & ~0x0008;
}

ZipArchiveItem::~ZipArchiveItem() = default;

void* ZipArchiveItem::getInterface(uint32_t id) {
  switch (id) {
    case MxIid::ArchiveItem:
    case MxIid::ArchiveItemUpdate:
    case MxClsid::BaseArchiveItem:
      return BaseArchiveItem::getInterface(id);
    case MxClsid::ZipArchiveItem:
      return this;
    case MxIid::ZipArchiveItem:
    case MxIid::SignatureList:
      // The caller gets a bare pointer, so the cast must pick the right base here: with several
      // bases their addresses inside the item differ.
      return static_cast<MxZipArchiveItem*>(this);
    case MxIid::SHLink:
      return static_cast<MxSHLink*>(this);
    default:
      return nullptr;
  }
}

// --- Item operations -------------------------------------------------------------------

uint32_t ZipArchiveItem::getAttributes() {
  const uint32_t attributes = BaseArchiveItem::getAttributes();
  // With internal bit 0x4 set just the low DOS byte is trusted for the answer. Otherwise a
  // non-zero upper half (a Unix mode) makes bits 8 to 15 drop out: 0x81A40120 becomes 0x81A40020.
  // A plain DOS value is returned whole.
  if (internalAttributes_ & 0x4) return attributes & 0xFF;
  if (attributes >> 16) return attributes & ~0xFF00u;
  return attributes;
}

uint32_t ZipArchiveItem::getMethod() {
  // Method 99 just marks WinZip AES; the real compression method is in the AES field, for example
  // 8 for deflate. If that field is absent or does not parse, 99 itself is the answer.
  if (method_ == 99) {
    uint32_t length = 0;
    zipextra::WinZipAes aes;
    const uint8_t* data = findField(ZipExtraId::WinZipAes, &length);
    if (data && zipextra::parseWinZipAes(data, length, aes)) return aes.method;
  }
  return method_;
}

const char16_t* ZipArchiveItem::getMethodName(MxString& out) {
  const uint32_t method = getMethod();
  out = MxCompressMethod::getName(static_cast<MX_COMPRESS_METHOD>(method));
  if (method == 8 || method == 9) {
    static const char16_t* const speeds[] = {u"N", u"X", u"F", u"S"};
    // For deflate and deflate64, bits 1 and 2 of the general flags hold the compression option:
    // flags 0x0004 give index 2, "F".
    out += speeds[(generalFlags_ >> 1) & 3];
  }
  return out.str();
}

MxDate& ZipArchiveItem::getDate(MxDate& out, uint32_t kind) {
  uint32_t length = 0;
  const uint8_t* ntfs = findField(ZipExtraId::NtfsTimes, &length);
  zipextra::NtfsTimes times;
  // The NTFS field wins over the Unix field, and that over the header's own time. It starts with 4
  // reserved bytes, so a length of 4 or less holds no times.
  if ((kind == 1 || kind == 2 || kind == 4) && ntfs && length > 4 &&
      zipextra::parseNtfsTimes(ntfs, length, times)) {
    const uint64_t value = kind == 1 ? times.access : kind == 2 ? times.modify : times.create;
    out = FILETIME{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
    return out;
  }
  zipextra::UnixField unix;
  const uint8_t* unixData = findField(ZipExtraId::Unix, &length);
  if ((kind == 1 || kind == 2) && unixData && zipextra::parseUnix(unixData, length, unix)) {
    out = MxDate(uint64_t{kind == 1 ? unix.access : unix.modify});
    return out;
  }
  // The header knows just the modification time. An access or creation time found in neither field
  // gives an empty date.
  if (kind == 2) return BaseArchiveItem::getDate(out, kind);
  out = MxDate();
  return out;
}

uint16_t ZipArchiveItem::getEncryption(uint16_t* bits, uint16_t* flags) {
  if (bits) *bits = 0;
  if (flags) *flags = 0;
  uint32_t length = 0;
  // The AES field is tried first because it names the algorithm exactly. If it cannot be read, the
  // general tests below decide.
  if (method_ == 99) {
    zipextra::WinZipAes aes;
    const uint8_t* data = findField(ZipExtraId::WinZipAes, &length);
    if (data && zipextra::parseWinZipAes(data, length, aes)) {
      uint32_t keyBits = 0;
      const uint16_t algorithm = zipextra::winZipAesAlgorithm(aes.strength, &keyBits);
      if (bits) *bits = static_cast<uint16_t>(keyBits);
      if (algorithm && flags) *flags = 1;
      return algorithm;
    }
  }
  if (isStrongEncrypted()) {
    const uint8_t* data = findField(ZipExtraId::StrongEncryption, &length);
    // Strong encryption without its field is reported as 0xFFFF, with bits and flags left at 0, so
    // that it is not taken for an unencrypted item. Nothing is caught here, so an exception from
    // the parser reaches the caller.
    if (!data) return kNoStrongHeader;
    zipextra::StrongEncryption strong;
    zipextra::parseStrongEncryption(data, length, strong);
    if (bits) *bits = strong.bits;
    if (flags) *flags = strong.flags;
    return strong.algorithm;
  }
  if (isEncrypted()) {
    if (flags) *flags = 1;
    return kTraditional;
  }
  return 0;
}

uint32_t ZipArchiveItem::getEncryption(uint32_t* keyBits, uint32_t* flags) {
  uint16_t bits = 0;
  uint16_t itemFlags = 0;
  const uint16_t algorithm = getEncryption(&bits, &itemFlags);
  if (keyBits) *keyBits = bits;
  if (flags) *flags = itemFlags;
  return algorithm;
}

const char16_t* ZipArchiveItem::getEncryptionName(MxString& out) {
  uint16_t bits = 0;
  // The type of &bits selects the 16-bit overload; the null flags argument would fit either one.
  const uint16_t algorithm = getEncryption(&bits, nullptr);
  out.empty();
  if (algorithm == kTraditional) out = u"Traditional";
  else if (algorithm) out = mxGetCryptoAlgName(algorithm, bits);
  return out.str();
}

uint64_t ZipArchiveItem::getDataOffset(uint32_t selector) {
  // The item has two places: that of its central directory record, kept here, and the one the base
  // class keeps. The selector bit chooses, in getVolume and setDataOffset too.
  return selector & kZipCentralRecord ? centralOffset_ : BaseArchiveItem::getDataOffset(selector);
}

uint32_t ZipArchiveItem::getVolume(uint32_t selector) {
  return selector & kZipCentralRecord ? centralVolume_ : BaseArchiveItem::getVolume(selector);
}

void ZipArchiveItem::setDataOffset(uint64_t offset, uint32_t volume, uint32_t selector) {
  if (selector & kZipCentralRecord) {
    centralOffset_ = offset;
    centralVolume_ = volume;
  } else {
    BaseArchiveItem::setDataOffset(offset, volume, selector);
  }
}

uint32_t ZipArchiveItem::getInfoMask() {
  // A local header with bit 3 set may leave CRC and sizes to the data descriptor. Until the
  // central record has been read, such an item answers with the mask that lacks bits 0x00050020.
  // All the conditions must hold; a known CRC alone brings back the full mask.
  const bool sizesUnknown = (generalFlags_ & 0x8) && getSize() == 0xFFFFFFFF &&
                            getCompressedSize() == 0xFFFFFFFF && crc_ == 0 && !centralRead_;
  return sizesUnknown ? 0x003A005F : 0x003F007F;
}

void ZipArchiveItem::setMethod(uint32_t method) {
  method_ = method;
  // Keeps the Compressed flag in step with the method; method 0 (stored) clears it.
  BaseArchiveItem::setFlags(method ? ZipItemFlags::Compressed : 0, ZipItemFlags::Compressed);
}

void ZipArchiveItem::setComment(const char16_t* text) { comment_ = text; }

// Moves bits 0 and 6 together with the Encrypted flag. Starting from 0x0808, traditional gives
// 0x0809, any other non-zero kind 0x0849, and kind 0 brings back 0x0808. The last two arguments
// are not used.
void ZipArchiveItem::setEncryption(uint16_t kind, uint16_t, uint16_t) {
  if (kind == 0) {
    generalFlags_ &= ~0x41;
    BaseArchiveItem::setFlags(0, ZipItemFlags::Encrypted);
    return;
  }
  if (kind == kTraditional) generalFlags_ = (generalFlags_ | 0x01) & ~0x40;
  else generalFlags_ |= 0x41;
  BaseArchiveItem::setFlags(ZipItemFlags::Encrypted, ZipItemFlags::Encrypted);
}

uint16_t ZipArchiveItem::setFlags(uint16_t bits, uint16_t mask) {
  const uint16_t result = BaseArchiveItem::setFlags(bits, mask);
  // Bit 0x0010 marks a folder: it also gets the DOS directory attribute and becomes stored, since
  // it has no data to compress.
  if (bits & 0x0010) {
    BaseArchiveItem::setAttributes(BaseArchiveItem::getAttributes() | 0x10);
    setMethod(0);
  }
  // Internal attribute bit 0 is the ZIP form of the text flag and must follow it, because
  // updateItemFlags derives the flag from that bit again.
  if (bits & ZipItemFlags::Text) internalAttributes_ |= 0x1;
  else if (mask & ZipItemFlags::Text) internalAttributes_ &= ~0x1;
  (void)result;
  // Read afresh, because setMethod above may have changed the flags after result was taken.
  return flags_;
}

void ZipArchiveItem::updateItemFlags() {
  // The mask drops bits 0x2F00 before the flags are derived again. The base setFlags then stores
  // the whole word, without the side effects that this class's setFlags has.
  uint16_t flags = BaseArchiveItem::getFlags() & 0xD0FF;
  if (method_ != 0) flags |= ZipItemFlags::Compressed;
  if (generalFlags_ & 0x1) flags |= ZipItemFlags::Encrypted;
  if (findField(ZipExtraId::Signature, nullptr) || (internalAttributes_ & 0x4))
    flags |= ZipItemFlags::Signed;
  if (internalAttributes_ & 0x1) flags |= ZipItemFlags::Text;
  BaseArchiveItem::setFlags(flags, 0xFFFF);
}

// Kind 0 means text, 1 and 2 mean not text; any other value leaves the item as it is.
void ZipArchiveItem::setTextMode(uint32_t kind) {
  if (kind == 0) setFlags(ZipItemFlags::Text, ZipItemFlags::Text);
  else if (kind == 1 || kind == 2) setFlags(0, ZipItemFlags::Text);
}

uint32_t ZipArchiveItem::getDosDateTime() {
  MxDate date;
  // Takes the base class's time on purpose: this class's getDate would prefer the extra fields,
  // which can differ from the time in the header.
  BaseArchiveItem::getDate(date, MX_DATE_MODIFY);
  return date.getDosDateTime();
}

bool ZipArchiveItem::shouldCheckCrc() {
  // WinZip AES version 2 stores a CRC of 0 and relies on its authentication code instead, so
  // comparing the CRC would fail for good data. A non-zero CRC is checked whatever the version,
  // and so is an item whose AES field is missing or unreadable.
  if (method_ != 99 || crc_ != 0) return true;
  uint32_t length = 0;
  zipextra::WinZipAes aes;
  const uint8_t* data = findField(ZipExtraId::WinZipAes, &length);
  if (!data || !zipextra::parseWinZipAes(data, length, aes)) return true;
  return !(aes.vendorId == zipextra::kAesVendorId && aes.vendorVersion == 2);
}

// --- Extra block -----------------------------------------------------------------------

const uint8_t* ZipArchiveItem::findField(uint16_t id, uint32_t* length) {
  // findExtraField leaves its length alone on a miss; the local makes *length 0 in that case.
  uint32_t n = 0;
  const uint8_t* data = findExtraField(id, &n, extra_, extraLength_, ExtraFieldWidth::Header);
  if (length) *length = n;
  return data;
}

const uint8_t* ZipArchiveItem::getExtraData() {
  return extraLength_ ? static_cast<const uint8_t*>(extra_.base()) : nullptr;
}

const uint8_t* ZipArchiveItem::nextExtraField(const uint8_t* position, uint16_t* id,
                                              uint32_t* size, uint32_t* remaining) {
  return ::nextExtraField(position, id, size, remaining, ExtraFieldWidth::Header);
}

void ZipArchiveItem::storeExtra(const uint8_t* data, uint32_t length) {
  extra_.assign(length ? data : nullptr, length);
  extraLength_ = length;
}

// length is a reference because callers pass it beside the very call that fills it. Arguments are
// evaluated in no fixed order, so a by-value copy might be taken while it is still 0.
void ZipArchiveItem::replaceBlock(uint8_t* block, const uint32_t& length) {
  // Thrown before extra_ is touched, so the old block stays in force.
  if (!block) MX_THROW(ZipStatus::ExtraBlockTooLarge);
  extra_.assign(block, length, false);
  extraLength_ = length;
}

namespace {
// Fields with these ids can be set, added or removed without marking the item Changed.
bool isRecordField(uint16_t id) {
  return id == ZipExtraId::Zip64 || id == ZipExtraId::CentralCertificates ||
         id == ZipExtraId::CentralSignature;
}
}  // namespace

void ZipArchiveItem::setExtraField(uint16_t id, const void* data, uint32_t size) {
  if (!data || size == 0) MX_THROW(MxStatus::InvalidArgument);
  uint32_t length = 0;
  replaceBlock(::replaceExtraField(extra_, extraLength_, id, size, data, &length,
                                   ExtraFieldWidth::Header),
               length);
  if (!isRecordField(id)) BaseArchiveItem::setFlags(ZipItemFlags::Changed, ZipItemFlags::Changed);
}

void ZipArchiveItem::addExtraField(uint16_t id, const void* data, uint32_t size) {
  if (!data || size == 0) MX_THROW(MxStatus::InvalidArgument);
  uint32_t length = 0;
  replaceBlock(::appendExtraField(extra_, extraLength_, id, size, data, &length,
                                  ExtraFieldWidth::Header),
               length);
  if (!isRecordField(id)) BaseArchiveItem::setFlags(ZipItemFlags::Changed, ZipItemFlags::Changed);
}

void ZipArchiveItem::removeExtraField(uint16_t id) {
  // Compacts the buffer in place and lowers just extraLength_; the bytes past it are stale and
  // must not be read.
  if (extraLength_) extraLength_ = ::removeExtraField(extra_, id, extraLength_, ExtraFieldWidth::Header);
  if (!isRecordField(id)) BaseArchiveItem::setFlags(ZipItemFlags::Changed, ZipItemFlags::Changed);
}

uint32_t ZipArchiveItem::getRecipientList(uint16_t* hashAlgorithm, uint16_t* hashSize,
                                          MxBuffer& hashes) {
  uint32_t length = 0;
  const uint8_t* data = findField(ZipExtraId::StrongEncryption, &length);
  if (!data) return 0;
  zipextra::StrongEncryption strong;
  // A field that does not parse counts as no recipients. In every case that answers 0, the
  // caller's outputs are left untouched.
  try {
    zipextra::parseStrongEncryption(data, length, strong);
  } catch (const MxException&) {
    return 0;
  }
  if (strong.recipients == 0) return 0;
  if (hashAlgorithm) *hashAlgorithm = strong.hashAlgorithm;
  if (hashSize) *hashSize = strong.hashSize;
  hashes.assign(strong.hashesLength ? strong.hashes : nullptr, strong.hashesLength);
  return strong.recipients;
}

// --- Signatures ------------------------------------------------------------------------
// Signing and signer look-ups go through the signing state of the item's archive, which
// holds the certificate store of its signers.

namespace {

// Calls f(data, size, record) for every 0x0015 field whose record loads completely, in order;
// f answers false to stop.
template <class F>
void eachSignatureRecord(const uint8_t* p, uint32_t remaining, F&& f) {
  uint16_t id;
  uint32_t n;
  while (const uint8_t* data = ::nextExtraField(p, &id, &n, &remaining, ExtraFieldWidth::Header)) {
    if (id == ZipExtraId::Signature && n != 0) {
      CAVMethod record;
      bool complete = false;
      try {
        // The record must use up the whole field: if a 40-byte field loads from 36 bytes, it is
        // skipped. An exception leaves complete false, so one bad record does not hide the later
        // ones.
        complete = record.load(data, n, 0) == n;
      } catch (const MxException&) {
      }
      if (complete && !f(data, n, record)) return;
    }
    remaining -= n;
    p = data + n;
  }
}

constexpr uint32_t kHashNotMade = 500;

// The certificate interface (id 120) of an object, or null.
CryptoCert* certificateOf(MxObject* certificate) { return CryptoCert::from(certificate); }

}  // namespace

// Asks the archive which of the two classes it is and takes the signing state from that one. Null
// means the item has no archive or one of another kind; callers that need the state turn this into
// NotReady.
ZipDS* ZipArchiveItem::signatureState() {
  void* p = getArchive();
  if (!p) return nullptr;
  auto* archive = static_cast<MxArchiveFolder*>(p);
  if (void* r = archive->getInterface(MxClsid::ZipExtractArchive))
    return static_cast<ZipExtractArchive*>(r)->signatureObject();
  if (void* w = archive->getInterface(MxClsid::ZipCreateArchive))
    return static_cast<ZipCreateArchive*>(w)->getSignatureState();
  return nullptr;
}

bool ZipArchiveItem::isSignedBy(MxObject* certificate, uint16_t hashAlgorithm) {
  CryptoCert* cert = certificateOf(certificate);
  if (!cert) return false;
  CertificateID id;
  cert->getCertificateID(id);
  bool found = false;
  eachSignatureRecord(getExtraData(), extraLength_, [&](const uint8_t*, uint32_t, const CAVMethod& r) {
    // Certificate and hash algorithm must both match, so one signer may sign again with another
    // hash. Just the identity is compared; the signature itself is not verified. The walk stops at
    // the first match so that a later record cannot overwrite found.
    found = r.hashAlgorithm == hashAlgorithm &&
            id.isEqual(r.signer.getIssuer(), r.signer.getIssuerLength(), r.signer.getSerial(),
                       r.signer.getSerialLength());
    return !found;
  });
  return found;
}

uint32_t ZipArchiveItem::addSignature(MxObject* certificate, uint16_t hashAlgorithm, const void* data,
                                      uint32_t length) {
  if (!certificate || !data || length == 0) MX_THROW(MxStatus::InvalidArgument);
  CryptoCert* cert = certificateOf(certificate);
  if (!cert) MX_THROW(MxStatus::InvalidArgument);
  // Signing twice with the same certificate and hash changes nothing and answers the present
  // count.
  if (isSignedBy(certificate, hashAlgorithm)) return getSignatureCount();
  MxPtr<MxHash> hash = mxCreateHash(hashAlgorithm);
  auto* cryptoHash = hash ? static_cast<CryptoHash*>(hash->getInterface(MxClsid::CryptoHash)) : nullptr;
  if (!cryptoHash) MX_THROW(kHashNotMade);
  hash->update(data, length);
  CAVMethod record;
  record.version = 1;
  record.hashAlgorithm = hashAlgorithm;
  cert->getCertificateID(record.signer);
  cert->signHash(cryptoHash, record.signature);
  // Checked before the extra block is altered, so an item without an archive is left as it was.
  ZipDS* state = signatureState();
  if (!state) MX_THROW(MxStatus::NotReady);
  state->addSigner(cert);
  // sizeMax gives room enough for the record; save answers the length really used, and just that
  // much goes into the field.
  std::vector<uint8_t> saved(record.sizeMax(0));
  const uint32_t n = record.save(saved.data(), static_cast<uint32_t>(saved.size()), 0);
  const uint32_t count = getSignatureCount();
  // Appends rather than replaces, because replacing would drop the other signatures, which share
  // this id.
  addExtraField(ZipExtraId::Signature, saved.data(), n);
  updateItemFlags();
  // Set last, because updateItemFlags rewrites the whole flag word.
  BaseArchiveItem::setFlags(ZipItemFlags::Changed, ZipItemFlags::Changed);
  return count + 1;
}

uint32_t ZipArchiveItem::getSignatureCount() {
  uint32_t count = 0;
  const uint8_t* p = getExtraData();
  uint32_t remaining = extraLength_;
  uint16_t id;
  uint32_t n;
  while (const uint8_t* data = ::nextExtraField(p, &id, &n, &remaining, ExtraFieldWidth::Header)) {
    // Records that would not load are counted too, so the count agrees with the indexes that
    // getSigner and removeSignature take.
    if (id == ZipExtraId::Signature) ++count;
    remaining -= n;
    p = data + n;
  }
  return count;
}

MxObject* ZipArchiveItem::getSigner(MxObject** out, uint32_t index, uint16_t* hashAlgorithm,
                                    uint32_t* flags) {
  if (out) *out = nullptr;
  ZipDS* state = signatureState();
  if (!state) MX_THROW(MxStatus::NotReady);
  MxCertificateStore* store = state->getStore();
  // The index counts every 0x0015 field; a record that does not load names no signer.
  const uint8_t* p = getExtraData();
  uint32_t remaining = extraLength_;
  uint16_t id;
  uint32_t n;
  uint32_t seen = 0;
  while (const uint8_t* data = ::nextExtraField(p, &id, &n, &remaining, ExtraFieldWidth::Header)) {
    // seen advances on signature fields alone: in a block of signature, Zip64, signature, index 1
    // is the third field.
    if (id == ZipExtraId::Signature && seen++ == index) {
      CAVMethod record;
      try {
        if (record.load(data, n, 0) != n) return nullptr;
      } catch (const MxException&) {
        return nullptr;
      }
      if (hashAlgorithm) *hashAlgorithm = record.hashAlgorithm;
      if (flags) {
        uint32_t f = n >= 2 ? data[1] : 0;
        // Bit 0x4 of the record's second byte is passed on just while the item is marked Changed.
        // Bit 0x10 is added when the algorithm look-up answers 0 and gives a row.
        if (!(BaseArchiveItem::getFlags() & ZipItemFlags::Changed)) f &= ~0x4u;
        const CryptoAlgInfo* row = nullptr;
        if (!findCryptoAlgorithm(record.hashAlgorithm, &row) && row) f |= 0x10;
        *flags = f;
      }
      MxPtr<MxCertificate> found =
          store ? store->findByIssuerSerial(record.signer.getIssuer(), record.signer.getIssuerLength(),
                                            record.signer.getSerial(), record.signer.getSerialLength())
                : MxPtr<MxCertificate>();
      // The hash algorithm and flags are already filled in, so a null answer does not mean that
      // the index was out of range: the certificate may be unknown, or out null.
      if (!found || !out) return nullptr;
      // found gives up its own reference on return; this one belongs to the caller.
      found->addRef();
      *out = found.get();
      return *out;
    }
    remaining -= n;
    p = data + n;
  }
  return nullptr;
}

MxObject* ZipArchiveItem::getSignerCertificates(MxObject** out) {
  if (out) *out = nullptr;
  ZipDS* state = signatureState();
  if (!state) MX_THROW(MxStatus::NotReady);
  MxCertificateStore* store = state->getStore();
  std::vector<MxPtr<MxCertificate>> found;
  bool any = false;
  eachSignatureRecord(getExtraData(), extraLength_, [&](const uint8_t*, uint32_t, const CAVMethod& r) {
    // Set even when the certificate is not in the store. Null thus means that no record could be
    // read, while an empty iterator means that no signer was found. A certificate that signed
    // twice is listed twice.
    any = true;
    MxPtr<MxCertificate> c =
        store ? store->findByIssuerSerial(r.signer.getIssuer(), r.signer.getIssuerLength(),
                                          r.signer.getSerial(), r.signer.getSerialLength())
              : MxPtr<MxCertificate>();
    if (c) found.push_back(c);
    return true;
  });
  if (!any || !out) return nullptr;
  auto* it = new (std::nothrow) ObjectIterator<MxCertificate>(std::move(found));
  if (!it) MX_THROW(MxStatus::NoMemory);
  it->addRef();
  *out = static_cast<MxObjectIterator<MxCertificate>*>(it);
  return *out;
}

uint32_t ZipArchiveItem::removeSignature(uint32_t index) {
  uint8_t* block = static_cast<uint8_t*>(extra_.base());
  uint8_t* p = block;
  uint32_t remaining = extraLength_;
  uint16_t id;
  uint32_t n;
  uint32_t seen = 0;
  while (const uint8_t* data = ::nextExtraField(p, &id, &n, &remaining, ExtraFieldWidth::Header)) {
    if (id == ZipExtraId::Signature && seen++ == index) {
      // The rest of the block moves up over the field.
      const uint32_t start = static_cast<uint32_t>(p - block);
      const uint32_t end = static_cast<uint32_t>(data - block) + n;
      // For a field at offset 20 with a 4-byte header and 60 data bytes, start is 20 and end 84;
      // in a block of 100 bytes the last 16 move up and 36 remain. Later signatures move down by
      // one index.
      std::memmove(block + start, block + end, extraLength_ - end);
      extraLength_ -= end - start;
      updateItemFlags();
      BaseArchiveItem::setFlags(ZipItemFlags::Changed, ZipItemFlags::Changed);
      return ZipItemFlags::Changed;
    }
    remaining -= n;
    p = const_cast<uint8_t*>(data) + n;
  }
  // No signature has this index and nothing was changed; a removal answers the non-zero Changed
  // flag.
  return 0;
}

void ZipArchiveItem::removeAllSignatures() {
  if (extraLength_)
    extraLength_ = ::removeExtraField(extra_, ZipExtraId::Signature, extraLength_,
                                      ExtraFieldWidth::Header);
  updateItemFlags();
  BaseArchiveItem::setFlags(ZipItemFlags::Changed, ZipItemFlags::Changed);
}

uint32_t ZipArchiveItem::getSignatureState() {
  // Adds 2 for the Signed flag and 1 for internal bit 0x4. As updateItemFlags sets Signed for that
  // bit too, the bit gives 3 once it has run.
  return (BaseArchiveItem::getFlags() & ZipItemFlags::Signed ? 2 : 0) +
         (internalAttributes_ & 0x4 ? 1 : 0);
}

// --- Links -----------------------------------------------------------------------------

uint32_t ZipArchiveItem::getLinkKind() {
  const uint32_t attributes = BaseArchiveItem::getAttributes();
  uint32_t kind = 0;
  // Attribute 0x800 beside a non-zero Unix mode is a hard link (2) and is tested first. Mode type
  // 0xA000 is a symbolic link (1): 0xA1FF0000 gives 0xA1FF, and its top four bits match.
  if ((attributes >> 16) && (attributes & 0x800)) kind = 2;
  else if (((attributes >> 16) & 0xF000) == 0xA000) kind = 1;
  if (kind == 0) return 0;
  uint32_t length = 0;
  // The attributes alone are not enough; something must back them up. The Unix field has 12 fixed
  // bytes (two times, user and group), so a longer one carries link data. The other Unix fields
  // count by their presence.
  if (findField(ZipExtraId::Unix, &length) && length > 12) return kind;
  if (findField(ZipExtraId::InfoZipUnixOld, nullptr) || findField(ZipExtraId::InfoZipUnix, nullptr))
    return kind;
  // A symbolic link from a Unix host whose target is its data.
  if (kind == 1 && (versionMadeBy_ >> 8) == 3) return kind;
  return 0;
}

bool ZipArchiveItem::wantsDataLinkTarget() {
  // True just for a symbolic link whose target must be read from the item's data: none is known
  // yet, the data is unencrypted and 1 to 4096 bytes long, and the extra fields give no name.
  if (!dataLinkTarget_.isEmpty() || getLinkKind() != 1 || isEncrypted()) return false;
  if (getSize() == 0 || getSize() > 4096) return false;
  MxStat stat;
  stat.setUsageMask(MX_STAT_LINK_NAME);
  return !getUnixInfo(MX_STAT_LINK_NAME, stat) || stat.getLinkName().isEmpty();
}

uint32_t ZipArchiveItem::getLinkPath(MxString& out) {
  out.empty();
  MxStat stat;
  stat.setUsageMask(MX_STAT_LINK_COUNT | MX_STAT_LINK_NAME);
  if (!getUnixInfo(MX_STAT_LINK_COUNT | MX_STAT_LINK_NAME, stat) || stat.getLinkName().isEmpty()) {
    // The target taken from the data is the fallback, for symbolic links alone; a name from the
    // extra fields comes first.
    if (dataLinkTarget_.isEmpty() || getLinkKind() != 1) return 0;
    out = dataLinkTarget_;
    return 1;
  }
  out = stat.getLinkName();
  // A link count above 1 means a hard link, so 2 here agrees with getLinkKind.
  return stat.getLinkCount() > 1 ? 2 : 1;
}

bool ZipArchiveItem::takeLinkRecord(ZipArchiveItem& central) {
  if (central.getLinkKind() != 1 || (BaseArchiveItem::getFlags() & MxItemFlags::Folder)) return false;
  const uint32_t attributes = BaseArchiveItem::getAttributes();
  const uint16_t madeBy = versionMadeBy_;
  // Local headers carry neither attributes nor the creating host, so both are borrowed from the
  // central record on trial. getLinkKind then judges them against this item's own extra fields,
  // and they are put back if it finds no symbolic link. The base getter is used because the
  // override may mask bits.
  BaseArchiveItem::setAttributes(central.BaseArchiveItem::getAttributes());
  versionMadeBy_ = central.versionMadeBy_;
  if (getLinkKind() != 1) {
    BaseArchiveItem::setAttributes(attributes);
    versionMadeBy_ = madeBy;
    return false;
  }
  BaseArchiveItem::setFlags(ZipItemFlags::Link, ZipItemFlags::Link);
  return true;
}

MxArchiveItem* ZipArchiveItem::resolveLink(bool allowInside) {
  return linkedItemOf(this, allowInside);
}

MxPtr<ZipArchiveItem> createZipArchiveItem() {
  auto* item = new (std::nothrow) ZipArchiveItem();
  if (!item) MX_THROW(MxStatus::NoMemory);
  return MxPtr<ZipArchiveItem>(item);
}

MxPtr<ZipArchiveItem> copyZipArchiveItem(const ZipArchiveItem& other) {
  auto* item = new (std::nothrow) ZipArchiveItem(other);
  if (!item) MX_THROW(MxStatus::NoMemory);
  return MxPtr<ZipArchiveItem>(item);
}
