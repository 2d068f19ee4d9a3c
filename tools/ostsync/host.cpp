// The command-line host: sync two folders, or encrypt and decrypt single files, through the
// engine's exported functions.
#include "host.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/thread/thread.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <json/json.h>

#include "keyfile.h"
#include "progress.h"
#include "ostsyncpair.h"
#include "ostplatform/fdwrite.h"
#include "ostplatform/utf.h"

namespace ostsynchost {

void (*pairCreatedHook)(void* pair) = nullptr;

namespace {

namespace fs = std::filesystem;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitIncomplete = 3;
constexpr int kOnceMaxCycles = 12;
constexpr const char* kMetaMember = "__OSTASSET_.json";
// The engine's state files in a pair's state folder: the inside's records, the outside's.
constexpr const char* kStateFiles[] = {"Ostrel_sync_state_0.txt", "Ostrel_sync_state_1.txt"};
// The start of the failure line of state files that did not take what a cycle did.
constexpr const char* kStateNotSaved = "failed: the pair's state could not be saved in ";

// ---- text

bool utf8ToUtf16(const std::string& in, std::u16string& out) { return ostp::decodeUtf8(in, out); }

// The engine's texts as UTF-8; a lone surrogate (none should reach here) shows as U+FFFD.
std::string utf16ToUtf8(const char16_t* s, size_t n) {
  std::u16string text(s, n);
  for (size_t i = 0; i < text.size(); ++i) {
    const bool high = text[i] >= 0xD800 && text[i] <= 0xDBFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (text[i] >= 0xD800 && text[i] <= 0xDFFF) {
      text[i] = 0xFFFD;
    }
  }
  std::string out;
  ostp::encodeUtf8(text, out);
  return out;
}

// UTF-8 from the engine's narrow texts, which spell a character beyond the basic plane as
// its two UTF-16 halves, three bytes each.
std::string joinSurrogates(const std::string& in) {
  std::string out;
  const auto unitAt = [&](size_t i) -> uint32_t {
    return ((static_cast<unsigned char>(in[i]) & 0x0Fu) << 12) | ((static_cast<unsigned char>(in[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(in[i + 2]) & 0x3Fu);
  };
  for (size_t i = 0; i < in.size();) {
    if (i + 5 < in.size() && static_cast<unsigned char>(in[i]) == 0xED && static_cast<unsigned char>(in[i + 3]) == 0xED) {
      const uint32_t hi = unitAt(i);
      const uint32_t lo = unitAt(i + 3);
      if (hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) {
        const uint32_t cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        i += 6;
        continue;
      }
    }
    out.push_back(in[i++]);
  }
  return out;
}

std::u16string wide(const std::string& utf8) {
  std::u16string w;
  utf8ToUtf16(utf8, w);
  return w;
}

// A path as the user reads it: bytes that are not UTF-8 show as \xNN.
std::string shownPath(const std::string& path) {
  std::string out;
  std::u16string unused;
  for (size_t i = 0; i < path.size();) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    const size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n > 0 && i + n <= path.size() && ostp::decodeUtf8(std::string_view(path).substr(i, n), unused)) {
      out.append(path, i, n);
      i += n;
      continue;
    }
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
    ++i;
  }
  return out;
}

// A text result of an export, read and released.
std::string takeText(char16_t* text, int length) {
  std::string out = text && length > 0 ? utf16ToUtf8(text, static_cast<size_t>(length)) : std::string();
  freeme(text);
  return out;
}

// The index of the bracket that closes the object or array opening at text[from] (quoted
// brackets do not count), or end when the text ends first.
size_t closingBracket(const char16_t* text, size_t from, size_t end) {
  size_t depth = 0;
  bool quoted = false;
  for (size_t j = from; j < end; ++j) {
    const char16_t c = text[j];
    if (quoted) {
      if (c == u'\\') ++j;
      else if (c == u'"') quoted = false;
    } else if (c == u'"') {
      quoted = true;
    } else if (c == u'{' || c == u'[') {
      ++depth;
    } else if ((c == u'}' || c == u']') && --depth == 0) {
      return j;
    }
  }
  return end;
}

// Calls each(begin, end) with the range of every object in the engine's notifications text,
// {"notifications":[{..},..]} as the engine writes it (no spaces), in order; false when the
// text has another form (each may have been called for the objects before the fault).
// A first sync has one object for every file: a list of their ranges would hold 16 bytes
// for each at the host's peak, beside the text itself.
template <class F>
bool splitNotifications(const char16_t* text, size_t n, F&& each) {
  static constexpr std::u16string_view head = u"{\"notifications\":[";
  static constexpr std::u16string_view tail = u"]}";
  if (text == nullptr || n < head.size() + tail.size()) return false;
  const std::u16string_view all(text, n);
  if (all.substr(0, head.size()) != head || all.substr(n - tail.size()) != tail) return false;
  const size_t end = n - tail.size();
  for (size_t i = head.size(); i < end;) {
    if (text[i] != u'{') return false;
    const size_t j = closingBracket(text, i, end);
    if (j >= end) return false;
    each(i, j + 1);
    i = j + 1;
    if (i < end && (text[i] != u',' || ++i >= end)) return false;
  }
  return true;
}

// The type and message of one notification object (text[begin, end) from splitNotifications),
// read straight from the text: members whose values are strings without escapes, objects,
// arrays or plain words, as the engine writes them. False, with nothing read, for anything
// else (the caller parses the object then).
bool plainTypeAndMessage(const char16_t* text, size_t begin, size_t end, std::string& type, std::string& message) {
  size_t i = begin;
  const auto at = [&](char16_t c) { return i < end && text[i] == c; };
  // A string without escapes from its opening quote; its range.
  const auto plainString = [&](size_t& from, size_t& to) {
    if (!at(u'"')) return false;
    from = ++i;
    while (i < end && text[i] != u'"') {
      if (text[i] == u'\\' || text[i] < 0x20) return false;
      ++i;
    }
    if (i >= end) return false;
    to = i++;
    return true;
  };
  if (!at(u'{')) return false;
  ++i;
  bool haveType = false, haveMessage = false;
  while (!at(u'}')) {
    size_t keyFrom = 0, keyTo = 0;
    if (!plainString(keyFrom, keyTo) || !at(u':')) return false;
    ++i;
    const std::u16string_view key(text + keyFrom, keyTo - keyFrom);
    if (at(u'"')) {
      size_t from = 0, to = 0;
      if (!plainString(from, to)) return false;
      if (key == u"type" || key == u"message") {
        (key == u"type" ? type : message) = utf16ToUtf8(text + from, to - from);
        (key == u"type" ? haveType : haveMessage) = true;
      }
    } else if (at(u'{') || at(u'[')) {
      if (key == u"type" || key == u"message") return false;
      i = closingBracket(text, i, end);
      if (i >= end) return false;
      ++i;
    } else {
      if (key == u"type" || key == u"message") return false;
      while (i < end && text[i] != u',' && text[i] != u'}') {
        if (text[i] == u'"' || text[i] == u'{' || text[i] == u'[') return false;
        ++i;
      }
    }
    if (at(u',')) {
      ++i;
      if (at(u'}')) return false;
    } else if (!at(u'}')) {
      return false;
    }
  }
  return i + 1 == end && haveType && haveMessage;
}

bool parseJson(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

std::string compactJson(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, v);
}

void say(const std::string& line) { printLine("ostsync: " + line); }

bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// ---- folders

struct Folder {
  std::string given;
  std::string real;  // absolute, links resolved, no "/" at the end
  struct stat st {};
};

bool isBelow(const std::string& inner, const std::string& outer) {
  if (outer == "/") return inner != "/";
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

bool checkPairFolder(const std::string& what, const std::string& path, Folder& out, std::string& error) {
  out.given = path;
  std::error_code ec;
  if (path.empty()) {
    error = "the " + what + " folder is an empty text";
    return false;
  }
  if (::stat(path.c_str(), &out.st) != 0) {
    error = "the " + what + " folder " + path + " cannot be used: " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(out.st.st_mode)) {
    error = "the " + what + " folder " + path + " is not a folder";
    return false;
  }
  if (::access(path.c_str(), R_OK | W_OK | X_OK) != 0) {
    error = "the " + what + " folder " + path + " cannot be read and written: " + std::strerror(errno);
    return false;
  }
  const fs::path real = fs::canonical(path, ec);
  if (ec) {
    error = "the " + what + " folder " + path + " cannot be resolved: " + ec.message();
    return false;
  }
  out.real = real.string();
  std::u16string w;
  if (!utf8ToUtf16(out.real, w)) {
    error = "the " + what + " folder " + shownPath(path) + " has a name that is not UTF-8";
    return false;
  }
  return true;
}

bool makePrivateFolder(const std::string& path, std::string& error) {
  if (struct stat there {}; ::stat(path.c_str(), &there) == 0 && !S_ISDIR(there.st_mode)) {
    error = "the folder " + shownPath(path) + " cannot be made: a file of that name is in the way";
    return false;
  }
  // Each folder made reaches the disk before a file is written in it: a state folder the disk
  // lost after a power cut would take the pair's records with it.
  bool made = false;
  if (const int err = ostp::makeFoldersDurably(path, 0777, &made); err != 0) {
    error = "cannot make the folder " + path + ": " + std::strerror(err);
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "the folder " + path + " cannot be used";
    return false;
  }
  // Only a folder made here is closed to others: one the user gave that was there already
  // keeps the permissions the user gave it.
  if (made && st.st_uid == ::getuid()) ::chmod(path.c_str(), 0700);
  return true;
}

std::string hexDigest(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// The host's own folder under the user's state folder.
std::string stateBase() {
  std::string base;
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s == '/') {
    base = s;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.local/state";
  } else {
    base = "/tmp";
  }
  return base + "/ostsync";
}

std::string defaultStateFolder(const Folder& inside, const Folder& outside) {
  return stateBase() + "/" + hexDigest(inside.real + '\n' + outside.real).substr(0, 16);
}

// ---- the state files

// What is wrong with a state file that the engine cannot read whole: "" when it can, or when
// there is none. The engine skips a line it cannot read and syncs on without its record, and
// a pair synced on a state with holes can stay apart unsaid (a file deleted on one side whose
// record was lost is neither deleted on the other nor brought back). It writes every line as
// a path, a time and a hash between two tabs, in UTF-8, ended by CR LF.
std::string stateDamage(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return errno == ENOENT ? std::string() : std::string("it cannot be read: ") + std::strerror(errno);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return "it cannot be read";
  if (data.empty()) return {};
  if (data.back() != '\n') return "it ends in the middle of a line (cut short?)";
  std::u16string wide;
  size_t lineNo = 0;
  for (size_t pos = data.starts_with("\xEF\xBB\xBF") ? 3 : 0; pos < data.size();) {
    const size_t end = data.find('\n', pos);
    std::string_view line(data.data() + pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::string at = "line " + std::to_string(lineNo);
    const size_t tab1 = line.find('\t');
    const size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos || line.find('\t', tab2 + 1) != std::string_view::npos || line[0] != '/') {
      return at + " is not a path, a time and a hash";
    }
    // The engine writes a character beyond the basic plane as its two UTF-16 halves.
    const bool halves = line.find('\xED') != std::string_view::npos;
    const std::string joined = halves ? joinSurrogates(std::string(line)) : std::string();
    if (!ostp::decodeUtf8(halves ? std::string_view(joined) : line, wide)) {
      return at + " is not UTF-8";
    }
    std::string_view time = line.substr(tab1 + 1, tab2 - tab1 - 1);
    if (!time.empty() && time[0] == '-') time.remove_prefix(1);
    if (time.empty() || time.size() > 19 || time.find_first_not_of("0123456789") != std::string_view::npos) {
      return at + " has no time";
    }
  }
  return {};
}

// The path of the first record of a state file when it lies outside root, the pair folder
// whose records the file keeps: "" when it lies inside, or when the file has no record. A
// state folder given to two pairs would otherwise hold whichever pair ran last: the other
// pair's next run finds no records, compares its folders afresh and brings back what its user
// deleted meanwhile.
std::string stateRoot(const std::string& file, const std::string& root) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    // The engine writes a character beyond the basic plane as its two UTF-16 halves.
    const std::string path = joinSurrogates(line.substr(0, line.find('\t')));
    if (path.empty() || path == "\r") continue;
    return path == root || isBelow(path, root) ? std::string() : path;
  }
  return {};
}

// ---- the engine's own lines
// The engine writes its log through the folder a pair is given (ostsync_set_log_folder); the
// one-file functions also write lines of their own to the process's standard streams (without
// line ends). The host sends both to its log folder so that the user sees only its own lines.

// Sets up the engine's log in folder (made private when missing): the setting is the
// process's, so a pair made for it alone may go at once.
void setUpEngineLog(const std::string& folder) {
  std::string error;
  if (!makePrivateFolder(folder, error)) return;
  void* pair = nullptr;
  ostsync_init(&pair);
  if (!pair) return;
  const std::u16string w = wide(folder);
  ostsync_set_log_folder(pair, w.c_str());
  ostsync_delete(pair);
}

// Catches what is written to the standard output and error streams, at the level of the file
// descriptors, while it lives; text() ends the catch and answers what was written.
class CaughtOutput {
 public:
  CaughtOutput() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    fd_ = ::memfd_create("ostsync-engine-lines", MFD_CLOEXEC);
    if (fd_ < 0) return;
    out_ = ::dup(STDOUT_FILENO);
    err_ = ::dup(STDERR_FILENO);
    if (out_ < 0 || err_ < 0 || ::dup2(fd_, STDOUT_FILENO) < 0 || ::dup2(fd_, STDERR_FILENO) < 0) restore();
  }
  CaughtOutput(const CaughtOutput&) = delete;
  CaughtOutput& operator=(const CaughtOutput&) = delete;
  ~CaughtOutput() {
    restore();
    if (fd_ >= 0) ::close(fd_);
  }

