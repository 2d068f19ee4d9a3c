#include "foundation/log.h"

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "foundation/logfile.h"
#include "ostplatform/utf.h"

namespace Ostrel {

// The logging library's initializer lives for the process: loggers are still used by other
// objects' destructors at exit. Kept in a variable the optimizer cannot drop, so leak checks see
// it reachable.
log4cplus::Initializer* loggingLibrary = nullptr;

namespace {

void ensureLoggingLibrary() {
  static const bool done = (loggingLibrary = new log4cplus::Initializer(), true);
  (void)done;
}

log4cplus::Logger& moduleLogger(log4cplus::Logger*& slot, const char* name) {
  if (slot == nullptr) {
    ensureLoggingLibrary();
    slot = new log4cplus::Logger(log4cplus::Logger::getInstance(name));
  }
  return *slot;
}

// The module loggers are made during static initialisation, before a host can call in.
log4cplus::Logger* g_syncPair = nullptr;
log4cplus::Logger* g_copyHandler = nullptr;
log4cplus::Logger* g_ignoreFilter = nullptr;
log4cplus::Logger* g_cryptoHelper = nullptr;

struct ModuleLoggers {
  ModuleLoggers() {
    Log::syncPair();
    Log::copyHandler();
    Log::ignoreFilter();
    Log::cryptoHelper();
  }
} g_moduleLoggers;

constexpr long kRollSize = 209715200;  // 200 MiB
constexpr int kRollBackups = 1;

}  // namespace

namespace Log {

log4cplus::Logger& syncPair() { return moduleLogger(g_syncPair, "SYNCPAIR"); }
log4cplus::Logger& copyHandler() { return moduleLogger(g_copyHandler, "COPYHANDLER"); }
log4cplus::Logger& ignoreFilter() { return moduleLogger(g_ignoreFilter, "IGNOREFILTER"); }
log4cplus::Logger& cryptoHelper() { return moduleLogger(g_cryptoHelper, "CRYPTOHELPER"); }

void init(const std::filesystem::path& folder) {
  ensureLoggingLibrary();
  const std::filesystem::path properties = folder / "log.properties";
  const std::filesystem::path logFile = folder / "syncpair.log";
  std::error_code ec;

  if (std::filesystem::exists(properties, ec)) {
    try {
      log4cplus::PropertyConfigurator::doConfigure(properties.string(), log4cplus::Logger::getDefaultHierarchy(), 0);
    } catch (...) {
      std::cerr << "Log::init() Exception on Properties\n";
    }
  }

  log4cplus::SharedAppenderPtr appender;
  try {
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    auto* file = new LogFileAppender(logFile.string(), kRollSize, kRollBackups);
    appender = log4cplus::SharedAppenderPtr(file);
    file->setEngineLayout();
    root.addAppender(appender);
  } catch (...) {
    std::cerr << "Log::init() Exception on set appender.\n";
    appender = log4cplus::SharedAppenderPtr();
  }

  if (!std::filesystem::exists(properties, ec)) {
    if (IsEnvSet("SYNCPAIRTRACE")) {
      if (appender) appender->setThreshold(log4cplus::DEBUG_LOG_LEVEL);
      log4cplus::Logger::getRoot().setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
    } else if (appender) {
      appender->setThreshold(log4cplus::INFO_LOG_LEVEL);
    }
  }
}

void flush() { LogFileAppender::flushAll(); }

}  // namespace Log

void InitDefaultLogging() {
  ensureLoggingLibrary();
  log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(false, false));
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  root.addAppender(console);
  root.setLogLevel(log4cplus::INFO_LOG_LEVEL);
}

bool IsEnvSet(const char* name) { return name != nullptr && std::getenv(name) != nullptr; }

LogArg makeLogArg(const std::u16string& v) { return makeLogArg(std::u16string_view(v)); }
LogArg makeLogArg(const char16_t* v) { return makeLogArg(v == nullptr ? std::u16string_view(u"(null)") : std::u16string_view(v)); }
LogArg makeLogArg(std::u16string_view v) {
  LogArg a{LogArg::Kind::WStr};
  // Call sites hand over whole strings where the engine always passed C strings: an
  // argument ends at its first zero unit and the rest of the line still prints.
  a.wide = v.substr(0, v.find(u'\0'));
  return a;
}
LogArg makeLogArg(const std::string& v) { return makeLogArg(std::string_view(v)); }
LogArg makeLogArg(const char* v) { return makeLogArg(std::string_view(v == nullptr ? "(null)" : v)); }
LogArg makeLogArg(std::string_view v) {
  LogArg a{LogArg::Kind::Str};
  a.text = v.substr(0, v.find('\0'));
  return a;
}
LogArg makeLogArg(const std::filesystem::path& v) {
  LogArg a{LogArg::Kind::Str};
  a.kept = v.string();
  a.kept.resize(std::min(a.kept.size(), a.kept.find('\0')));
  a.owned = true;
  return a;
}

