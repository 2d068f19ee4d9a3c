#pragma once
// The engine's log file: a rolling file appender on a descriptor opened for appending. A
// statement only adds its line to a buffer; a writer thread of the appender writes what has
// gathered a few milliseconds after the first line of a batch came (one write(2) for many
// lines), so a line is in the file a few milliseconds after its statement, in the order the
// statements ran, whichever thread made them. flush() (and Log::flush()) writes at once; what
// is buffered when the appender closes or the process exits is written then. The appender
// keeps the size it wrote instead of asking the file for its position; once the file has grown
// past its limit it is renamed to "<name>.1" (replacing an older one) and a new file is
// started before the next line is written.
#include <log4cplus/appender.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/wakeup.h"

namespace Ostrel {

class LogFileAppender : public log4cplus::Appender {
 public:
  // backups: 0 truncates the file when it is full, 1 or more keep that many older files
  // ("<name>.1" the newest).
  LogFileAppender(std::string file, int64_t maxBytes, int backups);
  ~LogFileAppender() override;
  void close() override;

  // Gives the appender the engine's file layout ("%-5p %D{%a %m/%d/%y %H:%M:%S} [%b:%L] %m%n"),
  // which it then applies itself, without the layout's per-line work; a layout set later is
  // used as it is.
  void setEngineLayout();
  // Writes every line buffered so far before it returns.
  void flush();
  // flush() of every file appender open in the process.
  static void flushAll();
  // Writes what is buffered, ends the writer thread, and from then on writes each line as it
  // comes (as at exit).
  void writeThrough();

  // The engine's layout, as setEngineLayout gives it to the layout classes.
  static constexpr const char* kEnginePattern = "%-5p %D{%a %m/%d/%y %H:%M:%S} [%b:%L] %m%n";

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override;

 private:
  // Under writeLock_.
  bool open(bool truncate);
  void rollOver();
  void writeOut(const std::string& text, const std::vector<uint32_t>& lengths);
  void writeAll(const char* at, size_t left);

  void formatEngineLine(const log4cplus::spi::InternalLoggingEvent& event, std::string& out);
  void writer();
  // Stops the writer thread (after it wrote what it holds); later lines are written at once.
  void stopWriter();

  const std::string file_;
  const int64_t maxBytes_;
  const int backups_;

  // The output side, under writeLock_.
  std::mutex writeLock_;
  int fd_ = -1;
  int64_t size_ = 0;
  // A file that could not be opened is tried again after a second, not at every batch.
  std::chrono::steady_clock::time_point retryAt_{};
  std::string writing_;
  std::vector<uint32_t> writingLengths_;

  // The lines waiting, each line's length beside them, under bufferLock_.
  std::mutex bufferLock_;
  std::string buffer_;
  std::vector<uint32_t> lengths_;
  bool stopping_ = false;  // the writer leaves; lines go straight to the file
  bool writerWaiting_ = false;  // the writer waits for a line to ring (no line for a while)
  Wakeup wake_;                 // rung by the first line after a quiet while, and to stop
  std::thread thread_;
  unsigned writerGeneration_ = 0;  // the process's fork generation when the writer started

  // Formatting state, under the appender's own lock (the logging library's, held in append).
  const log4cplus::Layout* engineLayout_ = nullptr;
  std::time_t stampSecond_ = -1;
  std::string stampText_;
  std::string line_;
};

}  // namespace Ostrel
