#pragma once
// Collects what one of the engine's module loggers emits, at every level, for as long as it
// lives; the logger's level and appenders are put back afterwards.
#include <log4cplus/logger.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ostest {

struct LogLine {
  log4cplus::LogLevel level;
  std::string text;
};

class LogCapture {
 public:
  explicit LogCapture(log4cplus::Logger& logger);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // True when a line at this level contains the text.
  bool contains(log4cplus::LogLevel level, const std::string& text) const;
  size_t count(log4cplus::LogLevel level) const;
  void clear();

  struct Sink;

 private:
  log4cplus::Logger logger_;
  log4cplus::LogLevel oldLevel_;
  bool oldAdditivity_;
  std::shared_ptr<Sink> sink_;
  log4cplus::SharedAppenderPtr appender_;
};

}  // namespace ostest
