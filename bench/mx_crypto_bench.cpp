// Throughput of the toolkit's ciphers beside OpenSSL's raw AES in the same run.
// BM_OpensslAes256Cbc is the yardstick: the EVP loop that `openssl speed -evp aes-256-cbc`
// times (16 KiB blocks, one context), run in this process. The program also runs that command
// once at start and prints its 16384-byte figure, so both stand side by side.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "MxArchive/MxCrypto.h"
#include "MxArchive/MxStream.h"
#include "crypto/CryptoCrypt.h"
#include "crypto/CryptoHash.h"
#include "crypto/CryptoProvider.h"
#include "crypto/WinZipDecryptStream.h"
#include "crypto/ZipCipherItem.h"

namespace {

// Times four cipher paths over generated data: a bare EVP loop, the toolkit's transform, a
// strong-encrypted item and a WinZip AES item. The first two set up key and context once, then
// push one 16 KiB block through per pass, in either direction, so they compare cipher speed alone.
// The other two prepare a 4 MiB encrypted item beforehand and decrypt it whole in each pass, with
// the key setup inside the timed loop. Their speeds count plaintext bytes only. main prints the
// external openssl figure before any benchmark runs.
constexpr uint32_t kBlock = 16384;
const uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                          0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                          0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const uint8_t kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // Takes bits 13 to 20 of the product, so the bytes look mixed yet are the same on every run:
  // index 0 gives 0, index 1 gives 2654435761 >> 13 = 324027, whose low byte is 187.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  return v;
}

void BM_OpensslAes256Cbc(benchmark::State& state) {
  const bool encrypt = state.range(0) != 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey, kIv, encrypt ? 1 : 0);
  // With padding on, a decrypting update would hold back its last 16 bytes. Off, each call returns
  // all 16384, and the pattern can be decrypted though it was never encrypted.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> in = pattern(kBlock), out(kBlock);
  for (auto _ : state) {
    int n = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), kBlock);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_OpensslAes256Cbc)->ArgName("encrypt")->Arg(1)->Arg(0);

MxPtr<MxCryptoSimpleSession> session() {
  MxPtr<MxCryptoSimpleSession> s;
  mxCreateCryptoSimpleSession(s);
  return s;
}

CryptoProvider* providerOf(MxCryptoSimpleSession* s) {
  return static_cast<CryptoProvider*>(s->getInterface(MxClsid::CryptoSimpleSession));
}

// A transform over a key derived from a password, fed 16 KiB per call as a stream would.
void BM_TransformAes256Cbc(benchmark::State& state) {
  const bool encrypt = state.range(0) != 0;
  MxPtr<MxCryptoSimpleSession> s = session();
  MxPtr<CryptoHash> h = providerOf(s.get())->createHash(0x8004);
  h->update("password", 8);
  MxPtr<CryptoKey> key = providerOf(s.get())->createKey(0x6610, h.get(), 256);
  MxPtr<MxDataTransform> t = createTransform(encrypt, key.get(), kIv, 16, nullptr, 0);
  std::vector<uint8_t> in = pattern(kBlock), out(kBlock + 16);
  for (auto _ : state) {
    // The final flag stays false, so every pass continues the same stream and no closing block is
    // ever produced.
    benchmark::DoNotOptimize(t->transform(in.data(), kBlock, out.data(), kBlock + 16, false));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_TransformAes256Cbc)->ArgName("encrypt")->Arg(1)->Arg(0);

// One strong-encrypted item of 4 MiB read back: master key from the password, file key from
// the item's IV, password check, then the data.
void BM_StrongEncryptionDecrypt(benchmark::State& state) {
  MxPtr<MxCryptoSimpleSession> s = session();
  const std::vector<uint8_t> plain = pattern(4 << 20);
  MxPtr<MxCryptoMethod> master = s->createCryptoMethod();
  master->setAlgorithmId(0x4101, 0x6610, 256);
  master->prepareKey("password", 8);
  MxPtr<MxCryptoMethod> file;
  master->createFileMethod(file, kIv, 16);
  MxPtr<MxDataTransform> enc;
  file->createEncryptor(enc, kIv, 16);
  // The record carries the master method's parameters into the timed loop through load. The 3 must
  // be the same for sizeMax, save and load.
  std::vector<uint8_t> record(file->sizeMax(3));
  file->save(record.data(), static_cast<uint32_t>(record.size()), 3);
  std::vector<uint8_t> cipher(plain.size() + 16);
  // Cut to the length actually produced, because the loop below finds the last piece from
  // cipher.size().
  cipher.resize(enc->transform(plain.data(), static_cast<uint32_t>(plain.size()), cipher.data(),
                               static_cast<uint32_t>(cipher.size()), true));
  std::vector<uint8_t> out(kBlock + 16);
  for (auto _ : state) {
    MxPtr<MxCryptoMethod> m = s->createCryptoMethod();
    m->load(record.data(), static_cast<uint32_t>(record.size()), 3);
    m->prepareKey("password", 8);
    MxPtr<MxCryptoMethod> f;
    m->createFileMethod(f, kIv, 16);
    MxPtr<MxDataTransform> dec;
    f->createDecryptor(dec, kIv, 16);
    if (!m->verifyPassword(dec.get(), 0, nullptr)) state.SkipWithError("password check failed");
    for (size_t at = 0; at < cipher.size(); at += kBlock) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBlock, cipher.size() - at));
      // The final flag is true only for the piece that reaches the end. Were the cipher 4194320
      // bytes long, 256 full pieces would pass false and a last one of 16 bytes true.
      benchmark::DoNotOptimize(dec->transform(cipher.data() + at, n, out.data(), kBlock + 16, at + n == cipher.size()));
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
}
BENCHMARK(BM_StrongEncryptionDecrypt)->Unit(benchmark::kMillisecond);

