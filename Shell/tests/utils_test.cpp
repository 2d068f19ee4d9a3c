// The log set-up and the small utilities.
#include <log4cplus/fileappender.h>
#include <log4cplus/logger.h>

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <regex>

#include "Log.h"
#include "Utils.h"
#include "ostplatform/com.h"
#include "ostplatform/utf.h"
#include "shellenv.h"

namespace {

namespace fs = std::filesystem;
using namespace ostshell;

class Utils : public ostshell::test::ShellEnv {};

TEST_F(Utils, PropertiesApplyButTheRootLoggerWritesOnlyToTheRollingLog) {
  char16_t dir[kMaxPath];
  ASSERT_EQ(GetDataDir(dir), 1);
  EXPECT_EQ(fs::path(ostp::toNative(dir)), dataDir());
  // The stream is a temporary, closed at the end of the statement, so the properties are complete
  // on disk before Log::init runs. They ask for a console appender on the root logger, which the
  // checks below expect to be gone.
  std::ofstream(dataDir() / "log.properties") << "log4cplus.rootLogger=DEBUG, OUT\n"
                                                 "log4cplus.appender.OUT=log4cplus::ConsoleAppender\n"
                                                 "log4cplus.logger.UTILS=ERROR\n";
  Log::init(dir);
  const auto appenders = log4cplus::Logger::getRoot().getAllAppenders();
  ASSERT_EQ(appenders.size(), 1u);
  EXPECT_NE(dynamic_cast<log4cplus::RollingFileAppender*>(appenders[0].get()), nullptr);

  OSTLOG(UtilsLog(), INFO, "utils info %d", 1);
  OSTLOG(UtilsLog(), ERROR, "utils error %d", 2);
  // The properties name no level for this logger, only for the root and UTILS, so a DEBUG line
  // getting through shows that the root's DEBUG level was applied.
  OSTLOG(ShellRequestLog(), DEBUG, "request debug %s", "x");
  const std::string log = ostshell::test::readFile(dataDir() / "ostshell.log");
  EXPECT_EQ(log.find("utils info"), std::string::npos) << "log.properties set UTILS to ERROR";
  // Pins the line layout: level, month name, date, time, source file with line number, message.
  // The multiline flag lets ^ and $ match at each line of the log, not just at its two ends.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^ERROR [A-Z][a-z]{2} \d\d/\d\d/\d\d \d\d:\d\d:\d\d \[utils_test\.cpp:\d+\] utils error 2$)",
                                                std::regex::multiline)))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^DEBUG .* request debug x$)", std::regex::multiline))) << log;
}

TEST_F(Utils, LogMessagesAreCutAndUnprintableOnesReplaced) {
  const std::string longText(5000, 'a');
  // 4095 bytes is the longest result; the other 905 are dropped without a mark.
  EXPECT_EQ(FormatLogMessage("%s", longText.c_str()), std::string(4095, 'a'));
  // A cut never splits a character.
  const std::string accents = std::string(4094, 'a') + "\xc3\xa9\xc3\xa9";
  // A plain cut at 4095 would keep 4094 letters and the first byte of the two-byte character, so
  // that byte has to go as well.
  EXPECT_EQ(FormatLogMessage("%s", accents.c_str()), std::string(4094, 'a'));
  EXPECT_EQ(FormatLogMessage("n=%d %s", 5, "x"), "n=5 x");

  // The "C" locale has no multibyte form for U+00E9, which makes the %ls conversion fail and so
  // reaches the error path.
  std::setlocale(LC_ALL, "C");
  testing::internal::CaptureStderr();
  EXPECT_EQ(FormatLogMessage("%ls", L"\u00e9"), "! UNPRINTABLE LOG ENTRY !");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Format log failed\n");
}

TEST_F(Utils, EncryptedFileNames) {
  // The extension must come last and have a name before it, and its case does not matter:
  // ".ostrel" alone is not an encrypted file, "/x/File.OSTREL" is.
  const struct {
    const char16_t* path;
    bool encrypted;
  } cases[] = {
      {u".ostrel", false},         {u"a.ostrel", true},      {u"/x/File.OSTREL", true},
      {u"b.OsTrEl", true},         {u"a.ostrel.txt", false}, {u"a.ostre", false},
      {u"", false},                {u"/x/.ostrelx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsEncryptedFile(c.path), c.encrypted) << ostp::toNative(c.path);
}

TEST_F(Utils, SubFoldersAndTheirLimits) {
  char16_t path[kMaxPath] = {};
  const std::u16string base = ostp::fromNative(appData().string());
  std::char_traits<char16_t>::copy(path, base.c_str(), base.size() + 1);
  // The length 4 takes just "/one" from the text, so "/ignored" never becomes part of the path.
  EXPECT_EQ(CreateSubDir(path, kMaxPath, u"/one/ignored", 4, 0), 1);
  EXPECT_TRUE(fs::is_directory(appData() / "one"));
  // The path now ends in "/one", and CreateSubDir makes one level at a time: "/one/a" does not
  // exist, so "/one/a/b" cannot be created.
  EXPECT_EQ(CreateSubDir(path, kMaxPath, u"/a/b", 4, 0), 0) << "a folder inside a missing one";
  EXPECT_EQ(std::u16string(path), base + u"/one/a/b") << "the appended part stays after a failed creation";

  // The failed call left its part appended, so the base is copied in again.
  std::char_traits<char16_t>::copy(path, base.c_str(), base.size() + 1);
  // The slash and the x's bring the whole path to exactly kMaxPath characters, which leaves no
  // room for the terminator: the shortest path that must be refused.
  const std::u16string tooLong = u"/" + std::u16string(kMaxPath - base.size() - 1, u'x');
  EXPECT_EQ(CreateSubDir(path, kMaxPath, tooLong.c_str(), tooLong.size(), 0), 0);
  EXPECT_EQ(std::u16string(path), base) << "a path that does not fit is left unchanged";

  ::setenv("LocalAppData", ("/" + std::string(300, 'y')).c_str(), 1);
  EXPECT_EQ(GetDataDir(path), 0);
  ::unsetenv("LocalAppData");
  EXPECT_EQ(GetDataDir(path), 0);
}

TEST_F(Utils, ErrorBoxShowsTheTextWithALineEndOrNothingWhenTooLong) {
  std::u16string seen;
  // The handler writes to the local variable seen, so the previous handler has to be put back
  // before the test returns.
  const auto previous = ostp::setMessageBoxHandler([&](ostp::WindowHandle, std::u16string_view text,
                                                       std::u16string_view caption, unsigned) {
    seen = std::u16string(caption) + u"|" + std::u16string(text);
    return ostp::IDOK;
  });
  EXPECT_EQ(ShowError(nullptr, u"Something failed"), ostp::IDOK);
  EXPECT_EQ(seen, u"Ostrel Error|Something failed\r\n");
  seen.clear();
  // The added line end makes 297 characters 299, the longest text shown; 298 would make 300 and is
  // refused.
  EXPECT_EQ(ShowError(nullptr, std::u16string(297, u'x').c_str()), ostp::IDOK);
  EXPECT_EQ(ShowError(nullptr, std::u16string(298, u'x').c_str()), ostp::STRSAFE_E_INSUFFICIENT_BUFFER);
  // 13 is "Ostrel Error" and the bar. The size still being that of the 297-character text shows
  // that the refused call never reached the handler.
  EXPECT_EQ(seen.size(), 13u + 299u);
  ostp::setMessageBoxHandler(previous);
}

}  // namespace
