/*
 * Feeds JSON documents to IgnoreFilter and checks which paths it then ignores. reset() reads a
 * document, and ignore() goes through the entries under "filters" and compares the path with their
 * start and end texts. An entry with one directive ignores the path on a match and otherwise
 * leaves it to the next entry, while an entry with both gives the final answer. filterIsSet() is
 * kept separately from the document, so the two can disagree after clear().
 */
#include "foundation/ignorefilter.h"

#include "foundation/log.h"
#include "logcapture.h"
#include "foundation/textutil.h"

#include <gtest/gtest.h>

#include <ostplatform/utf.h>

#include <string>

namespace {

using Ostrel::IgnoreFilter;

// The order matters: the entries with a single directive come first, and the one that needs both
// its start and its end to match comes last.
constexpr const char* kWorkedExample = R"({"filters": [
  {"start": "D:/Work/scratch/"},
  {"end": ".tmp", "endcase": "off"},
  {"start": "D:/Work/", "end": "/build/"}
]})";

struct PathCase {
  std::u16string path;
  bool ignored;
};

// The paths are UTF-16, so a failing one is converted for the message.
void expectAnswers(IgnoreFilter& f, std::initializer_list<PathCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(f.ignore(c.path), c.ignored) << ostp::toNative(c.path);
}

TEST(IgnoreFilter, WorkedExample) {
  IgnoreFilter f;
  f.reset(kWorkedExample);
  ASSERT_TRUE(f.filterIsSet());
  expectAnswers(f, {
                       {u"D:/Work/scratch/notes.txt", true},
                       {u"D:/Docs/Report.TMP", true},
                       {u"D:/Work/app/build/", true},
                       {u"D:/Work/app/main.txt", false},
                       {u"D:/Work/app/build", false},  // a file named build is not the folder
                   });

  // The first entry with both a start and an end decides alone.
  IgnoreFilter reordered;
  // The same three entries, with the double one in front. Report.TMP misses its start and
  // notes.txt misses its end, so both are answered with false before the entries that would match
  // are reached.
  reordered.reset(R"({"filters": [
    {"start": "D:/Work/", "end": "/build/"},
    {"start": "D:/Work/scratch/"},
    {"end": ".tmp", "endcase": "off"}
  ]})");
  expectAnswers(reordered, {{u"D:/Docs/Report.TMP", false}, {u"D:/Work/scratch/notes.txt", false}});
}

TEST(IgnoreFilter, DirectivesAndCaseKeys) {
  IgnoreFilter f;
  // "filters" may be an object instead of an array; its member values are the entries. Only the
  // exact text "off" turns case off, so "OFF", false and 0 leave it on. No entry has both
  // directives, so a miss goes on to the next one.
  f.reset(R"({"filters": {
    "a": {"start": "", "startcase": "off"},
    "b": {"start": "/Home/Exact", "startcase": "OFF"},
    "c": {"start": "/Home/False", "startcase": false},
    "d": {"start": "/Home/Zero", "startcase": 0},
    "e": {"startcase": "off", "end": ".Bak"},
    "f": {"start": "D:/Work", "startcase": "off"},
    "g": {"end": 5},
    "h": {"end": {"nested": "x"}},
    "i": {"start": "/same"},
    "j": {"end": "~", "endcase": "off"}
  }})");
  // A start is a plain prefix and knows nothing of folder names: "D:/Work" without a closing slash
  // also covers D:/WORKSHOP.
  expectAnswers(f, {
                       {u"/anything", false},          // an empty start is no directive
                       {u"/Home/Exact/x", true},
                       {u"/home/exact/x", false},     // OFF is not off
                       {u"/home/false/x", false},
                       {u"/home/zero/x", false},
                       {u"/x/file.Bak", true},
                       {u"/x/file.bak", false},       // startcase says nothing about the end
                       {u"d:/work/notes.txt", true},   // start without case
                       {u"D:/WORKSHOP/x", true},
                       {u"/x/file5", true},            // a number is its literal text
                       {u"/same", true},               // a path equal to the start text
                       {u"/x/backup~", true},
                   });
}

TEST(IgnoreFilter, EndSlashMatchesEveryFolder) {
  IgnoreFilter f;
  f.reset(R"({"filters": [{"end": "/"}]})");
  // Only the closing slash tells a folder from a file, so the same name without it is not matched.
  expectAnswers(f, {{u"/a/b/", true}, {u"/a/b", false}});
}

