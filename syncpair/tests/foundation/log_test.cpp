#include "foundation/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "addresslimit.h"
#include "foundation/logfile.h"
#include "scratchdir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every test starts from a root logger without appenders, as after library load.
class Logging : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    ::unsetenv("SYNCPAIRTRACE");
    // A console write that failed in an earlier test of this program (one that limits the file
    // size, with stdout redirected to a file past the limit) leaves std::cout failed, and every
    // console line after it unwritten.
    std::cout.clear();
    log4cplus::Logger::getRoot().removeAllAppenders();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::INFO_LOG_LEVEL);
    for (auto* lg : {&Ostrel::Log::syncPair(), &Ostrel::Log::copyHandler(), &Ostrel::Log::ignoreFilter()}) {
      lg->setLogLevel(log4cplus::NOT_SET_LOG_LEVEL);
    }
  }
  ostest::ScratchDir dir_;
};

struct Pair {  // stands in for a sync pair method's "this"
  void logAdd() { OST_LOG_OBJ(Ostrel::Log::syncPair(), 1, "ADD: %ls [%lu] %ls", std::u16string(u"a.txt"), 5, std::u16string(u"x")); }
};

TEST_F(Logging, FormatterTable) {
  const std::u16string wide = u"caf\u00E9 \u20AC";
  EXPECT_EQ(Ostrel::FormatLogMessage("%ls|%s|%d", wide, "narrow", 7), "caf\xC3\xA9 \xE2\x82\xAC|narrow|7");
  // Integers print as the 32-bit values they were on the original platform.
  EXPECT_EQ(Ostrel::FormatLogMessage("%lu %d %u %x", -1, -1, -1, -1), "4294967295 -1 4294967295 ffffffff");
  EXPECT_EQ(Ostrel::FormatLogMessage("%lld %llu", int64_t{-5000000000}, uint64_t{5000000000}), "-5000000000 5000000000");
  EXPECT_EQ(Ostrel::FormatLogMessage("%5.2f%%", 3.14159), " 3.14%");
  EXPECT_EQ(Ostrel::FormatLogMessage("[%-4s][%3d]", "a", 7), "[a   ][  7]");
  EXPECT_EQ(Ostrel::FormatLogMessage("%ls", std::u16string{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
  // Plain numbers and pointers as the C library writes them, with and without flags.
  char expected[96];
  std::snprintf(expected, sizeof expected, "%p|%p|%5p", static_cast<const void*>(&wide), nullptr,
                static_cast<const void*>(nullptr));
  EXPECT_EQ(Ostrel::FormatLogMessage("%p|%p|%5p", static_cast<const void*>(&wide), static_cast<const void*>(nullptr),
                                     static_cast<const void*>(nullptr)),
            expected);
  EXPECT_EQ(Ostrel::FormatLogMessage("%i %d %o %X %x %hd %hhu %c", 0, INT32_MIN, 8, 255, 0, 70000, 300, 'A'),
            "0 -2147483648 10 FF 0 4464 44 A");
  // A text argument ends at its first zero, as a C string does; the line goes on after it.
  EXPECT_EQ(Ostrel::FormatLogMessage("[%s] [%ls] [%5s] end", std::string("ab\0cd", 5), std::u16string(u"x\0y", 3),
                                     std::string("z\0zz", 4)),
            "[ab] [x] [    z] end");
}

TEST_F(Logging, FormatterFailuresGiveTheUnprintableText) {
  EXPECT_EQ(Ostrel::FormatLogMessage("%d", "text"), "! UNPRINTABLE LOG ENTRY !");
  EXPECT_EQ(Ostrel::FormatLogMessage("%s and %s", "one"), "! UNPRINTABLE LOG ENTRY !");
  EXPECT_EQ(Ostrel::FormatLogMessage("%s", 3), "! UNPRINTABLE LOG ENTRY !");
  EXPECT_EQ(Ostrel::FormatLogMessage("dangling %"), "! UNPRINTABLE LOG ENTRY !");
}

// With no memory left, a message that cannot be formatted gives what can still be had, and
// never an exception (the formatter is noexcept: one would end the process). The child gets
// an address-space limit and uses up the room below it before it formats. Not under the
// sanitizers, whose allocators do not take such a limit.
TEST_F(Logging, FormatterAnswersWithNoMemoryLeft) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not keep to an address-space limit";
#else
  const std::string argument(100, 'a');
  const ostp::test::ChildEnd end = ostp::test::runWithAddressRoom(64u << 20, true, [&] {
    const std::string text = Ostrel::FormatLogMessage("%s", argument);
    return text.empty() || text == Ostrel::kUnprintable ? 0 : 3;
  });
  ASSERT_TRUE(end.exited) << "the formatter ended the process (signal " << end.status << ")";
  EXPECT_EQ(end.status, 0);
#endif
}

TEST_F(Logging, MessagesAreBoundTo4096Characters) {
  const std::string longText(5000, 'x');
  EXPECT_EQ(Ostrel::FormatLogMessage("%s", longText), std::string(4096, 'x'));
  EXPECT_EQ(Ostrel::FormatLogMessage(longText.c_str()).size(), 4096u);
  EXPECT_EQ(Ostrel::FormatLogMessage("ab%sz", std::string(4094, 'y')), "ab" + std::string(4094, 'y'));
}

TEST_F(Logging, FileLinesCarryLevelTimeSourceAndPrefix) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Ostrel::InitDefaultLogging();
  Ostrel::Log::init(dir_.path());
  OST_LOG(Ostrel::Log::syncPair(), 0, "failed: %ls", std::u16string(u"\u00E9t\u00E9"));
  Pair pair;
  pair.logAdd();
  OST_LOG_PLAIN(Ostrel::Log::copyHandler(), 1, "{ST}\tdelete\t%ls", std::u16string(u"/x/a"));
  OST_LOG(Ostrel::Log::syncPair(), 2, "not at INFO");
  OST_LOG(Ostrel::Log::syncPair(), -1, "scan ended: %s", "bad_alloc");

  Ostrel::Log::flush();
  const std::string log = readFile(dir_.path() / "syncpair.log");
  const std::regex line1(R"(^ERROR [A-Z][a-z]{2} \d\d/\d\d/\d\d \d\d:\d\d:\d\d \[log_test\.cpp:\d+\] l:0 TestBody\(\) failed: été\n)");
  EXPECT_TRUE(std::regex_search(log, line1)) << log;
  const std::regex line2(R"(\nINFO  .{21} \[log_test\.cpp:\d+\] l:1 \(0x[0-9a-f]+\) logAdd\(\) ADD: a\.txt \[5\] x\n)");
  EXPECT_TRUE(std::regex_search(log, line2)) << log;
  EXPECT_THAT(log, HasSubstr("] {ST}\tdelete\t/x/a\n"));
  EXPECT_THAT(log, Not(HasSubstr("not at INFO")));
  const std::regex fatal(R"(\nFATAL .{21} \[log_test\.cpp:\d+\] l:-1 TestBody\(\) scan ended: bad_alloc\n)");
  EXPECT_TRUE(std::regex_search(log, fatal)) << log;

  // The time is local time as TZ gives it.
  char expected[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(expected, sizeof expected, "%a %m/%d/%y", std::gmtime(&now));
  EXPECT_THAT(log, HasSubstr(expected));
}

TEST_F(Logging, TraceVariableOpensTheDebugLevels) {
  for (const bool trace : {false, true}) {
    reset();
    if (trace) ::setenv("SYNCPAIRTRACE", "", 1);
    ostest::ScratchDir dir;
    Ostrel::InitDefaultLogging();
    Ostrel::Log::init(dir.path());
    OST_LOG(Ostrel::Log::syncPair(), 1, "info line");
    OST_LOG(Ostrel::Log::syncPair(), 2, "debug two");
    OST_LOG(Ostrel::Log::ignoreFilter(), 3, "debug three");
    Ostrel::Log::flush();
    const std::string log = readFile(dir.path() / "syncpair.log");
    EXPECT_THAT(log, HasSubstr("info line"));
    EXPECT_EQ(log.find("debug two") != std::string::npos, trace);
    EXPECT_EQ(log.find("debug three") != std::string::npos, trace);
  }
}

TEST_F(Logging, PropertiesFileIsAppliedThenItsRootAppendersReplaced) {
  ::setenv("SYNCPAIRTRACE", "1", 1);  // no effect while a properties file exists
  std::ofstream(dir_.path() / "log.properties")
      << "log4cplus.rootLogger=INFO, CON\n"
         "log4cplus.appender.CON=log4cplus::ConsoleAppender\n"
         "log4cplus.logger.SYNCPAIR=DEBUG\n";
  Ostrel::Log::init(dir_.path());
  EXPECT_EQ(log4cplus::Logger::getRoot().getAllAppenders().size(), 1u);
  OST_LOG(Ostrel::Log::syncPair(), 3, "pair debug");
  OST_LOG(Ostrel::Log::copyHandler(), 3, "handler debug");
  Ostrel::Log::flush();
  const std::string log = readFile(dir_.path() / "syncpair.log");
  EXPECT_THAT(log, HasSubstr("pair debug"));
  EXPECT_THAT(log, Not(HasSubstr("handler debug")));
}

TEST_F(Logging, SecondFolderTakesOverTheFile) {
  ostest::ScratchDir second;
  Ostrel::Log::init(dir_.path());
  OST_LOG(Ostrel::Log::syncPair(), 1, "first");
  Ostrel::Log::init(second.path());
  OST_LOG(Ostrel::Log::syncPair(), 1, "second");
  Ostrel::Log::flush();
  EXPECT_THAT(readFile(dir_.path() / "syncpair.log"), Not(HasSubstr("second")));
  EXPECT_THAT(readFile(second.path() / "syncpair.log"), HasSubstr("second"));
}

TEST_F(Logging, DisabledStatementsEvaluateNoArgument) {
  Ostrel::InitDefaultLogging();
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  OST_LOG(Ostrel::Log::syncPair(), 3, "%d", count());
  EXPECT_EQ(evaluated, 0);
  ::testing::internal::CaptureStdout();
  OST_LOG(Ostrel::Log::syncPair(), 1, "%d", count());
  std::cout.flush();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(evaluated, 1);
}

TEST_F(Logging, EachDefaultSetUpAddsAConsoleAppender) {
  Ostrel::InitDefaultLogging();
  Ostrel::InitDefaultLogging();
  ::testing::internal::CaptureStdout();
  OST_LOG(Ostrel::Log::syncPair(), 1, "twice");
  std::cout.flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  size_t n = 0;
  for (size_t at = out.find("twice"); at != std::string::npos; at = out.find("twice", at + 1)) ++n;
  EXPECT_EQ(n, 2u) << out;
}

// The file appender rolls by the bytes it wrote: past the limit the file becomes "<name>.1"
// (replacing the older backup) and a new file starts with the next line; a file found over the
// limit when it is opened rolls before its first new line; with no backups the file starts over.
TEST_F(Logging, FileRollsOverAtItsSize) {
  struct Case {
    int backups;
    std::string before;  // what the file held when the appender opened it
  };
  for (const Case& c : {Case{1, ""}, Case{1, std::string(500, 'o') + "\n"}, Case{0, ""}}) {
    reset();
    ostest::ScratchDir dir;
    const fs::path file = dir.path() / "syncpair.log";
    if (!c.before.empty()) std::ofstream(file) << c.before;
    log4cplus::SharedAppenderPtr appender(new Ostrel::LogFileAppender(file.string(), 200, c.backups));
    appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout("%m%n")));
    log4cplus::Logger::getRoot().addAppender(appender);
    std::vector<std::string> written;
    for (int i = 0; i < 12; ++i) {
      written.push_back("line " + std::to_string(i) + " " + std::string(40, 'x'));
      OST_LOG_PLAIN(Ostrel::Log::syncPair(), 1, "%s", written.back());
      // Each line is in the file once what is buffered was written.
      Ostrel::Log::flush();
      EXPECT_THAT(readFile(file), HasSubstr(written.back())) << i;
    }
    const std::string current = readFile(file);
    const std::string backup = readFile(dir.path() / "syncpair.log.1");
    EXPECT_LE(current.size(), 200u + 47u);
    EXPECT_THAT(current, HasSubstr(written.back()));
    EXPECT_THAT(current + backup, Not(HasSubstr("ooo")));
    if (c.backups == 0) {
      EXPECT_FALSE(fs::exists(dir.path() / "syncpair.log.1"));
      continue;
    }
    // The backup holds the lines just before the current file's, in order.
    const std::string both = backup + current;
    size_t at = 0;
    for (size_t i = written.size() - 5; i < written.size(); ++i) {
      const size_t found = both.find(written[i] + "\n", at);
      ASSERT_NE(found, std::string::npos) << i << "\n" << both;
      at = found + 1;
    }
  }
}

