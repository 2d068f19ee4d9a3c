// The host's progress line (see progress.h).
#include "progress.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ostsynchost {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Between two redraws; a pass without copies that is shorter than this draws nothing.
constexpr auto kRedraw = std::chrono::milliseconds(250);
// The rates are those of the last few seconds.
constexpr auto kRateWindow = std::chrono::seconds(5);
// Folders watched at most: the watches come out of the user's inotify allowance, which the
// engine's folder watcher needs too.
constexpr size_t kMaxWatches = 4096;

std::mutex outputMutex;
bool lineShown = false;  // under outputMutex

void eraseLine() {
  if (!lineShown) return;
  std::cerr << "\r\x1b[K" << std::flush;
  lineShown = false;
}

// The number of characters of a UTF-8 text (its continuation bytes not counted).
size_t columns(const std::string& s) {
  size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The text without its first characters, so that it keeps keep characters.
std::string lastColumns(const std::string& s, size_t keep) {
  size_t n = columns(s);
  size_t at = 0;
  while (n > keep && at < s.size()) {
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
    --n;
  }
  return s.substr(at);
}

std::string firstColumns(const std::string& s, size_t keep) {
  size_t n = 0;
  size_t at = 0;
  while (at < s.size()) {
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80) {
      if (n == keep) break;
      ++n;
    }
    ++at;
  }
  return s.substr(0, at);
}

std::string bytesText(double b) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (b >= 1024 && u < 4) {
    b /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", b, units[u]);
  return buf;
}

// A path as the state files spell it: each UTF-16 unit encoded on its own, so a character
// beyond the basic plane is two three-byte sequences.
std::string stateSpelling(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xF0 && c < 0xF8 && i + 3 < utf8.size()) {
      uint32_t cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 12) |
                    ((static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu) << 6) |
                    (static_cast<unsigned char>(utf8[i + 3]) & 0x3Fu);
      cp -= 0x10000;
      for (const uint32_t unit : {0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF)}) {
        out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
        out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
      }
      i += 4;
    } else {
      out.push_back(utf8[i++]);
    }
  }
  return out;
}

// The file records of a state file: path -> time text ("path<TAB>time<TAB>hash" lines;
// folder records, whose hash starts with "+", left out).
std::unordered_map<std::string, std::string> readStateTimes(const std::string& file) {
  std::unordered_map<std::string, std::string> times;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t a = line.find('\t');
    if (a == std::string::npos) continue;
    const size_t b = line.find('\t', a + 1);
    if (b == std::string::npos || line.compare(b + 1, 1, "+") == 0) continue;
    times.emplace(line.substr(0, a), line.substr(a + 1, b - a - 1));
  }
  return times;
}

// Names the engine never syncs (its own marker and key files, staging files, lock files).
bool neverSynced(const std::string& name) {
  if (name == ".rid" || name == ".ostrel.lock" || name == ".ostrel.akf" || name == "desktop.ini" ||
      name == ".DS_Store" || name.rfind("~$", 0) == 0) {
    return true;
  }
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".akf") == 0) return true;
  return name.size() > 1 && name[0] == '.' && name.find(".part-") != std::string::npos;
}

struct Pending {
  std::string shown;  // the plain path relative to the pair folder
  unsigned long long size = 0;
  bool done = false;
};

}  // namespace

struct PassProgress::Impl {
  ProgressPair pair;
  std::vector<Pending> pending;
  // side (0 inside, 1 outside) and the file's relative path as it lies there -> pending index
  std::map<std::pair<int, std::string>, size_t> bySource;
  // side the copy comes from and its plain relative path -> pending index
  std::map<std::pair<int, std::string>, size_t> byPlain;
  long filesTotal = 0;
  unsigned long long bytesTotal = 0;
  long filesDone = 0;
  unsigned long long bytesDone = 0;
  std::string current;

  int inotifyFd = -1;
  int stopFd = -1;
  std::atomic<bool> stop{false};
  std::unordered_map<int, std::pair<int, std::string>> watches;  // wd -> side, relative folder ("" or "a/b/")
  std::thread thread;

  std::string root(int side) const { return side == 0 ? pair.inside : pair.outside; }

  std::string plainOf(int side, const std::string& name) const {
    if (side == 0) return name;
    return pair.plainName ? pair.plainName(name) : std::string();
  }