  std::string text() {
    restore();
    std::string all;
    if (fd_ < 0) return all;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return all;
  }

 private:
  void restore() {
    std::fflush(nullptr);
    if (out_ >= 0) {
      ::dup2(out_, STDOUT_FILENO);
      ::close(out_);
      out_ = -1;
    }
    if (err_ >= 0) {
      ::dup2(err_, STDERR_FILENO);
      ::close(err_);
      err_ = -1;
    }
  }
  int fd_ = -1, out_ = -1, err_ = -1;
};

// The engine's lines one message each: the one-file functions write theirs without line ends,
// each starting with the function's name.
std::vector<std::string> engineMessages(const std::string& lines) {
  std::vector<std::string> out;
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    size_t from = 0;
    for (;;) {
      size_t next = std::string::npos;
      for (const char* f : {"singleEncrypt() ", "singleDecrypt() "}) next = std::min(next, line.find(f, from + 1));
      const std::string m = line.substr(from, next == std::string::npos ? std::string::npos : next - from);
      if (m.find_first_not_of(" \t\r") != std::string::npos) out.push_back(m);
      if (next == std::string::npos) break;
      from = next;
    }
  }
  return out;
}

// Appends one entry to the host's log of the engine's lines: the time, what was done and the
// engine's messages, each on a line of its own.
void logEngineLines(const std::string& folder, const std::string& what, const std::string& lines) {
  std::ofstream log(folder + "/onefile.log", std::ios::app);
  if (!log) return;
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  log << stamp << ' ' << what << '\n';
  for (const std::string& m : engineMessages(lines)) log << "  " << m << '\n';
}

// The engine's reason for a failure in its lines: its messages without the work-folder lines,
// the steps that went well and the function names.
std::string engineReason(const std::string& lines) {
  std::string reason;
  for (std::string m : engineMessages(lines)) {
    if (startsWith(m, "---------------")) continue;
    for (const char* f : {"singleEncrypt() ", "singleDecrypt() "})
      if (startsWith(m, f)) m.erase(0, std::strlen(f));
    // The decryption's report of the extracted file and of the work folder's removal.
    if (startsWith(m, "dit->path()") || (!m.empty() && m[0] >= '0' && m[0] <= '9')) continue;
    reason += (reason.empty() ? "" : "; ") + m;
  }
  return reason;
}

// ---- folders given the wrong way round

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether a file of this name is one of the system's own files, or one that is never synced
// (the desktops' and the office programs' helper files): none of them tells a plain folder.
bool helperFileName(std::string_view name) {
  const std::string n = lowerAscii(name);
  for (const char* start : {"~$", ".~lock.", ".dropbox", ".ostrel"})
    if (n.starts_with(start)) return true;
  for (const char* whole : {".ds_store", "desktop.ini", "icon\r", ".rid", "readme-ostrel.txt", "sid", "sk", ".sid", ".sk"})
    if (n == whole) return true;
  return false;
}

bool containerName(std::string_view name) { return lowerAscii(name).ends_with(".ostrel"); }

// Up to `most` files below root (links not followed) for which wanted holds, the walk ending
// once it has them when `full` ends it; stops early at the first file for which stop holds,
// and answers nothing then.
std::vector<std::string> filesBelow(const std::string& root, size_t most, bool full,
                                    const std::function<bool(std::string_view)>& wanted,
                                    const std::function<bool(std::string_view)>& stop) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    const std::string name = it->path().filename().string();
    if (stop(name)) return {};
    if (wanted(name) && found.size() < most) found.push_back(it->path().string());
    if (full && found.size() >= most) break;
  }
  return found;
}

// Plain files outside that a first sync would move into the inside folder, when the two
// folders look given the wrong way round: the outside holds plain files and no container, and
// the inside no plain file (it is empty, or holds containers). The engine moves a plain file
// found outside inside and sends it out again encrypted, so a pair synced with its folders
// swapped moves the user's plain files, unencrypted, into the folder a cloud client uploads.
// Empty when the folders look right.
std::vector<std::string> swappedPlainFiles(const Folder& inside, const Folder& outside) {
  const auto plain = [](std::string_view name) { return !containerName(name) && !helperFileName(name); };
  const auto never = [](std::string_view) { return false; };
  if (!filesBelow(inside.real, 1, true, plain, never).empty()) return {};
  return filesBelow(outside.real, 3, false, plain, containerName);
}

// ---- the key check before a pair is synced

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The 32 key bytes of a key text, as the engine reads it: 64 hex digits are the bytes
// themselves, 43 or 44 Base64 characters their Base64 form (the first 32 bytes, zero-filled
// when short), any other text is hashed with SHA-256.
bool keyBytes(const std::string& text, unsigned char (&k)[32]) {
  std::memset(k, 0, sizeof k);
  const auto all = [&](auto pred) {
    for (const char c : text)
      if (!pred(c)) return false;
    return true;
  };
  if (text.size() == 64 && all([](char c) { return hexValue(c) >= 0; })) {
    for (size_t i = 0; i < 32; ++i) k[i] = static_cast<unsigned char>(hexValue(text[2 * i]) * 16 + hexValue(text[2 * i + 1]));
    return true;
  }
  if ((text.size() == 43 || text.size() == 44) && all([](char c) { return base64Value(c) >= 0 || c == '='; })) {
    uint32_t acc = 0;
    int held = 0;
    size_t n = 0;
    const auto put = [&](uint32_t b) {
      if (n < 32) k[n] = static_cast<unsigned char>(b & 0xFF);
      ++n;
    };
    for (const char c : text) {
      const int v = base64Value(c);
      if (v < 0) break;
      acc = (acc << 6) | static_cast<uint32_t>(v);
      if (++held == 4) {
        put(acc >> 16);
        put(acc >> 8);
        put(acc);
        acc = 0;
        held = 0;
      }
    }
    if (held >= 2) {
      acc <<= 6 * (4 - held);
      put(acc >> 16);
      if (held == 3) put(acc >> 8);
    }
    return true;
  }
  unsigned int kn = 0;
  return EVP_Digest(text.data(), text.size(), k, &kn, EVP_sha256(), nullptr) == 1 && kn == 32;
}

// Whether the key opens the archive password wrapped under it ("<hex IV><hex cipher text>",
// AES-256-CBC).
bool keyOpensWrapped(const std::string& key, const std::string& wrappedHex) {
  if (wrappedHex.size() < 64 || wrappedHex.size() % 2 != 0) return false;
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i < wrappedHex.size(); i += 2) {
    const int hi = hexValue(wrappedHex[i]);
    const int lo = hexValue(wrappedHex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  unsigned char k[32];
  if (!keyBytes(key, k)) return false;
  std::vector<unsigned char> plain(bytes.size() + 32);
  int n1 = 0;
  int n2 = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, bytes.data()) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &n1, bytes.data() + 16, static_cast<int>(bytes.size() - 16)) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(k, sizeof k);
  const int n = ok ? n1 + n2 : 0;
  // An archive password is 43 Base64 characters and "=", as the engine requires: good padding
  // alone also comes out of a wrapped password whose IV or first block was damaged.
  ok = ok && n == 44 && plain[43] == '=' &&
       std::all_of(plain.begin(), plain.begin() + 43, [](unsigned char c) { return base64Value(static_cast<char>(c)) >= 0; });
  OPENSSL_cleanse(plain.data(), plain.size());
  return ok;
}

// A folder of this run's own in the temp folder, for the members the host reads out of
// containers itself (get_zip_meta_w writes the member, and the toolkit its temporary file, into
// the folder it is given; a kill in between would leave them in the temp folder, which may be
// shared with others). It is made the way the engine makes its private folders: under a
// hidden name, closed to everyone else, locked for as long as the run holds it and only then
// named "ostrel-" and six characters. A folder under that name that nobody holds locked is
// one a killed run left, and the engine removes it when the next run gives it the temp folder.
class RunFolder {
 public:
  explicit RunFolder(std::string temp) : temp_(std::move(temp)) {}
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(ostp::toNative(path_), ec);  // links themselves, never what they name
    ::close(lock_);
  }

  // The folder, made on first use; empty when it cannot be made.
  const std::u16string& path() {
    if (!path_.empty() || tried_) return path_;
    tried_ = true;
    std::string base = temp_;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string hidden = base + "/.ostrel-new-XXXXXX";
    if (::mkdtemp(hidden.data()) == nullptr) return path_;
    const int fd = ::open(hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const std::string named = base + "/ostrel-" + hidden.substr(hidden.size() - 6);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(hidden.c_str(), named.c_str()) != 0) {
      if (fd >= 0) ::close(fd);
      ::rmdir(hidden.c_str());
      return path_;
    }
    lock_ = fd;
    path_ = ostp::fromNative(named);
    return path_;
  }

 private:
  std::string temp_;
  std::u16string path_;
  int lock_ = -1;
  bool tried_ = false;
};

