#pragma once
// Engine logging: the module loggers, the console default, the log-folder set-up and the
// log statement that every engine source uses.
//
// A statement names its verbosity (-1 FATAL, 0 ERROR, 1 INFO, 2 and 3 DEBUG); the level test
// comes before any argument is evaluated. Formats are printf formats as the engine has
// always written them: "%ls" takes wide text (std::u16string or const char16_t*), and the
// integer conversions without "ll" print 32-bit values, so "%lu" of -1 shows 4294967295.
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Ostrel {

namespace Log {
log4cplus::Logger& syncPair();     // "SYNCPAIR"
log4cplus::Logger& copyHandler();  // "COPYHANDLER"
log4cplus::Logger& ignoreFilter(); // "IGNOREFILTER"
log4cplus::Logger& cryptoHelper(); // "CRYPTOHELPER"

// Points file logging at an existing folder: "log.properties" when present, then the
// rolling "syncpair.log" appender in place of every root appender.
void init(const std::filesystem::path& folder);
// The log file's lines are written a moment after their statements, in batches: this writes
// every line logged so far before it returns.
void flush();
}  // namespace Log

// Adds a console appender to the root logger and sets the root level to INFO.
void InitDefaultLogging();
bool IsEnvSet(const char* name);

constexpr log4cplus::LogLevel levelForVerbosity(int verbosity) {
  return verbosity < 0   ? log4cplus::FATAL_LOG_LEVEL
         : verbosity == 0 ? log4cplus::ERROR_LOG_LEVEL
         : verbosity == 1 ? log4cplus::INFO_LOG_LEVEL
                          : log4cplus::DEBUG_LOG_LEVEL;
}

// One formatting argument, with its value as printf would have taken it on the original.
// Text is not copied: an argument views the caller's text, which lives until the end of the
// log statement (the full expression the argument is made and formatted in); wide text becomes
// UTF-8 only as the line is formatted. A text that the argument had to make (a path's native
// form) is kept in the argument itself.
struct LogArg {
  enum class Kind { Int, UInt, Double, Str, WStr, Ptr };
  explicit LogArg(Kind k) : kind(k) {}
  Kind kind;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  const void* p = nullptr;
  std::string_view text;     // narrow text (Str), up to its first zero
  std::u16string_view wide;  // wide text (WStr), up to its first zero unit
  std::string kept;          // narrow text the argument owns, when owned is set
  bool owned = false;
  std::string_view narrow() const { return owned ? std::string_view(kept) : text; }
};
LogArg makeLogArg(const std::u16string& v);
LogArg makeLogArg(const char16_t* v);
LogArg makeLogArg(const std::string& v);
LogArg makeLogArg(const char* v);
LogArg makeLogArg(std::string_view v);
LogArg makeLogArg(std::u16string_view v);
inline LogArg makeLogArg(char* v) { return makeLogArg(static_cast<const char*>(v)); }
inline LogArg makeLogArg(char16_t* v) { return makeLogArg(static_cast<const char16_t*>(v)); }
LogArg makeLogArg(const std::filesystem::path& v);
inline LogArg makeLogArg(double v) { LogArg a{LogArg::Kind::Double}; a.d = v; return a; }
inline LogArg makeLogArg(float v) { return makeLogArg(static_cast<double>(v)); }
inline LogArg makeLogArg(bool v) { LogArg a{LogArg::Kind::Int}; a.i = v ? 1 : 0; return a; }
template <typename T>
  requires(std::is_integral_v<T> || std::is_enum_v<T>)
LogArg makeLogArg(T v) {
  if constexpr (std::is_enum_v<T>) {
    return makeLogArg(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_signed_v<T>) {
    LogArg a{LogArg::Kind::Int};
    a.i = static_cast<int64_t>(v);
    return a;
  } else {
    LogArg a{LogArg::Kind::UInt};
    a.u = static_cast<uint64_t>(v);
    return a;
  }
}
template <typename T>
  requires(std::is_pointer_v<T*> && !std::is_same_v<std::remove_cv_t<T>, char> &&
           !std::is_same_v<std::remove_cv_t<T>, char16_t>)
LogArg makeLogArg(T* v) {
  LogArg a{LogArg::Kind::Ptr};
  a.p = static_cast<const void*>(v);
  return a;
}

// Formats into at most 4096 characters. Never throws: a format it cannot apply to its
// arguments gives "! UNPRINTABLE LOG ENTRY !" and a line on standard error.
std::string FormatLogMessageArgs(const char* format, const LogArg* args, size_t count) noexcept;
template <typename... A>
std::string FormatLogMessage(const char* format, const A&... args) noexcept {
  try {
    const std::array<LogArg, sizeof...(A)> made{makeLogArg(args)...};
    return FormatLogMessageArgs(format, made.data(), made.size());
  } catch (...) {
    return FormatLogMessageArgs(nullptr, nullptr, 0);
  }
}
constexpr size_t kLogMessageLimit = 4096;
inline constexpr const char* kUnprintable = "! UNPRINTABLE LOG ENTRY !";

}  // namespace Ostrel

// Free functions, the ignore filter and the crypto helper: "l:%d %s() ".
#define OST_LOG(loggerExpr, verbosity, fmt, ...)                                                    \
  do {                                                                                             \
    log4cplus::Logger& ost_lg_ = (loggerExpr);                                                     \
    constexpr log4cplus::LogLevel ost_lv_ = ::Ostrel::levelForVerbosity(verbosity);                \
    if (ost_lg_.isEnabledFor(ost_lv_)) {                                                           \
      ost_lg_.forcedLog(ost_lv_,                                                                   \
                        ::Ostrel::FormatLogMessage("l:%d %s() " fmt, (verbosity), __func__ __VA_OPT__(, ) __VA_ARGS__), \
                        __FILE__, __LINE__, __PRETTY_FUNCTION__);                                  \
    }                                                                                              \
  } while (0)

// Methods of the sync pair and the copy handler: "l:%d (%p) %s() ".
#define OST_LOG_OBJ(loggerExpr, verbosity, fmt, ...)                                                \
  do {                                                                                             \
    log4cplus::Logger& ost_lg_ = (loggerExpr);                                                     \
    constexpr log4cplus::LogLevel ost_lv_ = ::Ostrel::levelForVerbosity(verbosity);                \
    if (ost_lg_.isEnabledFor(ost_lv_)) {                                                           \
      ost_lg_.forcedLog(ost_lv_,                                                                   \
                        ::Ostrel::FormatLogMessage("l:%d (%p) %s() " fmt, (verbosity),             \
                                                   static_cast<const void*>(this), __func__ __VA_OPT__(, ) __VA_ARGS__), \
                        __FILE__, __LINE__, __PRETTY_FUNCTION__);                                  \
    }                                                                                              \
  } while (0)

// Status lines ("{ST}\t..."): no prefix.
#define OST_LOG_PLAIN(loggerExpr, verbosity, fmt, ...)                                              \
  do {                                                                                             \
    log4cplus::Logger& ost_lg_ = (loggerExpr);                                                     \
    constexpr log4cplus::LogLevel ost_lv_ = ::Ostrel::levelForVerbosity(verbosity);                \
    if (ost_lg_.isEnabledFor(ost_lv_)) {                                                           \
      ost_lg_.forcedLog(ost_lv_, ::Ostrel::FormatLogMessage(fmt __VA_OPT__(, ) __VA_ARGS__),       \
                        __FILE__, __LINE__, __PRETTY_FUNCTION__);                                  \
    }                                                                                              \
  } while (0)
