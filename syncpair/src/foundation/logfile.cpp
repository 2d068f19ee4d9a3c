#include "foundation/logfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <log4cplus/helpers/loglog.h>
#include <log4cplus/helpers/timehelper.h>
#include <log4cplus/layout.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>

namespace Ostrel {

namespace {

// Lines gather this long before the writer writes them: while lines keep coming the writer
// wakes once per such time (each wake-up is a thread switch, so a busy engine's hundreds of
// lines a second are written in a few hundred writes, not one per line).
constexpr auto kGatherTime = std::chrono::milliseconds(5);
// A buffer this full is written by the statement that filled it.
constexpr size_t kBufferLimit = 1 << 20;

// The file appenders open in the process, so that what they hold is written at exit. Never
// destroyed: appenders may close after the process's exit handlers ran.
struct Appenders {
  std::mutex lock;
  std::vector<LogFileAppender*> open;
  bool exiting = false;
};

Appenders& appenders() {
  static Appenders* const all = new Appenders();
  return *all;
}

// At exit (or when the library is unloaded) every appender writes what it holds and its
// writer thread ends.
// Lines logged after that (by other threads, or by destructors that run later) are written
// as they come.
struct FlushAtExit {
  ~FlushAtExit() {
    std::vector<LogFileAppender*> open;
    {
      Appenders& all = appenders();
      std::lock_guard<std::mutex> guard(all.lock);
      all.exiting = true;
      open.swap(all.open);
    }
    for (LogFileAppender* a : open) a->writeThrough();
  }
} flushAtExit;

// A child made by fork() has none of its parent's threads: an appender whose writer was
// started before the fork writes its lines itself there. Before a fork every appender writes
// what it holds, so that the child does not write it again.
std::atomic<unsigned> forkGeneration{0};

[[maybe_unused]] const bool forkHandlers = [] {
  ::pthread_atfork([] { LogFileAppender::flushAll(); }, nullptr, [] { forkGeneration.fetch_add(1); });
  return true;
}();

}  // namespace

LogFileAppender::LogFileAppender(std::string file, int64_t maxBytes, int backups)
    : file_(std::move(file)), maxBytes_(maxBytes), backups_(backups) {
  {
    std::lock_guard<std::mutex> guard(writeLock_);
    open(false);
  }
  Appenders& all = appenders();
  std::lock_guard<std::mutex> guard(all.lock);
  if (all.exiting) {
    stopping_ = true;
  } else {
    all.open.push_back(this);
  }
}

LogFileAppender::~LogFileAppender() { destructorImpl(); }

void LogFileAppender::close() {
  if (closed) return;
  {
    Appenders& all = appenders();
    std::lock_guard<std::mutex> guard(all.lock);
    std::erase(all.open, this);
  }
  writeThrough();
  {
    std::lock_guard<std::mutex> guard(writeLock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  closed = true;
}

void LogFileAppender::writeThrough() {
  stopWriter();
  flush();
}

void LogFileAppender::stopWriter() {
  {
    std::lock_guard<std::mutex> guard(bufferLock_);
    stopping_ = true;
  }
  wake_.ring();
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  if (writerGeneration_ == forkGeneration.load()) {
    thread_.join();
  } else {
    thread_.detach();  // it runs in the parent only
  }
}

void LogFileAppender::setEngineLayout() {
  auto layout = std::make_unique<log4cplus::PatternLayout>(kEnginePattern);
  engineLayout_ = layout.get();
  setLayout(std::move(layout));
}

bool LogFileAppender::open(bool truncate) {
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666);
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
    size_ = static_cast<int64_t>(st.st_size);
    return true;
  }
  const int err = errno;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  retryAt_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  log4cplus::helpers::getLogLog().error(LOG4CPLUS_TEXT("Unable to open file: ") + file_ + LOG4CPLUS_TEXT(": ") +
                                        std::strerror(err));
  return false;
}

void LogFileAppender::rollOver() {
  ::close(fd_);
  fd_ = -1;
  if (backups_ > 0) {
    // The oldest backup goes; the others move one place up; the full file becomes ".1".
    for (int i = backups_ - 1; i >= 1; --i) {
      const std::string from = file_ + "." + std::to_string(i);
      ::rename(from.c_str(), (file_ + "." + std::to_string(i + 1)).c_str());
    }
    const std::string first = file_ + ".1";
    if (::rename(file_.c_str(), first.c_str()) != 0) {
      log4cplus::helpers::getLogLog().error(LOG4CPLUS_TEXT("Unable to roll over ") + file_ + LOG4CPLUS_TEXT(": ") +
                                            std::strerror(errno));
    }
  }
  open(true);
}

void LogFileAppender::writeAll(const char* at, size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd_, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      log4cplus::helpers::getLogLog().error(LOG4CPLUS_TEXT("Unable to write to ") + file_ + LOG4CPLUS_TEXT(": ") +
                                            std::strerror(errno));
      return;
    }
    at += n;
    left -= static_cast<size_t>(n);
    size_ += n;
  }
}