enum class KeyVerdict { Unknown, Opens, Wrong, OtherAsset };

// Looks at up to a few dozen containers outside and tells whether the key opens those made
// under the key file's asset, or, when none of them was, that they were made for other assets
// only (a key file of another pair?): refused then holds some of them, and otherAssets their
// assets. Containers in shares (folders holding a share key file) are made for the share's
// asset and are left out. A container that cannot be read is left to the sync.
KeyVerdict checkKey(const KeyFile& keys, const Folder& outside, RunFolder& work, std::vector<std::string>& refused,
                    std::set<std::string>& otherAssets) {
  std::error_code ec;
  int looked = 0;
  int read = 0;
  KeyVerdict verdict = KeyVerdict::Unknown;
  std::vector<std::string> foreign;
  const std::u16string member = wide(kMetaMember);
  for (auto it = fs::recursive_directory_iterator(outside.real, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator() && looked < 40 && read < 40; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2)) {
      if (fs::exists(it->path() / ".ostrel.akf", e2)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    const std::string path = it->path().string();
    if (path.size() < 7 || path.compare(path.size() - 7, 7, ".ostrel") != 0) continue;
    std::u16string wpath;
    if (!utf8ToUtf16(path, wpath)) continue;
    if (work.path().empty()) break;
    char* meta = nullptr;
    const int r = get_zip_meta_w(wpath.c_str(), member.c_str(), work.path().c_str(), &meta);
    const std::string text = r == 0 && meta ? std::string(meta) : std::string();
    freeme(meta);
    Json::Value tree;
    if (text.empty() || !parseJson(text, tree) || !tree.isObject() || !tree["assets"].isArray()) continue;
    ++read;
    bool ours = false;
    std::set<std::string> held;
    for (const Json::Value& element : tree["assets"]) {
      if (!element.isObject()) continue;
      for (const std::string& name : element.getMemberNames()) held.insert(name);
      if (!element.isMember(keys.assetText())) continue;
      const Json::Value& w = element[keys.assetText()];
      if (!w.isString()) continue;
      ours = true;
      ++looked;
      if (keyOpensWrapped(keys.key, w.asString())) return KeyVerdict::Opens;
      verdict = KeyVerdict::Wrong;
      if (refused.size() < 5) refused.push_back(path);
    }
    if (!ours && !held.empty()) {
      otherAssets.insert(held.begin(), held.end());
      if (foreign.size() < 5) foreign.push_back(path);
    }
  }
  if (verdict == KeyVerdict::Unknown && !foreign.empty()) {
    refused = std::move(foreign);
    return KeyVerdict::OtherAsset;
  }
  return verdict;
}

// ---- what a cycle did

struct CycleReport {
  int copied = 0, deleted = 0, renamed = 0, conflicts = 0, quarantined = 0, failed = 0, other = 0;
  int skipped = 0;  // items inside or outside that cannot be synced, each said once per run
  std::vector<std::string> problems;  // one text per failure, conflict or quarantine
  std::vector<std::string> failingStill;  // failures of files said before, not said again (in failed)
  bool anything() const { return copied + deleted + renamed + conflicts + quarantined + other > 0; }
  // Something to tell: a change, or a failure not said before.
  bool news() const { return anything() || failed > static_cast<int>(failingStill.size()); }
  // Every problem of the cycle, said or not, in one order.
  std::vector<std::string> allProblems() const {
    std::vector<std::string> all = problems;
    all.insert(all.end(), failingStill.begin(), failingStill.end());
    std::sort(all.begin(), all.end());
    return all;
  }
  std::string line() const {
    std::ostringstream s;
    s << copied << " copied, " << deleted << " deleted, " << renamed << " renamed, " << conflicts << " in conflict, "
      << quarantined << " quarantined, " << failed << " failed";
    if (skipped > 0) s << ", " << skipped << " not synced";
    return s.str();
  }
};

// A notification's "more" as an object: the object itself, or the one a string holds; any
// other string is the object's "text".
Json::Value moreObject(const Json::Value& note) {
  Json::Value out(Json::objectValue);
  if (!note.isObject() || !note.isMember("more")) return out;
  const Json::Value& more = note["more"];
  if (more.isObject()) return more;
  if (more.isString()) {
    Json::Value inner;
    if (parseJson(more.asString(), inner) && inner.isObject()) return inner;
    out["text"] = more.asString();
  }
  return out;
}

std::string firstText(const Json::Value& object, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (object[k].isString() && !object[k].asString().empty()) return object[k].asString();
    if (object[k].isIntegral()) return "status " + std::to_string(object[k].asLargestInt());
  }
  return {};
}

// The path a notification's "more" names, when it names one.
std::string morePath(const Json::Value& note) { return firstText(moreObject(note), {"fullpath", "path", "text"}); }

// The reason a notification's "more" gives, when it gives one.
std::string moreReason(const Json::Value& note) {
  return firstText(moreObject(note), {"reason", "why", "error", "status"});
}

// ---- the driver of one pair

