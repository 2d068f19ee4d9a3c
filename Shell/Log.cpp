/*
 * Routes the extension's log lines to a rolling file in the data folder, or to the console when
 * there is no such folder. SetUpLogging makes that choice and configures only the root logger; the
 * three named loggers pass their events up to it. Message text is built separately, by
 * FormatLogMessage and Narrow, which return a substitute text when formatting or conversion fails.
 */
#include "Log.h"

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/log4cplus.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

#include "Utils.h"
#include "ostplatform/utf.h"

namespace ostshell {

namespace {

constexpr size_t kFormatBuffer = 4096;
// The logging library keeps its rolling files at 200 KiB at least.
constexpr long kMaxLogFileSize = 204800;
constexpr int kLogBackups = 3;
constexpr const char* kConsoleAppender = "OSTSHELL_CONSOLE";
constexpr const char* kPattern = "%-5p %D{%a %m/%d/%y %H:%M:%S} [%b:%L] %m%n";

// dir, a separator and name, within one path buffer.
bool composePath(const char16_t* dir, const char16_t* name, std::u16string& out) {
  // The text is built in full before it is measured, so out is filled even when the result is
  // false; the + 1 counts the terminator.
  out = std::u16string(dir) + u"/" + name;
  return out.size() + 1 <= kMaxPath;
}

// Created when the module loads and kept until it unloads.
struct Loggers {
  log4cplus::Logger shellRequest = log4cplus::Logger::getInstance("SHELLREQUEST");
  log4cplus::Logger utils = log4cplus::Logger::getInstance("UTILS");
  log4cplus::Logger shellExt = log4cplus::Logger::getInstance("OSTSHELLEXT");
};
Loggers& loggers() {
  // Built on first use, so a call made during another file's static initialisation still finds the
  // loggers ready.
  static Loggers all;
  return all;
}
// Forces that first use at load time; nothing reads the reference itself.
[[maybe_unused]] const Loggers& loadTimeLoggers = loggers();

}  // namespace

log4cplus::Logger& ShellRequestLog() { return loggers().shellRequest; }
log4cplus::Logger& UtilsLog() { return loggers().utils; }
log4cplus::Logger& ShellExtLog() { return loggers().shellExt; }

void Log::init(const char16_t* dir) {
  log4cplus::initialize();
  std::u16string properties, logFile;
  if (!composePath(dir, u"log.properties", properties)) {
    std::cerr << "Log::init() failed to convert properties path\n";
    return;
  }
  if (!composePath(dir, u"ostshell.log", logFile)) {
    std::cerr << "Log::init() failed to convert log path\n";
    return;
  }
  try {
    const std::string native = ostp::toNative(properties);
    std::error_code ec;
    // The properties are applied before the root's appenders are replaced below: log levels set
    // there stay in force, while appenders it gives the root do not. The error-code form of exists
    // reports a failed check as false instead of throwing.
    if (std::filesystem::exists(native, ec)) log4cplus::PropertyConfigurator::doConfigure(native);
  } catch (...) {
    std::cerr << "Log::init() Exception on Properties\n";
  }
  try {
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    // Set-up runs again for each handler; without this the root would gain another file appender
    // each time and repeat every line.
    root.removeAllAppenders();
    log4cplus::SharedAppenderPtr appender(
        new log4cplus::RollingFileAppender(ostp::toNative(logFile), kMaxLogFileSize, kLogBackups, true, false));
    appender->setLayout(std::make_unique<log4cplus::PatternLayout>(kPattern));
    root.addAppender(appender);
  } catch (...) {
    std::cerr << "Log::init() Exception on set appender.\n";
  }
}

void InitDefaultLogging() {
  log4cplus::initialize();
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  // Every handler runs the set-up: the console gets one appender, or every line would be
  // printed once for each handler made so far.
  if (!root.getAppender(kConsoleAppender)) {
    log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender());
    console->setName(kConsoleAppender);
    root.addAppender(console);
  }
  root.setLogLevel(log4cplus::INFO_LOG_LEVEL);
}

void SetUpLogging(char16_t* dataDir) {
  if (GetDataDir(dataDir))
    Log::init(dataDir);
  else
    InitDefaultLogging();
}

std::string FormatLogMessage(const char* format, ...) {
  try {
    char buffer[kFormatBuffer];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) throw std::runtime_error("format");
    std::string text(buffer);
    // vsnprintf returns the length the whole text needed, so n at or above the buffer size means a
    // cut. Example: 4095 bytes remain and the last two are E2 82, the start of a three-byte
    // character. lead stops at 4094, need is 3 but only 2 bytes are there, and the text shrinks to
    // 4093.
    if (size_t(n) >= sizeof buffer) {
      // Cut text ends at a whole character.
      size_t end = text.size();
      size_t lead = end;
      while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
      if (lead > 0) {
        const unsigned char c = static_cast<unsigned char>(text[lead - 1]);
        const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (end - (lead - 1) < need) text.resize(lead - 1);
      }
    }
    return text;
  } catch (...) {
    std::cerr << "Format log failed\n";
    return "! UNPRINTABLE LOG ENTRY !";
  }
}

std::string Narrow(std::u16string_view text) {
  std::string out;
  if (!ostp::encodeUtf8(text, out)) {
    // Text that cannot be encoded is rebuilt from nothing: ASCII stays, and every other UTF-16
    // unit becomes '?', so a surrogate pair gives two.
    out.clear();
    for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
  }
  return out;
}

}  // namespace ostshell
