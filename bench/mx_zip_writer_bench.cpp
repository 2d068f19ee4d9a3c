// Writing the engine's container (a "Content" member deflated at level 9 and encrypted with
// AES-256 under a password, plus a small clear metadata member, committed to a file) beside
// 7zz writing the same member with the same settings on one thread, in the same run. Sizes
// 4 KiB, 1 MiB and 64 MiB of text and binary data from the corpus. 7zz's figure includes
// starting its process, as a caller of the tool would pay it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxCreateArchive.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxSession.h"
#include "zip/ZipCreateArchive.h"

namespace {

const char* kPassword = "bench password 0123456789";

class Passwords : public MxObjectImpl<MxPasswordListener> {
 public:
  void* getInterface(uint32_t id) override {
    return id == MxIid::PasswordListener ? static_cast<MxPasswordListener*>(this) : nullptr;
  }
  int32_t getPassword(MxObject*, MxStat*, uint32_t, uint32_t, uint32_t, MxBuffer& out,
                      MxBuffer*) override {
    out.assign(kPassword, static_cast<uint32_t>(std::strlen(kPassword)));
    return 0;
  }
};

std::string folder() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/mx_zip_writer_bench_XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  return dir;
}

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
  for (size_t done = 0; done < n;) {
    const size_t piece = std::min(all.size(), n - done);
    out.write(all.data(), static_cast<std::streamsize>(piece));
    done += piece;
  }
  return path;
}

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void BM_ContainerOurs(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string content = contentFile(n);
  const std::string meta = folder() + "/meta.json";
  std::ofstream(meta) << "{\"assets\":[{\"id\":\"bench\",\"key\":\"00112233445566778899\"}]}";
  const std::string target = folder() + "/ours.zip";
  for (auto _ : state) {
    // One session, context and options per container, as the engine makes them per call.
    MxPtr<MxSession> session;
    mxCreateSession(session, u"bench");
    MxPtr<MxArchiveContext> context;
    mxCreateArchiveContext(context, session.get());
    MxPtr<Passwords> passwords(new Passwords());
    context->setPasswordListener(passwords.get());
    MxPtr<MxItemOptions> encrypted, clear;
    mxCreateItemOptions(encrypted, 0);
    mxCreateItemOptions(clear, 0);
    encrypted->setCompressMethod(8, 9, 0);
    encrypted->setEncryption(0x6610, 256, 0x4101);
    clear->setCompressMethod(8, 9, 0);
    MxPtr<MxCreateArchiveFile> writer;
    createZipArchiveFile(writer, session.get(), context.get(), wide(target).c_str(), nullptr, nullptr);
    auto* add = static_cast<MxArchiveAddFile*>(writer->getInterface(MxClsid::CreateArchiveFile));
    add->addFile(context.get(), wide(content).c_str(), nullptr, u"Content", encrypted.get(), nullptr, 7);
    add->addFile(context.get(), wide(meta).c_str(), nullptr, u"__OSTASSET_.json", clear.get(), nullptr, 7);
    MxPtr<MxObject> reader;
    writer->commit(reader, context.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["ratio"] = static_cast<double>(std::filesystem::file_size(target)) / n;
}

void BM_ContainerSevenZip(benchmark::State& state) {
  if (std::system("command -v 7zz >/dev/null 2>&1") != 0) {
    state.SkipWithError("7zz missing");
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string content = contentFile(n);
  const std::string target = folder() + "/7zz.zip";
  const std::string command = "cd " + folder() + " && rm -f 7zz.zip && 7zz a -bd -bso0 -tzip -mx=9 -mmt=1 -mem=AES256 -p'" +
                              std::string(kPassword) + "' 7zz.zip " + content + " meta.json";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("7zz failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["ratio"] = static_cast<double>(std::filesystem::file_size(target)) / n;
}

}  // namespace

BENCHMARK(BM_ContainerOurs)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContainerSevenZip)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
