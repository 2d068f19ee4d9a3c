/*
 * Builds an SfxConfig from key=value text files and reads further files under strict ownership
 * rules. loadSfxConfig takes the system file first; the user's file may override some values only
 * when the system file passes its owner and mode tests and allows it. readFileChecked does the
 * reading for both, and for readAdminOnlyFile, which also checks the folder. Failure shows as an
 * empty optional or an SfxConfig with nothing applied, not as an error code.
 */
#include "ostplatform/sfxconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

namespace ostp {

namespace {

constexpr off_t kMaxConfigSize = 1 << 20;

// Write permission for group or others disqualifies even root's file: mode 0644 passes, 0664 does
// not.
bool safeOwner(const struct stat& st, uid_t admin) {
  return (st.st_uid == 0 || st.st_uid == admin) && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// Reads a regular file through one descriptor, so the checks and the read see the same file.
// trusted: the owner must be root or admin and group and others may not write to it.
std::optional<std::string> readFileChecked(const std::string& path, bool trusted, uid_t admin,
                                           struct stat* info) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxConfigSize &&
      (!trusted || safeOwner(st, admin))) {
    std::string content;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
    // Only a real end of file counts: a read error leaves n at -1 and the partial content is
    // dropped.
    if (n == 0) out = std::move(content);
    if (info) *info = st;
  }
  ::close(fd);
  return out;
}

// Whoever can write to a folder can replace the files in it whatever their own modes, so the
// folder must pass safeOwner too. The path is made absolute first because a bare file name has an
// empty parent.
bool folderIsSafe(const std::string& path, uid_t admin) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(path, ec).parent_path();
  struct stat st {};
  return !ec && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && safeOwner(st, admin);
}

std::string trim(const std::string& s) {
  // getline leaves the \r of a CRLF line, so it goes with the blanks.
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

std::map<std::string, std::string> parse(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The first '=' splits, so "A = b=c" gives key "A" and value "b=c"; a repeated key keeps its
    // last value.
    values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return values;
}

// All or nothing: "1aF0" gives the bytes 0x1A and 0xF0, while an odd length or one bad digit gives
// an empty vector.
std::vector<uint8_t> fromHex(const std::string& hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  if (hex.size() % 2) return out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// A missing key leaves the earlier value standing. HashList must stay out of here, since
// loadSfxConfig takes it from the system file alone.
void applyValues(SfxConfig& config, const std::map<std::string, std::string>& values) {
  if (auto it = values.find("FileLocation"); it != values.end()) config.fileLocation = it->second;
  if (auto it = values.find("Password1"); it != values.end()) config.password1 = fromHex(it->second);
  if (auto it = values.find("Password2"); it != values.end()) config.password2 = fromHex(it->second);
}

bool yes(const std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  if (it == values.end()) return false;
  std::string v = it->second;
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "yes" || v == "true" || v == "1";
}

}  // namespace

std::string sfxSystemConfigFile() {
  if (const char* env = std::getenv("OST_SFX_CONFIG"); env && *env) return env;
  return "/etc/ostrel/sfx.conf";
}

std::string sfxUserConfigFile() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    return std::string(xdg) + "/ostrel/sfx.conf";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::string(home) + "/.config/ostrel/sfx.conf";
  return {};
}

SfxConfig loadSfxConfig() {
  SfxConfig config;
  const char* env = std::getenv("OST_SFX_CONFIG");
  // Must agree with the test in sfxSystemConfigFile, because it decides whether an owner other
  // than root is accepted.
  const bool fromEnv = env && *env;
  struct stat st {};
  // The system file vouches for itself through its owner: root, or (named by the variable)
  // whoever owns it; group and others may not change it.
  const std::string systemFile = sfxSystemConfigFile();
  const auto text = readFileChecked(systemFile, false, 0, &st);
  // When the open fails st stays all zero, which would pass the mode and owner tests, so text is
  // tested first.
  if (!text || (st.st_mode & (S_IWGRP | S_IWOTH)) || (!fromEnv && st.st_uid != 0)) return config;
  config.found = true;
  config.admin = st.st_uid;
  const auto values = parse(*text);
  applyValues(config, values);
  if (auto it = values.find("HashList"); it != values.end()) config.hashList = it->second;
  if (yes(values, "AllowUserFile")) {
    const std::string userFile = sfxUserConfigFile();
    if (!userFile.empty())
      if (const auto user = readFileChecked(userFile, false, 0, nullptr)) applyValues(config, parse(*user));
  }
  return config;
}

// A configured HashList wins for every library; otherwise "/opt/x.so" gives "/opt/x.so.sha256".
// With neither, the result is empty, which readAdminOnlyFile refuses.
std::string sfxHashListFor(const SfxConfig& config, const std::string& libraryPath) {
  if (!config.hashList.empty()) return config.hashList;
  return libraryPath.empty() ? std::string() : libraryPath + ".sha256";
}

std::optional<std::string> readAdminOnlyFile(const std::string& path, uid_t admin) {
  if (path.empty() || !folderIsSafe(path, admin)) return std::nullopt;
  return readFileChecked(path, true, admin, nullptr);
}

}  // namespace ostp
