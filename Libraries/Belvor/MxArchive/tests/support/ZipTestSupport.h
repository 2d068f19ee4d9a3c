#pragma once
// What the ZIP record tests share: a stream over a growing byte vector (with a volume number,
// a refusable reservation and short writes on demand), a temporary folder, real tools run
// through the shell, files read whole, and little-endian bytes built by hand.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "MxArchive/MxStat.h"
#include "core/StreamBase.h"

namespace ziptest {

using Bytes = std::vector<uint8_t>;

class GrowingStream : public MxStreamImpl<> {
 public:
  GrowingStream() = default;
  explicit GrowingStream(Bytes initial) : data(std::move(initial)) {}

  uint32_t read(void* buffer, uint32_t count) override {
    const uint64_t n = position < data.size() ? std::min<uint64_t>(count, data.size() - position) : 0;
    if (n) std::memcpy(buffer, data.data() + position, n);
    position += n;
    return static_cast<uint32_t>(n);
  }
  uint32_t write(const void* buffer, uint32_t count) override {
    const uint32_t n = std::min(count, writeLimit);
    writeLimit -= n;
    if (position + n > data.size()) data.resize(position + n);
    if (n) std::memcpy(data.data() + position, buffer, n);
    position += n;
    return n;
  }
  uint64_t seek(int64_t offset, uint32_t origin, int32_t) override {
    const int64_t base = origin == MxSeek::Current ? static_cast<int64_t>(position)
                         : origin == MxSeek::End   ? static_cast<int64_t>(data.size())
                                                   : 0;
    position = static_cast<uint64_t>(std::max<int64_t>(0, base + offset));
    return position;
  }
  int32_t getDisk() override { return disk; }
  bool setSize(uint64_t size) override {
    data.resize(size);
    return true;
  }
  bool reserve(uint32_t count, uint32_t) override {
    if (!reservable) return false;
    if (position + count > data.size()) data.resize(position + count);
    position += count;
    return true;
  }
  uint32_t getStat(MxStat*) override { return 0x25E; }

  Bytes data;
  uint64_t position = 0;
  int32_t disk = 0;
  bool reservable = true;
  uint32_t writeLimit = UINT32_MAX;
};

inline MxPtr<GrowingStream> makeStream(Bytes data = {}) {
  return MxPtr<GrowingStream>(new GrowingStream(std::move(data)));
}

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs a shell command; its standard output.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int rc = ::pclose(pipe);
    if (status) *status = rc;
  }
  return out;
}

inline bool haveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/ziprec-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// Little-endian bytes built by hand.
struct Le {
  Bytes b;
  Le& u8(uint8_t v) { b.push_back(v); return *this; }
  Le& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Le& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Le& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
  Le& text(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
  Le& bytes(const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
  operator Bytes() const { return b; }
};

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Fixes the local time zone for the test's lifetime: DOS times in headers are local time.
struct FixedTimeZone {
  explicit FixedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved = old, had = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~FixedTimeZone() {
    if (had) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::string saved;
  bool had = false;
};

// Holds the process to a file size limit for its lifetime: a write past it fails (EFBIG, as a
// full disk fails it) instead of raising SIGXFSZ.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old);
    previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  struct rlimit old {};
  void (*previous)(int) = SIG_DFL;
};

// The regular, readable, non-empty files of at most sizeCap bytes below the roots the variable
// env names (separated by ":"), or else below defaults, sorted by path; a root that ends in "/"
// gives only its own files, any other every file below it. perSize > 0 takes a sample instead:
// the files are put in classes by the power of two of their size, and each class gives up to
// perSize of them, spread over its files.
inline std::vector<std::string> realFiles(const char* env, std::vector<std::string> defaults, uint64_t sizeCap,
                                          size_t perSize) {
  std::vector<std::string> roots;
  if (const char* named = std::getenv(env)) {
    std::stringstream list(named);
    for (std::string root; std::getline(list, root, ':');)
      if (!root.empty()) roots.push_back(root);
  } else {
    roots = std::move(defaults);
  }
  std::vector<std::pair<uint64_t, std::string>> found;
  const auto take = [&](const std::filesystem::directory_entry& e) {
    std::error_code ignored;
    if (!e.is_regular_file(ignored) || e.is_symlink(ignored)) return;
    const uint64_t size = e.file_size(ignored);
    if (ignored || size == 0 || size > sizeCap) return;
    if (::access(e.path().c_str(), R_OK) == 0) found.emplace_back(size, e.path().string());
  };
  for (const std::string& root : roots) {
    namespace fs = std::filesystem;
    const bool deep = root.back() != '/';
    const std::string folder = deep ? root : root.substr(0, root.size() - 1);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    if (deep) {
      for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec))
        take(*it);
    } else {
      for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec))
        take(*it);
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<std::string> files;
  if (perSize == 0) {
    for (const auto& [size, path] : found) files.push_back(path);
    return files;
  }
  std::map<int, std::vector<std::string>> classes;
  for (const auto& [size, path] : found) {
    int bits = 0;
    while ((size >> bits) > 1) ++bits;
    classes[bits].push_back(path);
  }
  for (const auto& [bits, paths] : classes) {
    const size_t n = std::min(perSize, paths.size());
    for (size_t i = 0; i < n; ++i) files.push_back(paths[i * paths.size() / n]);
  }
  return files;
}

}  // namespace ziptest
