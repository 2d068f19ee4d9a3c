// The encrypting copy through the copy handler (copyFile: key lookup, archive password,
// metadata, container, placement outside): files per second for 10,000 small files and MB/s
// for one 64 MiB file, beside 7zz on the same data in the same run ("7zz a -tzip -mx=9
// -mem=AES256"). 7zz gets the 10,000 files in one run into one archive (one process start
// per file would measure the process starts); the engine writes one container per file, as
// the sync does. Compression is on in the handler (deflate, level 9), as with -mx=9.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "copy/cryptosynccopyhandler.h"
#include "foundation/log.h"

namespace {

namespace fs = std::filesystem;

const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* kPassword = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr int kSmallFiles = 10000;
constexpr size_t kBig = 64u << 20;

const std::string& folder() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/engine_copy_bench_XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  return dir;
}

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::vector<char> corpus() {
  std::vector<char> all;
  for (const char* f : {"alice29.txt", "kppkn.gtb", "paper-100k.pdf", "lcet10.txt", "html"}) {
    std::ifstream in(std::string(OST_CORPUS_DIR "/") + f, std::ios::binary);
    all.insert(all.end(), std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

// in/small/f<i>.txt (1 to 4 KiB of corpus text each) and in/big.bin (64 MiB of corpus).
void makeData() {
  static bool made = false;
  if (made) return;
  made = true;
  const std::vector<char> all = corpus();
  fs::create_directories(folder() + "/in/small");
  fs::create_directories(folder() + "/out/small");
  fs::create_directories(folder() + "/temp");
  size_t at = 0;
  for (int i = 0; i < kSmallFiles; ++i) {
    const size_t n = 1024 + static_cast<size_t>(i % 4) * 1024;
    if (at + n > all.size()) at = 0;
    std::ofstream(folder() + "/in/small/f" + std::to_string(i) + ".txt", std::ios::binary)
        .write(all.data() + at, static_cast<std::streamsize>(n));
    at += 997;
  }
  std::ofstream big(folder() + "/in/big.bin", std::ios::binary);
  for (size_t done = 0; done < kBig;) {
    const size_t piece = std::min(all.size(), kBig - done);
    big.write(all.data(), static_cast<std::streamsize>(piece));
    done += piece;
  }
}

std::unique_ptr<Ostrel::CryptoSyncCopyHandler> handler() {
  auto h = std::make_unique<Ostrel::CryptoSyncCopyHandler>();
  h->setInsideFolder(wide(folder() + "/in"));
  h->setOutsideFolder(wide(folder() + "/out"));
  h->setTempFolder(wide(folder() + "/temp"));
  h->setAssetKey("bench", 1, kKey, u"");
  h->setCompressionFlag(1);
  return h;
}

bool have7zz(benchmark::State& state) {
  if (std::system("command -v 7zz >/dev/null 2>&1") == 0) return true;
  state.SkipWithError("7zz missing");
  return false;
}

void BM_EncryptSmallFilesOurs(benchmark::State& state) {
  makeData();
  Ostrel::Log::copyHandler().setLogLevel(log4cplus::OFF_LOG_LEVEL);
  auto h = handler();
  for (auto _ : state) {
    for (int i = 0; i < kSmallFiles; ++i) {
      const std::string rel = "/small/f" + std::to_string(i) + ".txt";
      if (!h->copyFile(wide(folder() + "/in" + rel), wide(folder() + "/out" + rel)).first)
        state.SkipWithError("copy failed");
    }
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSmallFiles,
                                                 benchmark::Counter::kIsRate);
}

void BM_EncryptSmallFiles7zz(benchmark::State& state) {
  if (!have7zz(state)) return;
  makeData();
  const std::string command = "cd " + folder() + "/in && rm -f ../small_7zz.zip && 7zz a -bd -bso0 -tzip -mx=9 -mmt=1 "
                              "-mem=AES256 -p'" + std::string(kPassword) + "' ../small_7zz.zip small";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("7zz failed");
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSmallFiles,
                                                 benchmark::Counter::kIsRate);
}

void BM_EncryptBigFileOurs(benchmark::State& state) {
  makeData();
  Ostrel::Log::copyHandler().setLogLevel(log4cplus::OFF_LOG_LEVEL);
  auto h = handler();
  for (auto _ : state) {
    if (!h->copyFile(wide(folder() + "/in/big.bin"), wide(folder() + "/out/big.bin")).first)
      state.SkipWithError("copy failed");
    // The next round must not find an unchanged container.
    fs::remove(folder() + "/out/big.bin.ostrel");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_EncryptBigFile7zz(benchmark::State& state) {
  if (!have7zz(state)) return;
  makeData();
  const std::string command = "cd " + folder() + "/in && rm -f ../big_7zz.zip && 7zz a -bd -bso0 -tzip -mx=9 -mmt=1 "
                              "-mem=AES256 -p'" + std::string(kPassword) + "' ../big_7zz.zip big.bin";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("7zz failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

}  // namespace

BENCHMARK(BM_EncryptSmallFilesOurs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncryptSmallFiles7zz)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncryptBigFileOurs)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncryptBigFile7zz)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
