#include "pairfixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <ostplatform/utf.h>

namespace ostest {

std::string readBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::u16string> keysOf(const Ostrel::SyncList& list) {
  std::vector<std::u16string> keys;
  for (const auto& [k, v] : list) keys.push_back(k);
  return keys;
}

void PairFixture::makePair(const std::u16string& outsideSuffix) {
  dir.mkdir("in");
  dir.mkdir("out");
  dir.mkdir("temp");
  dir.mkdir("state");
  in = dir.wide("in");
  out = dir.wide("out");
  temp = dir.wide("temp");
  state = dir.wide("state");
  pair = std::make_unique<Ostrel::SyncPair>();
  sleeper = std::make_shared<RecordingSleeper>();
  pair->setSleeper(sleeper);
  pair->setSourceFolder(in);
  pair->setDestFolder(out);
  pair->setTempFolder(temp);
  pair->setStatePath(state);
  handler = new PlainCopyHandler(pair->srcRoot, pair->destRoot, pair->tempFolder, outsideSuffix);
  pair->setSyncCopyHandler(handler);
}

std::u16string PairFixture::inPath(std::string_view rel) const { return dir.wide("in/" + std::string(rel)); }

std::u16string PairFixture::outPath(std::string_view rel) const { return dir.wide("out/" + std::string(rel)); }

void PairFixture::setMtime(const std::u16string& path, int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, ostp::toNative(path).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed");
}

}  // namespace ostest
