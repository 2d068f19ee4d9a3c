// MD5 file hashing and AES-256-CBC buffer throughput of the engine's helpers.
// The BM_Openssl* rows are the yardstick: the same EVP loops that `openssl speed -evp md5`
// and `openssl speed -evp aes-256-cbc` time, run in this process on the same buffer sizes, so
// the gap in the bytes_per_second column is the helpers' per-call cost (key derivation,
// allocation, copies). The command's own figures can be put beside them on the same machine.
#include "foundation/cryptohelper.h"
#include "foundation/log.h"
#include "foundation/md5.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <ostplatform/utf.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// 64 hex digits, 32 bytes once decoded: the key length AES-256 needs.
constexpr const char* kKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// Fills the buffer from the index alone, so each run measures the same bytes. Index 1 gives
// 2654435761 >> 13 = 324027, whose low byte is 0xbb.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// The helpers log every cipher step at INFO; measure the cipher, not the appender.
void quietLogs() { Ostrel::Log::cryptoHelper().setLogLevel(log4cplus::ERROR_LOG_LEVEL); }

// A file of pattern bytes in a folder of its own. The destructor removes both, so the object has
// to live as long as its path is in use.
class TempFile {
 public:
  explicit TempFile(size_t size) {
    std::string tmpl = "/tmp/ostsync-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real folder name only after this call.
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    path_ = dir_ / "data.bin";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything hashes it.
    std::ofstream(path_, std::ios::binary) << pattern(size);
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  std::u16string wide() const { return ostp::fromNative(path_.string()); }

 private:
  std::filesystem::path dir_, path_;
};

void BM_Md5Buffer(benchmark::State& state) {
  const std::string data = pattern(static_cast<size_t>(state.range(0)));
  // DoNotOptimize keeps the compiler from dropping a hash whose result is not used.
  for (auto _ : state) benchmark::DoNotOptimize(Ostrel::md5Hex(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5Buffer)->Arg(4096)->Arg(1 << 20);

// One reused context, one update a buffer: what the openssl command's speed test does.
void BM_OpensslMd5(benchmark::State& state) {
  const std::string data = pattern(static_cast<size_t>(state.range(0)));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    // Init makes the context ready for a new digest after the Final of the round before, so
    // allocation stays outside the timing.
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, digest, &n);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpensslMd5)->Arg(4096)->Arg(1 << 20);

// Files of the size cap and beyond it: the hash reads at most 5,120,000 bytes.
void BM_ComputeFileHash(benchmark::State& state) {
  // Written before the timed loop, so creating the file does not count.
  TempFile file(static_cast<size_t>(state.range(0)));
  const std::u16string path = file.wide();
  for (auto _ : state) benchmark::DoNotOptimize(Ostrel::computeFileHash(path));
  // Counts the bytes really hashed. For the 20 MiB file that is 5,120,000 of 20,971,520; counting
  // them all would show about four times the true speed.
  const int64_t hashed = std::min<int64_t>(state.range(0), static_cast<int64_t>(Ostrel::kFileHashLimit));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * hashed);
}
BENCHMARK(BM_ComputeFileHash)->Arg(64 << 10)->Arg(5120000)->Arg(20 << 20)->Unit(benchmark::kMillisecond);

void BM_ComputeFileHashCorpus(benchmark::State& state) {
  const std::string native = std::string(OST_CORPUS_DIR "/urls.10K");
  if (!std::filesystem::exists(native)) {
    state.SkipWithError("corpus file missing");
    return;
  }
  const std::u16string path = ostp::fromNative(native);
  for (auto _ : state) benchmark::DoNotOptimize(Ostrel::computeFileHash(path));
  // Counts the whole file, which is right as long as it is no larger than kFileHashLimit.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(native)));
}
BENCHMARK(BM_ComputeFileHashCorpus);

void BM_EncryptBufferAES(benchmark::State& state) {
  quietLogs();
  Ostrel::CryptoHelper h;
  std::string plain = pattern(static_cast<size_t>(state.range(0)));
  std::string iv(16, '\x42');
  for (auto _ : state) {
    // The helper gets the length by address and stores the output length there, so it is set anew
    // each round.
    int len = static_cast<int>(plain.size());
    unsigned char* out = h.encryptBufferAES(reinterpret_cast<unsigned char*>(plain.data()), &len, kKey,
                                            reinterpret_cast<unsigned char*>(iv.data()), 16);
    benchmark::DoNotOptimize(out);
    // The helper hands over a buffer it allocated; the caller releases it with free.
    std::free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncryptBufferAES)->Arg(64)->Arg(16 << 10)->Arg(1 << 20);

void BM_OpensslAes256Cbc(benchmark::State& state) {
  std::string key = Ostrel::CryptoHelper().hexToBytes(kKey);
  std::string plain = pattern(static_cast<size_t>(state.range(0)));
  // EVP_EncryptUpdate may write up to a block more than it is given, hence the 16 spare bytes.
  std::string out(plain.size() + 16, '\0');
  const std::string iv(16, '\x42');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Key and IV are set once, and each round carries on the CBC chain of the one before. There is
  // no final call, so no padding block is written: the loop times the bare cipher.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpensslAes256Cbc)->Arg(64)->Arg(16 << 10)->Arg(1 << 20);

void BM_DecryptBufferAES(benchmark::State& state) {
  quietLogs();
  Ostrel::CryptoHelper h;
  std::string plain = pattern(static_cast<size_t>(state.range(0)));
  std::string iv(16, '\x42');
  // Goes in as the plain length and comes back as the length of the encrypted buffer, which the
  // copy below relies on.
  int len = static_cast<int>(plain.size());
  unsigned char* enc = h.encryptBufferAES(reinterpret_cast<unsigned char*>(plain.data()), &len, kKey,
                                          reinterpret_cast<unsigned char*>(iv.data()), 16);
  const std::string cipher(reinterpret_cast<char*>(enc), static_cast<size_t>(len));
  std::free(enc);
  std::string in = cipher;
  for (auto _ : state) {
    // Passed by address like the length when encrypting, so each round starts from the full input
    // size.
    int n = static_cast<int>(in.size());
    unsigned char* out = h.decryptBufferAES(reinterpret_cast<unsigned char*>(in.data()), kKey, &n);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  // Speed is given per plain byte, as in the encrypting rows, so the two can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecryptBufferAES)->Arg(64)->Arg(16 << 10)->Arg(1 << 20);

// Wrapping one 44-character archive password: dominated by per-call costs.
void BM_WrapArchivePassword(benchmark::State& state) {
  quietLogs();
  Ostrel::CryptoHelper h;
  // Base64 turns 32 bytes into 11 groups of 4 characters, the last one padded: 44.
  std::string password = Ostrel::base64Encode(pattern(32));
  for (auto _ : state) {
    int len = static_cast<int>(password.size());
    // The IV is chosen inside the call, so its cost is part of each round, as is the hex encoding
    // of the result.
    unsigned char* out = h.encryptBufferRandomIV(reinterpret_cast<unsigned char*>(password.data()), &len, kKey);
    std::string hex;
    h.hexEncode(out, len, hex);
    benchmark::DoNotOptimize(hex);
    std::free(out);
  }
  // Reported as passwords per second, since a byte rate says little about an input this short.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_WrapArchivePassword);

}  // namespace

BENCHMARK_MAIN();