namespace {

struct FormatError {};

// Appends the UTF-8 of wide text. Log text shows every unit: a lone surrogate becomes U+FFFD
// rather than failing the line.
void appendUtf8(std::string& out, std::u16string_view v) {
  thread_local std::string utf8;
  if (!ostp::encodeUtf8(v, utf8)) {
    std::u16string fixed(v);
    for (size_t i = 0; i < fixed.size(); ++i) {
      const char16_t c = fixed[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < fixed.size() && fixed[i + 1] >= 0xDC00 && fixed[i + 1] <= 0xDFFF) {
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        fixed[i] = 0xFFFD;
      }
    }
    ostp::encodeUtf8(fixed, utf8);
  }
  out.append(utf8);
}

// A number in plain form (no flags, width or precision), as snprintf would write it.
template <class T>
void appendNumber(std::string& out, T value, int base) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// Applies one conversion specification to one argument with the platform's snprintf,
// after rewriting the length modifier to the width the original's ABI gave the value.
void formatOne(std::string& out, std::string spec, char conv, const std::string& length, const LogArg* arg) {
  char buf[512];
  auto emit = [&](const std::string& f, auto value) {
    const int n = std::snprintf(buf, sizeof buf, f.c_str(), value);
    if (n < 0) throw FormatError{};
    if (static_cast<size_t>(n) < sizeof buf) {
      out.append(buf, static_cast<size_t>(n));
    } else {
      std::string big(static_cast<size_t>(n) + 1, '\0');
      std::snprintf(big.data(), big.size(), f.c_str(), value);
      out.append(big.data(), static_cast<size_t>(n));
    }
  };
  if (arg == nullptr) throw FormatError{};
  switch (conv) {
    case 'd':
    case 'i': {
      int64_t v;
      if (arg->kind == LogArg::Kind::Int) v = arg->i;
      else if (arg->kind == LogArg::Kind::UInt) v = static_cast<int64_t>(arg->u);
      else throw FormatError{};
      if (length == "ll" || length == "I64" || length == "j" || length == "z" || length == "t") {
      } else if (length == "hh") {
        v = static_cast<int8_t>(v);
      } else if (length == "h") {
        v = static_cast<int16_t>(v);
      } else {
        v = static_cast<int32_t>(v);
      }
      if (spec == "%") {
        appendNumber(out, v, 10);
        return;
      }
      emit(spec + "lld", static_cast<long long>(v));
      return;
    }
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'c': {
      uint64_t v;
      if (arg->kind == LogArg::Kind::Int) v = static_cast<uint64_t>(arg->i);
      else if (arg->kind == LogArg::Kind::UInt) v = arg->u;
      else throw FormatError{};
      if (conv == 'c') {
        emit(spec + "c", static_cast<int>(static_cast<unsigned char>(v)));
        return;
      }
      if (length == "ll" || length == "I64" || length == "j" || length == "z" || length == "t") {
      } else if (length == "hh") {
        v = static_cast<uint8_t>(v);
      } else if (length == "h") {
        v = static_cast<uint16_t>(v);
      } else {
        v = static_cast<uint32_t>(v);
      }
      if (spec == "%" && conv != 'X') {
        appendNumber(out, v, conv == 'u' ? 10 : conv == 'x' ? 16 : 8);
        return;
      }
      emit(spec + "ll" + conv, static_cast<unsigned long long>(v));
      return;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      double v;
      if (arg->kind == LogArg::Kind::Double) v = arg->d;
      else if (arg->kind == LogArg::Kind::Int) v = static_cast<double>(arg->i);
      else if (arg->kind == LogArg::Kind::UInt) v = static_cast<double>(arg->u);
      else throw FormatError{};
      emit(spec + conv, v);
      return;
    }
    case 's':
    case 'S': {
      // "%s" takes narrow text, "%ls" and "%S" wide text; both arrive here as UTF-8.
      if (arg->kind != LogArg::Kind::Str && arg->kind != LogArg::Kind::WStr) throw FormatError{};
      if (spec == "%") {
        if (arg->kind == LogArg::Kind::Str) out.append(arg->narrow());
        else appendUtf8(out, arg->wide);
      } else {
        std::string text;
        if (arg->kind == LogArg::Kind::Str) text = arg->narrow();
        else appendUtf8(text, arg->wide);
        emit(spec + "s", text.c_str());
      }
      return;
    }
    case 'p': {
      if (arg->kind != LogArg::Kind::Ptr) throw FormatError{};
      if (spec == "%") {
        // As the C library writes a pointer: "(nil)", or "0x" and its lowercase hex digits.
        if (arg->p == nullptr) {
          out.append("(nil)");
        } else {
          out.append("0x");
          appendNumber(out, reinterpret_cast<uintptr_t>(arg->p), 16);
        }
        return;
      }
      emit(spec + "p", arg->p);
      return;
    }
    default:
      throw FormatError{};
  }
}

std::string formatAll(const char* format, const LogArg* args, size_t count) {
  // Room for the whole line at once: the format, its texts and a few numbers.
  size_t room = std::strlen(format) + 24 * count;
  for (size_t i = 0; i < count; ++i) room += args[i].narrow().size() + args[i].wide.size();
  std::string out;
  out.reserve(std::min(room, kLogMessageLimit + 1));
  size_t next = 0;
  const char* f = format;
  while (*f != '\0') {
    if (*f != '%') {
      const char* start = f;
      while (*f != '\0' && *f != '%') ++f;
      out.append(start, static_cast<size_t>(f - start));
      continue;
    }
    ++f;
    if (*f == '%') {
      out.push_back('%');
      ++f;
      continue;
    }
    std::string spec = "%";
    while (*f != '\0' && std::strchr("-+ #0", *f) != nullptr) spec.push_back(*f++);
    if (*f == '*') {
      const LogArg* w = next < count ? &args[next++] : nullptr;
      if (w == nullptr || (w->kind != LogArg::Kind::Int && w->kind != LogArg::Kind::UInt)) throw FormatError{};
      spec += std::to_string(w->kind == LogArg::Kind::Int ? static_cast<int32_t>(w->i) : static_cast<int32_t>(w->u));
      ++f;
    } else {
      while (*f >= '0' && *f <= '9') spec.push_back(*f++);
    }
    if (*f == '.') {
      spec.push_back(*f++);
      if (*f == '*') {
        const LogArg* w = next < count ? &args[next++] : nullptr;
        if (w == nullptr || (w->kind != LogArg::Kind::Int && w->kind != LogArg::Kind::UInt)) throw FormatError{};
        spec += std::to_string(w->kind == LogArg::Kind::Int ? static_cast<int32_t>(w->i) : static_cast<int32_t>(w->u));
        ++f;
      } else {
        while (*f >= '0' && *f <= '9') spec.push_back(*f++);
      }
    }
    std::string length;
    if (std::strncmp(f, "I64", 3) == 0) {
      length = "I64";
      f += 3;
    } else {
      while (*f != '\0' && std::strchr("hlLjzt", *f) != nullptr) length.push_back(*f++);
    }
    if (*f == '\0') throw FormatError{};
    const char conv = *f++;
    if (length == "L") length.clear();
    const LogArg* arg = next < count ? &args[next++] : nullptr;
    formatOne(out, spec, conv, length, arg);
    if (out.size() > kLogMessageLimit) break;
  }
  return out;
}

}  // namespace

std::string FormatLogMessageArgs(const char* format, const LogArg* args, size_t count) noexcept {
  try {
    if (format == nullptr) throw FormatError{};
    std::string text = formatAll(format, args, count);
    if (text.size() > kLogMessageLimit) text.resize(kLogMessageLimit);
    // The message ends at its first zero character, as a C buffer would.
    const auto zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return text;
  } catch (...) {
    std::fputs("Format log failed\n", stderr);
    // Out of memory the marker's own text may not be had either: an empty line then, never
    // an exception out of this function.
    try {
      return kUnprintable;
    } catch (...) {
      return {};
    }
  }
}

}  // namespace Ostrel