struct BenchItem : ZipCipherItem {
  // Must be set before the decrypting stream is created. It covers salt, check value, data and
  // code: 16 + 2 + 4194304 + 10 = 4194332 bytes.
  uint64_t size = 0;
  uint16_t getGeneralFlags() override { return 1; }
  uint32_t getDosDateTime() override { return 0; }
  uint32_t getCrc() override { return 0; }
  uint64_t getCompressedSize() override { return size; }
  uint32_t getEncryption(uint32_t*, uint32_t*) override { return 0x6610; }
};

// A WinZip AES-256 item of 4 MiB: salt, check value, data and code made here with EVP
// (counter mode and HMAC-SHA1 as the scheme defines them), then read through the filter.
void BM_WinZipAesDecrypt(benchmark::State& state) {
  const std::vector<uint8_t> plain = pattern(4 << 20);
  // The 66 derived bytes split into the AES key (0 to 31), the HMAC key (32 to 63) and the
  // password check value (64 and 65).
  uint8_t salt[16], derived[66];
  std::memset(salt, 0x5A, sizeof salt);
  pbkdf2HmacSha1("password", 8, salt, 16, 1000, derived, 66);
  std::vector<uint8_t> item(salt, salt + 16);
  item.push_back(derived[64]);
  item.push_back(derived[65]);
  std::vector<uint8_t> data = plain;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // ECB serves only to encrypt counter blocks. EVP's own CTR mode counts from the last byte
  // upwards, whereas this scheme counts from the first, so the key stream is built by hand.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, derived, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  uint8_t counter[16] = {}, stream[16];
  for (size_t i = 0; i < data.size(); ++i) {
    if (i % 16 == 0) {
      // Adds one before each block, lowest byte first, and goes on to the next byte only when one
      // wraps to 0. The first block therefore uses 1, and at the 256th counter[0] wraps from 255
      // to 0 and counter[1] becomes 1.
      for (int k = 0; k < 8 && ++counter[k] == 0; ++k) {
      }
      int n = 0;
      EVP_EncryptUpdate(ctx, stream, &n, counter, 16);
    }
    data[i] ^= stream[i % 16];
  }
  EVP_CIPHER_CTX_free(ctx);
  unsigned macLength = 0;
  uint8_t mac[EVP_MAX_MD_SIZE];
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* m = EVP_MAC_CTX_new(hmac);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(m, derived + 32, 32, params);
  // The code is taken over the encrypted bytes, so this has to follow the XOR loop.
  EVP_MAC_update(m, data.data(), data.size());
  size_t ml = 0;
  EVP_MAC_final(m, mac, &ml, sizeof mac);
  EVP_MAC_CTX_free(m);
  EVP_MAC_free(hmac);
  (void)macLength;
  item.insert(item.end(), data.begin(), data.end());
  // Only the first 10 of the 20 HMAC-SHA1 bytes are stored.
  item.insert(item.end(), mac, mac + 10);

  BenchItem zipItem;
  zipItem.size = item.size();
  std::vector<uint8_t> out(1 << 16);
  for (auto _ : state) {
    // A new source for each pass, since the previous one has been read to its end.
    MxPtr<MxStream> source = mxCreateMemoryStream(item.data(), static_cast<uint32_t>(item.size()));
    MxBuffer header;
    MxPtr<MxStream> dec = WinZipDecryptStream::create(source.get(), "password", 8, &zipItem, header, 1 << 16);
    if (!dec) state.SkipWithError("password refused");
    while (dec->read(out.data(), static_cast<uint32_t>(out.size())) != 0) {
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
}
BENCHMARK(BM_WinZipAesDecrypt)->Unit(benchmark::kMillisecond);

void printOpensslSpeed() {
  // tail keeps just the closing line with the figures, and progress messages on stderr are
  // dropped. If the pipe can't be opened, nothing is printed and the benchmarks still run.
  FILE* p = popen("openssl speed -evp aes-256-cbc -bytes 16384 -seconds 2 2>/dev/null | tail -1", "r");
  if (!p) return;
  char line[512];
  std::string text;
  while (fgets(line, sizeof line, p)) text += line;
  pclose(p);
  std::printf("openssl speed -evp aes-256-cbc (16384-byte blocks, in 1000s of bytes per second):\n%s\n",
              text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // pclose waits for the command to end, so it doesn't compete with the benchmarks for the
  // processor.
  printOpensslSpeed();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