// "v)0,<sequence>,<URL-safe Base64 of whole cipher blocks>.ostrel", as the engine writes
// them; a plain name that merely starts like one is no encrypted name.
bool isEncryptedName(const std::string& name) {
  if (!startsWith(name, "v)0,") || name.size() <= 11) return false;
  const std::string body = name.substr(4, name.size() - 11);
  const size_t comma = body.find(',');
  if (comma == std::string::npos || comma == 0 || comma > 11) return false;
  for (size_t i = 0; i < comma; ++i)
    if (!std::isdigit(static_cast<unsigned char>(body[i])) && !(i == 0 && body[i] == '-')) return false;
  const std::string b64 = body.substr(comma + 1);
  if (b64.empty() || b64.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && b64[b64.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i + pad < b64.size(); ++i) {
    const char ch = b64[i];
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') return false;
  }
  return (b64.size() / 4 * 3 - pad) % 16 == 0;
}


struct Options {
  std::string inside, outside, source, target, keyFile, state, temp;
  bool fne = false, watch = false, once = false, json = false, compress = true;
  ProgressMode progress = ProgressMode::Auto;
};

std::atomic<bool> stopRequested{false};
std::atomic<int> stopSignal{SIGINT};
std::atomic<bool> driverDone{false};

class Driver;
Driver* activeDriver = nullptr;  // for the key callback: one pair per process

class Driver {
 public:
  Driver(const Options& o, KeyFile& keys, Folder inside, Folder outside, std::string state, std::string temp,
         RunFolder& work)
      : opt_(o), keys_(keys), inside_(std::move(inside)), outside_(std::move(outside)), state_(std::move(state)),
        temp_(std::move(temp)), work_(work) {}
  ~Driver() {
    if (pair_) ostsync_delete(pair_);
    if (activeDriver == this) activeDriver = nullptr;
  }

  int run() {
    activeDriver = this;
    ostsync_init(&pair_);
    if (!pair_) {
      say("the engine could not make a pair");
      return kExitFailure;
    }
    if (pairCreatedHook) pairCreatedHook(pair_);
    const std::u16string log = wide(state_ + "/log");
    ostsync_set_log_folder(pair_, log.c_str());
    const std::u16string in = wide(inside_.real + "/");
    const std::u16string out = wide(outside_.real + "/");
    const std::u16string tmp = wide(temp_);
    const std::u16string st = wide(state_);
    ostsync_set_source_folder(pair_, in.c_str());
    ostsync_set_dest_folder(pair_, out.c_str());
    ostsync_set_temp_folder(pair_, tmp.c_str());
    ostsync_set_state_path(pair_, st.c_str());
    {
      // The export wipes its own copy; ours is wiped when the key file object goes.
      std::string key = keys_.key;
      ostsync_set_assetkey(pair_, keys_.assetId.c_str(), keys_.sequence, key.c_str(), nullptr);
      wipe(key);
    }
    ostsync_set_FNE(pair_, opt_.fne ? 1 : 0);
    ostsync_set_compression_flag(pair_, opt_.compress ? 1 : 0);
    ostsync_set_soft_del(pair_, 1);
    ostsync_cb_register_keynotfound(pair_, &Driver::onKeyNotFound);
    ostsync_init_state(pair_);
    if (const int settled = settleNames(); settled != kExitOk) return settled;
    knownQuarantine_ = quarantineFiles(nullptr);

    if (opt_.watch) return watchLoop();
    return opt_.once ? onceLoop() : cycleLoop();
  }

 private:
  static int onKeyNotFound(char** assetId, int idLength, char** key, char** sharePath) {
    *key = nullptr;
    *sharePath = nullptr;
    if (activeDriver && assetId && *assetId && idLength > 0) {
      std::lock_guard<std::mutex> lock(activeDriver->missMutex_);
      activeDriver->missingKeys_.insert(std::string(*assetId, static_cast<size_t>(idLength)));
    }
    return 1;
  }

  bool stopping() const { return stopRequested.load(); }

  // One whole cycle, with the progress line when it is shown.
  void wholeCycle() {
    std::optional<PassProgress> progress;
    if (progressShown(opt_.progress, opt_.json)) {
      ProgressPair p;
      p.inside = inside_.real;
      p.outside = outside_.real;
      p.insideState = state_ + "/" + kStateFiles[0];
      p.outsideState = state_ + "/" + kStateFiles[1];
      p.plainName = [this](const std::string& name) { return plainNameOutside(name); };
      progress.emplace(p);
    }
    ostsync_sync_cycle(pair_);
  }

  // The plain name of a container's file name ("" for any other name).
  std::string plainNameOutside(const std::string& name) const {
    static const std::string suffix = ".ostrel";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return {};
    }
    if (name.rfind("v)", 0) != 0) return name.substr(0, name.size() - suffix.size());
    char* plain = nullptr;
    const int n = fn_decrypt(name.c_str(), keys_.key.c_str(), &plain);
    std::string out = n > 0 && plain ? std::string(plain) : std::string();
    freeme(plain);
    return joinSurrogates(out);
  }

  // ---- one naming scheme outside: plain names with "--fne" off, encrypted names with it on

  // The containers outside whose names have the other form than encrypted asks for. Shares
  // (folders holding a share key file) keep plain names whatever the setting and are left
  // out. Only those are kept: an outside folder of many containers holds few or none of them.
  std::vector<std::string> namedOtherwise(bool encrypted) const {
    std::vector<std::string> other;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(outside_.real, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      if (it->is_symlink(e2)) continue;
      if (it->is_directory(e2)) {
        if (fs::exists(it->path() / ".ostrel.akf", e2)) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file(e2)) continue;
      const std::string& full = it->path().native();
      const size_t slash = full.rfind('/');
      const std::string_view name = std::string_view(full).substr(slash == std::string::npos ? 0 : slash + 1);
      if (name.size() <= 7) continue;
      bool suffix = true;
      for (size_t i = 0; i < 7; ++i) {
        suffix = suffix && std::tolower(static_cast<unsigned char>(name[name.size() - 7 + i])) == ".ostrel"[i];
      }
      if (!suffix) continue;
      const bool named = name.starts_with("v)0,") && isEncryptedName(std::string(name));
      if (named != encrypted) other.push_back(full);
    }
    return other;
  }

  std::string settingFile() const { return state_ + "/names"; }

  // The setting this pair was last synced with, when the state folder keeps it.
  std::optional<bool> recordedSetting() const {
    std::ifstream f(settingFile());
    std::string word;
    if (!(f >> word)) return std::nullopt;
    if (word == "encrypted") return true;
    if (word == "plain") return false;
    return std::nullopt;
  }

  // Kept as it is when it already says so; a new setting is on the disk, its name too, before
  // it replaces the old one (a power cut leaves one of the two whole, never an empty file).
  bool recordSetting(bool encrypted) const {
    if (recordedSetting() == encrypted) return true;
    const std::string tmp = settingFile() + ".new";
    const std::string text = encrypted ? "encrypted\n" : "plain\n";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || std::rename(tmp.c_str(), settingFile().c_str()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    ostp::syncFolder(state_);
    return true;
  }

  // Whether the pair was synced here before (its state lists anything).
  bool syncedBefore() const {
    for (const char* n : kStateFiles) {
      std::error_code ec;
      if (fs::file_size(state_ + "/" + n, ec) > 0 && !ec) return true;
    }
    return false;
  }

  // A container the engine's switch-over did not know (made by another machine since this
  // one last synced) takes its name in the new form here: "" when it could not.
  std::string renamedLeftover(const std::string& path, bool toEncrypted) const {
    const fs::path p(path);
    const std::string name = p.filename().string();
    std::string key = keys_.key;
    char* out = nullptr;
    std::string newName;
    if (toEncrypted) {
      const std::string plain = name.substr(0, name.size() - 7);
      const std::string seq = std::to_string(keys_.sequence);
      if (fn_encrypt(plain.c_str(), key.c_str(), seq.c_str(), &out) > 0 && out) newName = out;
    } else {
      // Only a name written under this very key (its sequence) can be read back.
      const std::string seqField = "v)0," + std::to_string(keys_.sequence) + ",";
      if (startsWith(name, seqField.c_str()) && fn_decrypt(name.c_str(), key.c_str(), &out) > 0 && out && *out) {
        newName = std::string(out) + ".ostrel";
      }
    }
    freeme(out);
    wipe(key);
    if (newName.empty() || newName.find('/') != std::string::npos) return {};
    const fs::path target = p.parent_path() / newName;
    // Never over another file: a name that is taken stays for the user to look at.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) return {};
    return target.string();
  }

  // Brings the names outside in line with --fne before anything is synced: a pair synced
  // the other way is switched over (the engine renames the containers it knows and the
  // state with them, the host the ones it does not know); containers named the other way
  // that this pair did not make (another machine syncs the folder with the other setting)
  // are refused. Never are the two forms mixed in one outside folder.
  int settleNames() {
    const bool want = opt_.fne;
    const char* wantText = want ? "encrypted" : "plain";
    const char* otherText = want ? "plain" : "encrypted";
    std::vector<std::string> otherNames = namedOtherwise(want);
    const std::vector<std::string>* other = &otherNames;
    std::optional<bool> recorded = recordedSetting();
    // A pair synced before its setting was kept: the names outside tell.
    if (!recorded) recorded = syncedBefore() && !other->empty() ? !want : want;
    if (*recorded == want) {
      if (!other->empty()) {
        say("the outside folder holds " + std::to_string(other->size()) + " container(s) with " + otherText +
            " names while this pair syncs " + wantText + " names (" + (want ? "with" : "without") +
            " --fne); nothing was synced. Another machine syncs the folder " + (want ? "without" : "with") +
            " --fne? Use one setting on every machine: a machine that changes it renames the containers for all.");
        for (size_t i = 0; i < other->size() && i < 5; ++i) say("  " + (*other)[i]);
        return kExitFailure;
      }
      if (!recordSetting(want)) say("could not keep the name setting in " + settingFile());
      return kExitOk;
    }

    if (!opt_.json) say(std::string("switching the names outside to ") + wantText + " names");
    char16_t* status = nullptr;
    const int n = ostsync_FNE_reset(pair_, 1, &status);
    const std::string statusText = takeText(status, n);
    Json::Value doc;
    if (!parseJson(statusText, doc) || doc["status"].asString() != "ok") {
      say("the engine's switch-over: " + (doc["message"].isString() ? doc["message"].asString() : statusText));
    }
    otherNames = namedOtherwise(want);
    std::vector<std::string> stuck;
    for (const std::string& path : *other) {
      if (renamedLeftover(path, want).empty()) stuck.push_back(path);
    }
    if (!stuck.empty()) {
      say(std::to_string(stuck.size()) + " container(s) keep their " + otherText +
          " names (a name that is taken, or written under another key); nothing was synced. Rename or remove "
          "them and run again:");
      for (size_t i = 0; i < stuck.size() && i < 5; ++i) say("  " + stuck[i]);
      return kExitFailure;
    }
    if (!recordSetting(want)) say("could not keep the name setting in " + settingFile());
    return kExitOk;
  }

  // Before every whole cycle but a run's first (settleNames saw to that one): another machine
  // that switched the names outside since this run began leaves containers of the other form,
  // and this machine, syncing on, would write a new container under its own form beside the
  // other machine's container of the same file. It stops instead, with what settleNames says.
  bool namesSwitchedElsewhere() {
    const std::vector<std::string> other = namedOtherwise(opt_.fne);
    if (other.empty()) return false;
    const char* otherText = opt_.fne ? "plain" : "encrypted";
    say("stopped: the outside folder now holds " + std::to_string(other.size()) + " container(s) with " + otherText +
        " names while this pair syncs " + (opt_.fne ? "encrypted" : "plain") + " names (" +
        (opt_.fne ? "with" : "without") + " --fne). Another machine switched the names? Run again " +
        (opt_.fne ? "without" : "with") + " --fne to follow it: a machine that changes the setting renames the "
        "containers for all.");
    for (size_t i = 0; i < other.size() && i < 5; ++i) say("  " + other[i]);
    return true;
  }

  // The state files' text, one entry a file: a cycle that changes nothing leaves them as they
  // are. Their size and a hash of their bytes tell (the files are large, so no cryptographic
  // digest). The bytes are hashed a whole block at a time as they are read, so the hash does
  // not depend on how the reads fall, and no copy of the files is made: fresh memory for one
  // costs more than the reading.
  using StateFingerprint = std::array<std::string, std::size(kStateFiles)>;
  StateFingerprint stateFingerprint() const {
    StateFingerprint all;
    for (size_t i = 0; i < all.size(); ++i) {
      uint64_t size = 0;
      size_t hash = 0;
      const int fd = ::open((state_ + "/" + kStateFiles[i]).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char buf[1 << 16];
        size_t filled = 0;
        bool end = false;
        while (!end) {
          const ssize_t got = ::read(fd, buf + filled, sizeof buf - filled);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) end = true;
          else filled += static_cast<size_t>(got);
          if (filled == sizeof buf || (end && filled > 0)) {
            const size_t block = std::hash<std::string_view>{}(std::string_view(buf, filled));
            hash ^= block + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
            size += filled;
            filled = 0;
          }
        }
        ::close(fd);
      }
      all[i] = std::to_string(size) + ':' + std::to_string(hash);
    }
    return all;
  }

  // Whether the state files were written, one entry a file: a write puts a new file in place
  // (a new one, or the spare brought up to date and renamed over it), so its inode, size and
  // times tell without reading it. A watching run asks at every change, where reading both
  // files whole would cost more than the cycle itself at 100,000 records.
  StateFingerprint stateStamps() const {
    StateFingerprint all;
    for (size_t i = 0; i < all.size(); ++i) {
      struct stat st {};
      if (::stat((state_ + "/" + kStateFiles[i]).c_str(), &st) != 0) continue;
      all[i] = std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
               std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ':' +
               std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec);
    }
    return all;
  }

  // Whether the state files took what a cycle did, said as a failure while they have not. A
  // cycle that copied, deleted or renamed anything changes the records of both sides; the
  // engine does not report state files it could not write (a full disk, a folder it may not
  // write), it keeps the records in memory and tries again at its next write. Until a write
  // goes through, a run that ends now leaves the pair with the state of before: what was
  // done since is compared afresh next time, and a deletion made meanwhile may not carry over.
  // before, after: the state files' stamps (stateStamps) around the cycle.
  void noteStateWrite(CycleReport& r, const StateFingerprint& before, const StateFingerprint& after) {
    size_t changed = 0;
    for (size_t i = 0; i < before.size(); ++i) changed += before[i] != after[i] ? 1 : 0;
    if (r.copied + r.deleted + r.renamed > 0) stateUnwritten_ = changed < before.size();
    else if (changed > 0) stateUnwritten_ = false;
    if (!stateUnwritten_) return;
    const std::string trouble = stateFolderTrouble();
    ++r.failed;
    r.problems.push_back(kStateNotSaved + state_ + ": " +
                         (trouble.empty() ? "the engine's log in " + state_ + "/log says why" : trouble) +
                         "; the next run tries again");
  }

  // Why the state folder takes no state files, found by writing a file there as large as the
  // larger of them (the new version is written beside the old one) and dropping it: "" when
  // that goes through.
  std::string stateFolderTrouble() const {
    off_t size = 64 * 1024;
    for (const char* n : kStateFiles) {
      struct stat st {};
      if (::stat((state_ + "/" + n).c_str(), &st) == 0) size = std::max(size, st.st_size);
    }
    int fd = ::open(state_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      std::string probe = state_ + "/.probe-XXXXXX";
      fd = ::mkostemp(probe.data(), O_CLOEXEC);
      if (fd >= 0) ::unlink(probe.c_str());
    }
    if (fd < 0) return std::strerror(errno);
    const std::vector<char> zeros(64 * 1024, 0);
    int err = 0;
    for (off_t done = 0; done < size && err == 0;) {
      const ssize_t n = ::write(fd, zeros.data(), static_cast<size_t>(std::min<off_t>(size - done, zeros.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) err = n < 0 ? errno : ENOSPC;
      else done += n;
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    return err == 0 ? std::string() : std::strerror(err);
  }

  std::set<std::string> quarantineFiles(Json::Value* records) {
    char16_t* text = nullptr;
    const int n = ostsync_quarantine_get_JSON(pair_, &text);
    Json::Value doc;
    std::set<std::string> files;
    if (!parseJson(takeText(text, n), doc) || !doc["quarantined"].isArray()) return files;
    for (const Json::Value& r : doc["quarantined"]) {
      if (r["record_file"].isString()) files.insert(r["record_file"].asString());
    }
    if (records) *records = doc;
    return files;
  }

  // Reads the engine's notifications of a cycle. whole: the cycle looked at every file (a file
  // failing before and not now has its failure settled).
  CycleReport collect(int cycle, bool whole) {
    CycleReport report;
    for (auto& [path, said] : saidFailures_) said.seen = false;
    char16_t* text = nullptr;
    const int n = ostsync_get_notifications_JSON(pair_, &text);
    ostsync_clear_notifications(pair_);
    // note: the whole object, needed for a failure only (its file and reason).
    const auto countAs = [&](const std::string& type, const std::string& msg, const Json::Value& note) {
      if (type == "ERROR" && startsWith(msg, "Cannot sync ")) {
        // Left out of the pair by the engine's rules: said once a run, and at the end.
        const std::string what = msg.substr(std::strlen("Cannot sync "));
        if (skipped_.insert(what).second) {
          ++report.skipped;
          report.problems.push_back("not synced: " + what);
        }
        return;
      }
      if (type == "ERROR") {
        // A file's failure is said once, and again only when something about it changed.
        const std::string line = "failed: " + failureText(note);
        ++report.failed;
        if (sayFailure(morePath(note), line)) report.problems.push_back(line);
        else report.failingStill.push_back(line);
        return;
      }
      // Anything else said of a file that failed before (copied, deleted, kept in conflict):
      // its failure is over.
      if (!saidFailures_.empty()) {
        if (const std::string path = morePath(note); !path.empty()) saidFailures_.erase(path);
      }
      if (startsWith(msg, "Copied ") || startsWith(msg, "Encrypted ") || startsWith(msg, "Decrypted ")) {
        ++report.copied;
      } else if (startsWith(msg, "Deleted ")) {
        ++report.deleted;
      } else if (startsWith(msg, "Renamed ")) {
        ++report.renamed;
      } else if (startsWith(msg, "Changed on both sides")) {
        ++report.conflicts;
        report.problems.push_back("conflict: " + msg);
      } else if (startsWith(msg, "Quarantine") || startsWith(msg, "Temp directory created but no content")) {
        // Counted from the quarantine records below.
      } else {
        ++report.other;
        report.problems.push_back("note: " + msg);
      }
    };
    const auto count = [&](const Json::Value& note) {
      countAs(note["type"].asString(), note["message"].asString(), note);
    };
    // One notification at a time: a first sync lists one for every file, and a document of
    // them all would hold each of them several times over.
    // The text's form is checked whole first: the objects are read only in a text of the
    // engine's form, and otherwise it is parsed as a whole.
    const size_t length = n > 0 ? static_cast<size_t>(n) : 0;
    Json::Value doc;
    if (splitNotifications(text, length, [](size_t, size_t) {})) {
      if (opt_.json) std::cout << "{\"cycle\":" << cycle << ",\"notifications\":[";
      bool first = true;
      bool lost = false;
      std::string type, msg;
      splitNotifications(text, length, [&](size_t begin, size_t end) {
        // Without JSON output a notification that is no failure needs only its type and
        // message: a first sync has one for every file.
        if (!opt_.json && saidFailures_.empty() && plainTypeAndMessage(text, begin, end, type, msg) &&
            type != "ERROR") {
          countAs(type, msg, Json::Value());
          return;
        }
        Json::Value note;
        if (!parseJson(utf16ToUtf8(text + begin, end - begin), note)) {
          lost = true;
          return;
        }
        count(note);
        if (!opt_.json) return;
        if (!first) std::cout << ',';
        first = false;
        std::cout << compactJson(note);
      });
      freeme(text);
      if (opt_.json) std::cout << "]}" << std::endl;
      if (lost) {
        ++report.failed;
        report.problems.push_back("failed: the engine's report of this cycle could not be read");
      }
    } else if (parseJson(takeText(text, n), doc) && doc["notifications"].isArray()) {
      for (const Json::Value& note : doc["notifications"]) count(note);
      if (opt_.json) {
        doc["cycle"] = cycle;
        std::cout << compactJson(doc) << std::endl;
      }
    } else {
      // Never a silent cycle: what the engine said is lost, so the run is not in step.
      ++report.failed;
      report.problems.push_back("failed: the engine's report of this cycle could not be read");
    }
    // A failure not said again by a cycle that looked at every file is over; so is that of a
    // file no longer there.
    std::erase_if(saidFailures_, [&](const auto& entry) {
      struct stat st {};
      return whole ? !entry.second.seen : ::lstat(entry.first.c_str(), &st) != 0;
    });
    Json::Value records;
    const std::set<std::string> now = quarantineFiles(&records);
    for (const Json::Value& r : records["quarantined"]) {
      const std::string f = r["record_file"].asString();
      if (knownQuarantine_.count(f)) continue;
      ++report.quarantined;
      report.problems.push_back("quarantined: " + r["quarantine_path"].asString() + " (" + r["message"].asString() +
                                ")");
    }
    if (opt_.json && now != knownQuarantine_) {
      records["cycle"] = cycle;
      std::cout << compactJson(records) << std::endl;
    }
    knownQuarantine_ = now;
    {
      std::lock_guard<std::mutex> lock(missMutex_);
      for (const std::string& id : missingKeys_) {
        if (!reportedMisses_.insert(id).second) continue;
        ++report.failed;
        report.problems.push_back(id == keys_.assetText()
                                      ? "failed: the key of asset " + id + " does not open a container (wrong key?)"
                                      : "failed: no key for asset " + id);
      }
    }
    return report;
  }

  // Notes a file's failure (path: the file it names, line: as the user reads it): true when it
  // is to be said, false when the same was said of the same file before and that file has
  // not been copied, deleted or replaced since (a container still being downloaded, or a file
  // that cannot be read, fails at every pass). A failure that names no file is always said.
  bool sayFailure(const std::string& path, const std::string& line) {
    if (path.empty()) return true;
    struct stat st {};
    const bool there = ::lstat(path.c_str(), &st) == 0;
    const SaidFailure now{line, there ? st.st_dev : 0, there ? st.st_ino : 0, true};
    const auto [it, added] = saidFailures_.try_emplace(path, now);
    if (added) return true;
    const bool same = it->second.line == line && it->second.device == now.device && it->second.inode == now.inode;
    it->second = now;
    return !same;
  }

  // A failure notification as the user reads it: the message, the file and why it failed:
  // the engine's reason when the notification carries one, else what the host finds out
  // about the file itself.
  std::string failureText(const Json::Value& note) const {
    const std::string msg = note["message"].asString();
    const std::string path = morePath(note);
    std::string reason = moreReason(note);
    if (reason.empty() && startsWith(msg, "Could not copy ") && msg.find(" (") == std::string::npos &&
        msg.find(": ") == std::string::npos) {
      reason = diagnose(path);
    }
    std::string text = msg;
    if (!path.empty() && msg.find(path) == std::string::npos) text += " (" + path + ")";
    if (!reason.empty()) text += ": " + reason;
    return text;
  }

  // Why a file may not have been copied, as far as the host can tell from outside: a file
  // that cannot be read, a container that cannot be opened, a container without a key here.
  std::string diagnose(const std::string& path) const {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (::access(path.c_str(), R_OK) != 0) return std::string("it cannot be read (") + std::strerror(errno) + ")";
    if (!isBelow(path, outside_.real)) return {};
    std::u16string wpath;
    if (!utf8ToUtf16(path, wpath)) return {};
    if (work_.path().empty()) return {};
    char* meta = nullptr;
    const std::u16string member = wide(kMetaMember);
    const int r = get_zip_meta_w(wpath.c_str(), member.c_str(), work_.path().c_str(), &meta);
    const std::string text = r == 0 && meta ? std::string(meta) : std::string();
    freeme(meta);
    Json::Value tree;
    if (text.empty() || !parseJson(text, tree) || !tree["assets"].isArray()) {
      return "the container cannot be read (damaged, or not a container; status " + std::to_string(r) + ")";
    }
    std::string held;
    for (const Json::Value& element : tree["assets"]) {
      if (!element.isObject()) continue;
      for (const std::string& name : element.getMemberNames()) {
        if (name == keys_.assetText()) {
          return element[name].isString() && keyOpensWrapped(keys_.key, element[name].asString())
                     ? std::string()
                     : "the key of asset " + name + " does not open it (wrong key?)";
        }
        held += (held.empty() ? "" : ", ") + name;
      }
    }
    return "no key for it here (it opens with asset " + (held.empty() ? std::string("none") : held) + ")";
  }

  void print(const std::string& what, int cycle, const CycleReport& r) {
    // The failures of files are kept until they are over (saidFailures_); the others (the
    // state not saved, a report that could not be read) last as long as the cycle's report.
    std::set<std::string> ofFiles;
    for (const auto& [path, said] : saidFailures_) ofFiles.insert(said.line);
    lastFailures_.clear();
    for (const std::string& p : r.problems)
      if (startsWith(p, "failed: ") && !ofFiles.count(p)) lastFailures_.push_back(p);
    if (opt_.json) return;
    say(what + " " + std::to_string(cycle) + ": " + r.line());
    for (const std::string& p : r.problems) say("  " + p);
  }

  // Winds down after a stop request: the state as it stands is written. what and cycle name
  // the cycle the request cut short, if any: what it did and found so far is told as a whole
  // cycle's is (its failures and the items it left out go into the list at the end).
  int stopNow(const char* what = nullptr, int cycle = 0) {
    boost::this_thread::disable_interruption keepGoing;
    const StateFingerprint before = stateStamps();
    ostsync_write_state(pair_);
    ostsync_sync_end(pair_);
    if (what != nullptr) {
      const CycleReport r = collect(cycle, false);
      if (r.news() || r.skipped > 0) print(what, cycle, r);
    }
    // A write that changed nothing may have had nothing to write, or have failed: the folder tells.
    const std::string trouble = stateStamps() == before ? stateFolderTrouble() : std::string();
    if (trouble.empty()) {
      std::erase_if(lastFailures_, [](const std::string& f) { return f.starts_with(kStateNotSaved); });
      say("stopped; the state is written, the next run continues from here");
    } else {
      say("stopped; the state could not be saved in " + state_ + ": " + trouble +
          "; the next run compares what was done since the last save afresh");
    }
    listOpenItems();
    return 128 + stopSignal.load();
  }

  bool pairMissing() {
    if (ostsync_ok(pair_)) return false;
    collect(0, false);
    say("a pair folder is missing or was emptied (an unmounted volume?); nothing was deleted");
    return true;
  }

  int onceLoop() {
    std::vector<std::string> lastProblems;
    for (int cycle = 1; cycle <= kOnceMaxCycles; ++cycle) {
      if (stopping()) return stopNow();
      const StateFingerprint before = stateFingerprint();
      const StateFingerprint stampsBefore = stateStamps();
      wholeCycle();
      if (stopping()) return stopNow("cycle", cycle);
      if (pairMissing()) return kExitFailure;
      CycleReport r = collect(cycle, true);
      const StateFingerprint after = stateFingerprint();
      noteStateWrite(r, stampsBefore, stateStamps());
      // A failure can be the first half of a change (a file moved elsewhere to be copied in the
      // next cycle): only the same failures twice in a row count as settled.
      const bool changed = r.anything() || after != before || r.allProblems() != lastProblems;
      lastProblems = r.allProblems();
      print("cycle", cycle, r);
      if (!changed) return finish();
    }
    say("still changing after " + std::to_string(kOnceMaxCycles) + " cycles; run again to go on");
    return kExitIncomplete;
  }

  // Whole cycles until stopped, each followed by the engine's pause.
  int cycleLoop() {
    for (int cycle = 1;; ++cycle) {
      if (stopping()) return stopNow();
      if (cycle > 1 && namesSwitchedElsewhere()) return kExitFailure;
      const StateFingerprint before = stateStamps();
      wholeCycle();
      if (stopping()) return stopNow("cycle", cycle);
      if (pairMissing()) return kExitFailure;
      CycleReport r = collect(cycle, true);
      noteStateWrite(r, before, stateStamps());
      if (r.news() || cycle == 1) print("cycle", cycle, r);
      ostsync_default_sleep(pair_);
    }
  }

  int finish() { return listOpenItems() ? kExitIncomplete : kExitOk; }

  // At the end of a run: what is not in step, each with its reason (in quarantine, left out
  // by the engine's rules, waiting for a key, failed in the last cycle). True when anything is.
  bool listOpenItems() {
    std::vector<std::string> lines;
    Json::Value json(Json::objectValue);
    Json::Value records;
    quarantineFiles(&records);
    for (const Json::Value& r : records["quarantined"]) {
      std::string why = r["message"].asString();
      const std::string asset = firstText(r.isMember("more") ? r["more"] : Json::Value(), {"assetinfo"});
      if (!asset.empty()) why += ", asset " + asset;
      lines.push_back("quarantined: " + r["quarantine_path"].asString() + " (" + why + "; record " +
                      r["record_file"].asString() + ")");
      json["quarantined"].append(r);
    }
    for (const std::string& s : skipped_) {
      lines.push_back("not synced: " + s);
      json["skipped"].append(s);
    }
    {
      std::lock_guard<std::mutex> lock(missMutex_);
      for (const std::string& id : missingKeys_) {
        lines.push_back(id == keys_.assetText()
                            ? "waiting for a key: containers of asset " + id + " that the key in the key file does not open"
                            : "waiting for a key: containers of asset " + id + " (no key for it here)");
        json["waiting_for_key"].append(id);
      }
    }
    std::vector<std::string> failures;
    for (const auto& [path, said] : saidFailures_) failures.push_back(said.line);
    failures.insert(failures.end(), lastFailures_.begin(), lastFailures_.end());
    for (const std::string& f : failures) {
      lines.push_back(f);
      json["failed"].append(f.substr(std::strlen("failed: ")));
    }
    if (lines.empty()) return false;
    if (opt_.json) {
      Json::Value end;
      end["end"] = json;
      std::cout << compactJson(end) << std::endl;
    } else {
      say("not in step at the end of this run:");
      for (const std::string& l : lines) say("  " + l);
    }
    return true;
  }

  // ---- whether every folder is watched

  // The inotify watches this process holds, from its descriptors' fdinfo (a line
  // "inotify wd:..." for each), and whether it holds an inotify descriptor at all.
  static size_t watchesHeld(bool& anyInstance) {
    size_t watches = 0;
    anyInstance = false;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::error_code e2;
      if (fs::read_symlink(it->path(), e2).native() != "anon_inode:inotify" || e2) continue;
      anyInstance = true;
      std::ifstream info("/proc/self/fdinfo/" + it->path().filename().string());
      for (std::string line; std::getline(info, line);) watches += line.starts_with("inotify wd:") ? 1 : 0;
    }
    return watches;
  }

  // The folders a watch of root takes: root and every folder below it that this process may
  // read (one it may not is said by the sync itself), links not followed.
  static size_t watchableFolders(const std::string& root) {
    size_t n = 1;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      if (it->is_symlink(e2) || !it->is_directory(e2)) continue;
      if (::access(it->path().c_str(), R_OK | X_OK) == 0) ++n;
      else it.disable_recursion_pending();
    }
    return n;
  }

  // Says, when it changes, whether the engine's watcher follows every folder of the pair: a
  // folder it could not watch (the system's limit of inotify watches or instances reached)
  // changes unseen until the next whole pass. Counted twice before it is said: a folder made
  // a moment ago may not have its watch yet.
  void checkWatched() {
    bool instance = false;
    size_t held = 0, wanted = 0;
    for (int look = 0; look < 2; ++look) {
      if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      wanted = watchableFolders(inside_.real) + watchableFolders(outside_.real);
      held = watchesHeld(instance);
      if (held >= wanted) break;
    }
    const bool all = held >= wanted;
    if (all == allWatched_) return;
    allWatched_ = all;
    if (all) {
      say("every folder of the pair is watched again; changes are synced as they come");
      return;
    }
    const int pause = std::max(1, ostsync_default_sleep_tell(pair_));
    say(std::string("cannot watch every folder for changes: ") +
        (instance ? std::to_string(held) + " of " + std::to_string(wanted) +
                        " folders are watched (the system's limit of inotify watches, "
                        "/proc/sys/fs/inotify/max_user_watches, is reached)"
                  : "no inotify instance could be made (the system's limit, "
                    "/proc/sys/fs/inotify/max_user_instances, is reached)") +
        ". Changes in the others are synced by a whole pass about every " + std::to_string(pause) +
        " s instead of as they come");
  }

  int watchLoop() {
    void* watcher = nullptr;
    ostsync_fw_init(&watcher);
    if (!watcher) {
      say("the engine could not make a folder watcher");
      return kExitFailure;
    }
    struct WatchEnd {
      void* w;
      ~WatchEnd() {
        ostsync_fw_endwatch(w, 1);
        ostsync_fw_delete(w);
      }
    } end{watcher};
    const std::u16string in = wide(inside_.real + "/");
    const std::u16string out = wide(outside_.real + "/");
    ostsync_fw_add_filter(watcher, in.c_str());
    ostsync_fw_add_filter(watcher, out.c_str());
    ostsync_fw_startwatch(watcher);

    int cycle = 0;
    bool full = true;  // a whole cycle first: what changed while nobody watched
    auto lastFull = std::chrono::steady_clock::now();
    if (!opt_.json) say("watching " + inside_.real + " and " + outside_.real + " (Ctrl-C stops)");
    for (;;) {
      if (stopping()) return stopNow();
      if (full) {
        if (cycle > 0 && namesSwitchedElsewhere()) return kExitFailure;
        ++cycle;
        const StateFingerprint before = stateStamps();
        wholeCycle();
        if (stopping()) return stopNow("cycle", cycle);
        if (pairMissing()) return kExitFailure;
        CycleReport r = collect(cycle, true);
        noteStateWrite(r, before, stateStamps());
        if (r.news() || cycle == 1) print("cycle", cycle, r);
        checkWatched();
        lastFull = std::chrono::steady_clock::now();
        full = false;
        continue;
      }
      // Wait for a change, or for the engine's pause before the next whole cycle.
      const int pause = std::max(1, ostsync_default_sleep_tell(pair_));
      try {
        while (!ostsync_fw_change_occurred(watcher) &&
               std::chrono::steady_clock::now() - lastFull < std::chrono::seconds(pause)) {
          boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
        }
        // Let a burst of changes end before the folders are looked at.
        boost::this_thread::sleep_for(boost::chrono::milliseconds(200));
      } catch (const boost::thread_interrupted&) {
        return stopNow();
      }
      if (!ostsync_fw_change_occurred(watcher)) {
        full = true;
        continue;
      }
      void* list = nullptr;
      ostsync_fw_get_changes(watcher, &list);
      if (!list) continue;
      ++cycle;
      const StateFingerprint before = stateStamps();
      ostsync_sub_scan_resolve(pair_, list);
      if (stopping()) return stopNow("changes", cycle);
      if (pairMissing()) return kExitFailure;
      CycleReport r = collect(cycle, false);
      noteStateWrite(r, before, stateStamps());
      if (r.news()) print("changes", cycle, r);
    }
  }

  const Options& opt_;
  KeyFile& keys_;
  Folder inside_, outside_;
  std::string state_, temp_;
  RunFolder& work_;  // where the host reads members out of containers
  void* pair_ = nullptr;
  std::set<std::string> knownQuarantine_;
  std::mutex missMutex_;
  std::set<std::string> missingKeys_, reportedMisses_;
  std::set<std::string> skipped_;  // what the engine left out this run, with its reason
  std::vector<std::string> lastFailures_;  // the last cycle's failure lines
  // The failures said of files (sayFailure), by path: the line, the file it was said of, and
  // whether the cycle being read said it again.
  struct SaidFailure {
    std::string line;
    uint64_t device = 0, inode = 0;
    bool seen = false;
  };
  std::map<std::string, SaidFailure> saidFailures_;
  bool stateUnwritten_ = false;  // the state files lack what a cycle did (noteStateWrite)
  bool allWatched_ = true;       // every folder of the pair is watched, as last said (checkWatched)
};

