#include "foundation/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <log4cplus/helpers/loglog.h>
#include <log4cplus/layout.h>

namespace Ostrel {

LogFileAppender::LogFileAppender(std::string file, int64_t maxBytes, int backups)
    : file_(std::move(file)), maxBytes_(maxBytes), backups_(backups) {
  open(false);
}

LogFileAppender::~LogFileAppender() { destructorImpl(); }

void LogFileAppender::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  closed = true;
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
  errorHandler->error(LOG4CPLUS_TEXT("Unable to open file: ") + file_ + LOG4CPLUS_TEXT(": ") + std::strerror(err));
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

void LogFileAppender::append(const log4cplus::spi::InternalLoggingEvent& event) {
  if (fd_ < 0) {
    if (std::chrono::steady_clock::now() < retryAt_ || !open(false)) return;
  }
  // A full file rolls before the next line, so the line just written stays in the file.
  if (size_ > maxBytes_) {
    rollOver();
    if (fd_ < 0) return;
  }
  // The layout's text lands in a buffer of the calling thread; the appender's lock is held.
  const log4cplus::tstring& text = formatEvent(event);
  const char* at = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      log4cplus::helpers::getLogLog().error(LOG4CPLUS_TEXT("Unable to write to ") + file_ + LOG4CPLUS_TEXT(": ") +
                                            std::strerror(errno));
      break;
    }
    at += n;
    left -= static_cast<size_t>(n);
    size_ += n;
  }
}

}  // namespace Ostrel
