/*
 * Holds the one algorithm table of the process and decides which rows may be used. A counted
 * acquire fills the empty software pointers with OpenSSL implementations and the last release
 * clears them, both under one lock, while readers load the atomic pointers without it. Searches by
 * id stop at the first match, so the order of the rows matters.
 */
#include "crypto/CryptoAlgTable.h"

#include <openssl/evp.h>

#include <mutex>

#include "MxArchive/MxCrypto.h"

namespace {

// Some ids repeat with different key lengths: findCryptoAlgorithm() answers 0x6602 with the
// 128-bit row, and the 64-bit and 40-bit rows are reached by key length or index. The index is
// also the row's bit in a provider's mask.
CryptoAlgInfo gRows[kCryptoAlgRows] = {
    {u"SHA-1", 0x8004, 160, nullptr, 0x54, 40},
    {u"SHA-256", 0x800C, 256, nullptr, 0x70, 63},
    {u"SHA-384", 0x800D, 384, nullptr, 0x70, 63},
    {u"SHA-512", 0x800E, 512, nullptr, 0x70, 63},
    {u"MD5", 0x8003, 128, nullptr, 0x14, 40},
    {u"AES (256-bit)", 0x6610, 256, nullptr, 0x5B, 51},
    {u"AES (192-bit)", 0x660F, 192, nullptr, 0x5B, 51},
    {u"AES (128-bit)", 0x660E, 128, nullptr, 0x5B, 51},
    {u"3DES (168-bit)", 0x6603, 168, nullptr, 0x57, 50},
    {u"3DES (112-bit)", 0x6609, 112, nullptr, 0x55, 50},
    {u"DES", 0x6601, 56, nullptr, 0x15, 50},
    {u"RC2 (128-bit)", 0x6702, 128, nullptr, 0x05, 51},
    {u"RC2 (64-bit)", 0x6702, 64, nullptr, 0x05, 52},
    {u"RC2 (40-bit)", 0x6702, 40, nullptr, 0x05, 51},
    {u"RC2 (128-bit)", 0x6602, 128, nullptr, 0x05, 50},
    {u"RC2 (64-bit)", 0x6602, 64, nullptr, 0x05, 50},
    {u"RC2 (40-bit)", 0x6602, 40, nullptr, 0x05, 50},
    {u"RC4 (128-bit)", 0x6801, 128, nullptr, 0x05, 50},
    {u"RC4 (64-bit)", 0x6801, 64, nullptr, 0x05, 50},
    {u"RC4 (40-bit)", 0x6801, 40, nullptr, 0x05, 50},
};

// Guards the set-up count and the stand-in pointers it writes.
std::mutex gSetupLock;
int gSetupCount = 0;
std::atomic<bool> gRestricted{false};

const void* standInFor(uint32_t algId) {
  switch (algId) {
    case 0x660E: return EVP_aes_128_cbc();
    case 0x660F: return EVP_aes_192_cbc();
    case 0x6610: return EVP_aes_256_cbc();
    case 0x800C: return EVP_sha256();
    case 0x800D: return EVP_sha384();
    case 0x800E: return EVP_sha512();
    default: return nullptr;
  }
}

}  // namespace

CryptoAlgInfo* cryptoAlgRow(uint32_t index) { return index < kCryptoAlgRows ? &gRows[index] : nullptr; }

uint32_t cryptoAlgIndex(const CryptoAlgInfo* row) { return static_cast<uint32_t>(row - gRows); }

int cryptoSoftwareAcquire() {
  std::lock_guard<std::mutex> g(gSetupLock);
  // Only the step from 0 to 1 fills the rows; a later acquire leaves alone those cleared since.
  if (gSetupCount++ == 0)
    for (auto& row : gRows)
      if (!row.software.load()) row.software.store(standInFor(row.algId));
  return gSetupCount;
}

int cryptoSoftwareRelease() {
  std::lock_guard<std::mutex> g(gSetupLock);
  // An unmatched release stays at 0 instead of going negative.
  if (gSetupCount == 0) return 0;
  if (--gSetupCount == 0)
    for (auto& row : gRows) row.software.store(nullptr);
  return gSetupCount;
}

void restoreCryptoStandInsForTest() {
  std::lock_guard<std::mutex> g(gSetupLock);
  if (gSetupCount == 0) return;  // the next acquire fills them
  for (auto& row : gRows)
    if (!row.software.load()) row.software.store(standInFor(row.algId));
}

bool isRestrictedCryptoMode() { return gRestricted.load(); }
void setRestrictedCryptoMode() { gRestricted.store(true); }
void clearRestrictedCryptoModeForTest() { gRestricted.store(false); }

bool isAlgorithmAllowed(const CryptoAlgInfo* row) {
  if (!isRestrictedCryptoMode()) return true;
  return row && (row->flags & MxCryptoAlgFlags::Restricted) && !row->software.load();
}

bool findCryptoAlgorithm(uint32_t algId, const CryptoAlgInfo** row) {
  *row = nullptr;
  for (auto& r : gRows) {
    if (r.algId == algId) {
      *row = &r;
      return isAlgorithmAllowed(&r);
    }
  }
  return false;
}

const char16_t* mxGetCryptoAlgName(uint32_t algId, uint32_t keyBits) {
  for (auto& r : gRows)
    if (r.algId == algId && ((r.flags & MxCryptoAlgFlags::AnyBits) || r.keyBits == keyBits)) return r.name;
  return nullptr;
}