// ---- command line

const char* kUsage =
    "usage:\n"
    "  ostsync sync INSIDE OUTSIDE --key-file FILE [--state DIR] [--temp DIR] [--fne]\n"
    "               [--no-compress] [--json] [--progress | --no-progress] [--once | --watch]\n"
    "  ostsync encrypt SRC DST --key-file FILE [--temp DIR] [--no-compress]\n"
    "  ostsync decrypt SRC DST --key-file FILE [--temp DIR]\n"
    "\n"
    "INSIDE is the plain folder, OUTSIDE its encrypted twin. The key file holds the lines\n"
    "\"asset = <asset id>:<sequence>\" and \"key = <key text>\" and must be private (chmod 600).\n";

int usage(const std::string& why) {
  if (!why.empty()) say(why);
  std::cerr << kUsage;
  return kExitUsage;
}

// The options of the command line: the commands that take each, and the value it needs.
enum Command : unsigned { kSync = 1, kEncrypt = 2, kDecrypt = 4 };
struct OptionSpec {
  const char* name;
  unsigned commands;
  const char* value;  // what the value is, or nullptr for a switch
};
constexpr OptionSpec kOptions[] = {
    {"--key-file", kSync | kEncrypt | kDecrypt, "FILE"},
    {"--temp", kSync | kEncrypt | kDecrypt, "DIR"},
    {"--state", kSync, "DIR"},
    {"--no-compress", kSync | kEncrypt, nullptr},
    {"--fne", kSync, nullptr},
    {"--json", kSync, nullptr},
    {"--progress", kSync, nullptr},
    {"--no-progress", kSync, nullptr},
    {"--once", kSync, nullptr},
    {"--watch", kSync, nullptr},
};

