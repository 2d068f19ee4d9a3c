#pragma once
// The engine's log file: a rolling file appender that writes each event with one write(2) on
// a descriptor opened for appending, and keeps the size it wrote instead of asking the file
// for its position. Every line is in the file when the statement returns; when the file has
// grown past its limit it is renamed to "<name>.1" (replacing an older one) and a new file is
// started before the next line is written.
#include <log4cplus/appender.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace Ostrel {

class LogFileAppender : public log4cplus::Appender {
 public:
  // backups: 0 truncates the file when it is full, 1 or more keep that many older files
  // ("<name>.1" the newest).
  LogFileAppender(std::string file, int64_t maxBytes, int backups);
  ~LogFileAppender() override;
  void close() override;

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override;

 private:
  bool open(bool truncate);
  void rollOver();

  const std::string file_;
  const int64_t maxBytes_;
  const int backups_;
  int fd_ = -1;
  int64_t size_ = 0;
  // A file that could not be opened is tried again after a second, not at every line.
  std::chrono::steady_clock::time_point retryAt_{};
};

}  // namespace Ostrel
