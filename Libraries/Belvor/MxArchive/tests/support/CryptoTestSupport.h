#pragma once
// Crypto sessions for tests: one over the provider the machine offers, and one on a machine
// whose providers lack AES and SHA-2, so the software stand-ins serve those rows.
#include <cstdint>
#include <string>
#include <vector>

#include "MxArchive/MxCrypto.h"
#include "MxArchive/MxStream.h"
#include "crypto/CryptoKey.h"
#include "crypto/CryptoProvider.h"

using Bytes = std::vector<uint8_t>;

Bytes hexBytes(const std::string& hex);

struct TestCryptoSession {
  MxPtr<MxCryptoSimpleSession> session;
  CryptoProvider* provider = nullptr;
};

// softwareOnly: only the providers without AES and SHA-2 are installed while the session is
// made (no other provider may be alive, or the stand-ins stay cleared).
TestCryptoSession makeCryptoSession(bool softwareOnly = false);
// A provider key holding the given bytes (a plain key blob), with the hint's algorithm when
// one is given.
MxPtr<CryptoKey> importPlainKey(CryptoProvider* provider, uint32_t algId, const Bytes& key,
                                MxCryptoAlg* hint = nullptr);
// Runs data through one transform in the given pieces; the last piece is final.
Bytes runTransform(MxDataTransform* t, const Bytes& data, const std::vector<uint32_t>& pieces);

#include "crypto/ZipCipherItem.h"

// An item with the header values the ZIP ciphers read.
struct FakeZipItem : ZipCipherItem {
  uint16_t flags = 1;
  uint32_t dosDateTime = 0x5A215C3D;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint32_t encryption = 1;
  uint16_t getGeneralFlags() override { return flags; }
  uint32_t getDosDateTime() override { return dosDateTime; }
  uint32_t getCrc() override { return crc; }
  uint64_t getCompressedSize() override { return compressedSize; }
  uint32_t getEncryption(uint32_t*, uint32_t*) override { return encryption; }
};

// A scratch folder under the build tree for the running test case, emptied first.
std::string scratchFolder(const std::string& name);
Bytes readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const Bytes& data);
// Runs a shell command; answers its exit status.
int runCommand(const std::string& command);
uint32_t zipCrc32(const Bytes& data);
// Every byte of a stream read in pieces of at most piece bytes.
Bytes readAll(MxStream* s, uint32_t piece = 4096);
