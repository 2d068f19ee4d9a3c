#include "logcapture.h"

#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

namespace ostest {

struct LogCapture::Sink {
  mutable std::mutex mu;
  std::vector<LogLine> lines;
};

namespace {

class CaptureAppender : public log4cplus::Appender {
 public:
  explicit CaptureAppender(std::shared_ptr<LogCapture::Sink> sink) : sink_(std::move(sink)) {}
  ~CaptureAppender() override { destructorImpl(); }
  void close() override { closed = true; }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    std::lock_guard<std::mutex> lock(sink_->mu);
    sink_->lines.push_back({event.getLogLevel(), event.getMessage()});
  }

 private:
  std::shared_ptr<LogCapture::Sink> sink_;
};

}  // namespace

LogCapture::LogCapture(log4cplus::Logger& logger)
    : logger_(logger),
      oldLevel_(logger.getLogLevel()),
      oldAdditivity_(logger.getAdditivity()),
      sink_(std::make_shared<Sink>()),
      appender_(new CaptureAppender(sink_)) {
  logger_.addAppender(appender_);
  logger_.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
  logger_.setAdditivity(false);  // keep the console quiet while capturing
}

LogCapture::~LogCapture() {
  logger_.removeAppender(appender_);
  logger_.setLogLevel(oldLevel_);
  logger_.setAdditivity(oldAdditivity_);
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(sink_->mu);
  return sink_->lines;
}

bool LogCapture::contains(log4cplus::LogLevel level, const std::string& text) const {
  std::lock_guard<std::mutex> lock(sink_->mu);
  for (const auto& l : sink_->lines)
    if (l.level == level && l.text.find(text) != std::string::npos) return true;
  return false;
}

size_t LogCapture::count(log4cplus::LogLevel level) const {
  std::lock_guard<std::mutex> lock(sink_->mu);
  size_t n = 0;
  for (const auto& l : sink_->lines) n += l.level == level ? 1 : 0;
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(sink_->mu);
  sink_->lines.clear();
}

}  // namespace ostest