TEST(IgnoreFilter, TextThatIsNotUtf8MatchesNothing) {
  IgnoreFilter f;
  // The two bytes are the UTF-8 form of U+00E9, which must compare equal to the single UTF-16 unit
  // in the path.
  f.reset("{\"filters\": [{\"start\": \"/caf\xC3\xA9\"}]}");
  ASSERT_TRUE(f.filterIsSet());
  expectAnswers(f, {{u"/caf\u00e9/x", true}, {u"/cafe/x", false}});

  // The reader refuses such a document outright; a value that still is not UTF-8 becomes
  // the converter's error text, which matches no real path.
  IgnoreFilter refused;
  // A lone E9 byte announces a longer UTF-8 sequence that does not follow, so the text is not
  // valid.
  refused.reset("{\"filters\": [{\"start\": \"/bad\xE9\"}]}");
  EXPECT_FALSE(refused.filterIsSet());
  Ostrel::FDirective d;
  // The value is set directly because reset() does not let such a text through.
  IgnoreFilter::setDirectiveValue(d.value, "/bad\xE9");
  // Marked as present so that the false below comes from comparing the text and not from a missing
  // directive.
  d.present = true;
  EXPECT_EQ(d.value, Ostrel::kWideConvError);
  EXPECT_FALSE(IgnoreFilter::matchStart(d, u"/bad\u00e9"));
}

TEST(IgnoreFilter, UnreadableDocumentChangesNothing) {
  IgnoreFilter fresh;
  EXPECT_FALSE(fresh.filterIsSet());
  {
    // The capture lives in its own block, so it ends before the other filter is used.
    ostest::LogCapture log(Ostrel::Log::ignoreFilter());
    fresh.reset("{\"filters\": [");
    EXPECT_FALSE(fresh.filterIsSet());
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "l:0 reset() Reading JSON failed: "));
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "l:0 reset() json: {\"filters\": ["));
  }
  IgnoreFilter f;
  f.reset(R"({"filters": [{"start": "/keep"}]})");
  // Neither a text that is not JSON nor a null pointer may disturb the document read before, so
  // /keep still applies afterwards.
  f.reset("not json");
  f.reset(nullptr);
  EXPECT_TRUE(f.filterIsSet());
  EXPECT_TRUE(f.ignore(u"/keep/x"));
}

TEST(IgnoreFilter, ClearStopsTheFilterButKeepsTheDocument) {
  IgnoreFilter f;
  f.reset(R"({"filters": [{"start": "/old"}]})");
  f.clear();
  EXPECT_FALSE(f.filterIsSet());
  // clear() only takes back the flag, and ignore() does not look at it. A caller that wants a
  // cleared filter to have no effect must ask filterIsSet() first.
  EXPECT_TRUE(f.ignore(u"/old/x"));
  f.reset(R"({"filters": [{"start": "/new"}]})");
  EXPECT_TRUE(f.filterIsSet());
  // A new document replaces the old one as a whole; its entries are not added to the earlier ones.
  EXPECT_FALSE(f.ignore(u"/old/x"));
  EXPECT_TRUE(f.ignore(u"/new/x"));
}

TEST(IgnoreFilter, DocumentsWithoutUsableFilters) {
  const struct {
    const char* doc;
    bool error;
  } cases[] = {
      {R"({"filters": []})", false},
      {R"({"filters": "plain text"})", false},
      {R"({"other": [{"start": "/"}]})", true},
  };
  for (const auto& c : cases) {
    IgnoreFilter f;
    f.reset(c.doc);
    // The flag says that a document was read, not that it holds any usable entry.
    EXPECT_TRUE(f.filterIsSet()) << c.doc;
    // Started after reset(), so it sees only what ignore() writes. A missing "filters" key is
    // logged as an error, whereas an empty list or a plain text under that key is not.
    ostest::LogCapture log(Ostrel::Log::ignoreFilter());
    EXPECT_FALSE(f.ignore(u"/a/b")) << c.doc;
    EXPECT_EQ(log.contains(log4cplus::ERROR_LOG_LEVEL, "l:0 ignore() Error..."), c.error) << c.doc;
  }
  IgnoreFilter never;
  EXPECT_FALSE(never.ignore(u"/a"));
}

TEST(IgnoreFilter, TraceLines) {
  IgnoreFilter f;
  // The entry has an endcase but no end, so the trace has to report both a directive that is there
  // and one that is not.
  f.reset(R"({"filters": [{"start": "/s", "endcase": "off"}]})");
  ostest::LogCapture log(Ostrel::Log::ignoreFilter());
  f.ignore(u"/x/\u00e9");
  const auto debug = log4cplus::DEBUG_LOG_LEVEL;
  EXPECT_TRUE(log.contains(debug, "l:3 ignore() Checking /x/\xC3\xA9"));
  EXPECT_TRUE(log.contains(debug, "Has directive: start"));
  EXPECT_TRUE(log.contains(debug, "Case sensitive is ON: "));
  EXPECT_TRUE(log.contains(debug, "Field not present: "));
  // The first answer tells whether the entry has a start, not whether it matched: /x/é does not
  // begin with "/s" and the line still says true. The endcase has no effect without an end, so
  // that side stays case sensitive.
  EXPECT_TRUE(log.contains(debug, "startswith? true, case sensitive? true | endswith? false, case sensitive? true"));
}

}  // namespace