  // The pending copies of one side: its files that are new or changed against its state.
  void plan(int side) {
    const auto times = readStateTimes(side == 0 ? pair.insideState : pair.outsideState);
    const std::string top = root(side);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (neverSynced(name)) {
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string full = it->path().string();
      const auto known = times.find(stateSpelling(full));
      if (known != times.end() && known->second == std::to_string(static_cast<long long>(st.st_mtime))) continue;
      const std::string rel = full.substr(top.size() + 1);
      const size_t slash = rel.rfind('/');
      const std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash + 1);
      const std::string plain = plainOf(side, name);
      const std::string shown = folder + (plain.empty() ? name : plain);
      bySource[{side, rel}] = pending.size();
      if (!plain.empty()) byPlain[{side, folder + plain}] = pending.size();
      pending.push_back({shown, static_cast<unsigned long long>(st.st_size), false});
      ++filesTotal;
      bytesTotal += static_cast<unsigned long long>(st.st_size);
    }
  }

  void watchTree(int side, const std::string& relFolder) {
    std::vector<std::string> folders{relFolder};
    while (!folders.empty() && watches.size() < kMaxWatches) {
      const std::string rel = folders.back();
      folders.pop_back();
      const std::string full = root(side) + "/" + rel;
      const int wd = ::inotify_add_watch(inotifyFd, full.c_str(),
                                         IN_CREATE | IN_MOVED_TO | IN_OPEN | IN_ONLYDIR | IN_DONT_FOLLOW);
      if (wd < 0) continue;
      watches[wd] = {side, rel};
      std::error_code ec;
      for (auto it = fs::directory_iterator(full, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(rel + it->path().filename().string() + "/");
      }
    }
  }

  void onEvent(const inotify_event& e) {
    const auto w = watches.find(e.wd);
    if (w == watches.end() || e.len == 0) return;
    const int side = w->second.first;
    const std::string name(e.name);
    const std::string rel = w->second.second + name;
    if (e.mask & IN_ISDIR) {
      if (e.mask & (IN_CREATE | IN_MOVED_TO)) watchTree(side, rel + "/");
      return;
    }
    if (e.mask & IN_OPEN) {
      const auto p = bySource.find({side, rel});
      if (p != bySource.end() && !pending[p->second].done) current = pending[p->second].shown;
      return;
    }
    if (name.empty() || name[0] == '.' || neverSynced(name)) return;
    // A file took its name on one side: the copy of the pending file of that plain name on
    // the other side is done.
    const std::string plain = plainOf(side, name);
    if (plain.empty()) return;
    const auto p = byPlain.find({1 - side, w->second.second + plain});
    if (p == byPlain.end() || pending[p->second].done) return;
    Pending& done = pending[p->second];
    done.done = true;
    ++filesDone;
    bytesDone += done.size;
    current = done.shown;
  }

  // samples holds the figures of earlier redraws, the pass's start first.
  void draw(std::deque<std::tuple<Clock::time_point, unsigned long long, long>>& samples) {
    const auto now = Clock::now();
    while (samples.size() > 1 && now - std::get<0>(samples[1]) >= kRateWindow) samples.pop_front();
    const auto& [t0, b0, f0] = samples.front();
    const double seconds = std::chrono::duration<double>(now - t0).count();
    const double bytesRate = seconds > 0 ? static_cast<double>(bytesDone - b0) / seconds : 0;
    const double filesRate = seconds > 0 ? static_cast<double>(filesDone - f0) / seconds : 0;
    samples.emplace_back(now, bytesDone, filesDone);
    winsize ws {};
    const size_t width = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    const std::string text = progressText(filesDone, std::max(filesTotal, filesDone), bytesDone,
                                          std::max(bytesTotal, bytesDone), bytesRate, filesRate, current, width - 1);
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cerr << '\r' << text << "\x1b[K" << std::flush;
    lineShown = true;
  }

  void run() {
    const auto start = Clock::now();
    // A pass with copies to make shows its totals at once; any other only when it takes a while.
    auto next = filesTotal > 0 ? start : start + kRedraw;
    std::deque<std::tuple<Clock::time_point, unsigned long long, long>> samples{{start, 0ULL, 0L}};
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      pollfd fds[2] = {{stopFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
      const int r = ::poll(fds, inotifyFd >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(0, wait)));
      if (stop.load() || (r > 0 && (fds[0].revents & POLLIN))) return;
      if (r > 0 && (fds[1].revents & POLLIN)) {
        for (;;) {
          const ssize_t n = ::read(inotifyFd, buf, sizeof buf);
          if (n <= 0) break;
          for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            onEvent(*e);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          }
        }
      }
      if (Clock::now() >= next) {
        draw(samples);
        next = Clock::now() + kRedraw;
      }
    }
  }
};

std::string terminalSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
      continue;
    }
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

void printLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(outputMutex);
  eraseLine();
  std::cerr << terminalSafe(text) << std::endl;
}

bool progressShown(ProgressMode mode, bool json) {
  if (json || mode == ProgressMode::Off) return false;
  return mode == ProgressMode::On || ::isatty(STDERR_FILENO) == 1;
}

PassProgress::PassProgress(const ProgressPair& pair) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.pair = pair;
  m.plan(0);
  m.plan(1);
  m.stopFd = ::eventfd(0, EFD_CLOEXEC);
  m.inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m.inotifyFd >= 0) {
    m.watchTree(0, "");
    m.watchTree(1, "");
  }
  if (m.stopFd >= 0) m.thread = std::thread([&m] { m.run(); });
}

PassProgress::~PassProgress() {
  Impl& m = *impl_;
  if (m.thread.joinable()) {
    m.stop = true;
    const uint64_t one = 1;
    if (::write(m.stopFd, &one, sizeof one) < 0) {
      // The thread then sees the flag at its next redraw.
    }
    m.thread.join();
  }
  {
    std::lock_guard<std::mutex> lock(outputMutex);
    eraseLine();
  }
  if (m.inotifyFd >= 0) ::close(m.inotifyFd);
  if (m.stopFd >= 0) ::close(m.stopFd);
}

std::string progressText(long filesDone, long filesTotal, unsigned long long bytesDone, unsigned long long bytesTotal,
                         double bytesPerSecond, double filesPerSecond, const std::string& currentFile, size_t width) {
  char files[128];
  std::snprintf(files, sizeof files, "%ld/%ld files, %s of %s, %s/s, %.0f files/s", filesDone, filesTotal,
                bytesText(static_cast<double>(bytesDone)).c_str(), bytesText(static_cast<double>(bytesTotal)).c_str(),
                bytesText(bytesPerSecond).c_str(), filesPerSecond);
  std::string text = files;
  const std::string current = terminalSafe(currentFile);
  if (!current.empty() && columns(text) + 6 < width) {
    const size_t room = width - columns(text) - 2;
    text += ": " + (columns(current) <= room ? current : "..." + lastColumns(current, room - 3));
  }
  return columns(text) > width ? firstColumns(text, width) : text;
}

}  // namespace ostsynchost