// Splits the arguments after the command into its two paths and its options; false, with what
// was expected, on an option that is unknown or not the command's, a missing or empty value, or
// paths that are not two.
bool parseArgs(int argc, char** argv, Command command, Options& o, std::string& error) {
  const std::string name = argv[1];
  const char* const firstPath = command == kSync ? "INSIDE" : "SRC";
  const char* const secondPath = command == kSync ? "OUTSIDE" : "DST";
  std::vector<std::string> paths;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--key" || startsWith(a, "--key=")) {
      error = "keys are never given on the command line; put it in a key file (--key-file)";
      return false;
    }
    if (a.size() < 2 || a[0] != '-') {
      if (a.empty()) {
        error = name + " was given an empty text where a path belongs (argument " + std::to_string(i) + ")";
        return false;
      }
      paths.push_back(a);
      continue;
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : kOptions)
      if (a == s.name) spec = &s;
    if (spec == nullptr) {
      error = "unknown option " + shownPath(a);
      if (a[1] != '-') error += " (a path that starts with \"-\" can be given as ./" + shownPath(a) + ")";
      return false;
    }
    if ((spec->commands & command) == 0) {
      error = a + " is not an option of " + name;
      return false;
    }
    if (spec->value) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        error = a + " needs " + spec->value + (i + 1 >= argc ? "" : ", not an empty text");
        return false;
      }
      const std::string value = argv[++i];
      (a == "--key-file" ? o.keyFile : a == "--temp" ? o.temp : o.state) = value;
    } else if (a == "--no-compress") {
      o.compress = false;
    } else if (a == "--fne") {
      o.fne = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--progress") {
      o.progress = ProgressMode::On;
    } else if (a == "--no-progress") {
      o.progress = ProgressMode::Off;
    } else if (a == "--once") {
      o.once = true;
    } else if (a == "--watch") {
      o.watch = true;
    }
  }
  const std::string expected = name + " needs " + firstPath + " and " + secondPath;
  if (paths.size() < 2) {
    error = expected + (paths.empty() ? "" : " (only " + shownPath(paths[0]) + " was given)");
    return false;
  }
  if (paths.size() > 2) {
    error = expected + " and nothing more; one path too many: " + shownPath(paths[2]);
    return false;
  }
  if (o.keyFile.empty()) {
    error = name + " needs --key-file FILE";
    return false;
  }
  if (o.once && o.watch) {
    error = "--once and --watch exclude each other";
    return false;
  }
  if (o.json && o.progress == ProgressMode::On) {
    error = "--progress and --json exclude each other (the JSON lines go without a progress line)";
    return false;
  }
  (command == kSync ? o.inside : o.source) = paths[0];
  (command == kSync ? o.outside : o.target) = paths[1];
  return true;
}