// The appender applies the engine's layout itself: the same text, byte for byte, as the layout
// classes give for it, for every level, a file with and without a folder, and any message.
TEST_F(Logging, EngineLayoutWritesWhatThePatternWould) {
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  const fs::path own = dir_.path() / "own.log";
  const fs::path pattern = dir_.path() / "pattern.log";
  auto* ownAppender = new Ostrel::LogFileAppender(own.string(), 1 << 20, 1);
  log4cplus::SharedAppenderPtr a(ownAppender);
  ownAppender->setEngineLayout();
  log4cplus::SharedAppenderPtr b(new Ostrel::LogFileAppender(pattern.string(), 1 << 20, 1));
  b->setLayout(std::make_unique<log4cplus::PatternLayout>(Ostrel::LogFileAppender::kEnginePattern));
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  root.addAppender(a);
  root.addAppender(b);
  root.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
  const log4cplus::LogLevel levels[] = {log4cplus::TRACE_LOG_LEVEL, log4cplus::DEBUG_LOG_LEVEL, log4cplus::INFO_LOG_LEVEL,
                                        log4cplus::WARN_LOG_LEVEL,  log4cplus::ERROR_LOG_LEVEL, log4cplus::FATAL_LOG_LEVEL};
  const char* files[] = {"/a/b/scans.cpp", "plain.cpp", "/top/", ""};
  const std::string messages[] = {"", "l:1 (0x1) f() ADD: x [5] y", std::string("tab\tand\nbreak"), "caf\xC3\xA9 100%"};
  int line = 0;
  for (const log4cplus::LogLevel level : levels) {
    for (const char* file : files) {
      for (const std::string& message : messages) root.forcedLog(level, message, file, line++ * 37);
    }
  }
  Ostrel::Log::flush();
  const std::string expected = readFile(pattern);
  EXPECT_EQ(readFile(own), expected);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 6 * 4 * 4 + 6 * 4);
}

