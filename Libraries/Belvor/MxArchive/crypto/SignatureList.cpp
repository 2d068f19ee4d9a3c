/*
 * Keeps pairs of certificate and hash algorithm and turns them into a byte record and back. The
 * record holds a count, then for each entry the hash algorithm, the issuer and the serial number,
 * the last two each preceded by a length. The certificates themselves are not stored: loading
 * looks them up by issuer and serial number in the given store or, without one, in the personal
 * store. Saving and sizing read the same certificate fields, so their sizes agree.
 */
#include "crypto/SignatureList.h"

#include <cstring>

#include "MxArchive/MxIds.h"
#include "core/MxThrow.h"
#include "crypto/CertStore.h"
#include "crypto/CryptoCert.h"

namespace {

// Writes the low 16 bits, low byte first, and moves the pointer on: 0x800C becomes 0C 80.
void put16(uint8_t*& p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p += 2;
}

// The reference points into the certificate's own context, so the certificate must outlive its
// use. An empty issuer or serial number is refused because load could not find such an entry
// again.
const ostp::cert::CertInfo& infoOf(MxCertificate* certificate) {
  CryptoCert* cert = CryptoCert::from(certificate);
  if (!cert || !cert->context()) MX_THROW(MxStatus::NullObject);
  const ostp::cert::CertInfo& info = cert->context()->info;
  if (info.issuer.empty() || info.serial.empty()) MX_THROW(MxStatus::NullObject);
  return info;
}

}  // namespace

bool SignatureList::isHashAlgorithm(uint32_t algId) {
  return algId == 0x8003 || algId == 0x8004 || algId == 0x800C || algId == 0x800D || algId == 0x800E;
}

uint32_t SignatureList::add(MxCertificate* certificate, uint16_t hashAlgorithm, uint32_t, uint32_t flags) {
  if (!certificate || !isHashAlgorithm(hashAlgorithm) || flags != 0) MX_THROW(MxStatus::InvalidArgument);
  // The same certificate may appear once per hash algorithm. Adding an existing pair is no error
  // and returns the unchanged count.
  for (const SignatureListEntry& e : entries_) {
    if (e.hashAlgorithm != hashAlgorithm) continue;
    if (e.certificate.get() == certificate || e.certificate->isSameCertificate(certificate)) return count();
  }
  SignatureListEntry entry;
  entry.hashAlgorithm = hashAlgorithm;
  entry.certificate = certificate;
  entry.store = static_cast<MxCertificateStore*>(certificate->getInterface(MxIid::CertificateStore));
  entries_.push_back(entry);
  return count();
}

MxCertificate* SignatureList::get(MxPtr<MxCertificate>& out, uint32_t index, uint16_t* hashAlgorithm,
                                  uint32_t* kind) {
  if (index >= count()) MX_THROW(MxStatus::InvalidArgument);
  out = entries_[index].certificate;
  if (hashAlgorithm) *hashAlgorithm = entries_[index].hashAlgorithm;
  if (kind) *kind = 4;
  return out.get();
}

void SignatureList::remove(uint32_t index) {
  if (index >= count()) MX_THROW(MxStatus::InvalidArgument);
  entries_.erase(entries_.begin() + index);
}

void copySignatures(MxObject* source, SignatureList& into) {
  auto* list = source ? static_cast<MxSignatureList*>(source->getInterface(MxIid::SignatureList)) : nullptr;
  if (!list || list == &into) return;
  const uint32_t n = list->count();
  for (uint32_t i = 0; i < n; ++i) {
    MxPtr<MxCertificate> certificate;
    uint16_t hashAlgorithm = 0;
    list->get(certificate, i, &hashAlgorithm, nullptr);
    // Goes through add, so pairs already in the target are not doubled; if add throws, the entries
    // copied before stay.
    if (certificate) into.add(certificate.get(), hashAlgorithm, 0, 0);
  }
}

uint32_t SignatureList::sizeMax(uint32_t) {
  uint32_t size = 2;
  for (const SignatureListEntry& e : entries_) {
    if (!e.certificate) MX_THROW(MxStatus::NullObject);
    const ostp::cert::CertInfo& info = infoOf(e.certificate.get());
    // Six bytes cover the hash algorithm and the two lengths. One entry with a 40-byte issuer and
    // an 8-byte serial number needs 54, or 56 with the count.
    size += 6 + static_cast<uint32_t>(info.issuer.size() + info.serial.size());
  }
  return size;
}

uint32_t SignatureList::save(void* buffer, uint32_t size, uint32_t flags) {
  if (!buffer || size == 0) MX_THROW(MxStatus::NullObject);
  // This one check covers all the writes below, which test no bounds themselves.
  if (size < sizeMax(flags)) MX_THROW(MxStatus::InvalidArgument);
  auto* p = static_cast<uint8_t*>(buffer);
  put16(p, count());
  for (const SignatureListEntry& e : entries_) {
    const ostp::cert::CertInfo& info = infoOf(e.certificate.get());
    put16(p, e.hashAlgorithm);
    put16(p, static_cast<uint32_t>(info.issuer.size()));
    std::memcpy(p, info.issuer.data(), info.issuer.size());
    p += info.issuer.size();
    put16(p, static_cast<uint32_t>(info.serial.size()));
    std::memcpy(p, info.serial.data(), info.serial.size());
    p += info.serial.size();
  }
  return static_cast<uint32_t>(p - static_cast<uint8_t*>(buffer));
}

uint32_t SignatureList::load(const void* data, uint32_t size, uint32_t) {
  if (!data || size == 0) MX_THROW(MxStatus::NullObject);
  // The old entries go before parsing starts and the new ones arrive only at the end, so a
  // malformed record leaves the list empty.
  entries_.clear();
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t at = 0;
  auto u16 = [&]() {
    // Since at does not pass size, the subtraction cannot wrap. The length checks below work the
    // same way: with size 10 and at 4, a length of 7 exceeds the 6 bytes left and throws.
    if (size - at < 2) MX_THROW(MxStatus::InvalidArgument);
    const uint32_t v = p[at] | (p[at + 1] << 8);
    at += 2;
    return v;
  };
  const uint32_t n = u16();
  if (n == 0) return at;
  // A count with nothing after it is refused before a store is opened.
  if (at >= size) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxCertificateStore> store = lookup_;
  if (!store) {
    MxPtr<CertStore> personal = createCertStore(nullptr, nullptr);
    personal->open(nullptr, MxCertStoreKind::My);
    store = static_cast<MxCertificateStoreRb*>(personal.get());
  }
  std::vector<SignatureListEntry> loaded;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t hash = u16();
    const uint32_t il = u16();
    if (size - at < il) MX_THROW(MxStatus::InvalidArgument);
    const uint8_t* issuer = p + at;
    at += il;
    const uint32_t sl = u16();
    if (size - at < sl) MX_THROW(MxStatus::InvalidArgument);
    const uint8_t* serial = p + at;
    at += sl;
    // The position is already past this entry, so skipping it does not disturb the next one. An
    // empty issuer or serial number counts as not found.
    MxPtr<MxCertificate> found = (il && sl) ? store->findByIssuerSerial(issuer, il, serial, sl) : nullptr;
    if (!found) continue;  // not in the personal store: skipped
    SignatureListEntry e;
    e.hashAlgorithm = static_cast<uint16_t>(hash);
    e.certificate = found;
    e.store = store;
    loaded.push_back(e);
  }
  entries_ = std::move(loaded);
  // Returns the bytes consumed, which says nothing about how many entries were found.
  return at;
}
