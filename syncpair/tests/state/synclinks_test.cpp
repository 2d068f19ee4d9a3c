#include "state/synclinks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "foundation/skiprules.h"
#include "scratchdir.h"

namespace {

namespace fs = std::filesystem;
using Ostrel::resolve_sym_or_junc;

TEST(LinkResolver, Codes) {
  ostest::ScratchDir dir;
  dir.write("f.txt", "x");
  dir.mkdir("data");
  fs::create_symlink(dir.path() / "f.txt", dir.path() / "tofile");
  fs::create_symlink(dir.path() / "data", dir.path() / "todir");
  fs::create_symlink("data", dir.path() / "relative");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");

  struct Case {
    std::string name;
    int code;
    std::u16string target;
  } cases[] = {
      {"tofile", 1, dir.wide("f.txt")},
      {"todir", 1, dir.wide("data/")},
      // A relative target names a place beside the link.
      {"relative", 1, dir.wide("data/")},
      {"dangling", 1, dir.wide("gone")},
      {"data", 0, u""},
      {"f.txt", 0, u""},
      {"missing", -7, u""},
  };
  for (const auto& c : cases) {
    std::u16string target;
    EXPECT_EQ(resolve_sym_or_junc(dir.wide(c.name), target), c.code) << c.name;
    EXPECT_EQ(target, c.target) << c.name;
  }
  std::u16string target;
  EXPECT_EQ(resolve_sym_or_junc(u"", target), -1);
  const std::u16string lone = dir.wide("x") + u"\xD800";  // no file name can carry it
  EXPECT_EQ(resolve_sym_or_junc(lone, target), -7);
  EXPECT_EQ(Ostrel::win_resolve_sym_or_junc(dir.wide("relative"), target), 1);
  EXPECT_EQ(target, u"data");  // the raw form
}

TEST(LinkHelpers, WideCStringAndOpenTest) {
  std::unique_ptr<char16_t[]> s(Ostrel::newWideCString(u"ab\u00e9"));
  EXPECT_EQ(std::u16string(s.get()), u"ab\u00e9");
  EXPECT_EQ(s[3], u'\0');
  std::unique_ptr<char16_t[]> e(Ostrel::newWideCString(u""));
  EXPECT_EQ(e[0], u'\0');

  ostest::ScratchDir dir;
  dir.write("f", "x");
  EXPECT_TRUE(Ostrel::canOpenForRead(dir.wide("f")));
  EXPECT_FALSE(Ostrel::canOpenForRead(dir.wide("nothing")));
  EXPECT_FALSE(Ostrel::canOpenForRead(u"/" + std::u16string(Ostrel::kPlatformPathLimit, u'a')));
  const Ostrel::ResolveCodes codes;
  EXPECT_EQ(codes.failed, -7);
  EXPECT_EQ(codes.exception, -3);
  EXPECT_EQ(codes.mountPoint, 2);
}

}  // namespace