void LogFileAppender::writeOut(const std::string& text, const std::vector<uint32_t>& lengths) {
  // The lines go out in runs: a run ends where the file is full, which rolls before the next
  // line, so every line stays whole in one file.
  size_t at = 0;
  size_t line = 0;
  while (line < lengths.size()) {
    if (fd_ < 0) {
      if (std::chrono::steady_clock::now() < retryAt_ || !open(false)) return;
    }
    if (size_ > maxBytes_) {
      rollOver();
      if (fd_ < 0) return;
    }
    // Lines up to and including the one that takes the file past its limit.
    size_t runBytes = 0;
    int64_t projected = size_;
    while (line < lengths.size() && projected <= maxBytes_) {
      runBytes += lengths[line];
      projected += lengths[line];
      ++line;
    }
    writeAll(text.data() + at, runBytes);
    at += runBytes;
  }
}

void LogFileAppender::flush() {
  std::lock_guard<std::mutex> writing(writeLock_);
  {
    std::lock_guard<std::mutex> guard(bufferLock_);
    if (buffer_.empty()) return;
    writing_.swap(buffer_);
    writingLengths_.swap(lengths_);
  }
  writeOut(writing_, writingLengths_);
  writing_.clear();
  writingLengths_.clear();
}

void LogFileAppender::flushAll() {
  Appenders& all = appenders();
  std::lock_guard<std::mutex> guard(all.lock);
  for (LogFileAppender* a : all.open) a->flush();
}

void LogFileAppender::writer() {
  for (;;) {
    bool quiet = false;
    {
      std::lock_guard<std::mutex> guard(bufferLock_);
      if (stopping_) return;
      // No line came for a while: the next one rings.
      quiet = writerWaiting_ = buffer_.empty();
    }
    if (quiet) {
      wake_.wait();
      continue;
    }
    // More lines join the batch for a moment (only stopping rings meanwhile); while lines
    // keep coming, the writer comes back for them by itself every such moment.
    wake_.waitFor(kGatherTime);
    flush();
  }
}

void LogFileAppender::formatEngineLine(const log4cplus::spi::InternalLoggingEvent& event, std::string& out) {
  // "%-5p %D{%a %m/%d/%y %H:%M:%S} [%b:%L] %m%n": the time text changes once a second.
  const log4cplus::tstring& level = log4cplus::getLogLevelManager().toString(event.getLogLevel());
  out.append(level);
  if (level.size() < 5) out.append(5 - level.size(), ' ');
  out.push_back(' ');
  const std::time_t second = log4cplus::helpers::to_time_t(event.getTimestamp());
  if (second != stampSecond_) {
    struct tm local {};
    char text[64];
    const size_t n =
        ::localtime_r(&second, &local) != nullptr ? std::strftime(text, sizeof text, "%a %m/%d/%y %H:%M:%S", &local) : 0;
    stampText_.assign(text, n);
    stampSecond_ = second;
  }
  out.append(stampText_);
  out.append(" [");
  const log4cplus::tstring& file = event.getFile();
  const size_t slash = file.find_last_of('/');
  out.append(file, slash == log4cplus::tstring::npos ? 0 : slash + 1);
  out.push_back(':');
  char number[16];
  const auto written = std::to_chars(number, number + sizeof number, event.getLine());
  out.append(number, written.ec == std::errc() ? static_cast<size_t>(written.ptr - number) : 0);
  out.append("] ");
  out.append(event.getMessage());
  out.push_back('\n');
}

void LogFileAppender::append(const log4cplus::spi::InternalLoggingEvent& event) {
  // The logging library holds the appender's lock: one statement at a time is here.
  const std::string* text = &line_;
  line_.clear();
  if (engineLayout_ != nullptr && layout.get() == engineLayout_) {
    formatEngineLine(event, line_);
  } else {
    text = &formatEvent(event);
  }
  bool writeNow = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(bufferLock_);
    wake = writerWaiting_;
    writerWaiting_ = false;
    buffer_.append(*text);
    lengths_.push_back(static_cast<uint32_t>(text->size()));
    writeNow = stopping_ || buffer_.size() >= kBufferLimit;
    if (!writeNow) {
      if (!thread_.joinable()) {
        writerGeneration_ = forkGeneration.load();
        thread_ = std::thread([this] { writer(); });
      } else if (writerGeneration_ != forkGeneration.load()) {
        writeNow = true;
      }
    }
  }
  if (writeNow) {
    flush();
  } else if (wake) {
    wake_.ring();
  }
}

}  // namespace Ostrel
