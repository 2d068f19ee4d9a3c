/*
 * Reads a small text file that names an asset and its key, and fills a KeyFile from it.
 * readKeyFile opens the file, checks it through the open descriptor, loads it whole and then takes
 * it line by line. A failure returns false with a message in error, and out.key is left empty if
 * parsing had begun. The sequence and asset id may already be set by then, so callers should use
 * out only after true.
 */
#include "keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <openssl/crypto.h>

namespace ostsynchost {

void wipe(std::string& text) {
  // Cleansing comes before clear(), which only resets the length and leaves the old bytes in the
  // buffer.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

KeyFile::~KeyFile() { wipe(key); }

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool parseSequence(const std::string& text, int& out) {
  // Eleven characters fit "-2147483648", the longest int, and keep v far from overflowing before
  // the range check.
  if (text.empty() || text.size() > 11) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  if (text[0] == '-') v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

bool readKeyFile(const std::string& path, KeyFile& out, std::string& error) {
  // Not blocking: a named pipe given as the key file would wait for a writer for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // ELOOP can also come from links in the parent folders, so lstat confirms that the last
    // component itself is a link.
    struct stat link {};
    if (errno == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      error = "the key file " + path + " is a symbolic link; give the key file itself";
    } else {
      error = "cannot open the key file " + path + ": " + std::strerror(errno);
    }
    return false;
  }
  // Zeroed so that the S_ISDIR test below reads a defined mode even when fstat fails.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "the key file " + path + " is not a regular file" + (S_ISDIR(st.st_mode) ? " but a folder" : "") +
            "; give the key file itself";
    return false;
  }
  // Modes 600 and 400 pass, 640 is refused; execute bits are not looked at.
  if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    ::close(fd);
    error = "the key file " + path + " can be read or written by other users; make it private (chmod 600 " +
            path + ")";
    return false;
  }
  if (st.st_size > 64 * 1024) {
    ::close(fd);
    error = "the key file " + path + " is too large to be a key file";
    return false;
  }
  std::string text;
  text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Drops the zero padding left if the file shrank after fstat.
  text.resize(got);

  std::string asset;
  bool haveKey = false;
  bool ok = true;
  int lineNo = 0;
  // Some editors put a byte-order mark in front of the first line.
  size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (ok && pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    std::string t = trim(line);
    wipe(line);
    if (t.empty() || t[0] == '#') {
      wipe(t);
      continue;
    }
    // The first '=' splits the line, so "key = ab==" keeps "ab==" as its value. Without one the
    // name stays empty and the line is refused below.
    const size_t eq = t.find('=');
    const std::string name = eq == std::string::npos ? std::string() : trim(t.substr(0, eq));
    if (name == "asset" && asset.empty()) {
      asset = trim(t.substr(eq + 1));
    } else if (name == "key" && !haveKey) {
      std::string value = trim(t.substr(eq + 1));
      // The swap moves whatever out.key held before into value, where it is wiped.
      out.key.swap(value);
      wipe(value);
      haveKey = true;
    } else {
      // The line may hold key material: only its number is told.
      error = "the key file " + path + " has an unexpected line " + std::to_string(lineNo) +
              " (expected \"asset = <id>:<sequence>\" and \"key = <key text>\")";
      ok = false;
    }
    wipe(t);
  }
  wipe(text);
  if (!ok) {
    wipe(out.key);
    return false;
  }
  // The last colon splits, so "a:b:7" gives id "a:b" and sequence 7.
  const size_t colon = asset.rfind(':');
  if (asset.empty() || colon == std::string::npos || colon == 0 ||
      !parseSequence(asset.substr(colon + 1), out.sequence)) {
    wipe(out.key);
    error = "the key file " + path + " needs a line \"asset = <asset id>:<sequence>\" (the sequence a number)";
    return false;
  }
  out.assetId = asset.substr(0, colon);
  if (!haveKey || out.key.empty()) {
    wipe(out.key);
    error = "the key file " + path + " needs a line \"key = <key text>\"";
    return false;
  }
  return true;
}

}  // namespace ostsynchost
