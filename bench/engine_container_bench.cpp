// The engine's container functions, encrypting (zipenc_meta_w: "Content" deflated at level 9
// and AES-256 encrypted, plus the clear metadata member) and decrypting (zipdec_meta_w) 4 KiB,
// 1 MiB and 64 MiB of corpus data, beside 7zz doing the same on one thread in the same run
// ("7zz a -tzip -mx=9 -mem=AES256" and "7zz x"). 7zz's figures include starting its process,
// as a caller of the tool would pay it; compare the MB/s columns. BM_CheckOurs is the
// read-back check of a container just written (containerMismatch). BM_WriteThenCheck and
// BM_WriteChecked make a copy's container both ways, each brought to the disk and checked:
// written by path and checked by reopening it and reading the source again, or written onto
// a descriptor of its own and read back from it (writeCheckedContainer); compare their CPU
// (user_us: the user CPU per container, without the file system's time).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "copy/containers.h"

namespace {

const char* kPassword = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

// The run's scratch folder, removed with its files (up to a few hundred MB) at exit.
char gFolder[] = "/tmp/engine_container_bench_XXXXXX";

void removeFolder() {
  std::error_code ec;
  std::filesystem::remove_all(gFolder, ec);
}

const std::string& folder() {
  static const std::string dir = [] {
    if (!::mkdtemp(gFolder)) std::abort();
    std::atexit(removeFolder);
    return std::string(gFolder);
  }();
  return dir;
}

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// n bytes cut from the corpus files one after the other, repeated as needed.
std::string contentFile(size_t n) {
  const std::string path = folder() + "/content_" + std::to_string(n);
  if (std::filesystem::exists(path)) return path;
  std::vector<char> all;
  for (const char* f : {"alice29.txt", "kppkn.gtb", "paper-100k.pdf", "lcet10.txt", "html"}) {
    std::ifstream in(std::string(OST_CORPUS_DIR "/") + f, std::ios::binary);
    all.insert(all.end(), std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream out(path, std::ios::binary);
  for (size_t done = 0; done < n && !all.empty();) {
    const size_t piece = std::min(all.size(), n - done);
    out.write(all.data(), static_cast<std::streamsize>(piece));
    done += piece;
  }
  return path;
}

std::string metaFile() {
  const std::string path = folder() + "/__OSTASSET_.json";
  if (!std::filesystem::exists(path))
    std::ofstream(path) << "{\"assets\":[{\"bench:1\":\"wrapped archive password\"}]}\r\n";
  return path;
}

std::string ourContainer(size_t n) {
  const std::string path = folder() + "/ours_" + std::to_string(n) + ".zip";
  if (!std::filesystem::exists(path))
    Ostrel::zipenc_meta_w(wide(contentFile(n)).c_str(), wide(path).c_str(), kPassword,
                          wide(metaFile()).c_str(), 1);
  return path;
}

bool have7zz(benchmark::State& state) {
  if (std::system("command -v 7zz >/dev/null 2>&1") == 0) return true;
  state.SkipWithError("7zz missing");
  return false;
}

void finish(benchmark::State& state, size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The thread's user CPU in microseconds: what the file system's own work does not blur.
double userMicros() {
  struct rusage usage {};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) * 1e6 + static_cast<double>(usage.ru_utime.tv_usec);
}

void BM_EncryptOurs(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::u16string source = wide(contentFile(n)), meta = wide(metaFile());
  const std::u16string target = wide(folder() + "/enc_ours.zip");
  for (auto _ : state) {
    if (Ostrel::zipenc_meta_w(source.c_str(), target.c_str(), kPassword, meta.c_str(), 1) != 0)
      state.SkipWithError("zipenc_meta_w failed");
  }
  finish(state, n);
}

void BM_Encrypt7zz(benchmark::State& state) {
  if (!have7zz(state)) return;
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string command = "cd " + folder() + " && rm -f enc_7zz.zip && 7zz a -bd -bso0 -tzip -mx=9 -mmt=1 -mem=AES256 -p'" +
                              std::string(kPassword) + "' enc_7zz.zip " + contentFile(n) + " " + metaFile();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("7zz failed");
  }
  finish(state, n);
}

void BM_DecryptOurs(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::u16string archive = wide(ourContainer(n));
  const std::string out = folder() + "/dec_ours";
  std::filesystem::create_directories(out);
  for (auto _ : state) {
    if (Ostrel::zipdec_meta_w(archive.c_str(), wide(out).c_str(), kPassword, u"__OSTASSET_.json") != 0)
      state.SkipWithError("zipdec_meta_w failed");
  }
  finish(state, n);
}

// The check an encrypting copy makes before its container takes its name: the content
// decrypted and inflated to a CRC-32, beside the CRC-32 of the source read again.
void BM_CheckOurs(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::u16string archive = wide(ourContainer(n));
  const std::u16string source = wide(contentFile(n));
  for (auto _ : state) {
    if (!Ostrel::containerMismatch(archive, kPassword, source).empty()) state.SkipWithError("check failed");
  }
  finish(state, n);
}

const std::string kMetaText = "{\"assets\":[{\"bench:1\":\"wrapped archive password\"}]}\r\n";

void BM_WriteThenCheck(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::u16string source = wide(contentFile(n));
  const std::u16string target = wide(folder() + "/then_check.zip");
  for (auto _ : state) {
    std::filesystem::remove(folder() + "/then_check.zip");
    if (Ostrel::zipenc_meta_text_w(source.c_str(), target.c_str(), kPassword, u"__OSTASSET_.json", kMetaText, 0x20,
                                   1) != 0 ||
        !Ostrel::containerMismatch(target, kPassword, source).empty())
      state.SkipWithError("container failed");
  }
  finish(state, n);
}

void BM_WriteChecked(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::u16string source = wide(contentFile(n));
  const std::u16string target = wide(folder() + "/checked.zip");
  const double user = userMicros();
  for (auto _ : state) {
    std::filesystem::remove(folder() + "/checked.zip");
    const Ostrel::CheckedContainer made =
        Ostrel::writeCheckedContainer(source, target, kPassword, u"__OSTASSET_.json", kMetaText, 0x20, 1);
    if (made.status != 0 || !made.mismatch.empty()) state.SkipWithError("container failed");
  }
  state.counters["user_us"] = (userMicros() - user) / static_cast<double>(state.iterations());
  finish(state, n);
}

void BM_Decrypt7zz(benchmark::State& state) {
  if (!have7zz(state)) return;
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string command = "7zz x -bd -bso0 -y -mmt=1 -p'" + std::string(kPassword) + "' -o" + folder() +
                              "/dec_7zz " + ourContainer(n);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("7zz failed");
  }
  finish(state, n);
}

}  // namespace

BENCHMARK(BM_EncryptOurs)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encrypt7zz)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecryptOurs)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckOurs)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteThenCheck)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteChecked)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decrypt7zz)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
