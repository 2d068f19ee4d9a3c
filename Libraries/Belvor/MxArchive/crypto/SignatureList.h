#pragma once
// The signers an archive or item is signed with: each a certificate with the hash algorithm to
// sign with, in the order they were added. Persisted as the count and, per signer, the hash
// algorithm and the certificate's issuer and serial number; loading looks the certificates up
// in the user's personal store. Not counted: it lives as a member of its owner.
#include <vector>

#include "MxArchive/MxCertificate.h"
#include "MxArchive/MxPersistMemory.h"

// One signer.
struct SignatureListEntry {
  uint16_t hashAlgorithm = 0;
  MxPtr<MxCertificate> certificate;
  MxPtr<MxCertificateStore> store;  // keeps the certificate's store open
};

class SignatureList : public MxSignatureList, public MxPersistMemory {
 public:
  SignatureList() = default;
  SignatureList(const SignatureList&) = default;
  SignatureList& operator=(const SignatureList&) = default;
  virtual ~SignatureList() = default;

  uint32_t add(MxCertificate* certificate, uint16_t hashAlgorithm, uint32_t reserved, uint32_t flags) override;
  uint32_t count() override { return static_cast<uint32_t>(entries_.size()); }
  MxCertificate* get(MxPtr<MxCertificate>& out, uint32_t index, uint16_t* hashAlgorithm, uint32_t* kind) override;
  void remove(uint32_t index) override;
  void clear() override { entries_.clear(); }

  uint32_t sizeMax(uint32_t flags) override;
  uint32_t load(const void* data, uint32_t size, uint32_t flags) override;
  uint32_t save(void* buffer, uint32_t size, uint32_t flags) override;

  const std::vector<SignatureListEntry>& entries() const { return entries_; }
  // The store load looks signers up in (default: the user's personal store, opened on load).
  void setLookupStore(MxCertificateStore* store) { lookup_ = store; }

  static bool isHashAlgorithm(uint32_t algId);

 private:
  std::vector<SignatureListEntry> entries_;
  MxPtr<MxCertificateStore> lookup_;
};

// Adds every signer of the source's signature list (interface id 44), if it has one, to into.
void copySignatures(MxObject* source, SignatureList& into);