// Lines of many threads: none lost or torn, each thread's in its order, and in the file by
// themselves shortly after, without a flush.
TEST_F(Logging, LinesOfManyThreadsReachTheFileWhole) {
  Ostrel::Log::init(dir_.path());
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) OST_LOG_PLAIN(Ostrel::Log::syncPair(), 1, "thread %d line %d end", t, i);
    });
  }
  for (std::thread& t : threads) t.join();
  const fs::path file = dir_.path() / "syncpair.log";
  std::string log;
  for (int waited = 0; waited < 1000; ++waited) {
    log = readFile(file);
    if (log.find("thread 0 line " + std::to_string(kLines - 1) + " end") != std::string::npos &&
        static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) >= kThreads * kLines)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(log);
  std::string text;
  int count = 0;
  const std::regex form(R"(^INFO  .{21} \[log_test\.cpp:\d+\] thread (\d) line (\d+) end$)");
  while (std::getline(lines, text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, form)) << text;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]) << text;
    next[t] = std::stoi(m[2]) + 1;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// What is still buffered when the process exits is written on the way out.
TEST_F(Logging, BufferedLinesAreWrittenAtExit) {
  // A child that starts afresh (a forked one would wait at exit for the logging library's
  // threads, which stayed in the parent); it runs this test again up to the statement, and
  // finds the parent's folder in its environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("OST_TEST_EXIT_LOG", dir_.path().c_str(), 0);
  const fs::path folder = ::getenv("OST_TEST_EXIT_LOG");
  EXPECT_EXIT(
      {
        Ostrel::Log::init(folder);
        for (int i = 0; i < 100; ++i) OST_LOG_PLAIN(Ostrel::Log::syncPair(), 1, "before exit %d", i);
        // The child's own fixture made a folder too; exit skips its removal.
        if (dir_.path() != folder) fs::remove_all(dir_.path());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("OST_TEST_EXIT_LOG");
  const std::string log = readFile(folder / "syncpair.log");
  EXPECT_THAT(log, HasSubstr("before exit 0\n"));
  EXPECT_THAT(log, HasSubstr("before exit 99\n"));
}

}  // namespace
