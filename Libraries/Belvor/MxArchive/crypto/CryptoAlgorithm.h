#pragma once
// A copy of one algorithm table row, handed out by providers and iterators.
#include "MxArchive/MxCrypto.h"
#include "crypto/CryptoAlgTable.h"

class CryptoAlgorithm : public MxObjectImpl<MxCryptoAlg> {
 public:
  explicit CryptoAlgorithm(const CryptoAlgInfo& row);
  // A new algorithm for the row with one reference for the caller (101 when out of memory).
  static MxPtr<MxCryptoAlg> create(const CryptoAlgInfo& row);

  void* getInterface(uint32_t id) override;
  uint32_t getAlgId() override { return algId_; }
  const MxString& getName() override { return name_; }
  uint32_t getKeyBits() override { return keyBits_; }
  const void* getSoftwareImpl() override { return software_; }
  uint32_t getFlags() override { return flags_; }
  uint32_t getVersionNeeded() override { return versionNeeded_; }

 private:
  MxString name_;
  uint32_t algId_;
  uint32_t keyBits_;
  const void* software_;
  uint32_t flags_;
  uint32_t versionNeeded_;
};