// Runs the driver on a thread of its own so that a signal can interrupt the engine at its
// next interruption point; the calling thread waits for SIGINT and SIGTERM.
int driveInterruptibly(const std::function<int()>& body) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);  // the driver's "done"
  // Every thread started from here on (the driver, the engine's watch threads) inherits the
  // mask, so only this thread takes the signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int status = kExitFailure;
  driverDone = false;
  const pthread_t waiter = pthread_self();
  boost::thread driver([&] {
    status = body();
    driverDone = true;
    pthread_kill(waiter, SIGUSR1);
  });
  bool asked = false;
  while (!driverDone.load()) {
    timespec wait{0, 200 * 1000 * 1000};
    const int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) {
      if (asked) {
        say("stopped at once");
        std::_Exit(128 + sig);
      }
      asked = true;
      stopSignal = sig;
      say("stopping at the next safe point (again to quit at once)");
      stopRequested = true;
      driver.interrupt();
    }
  }
  driver.join();
  return status;
}

int runSync(int argc, char** argv) {
  Options o;
  std::string error;
  if (!parseArgs(argc, argv, kSync, o, error)) return usage(error);

  Folder inside, outside;
  if (!checkPairFolder("inside", o.inside, inside, error) || !checkPairFolder("outside", o.outside, outside, error)) {
    say(error);
    return kExitFailure;
  }
  if (inside.real == outside.real ||
      (inside.st.st_dev == outside.st.st_dev && inside.st.st_ino == outside.st.st_ino)) {
    say("the inside and the outside folder are the same folder (" + inside.real + ")");
    return kExitFailure;
  }
  if (isBelow(inside.real, outside.real) || isBelow(outside.real, inside.real)) {
    say("one pair folder lies inside the other (" + inside.real + ", " + outside.real + ")");
    return kExitFailure;
  }
  KeyFile keys;
  if (!readKeyFile(o.keyFile, keys, error)) {
    say(error);
    return kExitFailure;
  }
  // A key file in the outside folder lies there in the clear for the cloud client to upload,
  // and the sync itself would move it inside as a plain file dropped outside.
  if (std::error_code kc; isBelow(fs::canonical(o.keyFile, kc).string(), outside.real) && !kc) {
    say("the key file " + o.keyFile + " lies in the outside folder " + outside.real +
        ", where it lies unencrypted and would be taken for a file to sync; nothing was synced. Move it out of "
        "that folder and run again (a cloud client syncing the folder may have uploaded it already)");
    return kExitFailure;
  }

  // The state and temp folders are checked before they are made: inside a pair folder they
  // would be synced themselves.
  std::error_code ec;
  const std::string state = fs::weakly_canonical(fs::absolute(o.state.empty() ? defaultStateFolder(inside, outside)
                                                                           : o.state), ec).string();
  const std::string temp = fs::weakly_canonical(fs::absolute(o.temp.empty() ? state + "/tmp" : o.temp), ec).string();
  for (const std::string* folder : {&state, &temp}) {
    const std::string& f = *folder;
    for (const Folder* p : {&inside, &outside}) {
      if (f == p->real || isBelow(f, p->real) || isBelow(p->real, f)) {
        const bool isState = folder == &state;
        const bool given = !(isState ? o.state : o.temp).empty();
        const std::string where = f == p->real       ? " is the "
                                  : isBelow(f, p->real) ? " lies in the "
                                                        : " holds the ";
        say(std::string("the ") + (given ? "" : "default ") + (isState ? "state" : "temp") + " folder " + f + where +
            (p == &inside ? "inside" : "outside") + " folder " + p->real +
            "; the state and temp folders must lie outside the pair folders. Give one outside both with " +
            (isState ? "--state DIR" : "--temp DIR"));
        return kExitFailure;
      }
    }
  }
  if (!makePrivateFolder(state, error) || !makePrivateFolder(temp, error) ||
      !makePrivateFolder(state + "/log", error)) {
    say(error);
    return kExitFailure;
  }

  // The engine logs from its first call on (the key check below reads containers).
  setUpEngineLog(state + "/log");

  // One host per pair at a time.
  const std::string lockPath = state + "/lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    say("the state folder " + state + " cannot be used: its lock file " + lockPath + " cannot be made: " +
        std::strerror(errno));
    return kExitFailure;
  }
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock);
    say(err == EWOULDBLOCK ? "another ostsync is syncing this pair (state folder " + state + ")"
                           : "the lock file " + lockPath + " cannot be locked: " + std::strerror(err));
    return kExitFailure;
  }

  // A damaged state, or another pair's, is not synced on (see stateDamage, stateRoot): the
  // user decides.
  const std::string afresh = "ove this pair's state files (" + std::string(kStateFiles[0]) + " and " + kStateFiles[1] +
                             " in " + state + ") aside and run again: the two folders are then compared as on their "
                             "first sync.";
  for (size_t i = 0; i < std::size(kStateFiles); ++i) {
    const std::string file = state + "/" + kStateFiles[i];
    const std::string damage = stateDamage(file);
    const std::string root = (i == 0 ? inside : outside).real;
    const std::string other = damage.empty() ? stateRoot(file, root) : std::string();
    if (damage.empty() && other.empty()) continue;
    if (!damage.empty()) {
      say("the state file " + file + " is damaged (" + damage + "); nothing was synced. M" + afresh);
    } else {
      say("the state folder " + state + " holds the state of other folders than this pair's (" + other +
          " is not in " + root + "); nothing was synced. Give each pair a state folder of its own (--state), or m" +
          afresh);
    }
    ::close(lock);
    return kExitFailure;
  }

  // A first sync of folders given the wrong way round would move the plain files into the
  // cloud's folder: the user decides.
  bool syncedBefore = false;
  for (const char* n : kStateFiles) {
    std::error_code e2;
    const uintmax_t size = fs::file_size(state + "/" + n, e2);
    syncedBefore = syncedBefore || (!e2 && size > 0);
  }
  if (!syncedBefore) {
    if (const std::vector<std::string> plain = swappedPlainFiles(inside, outside); !plain.empty()) {
      say("the outside folder " + shownPath(outside.real) + " holds plain files and no container, and the inside " +
          "folder " + shownPath(inside.real) + " no plain file: were the two folders given the wrong way round (the " +
          "plain folder comes first: ostsync sync INSIDE OUTSIDE)? Nothing was synced: a first sync would move these " +
          "files into " + shownPath(inside.real) + ". If the outside folder is the encrypted twin, move its plain " +
          "files into the inside folder yourself and run again.");
      for (const std::string& p : plain) say("  plain: " + shownPath(p));
      ::close(lock);
      return kExitFailure;
    }
  }

  RunFolder work(temp);
  std::vector<std::string> refused;
  std::set<std::string> otherAssets;
  const KeyVerdict verdict = checkKey(keys, outside, work, refused, otherAssets);
  if (verdict == KeyVerdict::Wrong) {
    say("the key in " + o.keyFile + " does not open the containers of asset " + keys.assetText() +
        " (wrong key?); nothing was synced");
    for (const std::string& r : refused) say("  refused: " + r);
    ::close(lock);
    return kExitFailure;
  }
  // Synced on, the key of another asset would leave the containers outside unread and encrypt
  // every new file for an asset the pair's other machines have no key for.
  if (verdict == KeyVerdict::OtherAsset) {
    std::string assets;
    for (const std::string& a : otherAssets) assets += (assets.empty() ? "" : ", ") + a;
    say("the containers outside were made for asset " + assets + ", none for asset " + keys.assetText() +
        " of the key file " + o.keyFile + " (the key file of another pair?); nothing was synced. Give the key " +
        "file of this pair's asset");
    for (const std::string& r : refused) say("  made for another asset: " + r);
    ::close(lock);
    return kExitFailure;
  }

  Driver driver(o, keys, inside, outside, state, temp, work);
  const int status = driveInterruptibly([&] { return driver.run(); });
  ::close(lock);
  return status;
}

