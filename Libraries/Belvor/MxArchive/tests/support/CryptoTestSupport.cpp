/*
 * Gives the crypto tests their sessions, keys and transform runs, along with file, shell and
 * checksum helpers. makeCryptoSession() supplies the provider that importPlainKey() loads raw key
 * bytes into, and runTransform() feeds data through a transform piece by piece.
 */
#include "CryptoTestSupport.h"

#include <cstring>

#include "crypto/CryptoAlgTable.h"
#include "ostplatform/cryptprov.h"

Bytes hexBytes(const std::string& hex) {
  Bytes b;
  // Two digits make one byte; an odd digit at the end is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

TestCryptoSession makeCryptoSession(bool softwareOnly) {
  namespace cp = ostp::crypt;
  if (softwareOnly) {
    // Providers alive elsewhere in the process (the digest session lives to its end) keep the
    // stand-ins cleared: this session must not depend on which tests ran before it.
    restoreCryptoStandInsForTest();
    // The installed types are process-wide state, so the list is narrowed only while the session
    // is created and widened again right after.
    cp::setInstalledProviderTypes({cp::kProvRsaFull});
  }
  TestCryptoSession s;
  mxCreateCryptoSimpleSession(s.session);
  if (softwareOnly) cp::setInstalledProviderTypes({cp::kProvRsaFull, cp::kProvRsaAes});
  s.provider = static_cast<CryptoProvider*>(s.session->getInterface(MxClsid::CryptoSimpleSession));
  return s;
}

MxPtr<CryptoKey> importPlainKey(CryptoProvider* provider, uint32_t algId, const Bytes& key, MxCryptoAlg* hint) {
  // Twelve header bytes come before the key: type, version, two zero bytes, algorithm id at offset
  // 4 and key length at 8. A 16-byte key gives a 28-byte blob.
  Bytes blob(12);
  blob[0] = ostp::crypt::kPlainTextKeyBlob;
  blob[1] = 2;
  // Clears bit 8 of the id, so 0x6710 is written as 0x6610.
  const uint32_t plainId = algId & ~0x100u, n = static_cast<uint32_t>(key.size());
  std::memcpy(blob.data() + 4, &plainId, 4);
  std::memcpy(blob.data() + 8, &n, 4);
  blob.insert(blob.end(), key.begin(), key.end());
  return provider->importKey(blob.data(), static_cast<uint32_t>(blob.size()), nullptr, hint, 0);
}

Bytes runTransform(MxDataTransform* t, const Bytes& data, const std::vector<uint32_t>& pieces) {
  // The 64 spare bytes leave room for output longer than the input, such as padding.
  Bytes out(data.size() + 64);
  static const uint8_t none = 0;
  uint32_t pos = 0, written = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    // The pieces must not add up to more than data holds. A last piece of 0 makes a final call
    // without input, and none stands in because an empty vector's data() may be null.
    written += t->transform(data.empty() ? &none : data.data() + pos, pieces[i], out.data() + written,
                            static_cast<uint32_t>(out.size() - written), last);
    pos += pieces[i];
  }
  out.resize(written);
  return out;
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "MxArchive/MxStream.h"
#include "crypto/TradCrypt.h"

std::string scratchFolder(const std::string& name) {
  // Test cases run in parallel: each gets a folder of its own.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
  const std::filesystem::path p = std::filesystem::path(OST_BINARY_DIR) / "test-scratch" / (name + "-" + test);
  std::filesystem::remove_all(p);
  // Parameterised test names contain slashes, so the path can be several folders deep.
  std::filesystem::create_directories(p);
  return p.string();
}

Bytes readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty result, not an error.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFileBytes(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

int runCommand(const std::string& command) {
  const int rc = std::system(command.c_str());
  // A shell ended by a signal has no exit status and gives -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

uint32_t zipCrc32(const Bytes& data) {
  return ~crc32Update(data.data(), static_cast<uint32_t>(data.size()), 0xFFFFFFFFu);
}

Bytes readAll(MxStream* s, uint32_t piece) {
  Bytes out, buf(piece);
  for (;;) {
    const uint32_t n = s->read(buf.data(), piece);
    // Only a read of 0 ends the loop; a short read does not.
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}
