#include "handlerfixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "ostplatform/utf.h"

namespace ostest {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

void setMtime(const fs::path& p, int64_t seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

int64_t mtimeOf(const fs::path& p) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             fs::file_time_type::clock::to_sys(fs::last_write_time(p)).time_since_epoch())
      .count();
}

bool haveTool(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

void HandlerFixture::SetUp() {
  for (const char* f : {"in", "out", "tmp"}) dir.mkdir(f);
  prepare(h);
  h.setAssetKey("A", 1, kKeyA, u"");
}

void HandlerFixture::prepare(Ostrel::CryptoSyncCopyHandler& x) {
  x.setInsideFolder(dir.wide("in"));
  x.setOutsideFolder(dir.wide("out"));
  x.setTempFolder(dir.wide("tmp"));
  x.setSleeper(sleeper);
}

fs::path HandlerFixture::at(const std::u16string& p) { return fs::path(ostp::toNative(p)); }

}  // namespace ostest
