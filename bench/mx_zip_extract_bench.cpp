// Extraction speed of the ZIP reader on one 64 MiB item, deflated and strong-encrypted with
// AES-256 under a password (decryption header, key set-up, decryption, inflating and the CRC-32
// check), beside `7zz x` on the same archive in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxCrypto.h"
#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxHash.h"
#include "MxArchive/MxSession.h"
#include "MxBenchSupport.h"
#include "core/Crc32.h"
#include "zip/ZipExtractArchive.h"

namespace {

using mxbench::Bytes;

constexpr const char* kPassword = "bench password";
constexpr size_t kSize = 64u << 20;

// Appends values in little-endian order, as ZIP stores them; each call returns the object so that
// fields can be chained. u32 sends its low half first: 0x04034B50 becomes the bytes 50 4B 03 04.
struct Le {
  Bytes b;
  Le& u16(uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  Le& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Le& bytes(const Bytes& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

// The corpus repeated up to 64 MiB: text and binaries as a container would hold them.
Bytes plainData() {
  Bytes plain;
  plain.reserve(kSize);
  while (plain.size() < kSize)
    for (const auto& f : mxbench::corpus().files) {
      // Cuts the last file so that the total is exactly kSize, the length the extraction benchmark
      // checks for.
      const size_t n = std::min(f.second.size(), kSize - plain.size());
      plain.insert(plain.end(), f.second.begin(), f.second.begin() + static_cast<long>(n));
      if (plain.size() == kSize) break;
    }
  return plain;
}

// Builds a one-item archive by hand in its constructor: the data is deflated, then encrypted, and
// only then are the headers written, since they hold the resulting sizes. The destructor removes
// the folder.
struct Archive {
  std::filesystem::path dir;
  std::string path;
  Archive() {
    dir = std::filesystem::temp_directory_path() / ("mx_zip_extract_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "item.zip").string();
    const Bytes plain = plainData();
    // Deflate can make incompressible data slightly larger, so the buffer has 1% and 1024 bytes to
    // spare: 67,780,976 bytes for 64 MiB. The resize below cuts it to the length compress returns.
    Bytes packed(plain.size() + plain.size() / 100 + 1024);
    mxbench::Zlib zlib(6);
    packed.resize(zlib.compress(plain, packed));

    MxPtr<MxCryptoSimpleSession> crypto;
    mxCreateCryptoSimpleSession(crypto);
    MxPtr<MxCryptoMethod> master = crypto->createCryptoMethod();
    master->setAlgorithmId(0x4101, 0x6610, 256);
    master->prepareKey(kPassword, static_cast<uint32_t>(std::strlen(kPassword)));
    Bytes iv(16);
    crypto->generateRandom(iv.data(), 16);
    MxPtr<MxCryptoMethod> file;
    master->createFileMethod(file, iv.data(), 16);
    MxPtr<MxDataTransform> enc;
    file->createEncryptor(enc, iv.data(), 16);
    Bytes record(file->sizeMax(3));
    record.resize(file->save(record.data(), static_cast<uint32_t>(record.size()), 3));
    // Leaves room for the padding of the last AES block; the resize then keeps just the length
    // transform returns.
    Bytes cipher(packed.size() + 32);
    cipher.resize(enc->transform(packed.data(), static_cast<uint32_t>(packed.size()), cipher.data(),
                                 static_cast<uint32_t>(cipher.size()), true));
    // The decryption header stands in front of the cipher text and counts as part of the item's
    // data, so data.size() is the compressed size in both headers.
    const Bytes data = Le().u16(16).bytes(iv).u32(static_cast<uint32_t>(record.size())).bytes(record).bytes(cipher).b;
    Bytes kind2(12);
    master->save(kind2.data(), 12, 2);
    const Bytes extra = Le().u16(0x0017).u16(12).bytes(kind2).b;
    // Taken over the plain data, because the reader checks it after decrypting and inflating.
    const uint32_t crc = crc32Buffer(0, plain.data(), static_cast<uint32_t>(plain.size()));
    const Bytes name = {'i', 't', 'e', 'm', '.', 'b', 'i', 'n'};
    // The run of fields that the local and the central header share, written by one function so
    // that they agree. In 0x41, bit 0 marks the item as encrypted and bit 6 as strongly encrypted.
    auto common = [&](Le& h) {
      h.u16(51).u16(0x41).u16(8).u32(0x5A215C3D).u32(crc).u32(static_cast<uint32_t>(data.size()))
          .u32(static_cast<uint32_t>(plain.size())).u16(static_cast<uint32_t>(name.size()))
          .u16(static_cast<uint32_t>(extra.size()));
    };
    Le local;
    local.u32(0x04034B50);
    common(local);
    local.bytes(name).bytes(extra);
    Le central;
    central.u32(0x02014B50).u16(0x0040);
    common(central);
    central.u16(0).u16(0).u16(0).u32(0).u32(0).bytes(name).bytes(extra);
    // The central directory follows the data directly. The local header takes 30 + 8 + 16 = 54
    // bytes (fixed part, name, extra field), so the offset is 54 plus data.size().
    const uint32_t centralOffset = static_cast<uint32_t>(local.b.size() + data.size());
    Le end;
    end.u32(0x06054B50).u16(0).u16(0).u16(1).u16(1).u32(static_cast<uint32_t>(central.b.size()))
        .u32(centralOffset).u16(0);
    std::ofstream out(path, std::ios::binary);
    for (const Bytes* part : std::initializer_list<const Bytes*>{&local.b, &data, &central.b, &end.b})
      out.write(reinterpret_cast<const char*>(part->data()), static_cast<std::streamsize>(part->size()));
  }
  ~Archive() { std::filesystem::remove_all(dir); }
};

const Archive& archive() {
  static const Archive a;
  return a;
}

struct Password : MxObjectImpl<MxPasswordListener> {
  int32_t getPassword(MxObject*, MxStat*, uint32_t, uint32_t, uint32_t, MxBuffer& out, MxBuffer*) override {
    out.assign(kPassword, static_cast<uint32_t>(std::strlen(kPassword)));
    return 0;
  }
};

void BM_ReaderExtractStrongDeflated(benchmark::State& state) {
  const std::u16string path(archive().path.begin(), archive().path.end());
  MxPtr<MxSession> session;
  mxCreateSession(session, u"bench");
  MxPtr<Password> listener(new Password);
  for (auto _ : state) {
    // Context, stream and reader are new in each iteration, so reading the directory and setting
    // up the key are measured every time; the session and the listener are shared.
    MxPtr<MxArchiveContext> context;
    mxCreateArchiveContext(context, session.get());
    context->setPasswordListener(listener.get());
    MxPtr<MxStream> input;
    mxCreateFileStream(input, path.c_str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                       MxFileAccess::OpenExisting, nullptr, nullptr, 0);
    MxPtr<ZipExtractArchive> reader = createZipExtractArchive();
    reader->open(session.get(), nullptr, nullptr, nullptr);
    reader->setStream(input.get());
    reader->readDirectory(context.get());
    MxPtr<MxHashStream> sink = mxCreateHashStream(nullptr, 0);
    const uint64_t n = reader->extractItemToStream(context.get(), reader->getItem(0, MxItemKind::Files),
                                             sink.get(), MxOpenFlags::Extract);
    if (n != kSize) state.SkipWithError("short extraction");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ReaderExtractStrongDeflated)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same archive through 7zz, to standard output thrown away.
void BM_SevenZipExtractStrongDeflated(benchmark::State& state) {
  if (std::system("command -v 7zz >/dev/null 2>&1") != 0) {
    state.SkipWithError("7zz missing");
    return;
  }
  // The single quotes keep the space in the password from splitting the argument in the shell.
  const std::string command =
      std::string("7zz x -so -p'") + kPassword + "' " + archive().path + " >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("7zz failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
// Wall time is needed here, since 7zz's CPU time is spent in a child process and would not show in
// this one's.
BENCHMARK(BM_SevenZipExtractStrongDeflated)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
