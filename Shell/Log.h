#pragma once
// Logging of the extension: three named loggers, the set-up that points the root logger at the
// rolling log file of the data folder, and the statement macro that formats a message only when
// its logger is enabled for the level.
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <string>
#include <string_view>

namespace ostshell {

log4cplus::Logger& ShellRequestLog();  // "SHELLREQUEST"
log4cplus::Logger& UtilsLog();         // "UTILS"
log4cplus::Logger& ShellExtLog();      // "OSTSHELLEXT"

namespace Log {
// Applies "log.properties" of dir when it exists, then replaces the root logger's appenders by
// the rolling file appender on "ostshell.log" in dir.
void init(const char16_t* dir);
}  // namespace Log

// Console logging at level INFO, for when there is no data folder.
void InitDefaultLogging();

// The set-up that the handler and the exported entry run: the data folder's log when there is
// one, else the console. dataDir (260 characters) receives the data folder.
void SetUpLogging(char16_t* dataDir);

// printf-style formatting into 4095 bytes at most (longer text is cut, never inside a UTF-8
// sequence); "! UNPRINTABLE LOG ENTRY !" when the format cannot be applied.
std::string FormatLogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// UTF-8 of a wide text, for a log argument.
std::string Narrow(std::u16string_view text);

}  // namespace ostshell

#define OSTLOG(logger, level, ...)                                                                  \
  do {                                                                                              \
    log4cplus::Logger& ostLogger_ = (logger);                                                       \
    if (ostLogger_.isEnabledFor(log4cplus::level##_LOG_LEVEL))                                      \
      ostLogger_.forcedLog(log4cplus::level##_LOG_LEVEL, ::ostshell::FormatLogMessage(__VA_ARGS__), \
                           __FILE__, __LINE__);                                                     \
  } while (0)
