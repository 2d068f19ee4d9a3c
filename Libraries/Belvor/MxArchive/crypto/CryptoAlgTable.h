#pragma once
// The process-wide algorithm table: every algorithm the toolkit knows, in search order, with
// the software stand-ins (OpenSSL's AES-CBC ciphers and SHA-2 digests) that serve a row while
// no provider does. Also the process-wide restricted crypto mode.
#include <atomic>
#include <cstdint>

struct CryptoAlgInfo {
  const char16_t* name;
  uint32_t algId;
  uint32_t keyBits;  // the hash length for hashes
  std::atomic<const void*> software;  // EVP_CIPHER or EVP_MD; null: none, or a provider serves it
  uint32_t flags;
  uint32_t versionNeeded;
};

inline constexpr uint32_t kCryptoAlgRows = 20;
CryptoAlgInfo* cryptoAlgRow(uint32_t index);
uint32_t cryptoAlgIndex(const CryptoAlgInfo* row);

// The software stand-ins exist between the first acquire and the last release in the process.
// Answers the new count.
int cryptoSoftwareAcquire();
int cryptoSoftwareRelease();
// Tests only: puts the stand-ins back into the rows a provider cleared, as if the last provider
// of the process had gone (a process-wide provider, such as the digest session, otherwise
// keeps them cleared for good).
void restoreCryptoStandInsForTest();

bool isRestrictedCryptoMode();
void setRestrictedCryptoMode();
// Tests only: restricted mode is otherwise never switched off in a process.
void clearRestrictedCryptoModeForTest();
bool isAlgorithmAllowed(const CryptoAlgInfo* row);
// The first row with the id (key bits ignored), stored in row (null when none); answers
// whether it is allowed.
bool findCryptoAlgorithm(uint32_t algId, const CryptoAlgInfo** row);

inline bool isHashAlgId(uint32_t algId) { return (algId & 0xE000) == 0x8000; }