// Runs body on a thread of its own while this thread waits for SIGINT and SIGTERM; on one,
// stopped is called with it (and must end the process).
void runUntilSignal(const std::function<void()>& body, const std::function<void(int)>& stopped) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);  // body's "done"
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &set, &before);
  std::atomic<bool> done{false};
  const pthread_t waiter = pthread_self();
  boost::thread worker([&] {
    body();
    done = true;
    pthread_kill(waiter, SIGUSR1);
  });
  while (!done.load()) {
    timespec wait{0, 200 * 1000 * 1000};
    const int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) stopped(sig);
  }
  worker.join();
  // A "done" that came after the loop had seen the flag is not left pending.
  timespec none{0, 0};
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  while (sigtimedwait(&usr1, nullptr, &none) == SIGUSR1) {
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// A private work folder for the single-file commands, removed with everything in it; an
// empty path and the reason when none could be had. With a temp folder given it lies inside
// that folder: what the engine leaves there after a failure goes with it.
struct WorkFolder {
  std::string path;
  std::string error;
  explicit WorkFolder(const std::string& given) {
    std::string base;
    if (!given.empty()) {
      std::error_code ec;
      if (makePrivateFolder(given, error)) base = fs::canonical(given, ec).string();
      if (ec) error = "the temp folder " + given + " cannot be used: " + ec.message();
      if (base.empty()) return;
    } else {
      const char* t = std::getenv("TMPDIR");
      base = t && *t ? t : "/tmp";
    }
    std::string pattern = base + "/ostsync-XXXXXX";
    if (::mkdtemp(pattern.data())) {
      path = pattern;
      shown = base;
      owned = true;
    } else {
      error = "cannot make a temp folder in " + base + ": " + std::strerror(errno);
    }
  }
  ~WorkFolder() {
    std::error_code ec;
    if (owned) fs::remove_all(path, ec);
  }
  bool owned = false;
  // The folder to name to the user for it: the one given, or the system's.
  std::string shown;
};

// What keeps a new file from taking the path dst, said with what to do: "" when its folder
// exists, may be written and takes a name of its length. Found before the work is done: the
// engine would make the whole container or file first and then fail to name it, with the file
// system's bare error.
std::string destinationTrouble(const std::string& dst) {
  const fs::path path(dst);
  std::string folder = path.parent_path().string();
  if (folder.empty()) folder = ".";
  const std::string cannot = shownPath(dst) + " cannot be written: ";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    const int err = errno;
    return cannot + (err == ENOENT ? "its folder " + shownPath(folder) + " does not exist; make it first"
                                   : "its folder " + shownPath(folder) + " cannot be used (" + std::strerror(err) + ")");
  }
  if (!S_ISDIR(st.st_mode)) return cannot + shownPath(folder) + " is not a folder";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return cannot + "its folder " + shownPath(folder) + " cannot be written (" + std::strerror(errno) + ")";
  }
  const std::string name = path.filename().string();
  const long most = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (most > 0 && name.size() > static_cast<size_t>(most)) {
    return cannot + "its name is " + std::to_string(name.size()) + " bytes long and its folder takes names of at most " +
           std::to_string(most) + " bytes; give a shorter name";
  }
  return {};
}

// encrypt SRC DST / decrypt SRC DST over the engine's single-file functions.
int runSingle(int argc, char** argv, bool encrypt) {
  Options o;
  std::string error;
  if (!parseArgs(argc, argv, encrypt ? kEncrypt : kDecrypt, o, error)) return usage(error);
  const std::string& src = o.source;
  std::string dst = o.target;
  // The engine tells a source it cannot read by a status number alone.
  struct stat st {};
  const int readable = ::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (readable < 0 || ::fstat(readable, &st) != 0) {
    say(src + " cannot be read: " + std::strerror(errno));
    if (readable >= 0) ::close(readable);
    return kExitFailure;
  }
  ::close(readable);
  if (!S_ISREG(st.st_mode)) {
    say(src + (S_ISDIR(st.st_mode) ? " is a folder" : " is not a regular file") + "; give a file");
    return kExitFailure;
  }
  // A link given as SRC stands for the file it names, as it does for cp: the engine, which
  // follows no link to a file, is given that file.
  std::string source = src;
  if (struct stat link {}; ::lstat(src.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    const fs::path real = fs::canonical(src, ec);
    if (ec) {
      say(src + " cannot be read: " + ec.message());
      return kExitFailure;
    }
    source = real.string();
  }
  KeyFile keys;
  if (!readKeyFile(o.keyFile, keys, error)) {
    say(error);
    return kExitFailure;
  }
  // The engine logs from its first call on (a name read back below).
  const std::string logFolder = stateBase() + "/log";
  {
    CaughtOutput caught;
    setUpEngineLog(logFolder);
    const std::string lines = caught.text();
    if (!lines.empty()) logEngineLines(logFolder, "setting up the log", lines);
  }
  // A folder as the destination takes the file under its name on the other side: a
  // container's encrypted name is read back with the key.
  struct stat dt {};
  if (::stat(dst.c_str(), &dt) == 0 && S_ISDIR(dt.st_mode)) {
    std::string name = fs::path(src).filename().string();
    if (encrypt) {
      name += ".ostrel";
    } else if (isEncryptedName(name)) {
      char* plain = nullptr;
      const int n = fn_decrypt(name.c_str(), keys.key.c_str(), &plain);
      const std::string read = n > 0 && plain ? joinSurrogates(std::string(plain)) : std::string();
      freeme(plain);
      if (read.empty() || read == "." || read == ".." || read.find('/') != std::string::npos) {
        say("the encrypted name of " + src + " does not open with the key in " + o.keyFile +
            " (a name made under another key?); give DST a file name");
        return kExitFailure;
      }
      name = read;
    } else if (name.size() > 7 && name.compare(name.size() - 7, 7, ".ostrel") == 0) {
      name.resize(name.size() - 7);
    }
    dst = (fs::path(dst) / name).string();
    // A folder under that name is not replaced (the decryption would call it "locked").
    if (::lstat(dst.c_str(), &dt) == 0 && S_ISDIR(dt.st_mode)) {
      say(dst + " is a folder; it is not replaced by the " + (encrypt ? "container" : "decrypted file"));
      return kExitFailure;
    }
  }
  if (const std::string trouble = destinationTrouble(dst); !trouble.empty()) {
    say(trouble);
    return kExitFailure;
  }
  // The decryption writes over a file it can open for writing only, and calls any other
  // "locked": the reason is told here.
  if (struct stat old {}; !encrypt && ::lstat(dst.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    const int writable = ::open(dst.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (writable < 0) {
      say(dst + " cannot be replaced: it cannot be opened for writing (" + std::strerror(errno) + ")");
      return kExitFailure;
    }
    ::close(writable);
  }
  const WorkFolder work(o.temp);
  if (work.path.empty()) {
    say(work.error);
    return kExitFailure;
  }
  std::u16string wsrc, wdst;
  for (const std::string* p : std::initializer_list<const std::string*>{&source, &dst}) {
    if (!utf8ToUtf16(fs::absolute(*p).string(), p == &source ? wsrc : wdst)) {
      say("the path " + shownPath(fs::absolute(*p).string()) + " is not UTF-8; give " + (p == &source ? "SRC" : "DST") +
          " a name in UTF-8");
      return kExitFailure;
    }
  }
  const std::u16string wtemp = wide(work.path);
  const std::string what = std::string(argv[1]) + " " + src + " into " + dst;
  if (!encrypt) {
    // Tell a wrong key, or a container of another asset, before the engine is asked.
    char* meta = nullptr;
    const std::u16string member = wide(kMetaMember);
    int r = 0;
    {
      CaughtOutput caught;
      r = get_zip_meta_w(wsrc.c_str(), member.c_str(), wtemp.c_str(), &meta);
      const std::string lines = caught.text();
      if (!lines.empty()) logEngineLines(logFolder, "metadata of " + src, lines);
    }
    const std::string text = r == 0 && meta ? std::string(meta) : std::string();
    freeme(meta);
    Json::Value tree;
    if (text.empty() || !parseJson(text, tree) || !tree["assets"].isArray()) {
      say(src + " is not a container, or a damaged or cut short one: its metadata member cannot be read");
      return kExitFailure;
    }
    bool mine = false;
    std::string held;
    for (const Json::Value& element : tree["assets"]) {
      if (!element.isObject()) continue;
      for (const std::string& name : element.getMemberNames()) {
        held += (held.empty() ? "" : ", ") + name;
        if (name != keys.assetText()) continue;
        mine = true;
        if (!element[name].isString() || !keyOpensWrapped(keys.key, element[name].asString())) {
          say("the key in " + o.keyFile + " does not open " + src + " (wrong key?)");
          return kExitFailure;
        }
      }
    }
    if (!mine) {
      say(src + " was not made for asset " + keys.assetText() + " (it opens with: " + held + ")");
      return kExitFailure;
    }
  }
  std::string key = keys.key;
  int ok = 0;
  std::string lines;
  // The engine's call cannot be interrupted: stopped by a signal, the run removes its own work
  // folder, which holds the container made so far (as large as the file), and quits.
  const int userErr = ::dup(STDERR_FILENO);
  const auto stopped = [&](int sig) {
    if (work.owned) {
      // The engine goes on in its thread meanwhile and may be clearing or filling its own
      // folder in this one: what it puts back or holds a moment is taken on another try.
      std::error_code ec;
      for (int tries = 0; tries < 50 && (fs::remove_all(work.path, ec), fs::exists(work.path, ec)); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string line = "ostsync: stopped; " + what + " was not finished (" + dst +
                             " takes its name only when it is whole)\n";
    if (userErr >= 0 && ::write(userErr, line.data(), line.size()) < 0) {
      // Nowhere else to say it.
    }
    std::_Exit(128 + sig);
  };
  runUntilSignal(
      [&] {
        CaughtOutput caught;
        ok = encrypt ? single_encrypt(wsrc.c_str(), wdst.c_str(), wtemp.c_str(), keys.assetId.c_str(),
                                      keys.sequence, key.c_str(), o.compress ? 1 : 0)
                     : single_decrypt(wsrc.c_str(), wdst.c_str(), wtemp.c_str(), keys.assetId.c_str(),
                                      keys.sequence, key.c_str());
        lines = caught.text();
      },
      stopped);
  if (userErr >= 0) ::close(userErr);
  wipe(key);
  logEngineLines(logFolder, what + (ok == 1 ? ": done" : ": failed"), lines);
  if (ok != 1) {
    std::string reason = engineReason(lines);
    // The engine names the folder it was given, which goes with this run: the user's is said.
    for (size_t at = 0; !work.path.empty() && (at = reason.find(work.path, at)) != std::string::npos;) {
      reason.replace(at, work.path.size(), work.shown);
      at += work.shown.size();
    }
    // The key was seen to open the container's password, and nothing failed to be written: what
    // does not come out whole is the content itself.
    if (!encrypt && reason == "Couldn't decrypt archive " + fs::absolute(source).string()) {
      reason += ": its content does not decrypt whole (the key opens it): the container is damaged";
    }
    say(std::string("could not ") + what + ": " +
        (reason.empty() ? "the engine gave no reason (its log is in " + logFolder + "/)" : reason));
    return kExitFailure;
  }
  say(std::string(encrypt ? "encrypted " : "decrypted ") + src + " into " + dst);
  return kExitOk;
}

}  // namespace

int run(int argc, char** argv) {
  // Blocks of 128 KiB and more get mappings of their own, given back to the system when
  // freed. By default the C library raises that bound to the size of each larger such block
  // freed (up to 32 MiB; a long list's vectors are), and blocks below it are then carved from
  // its arenas, whose free memory it does not always hand back: the copy workers' codec areas
  // (about 0.7 MB a thread) stayed there after the workers ended.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A file larger than the process may write (ulimit -f) is a write that fails with its
  // reason, and the copy is reported: by default the signal ended the run where it stood.
  ::signal(SIGXFSZ, SIG_IGN);
  if (argc < 2) return usage("");
  const std::string command = argv[1];
  // Help asked for anywhere on the line is an answer, not a mistake: nothing is run.
  const auto helpWord = [](std::string_view word) { return word == "-h" || word == "--help"; };
  for (int i = 1; i < argc; ++i) {
    if (helpWord(argv[i]) || (i == 1 && command == "help")) {
      std::cout << kUsage;
      return kExitOk;
    }
  }
  if (command == "sync") return runSync(argc, argv);
  if (command == "encrypt" || command == "decrypt") return runSingle(argc, argv, command == "encrypt");
  return usage("unknown command " + command);
}

}  // namespace ostsynchost
