// Quarantine records, their JSON listing and clearing, and the ignore decision.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "copy/cryptosynccopyhandler.h"
#include "foundation/md5.h"
#include "ostplatform/utf.h"
#include "recordingsleeper.h"
#include "scratchdir.h"

namespace {

namespace fs = std::filesystem;
using Ostrel::CryptoSyncCopyHandler;

// Binary mode keeps the bytes as they are on disk, which the exact comparisons below depend on. A
// file that cannot be opened gives an empty string rather than an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// JsonCpp reads bytes, so the UTF-16 listing is turned into UTF-8 first. Failures here are EXPECTs
// and do not end the test: the caller gets back whatever was parsed, so callers that index into
// the result should check its size first.
Json::Value parse(const std::u16string& text) {
  std::string utf8;
  EXPECT_TRUE(ostp::encodeUtf8(text, utf8));
  Json::Value v;
  std::string errors;
  Json::CharReaderBuilder rb;
  const std::unique_ptr<Json::CharReader> r(rb.newCharReader());
  EXPECT_TRUE(r->parse(utf8.data(), utf8.data() + utf8.size(), &v, &errors)) << errors << "\n" << utf8;
  return v;
}

// Gives a test one handler over a scratch pair, with the quarantine folder below "state". The
// scratch folder is declared before the handler, so it is destroyed after it and the handler's
// folders outlast the handler.
class QuarantineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("in");
    dir.mkdir("out");
    dir.mkdir("state");
    h.setInsideFolder(dir.wide("in"));
    h.setOutsideFolder(dir.wide("out"));
    // The test keeps its own pointer to the sleeper it hands over, so it can still set the clock
    // that quarName reads after the handler is set up.
    h.setSleeper(sleeper);
    // As the host names it: the state folder and "\quar\".
    h.setQuarFolder(dir.wide("state") + u"\\quar\\");
  }
  fs::path quar() const { return dir.path() / "state" / "quar"; }
  // Asks the handler for the name, so the tests need not know how it is formed.
  // RecordFileNamedByPathSecondReplacesFirst alone checks it against a separately computed hash.
  std::string recordOf(const std::u16string& path) { return ostp::toNative(h.genQuarantineRecordPath(path)); }

  ostest::ScratchDir dir;
  std::shared_ptr<ostest::RecordingSleeper> sleeper = std::make_shared<ostest::RecordingSleeper>();
  CryptoSyncCopyHandler h;
};

// The record's name is the MD5 of the slashed path, so two spellings of one path share a record
// file. A second report therefore overwrites the first, and the listing shows the latest error for
// that path.
TEST_F(QuarantineTest, RecordFileNamedByPathSecondReplacesFirst) {
  // SetUp makes "state" but not "quar", so this shows that setQuarFolder creates the folder
  // itself.
  EXPECT_TRUE(fs::is_directory(quar()));
  EXPECT_EQ(h.quarFolder, dir.wide("state") + u"/quar/");
  const std::u16string p = dir.wide("out") + u"/docs/a.txt.ostrel";
  std::u16string backslashed = p;
  for (auto& c : backslashed) {
    if (c == u'/') c = u'\\';
  }
  EXPECT_EQ(recordOf(p), (quar() / (ostp::toNative(Ostrel::md5HexWide(p)) + ".txt")).string());
  EXPECT_EQ(recordOf(backslashed), recordOf(p));

  // Set to zero so that a later value above zero can only come from the recordQuarantine call
  // below.
  h.lastQuarantineUpdate = 0;
  h.recordQuarantine(p, Ostrel::kQuarPathIssue, Ostrel::kQuarPathIssueMessage, u"");
  EXPECT_GT(h.lastQuarantineUpdate, 0);
  h.recordQuarantine(backslashed, Ostrel::kQuarArchiveIssue, Ostrel::kQuarArchiveIssueMessage, u"");
  // An ASSERT, because everything after it reads this single file. Two files would mean that the
  // spellings were hashed apart.
  ASSERT_EQ(std::distance(fs::directory_iterator(quar()), fs::directory_iterator()), 1);
  const std::string text = slurp(recordOf(p));
  // Fields are separated by tabs: record file, error id, message, timestamp, path. The error id is
  // that of the second report, so nothing of the first may be left in front of it.
  const std::string prefix = recordOf(p) + "\tarchive-issue\t" + ostp::toNative(Ostrel::kQuarArchiveIssueMessage) + "\t";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  const std::string rest = text.substr(prefix.size());
  // What follows the prefix is "<seconds>\t<path>". Cutting at the first tab and comparing the
  // whole remainder with the path also proves that an empty "more" adds no sixth field.
  const size_t tab = rest.find('\t');
  const std::string stamp = rest.substr(0, tab);
  // The stamp is in whole seconds since the epoch. Five seconds of slack cover the time between
  // writing the record and this check.
  EXPECT_NEAR(std::stoll(stamp), static_cast<long long>(std::time(nullptr)), 5);
  EXPECT_EQ(rest.substr(tab + 1), ostp::toNative(p));  // slashed, no line end

  // Compared as text, so member order, the absence of spaces and the quoted timestamp are all
  // fixed, and so is the missing "more". The paths are inserted without escaping, which holds as
  // long as the scratch path has no character that JSON must escape.
  const std::u16string expected = u"{\"quarantined\":[{\"record_file\":\"" + ostp::fromNative(recordOf(p)) +
                                  u"\",\"errorid\":\"archive-issue\",\"message\":\"" +
                                  Ostrel::kQuarArchiveIssueMessage + u"\",\"timestamp\":\"" +
                                  ostp::fromNative(stamp) + u"\",\"quarantine_path\":\"" + p + u"\"}]}";
  EXPECT_EQ(h.getQuarantineAsJSON(), expected);
}

// "more" is embedded as JSON when it parses as an object and is otherwise listed as an escaped
// string. The three records cover a real object, plain text with quotes and a backslash, and text
// that merely begins like an object.
TEST_F(QuarantineTest, MoreIsAnObjectOnlyWhenItIsOneAndEveryTextIsEscaped) {
  const std::u16string odd = dir.wide("in") + u"/say \"hi\".txt";
  h.recordQuarantine(dir.wide("out") + u"/k.ostrel", Ostrel::kQuarNoKey, Ostrel::kQuarNoKeyMessage,
                     u"{\"assetinfo\":\"asset-1:3\"}");
  h.recordQuarantine(odd, Ostrel::kQuarPathIssue, Ostrel::kQuarPathIssueMessage, u"plain \"text\" \\ here");
  // Embedding this text unquoted would make the whole listing unreadable, not just its own entry.
  h.recordQuarantine(dir.wide("out") + u"/b.ostrel", u"x", u"y", u"{\"broken\": ");
  const std::u16string json = h.getQuarantineAsJSON();
  EXPECT_TRUE(json.starts_with(u"{\"quarantined\":[{\"record_file\":")) << ostp::toNative(json);
  // Checked on the raw text: the object appears exactly as it was given and is the last member,
  // the two closing braces ending first it and then the entry.
  EXPECT_NE(json.find(u",\"more\":{\"assetinfo\":\"asset-1:3\"}}"), std::u16string::npos) << ostp::toNative(json);
  const Json::Value v = parse(json);
  ASSERT_EQ(v["quarantined"].size(), 3u);
  int seen = 0;
  // The order follows the hashed file names, so entries are told apart by error id and not by
  // index. The counter then shows that three entries went through the branches.
  for (const Json::Value& e : v["quarantined"]) {
    // Five fixed members plus "more".
    EXPECT_EQ(e.getMemberNames().size(), 6u);
    const std::string id = e["errorid"].asString();
    if (id == "no-key") {
      EXPECT_EQ(e["message"].asString(), "No key to decrypt, over retry threshold");
      EXPECT_EQ(e["more"]["assetinfo"].asString(), "asset-1:3");
      ++seen;
    } else if (id == "path-issue") {
      EXPECT_EQ(e["quarantine_path"].asString(), ostp::toNative(odd));
      EXPECT_EQ(e["more"].asString(), "plain \"text\" \\ here");
      ++seen;
    } else {
      EXPECT_EQ(e["more"].asString(), "{\"broken\": ");
      ++seen;
    }
    EXPECT_TRUE(e["timestamp"].isString());
  }
  EXPECT_EQ(seen, 3);
}

TEST_F(QuarantineTest, DamagedRecordsAreLeftOutOnTheirOwn) {
  EXPECT_EQ(h.getQuarantineAsJSON(), u"{\"quarantined\":[]}");
  // Four fields, one short of the five a record needs. The unnamed stream is destroyed at the end
  // of the statement, so the file is flushed and closed before it is listed.
  std::ofstream(quar() / "0123456789abcdef0123456789abcdef.txt") << "only\tfour\tfields\there";
  EXPECT_EQ(h.getQuarantineAsJSON(), u"{\"quarantined\":[]}");
  // This line has its five fields, so only the encoding can rule it out: the byte 0xff never
  // occurs in UTF-8.
  std::ofstream(quar() / "ffffffffffffffffffffffffffffffff.txt") << "not \xff UTF-8\ta\tb\tc\td";
  fs::create_directory(quar() / "a-folder");
  // Seven fields: listed with the first five.
  std::ofstream(quar() / "00000000000000000000000000000000.txt") << "r\te\tm\t1\tp\tsix\tseven";
  // Records are listed by file name: the real record's name (an MD5) sorts after the zeros,
  // and one named by digits sorts before one named by letters.
  std::ofstream(quar() / "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.txt") << "last\te\tm\t1\tp";
  h.recordQuarantine(dir.wide("out") + u"/ok.ostrel", Ostrel::kQuarPathIssue, Ostrel::kQuarPathIssueMessage, u"");
  const std::string okName = fs::path(recordOf(dir.wide("out") + u"/ok.ostrel")).filename().string();
  const Json::Value v = parse(h.getQuarantineAsJSON());
  // The seven-field record, the "eee…" record and the real one. The four-field file, the badly
  // encoded one and the folder are passed over without costing the others their place.
  ASSERT_EQ(v["quarantined"].size(), 3u);
  EXPECT_EQ(v["quarantined"][0]["record_file"].asString(), "r");
  EXPECT_FALSE(v["quarantined"][0].isMember("more"));
  // The hash depends on the scratch folder's path, so the position has to be worked out. A name
  // beginning with "3" puts the real record at index 1, one beginning with "f" at index 2.
  const bool okFirst = okName < "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.txt";
  EXPECT_EQ(v["quarantined"][okFirst ? 1 : 2]["errorid"].asString(), "path-issue");
  EXPECT_EQ(v["quarantined"][okFirst ? 2 : 1]["record_file"].asString(), "last");
}

// The number of fields decides the outcome: fewer than five is refused, five has no "more", six
// has one even if it is empty, and seven loses everything after the fifth.
TEST(QuarantineRecord, LineAndParseAgree) {
  struct Case {
    const char16_t* text;
    bool parsed;
    const char16_t* more;
    // Needed beside the text because an empty sixth field and a missing one both leave "more"
    // empty. Only with this flag can line() write the trailing tab back.
    bool hasMore;
    // Equal to the input except for the seven-field line, which comes back with five.
    const char16_t* again;  // the line written back
  };
  const Case cases[] = {
      {u"r\te\tm\t12\tp", true, u"", false, u"r\te\tm\t12\tp"},
      {u"r\te\tm\t12\tp\t{\"a\":1}", true, u"{\"a\":1}", true, u"r\te\tm\t12\tp\t{\"a\":1}"},
      {u"r\te\tm\t12\tp\t", true, u"", true, u"r\te\tm\t12\tp\t"},
      {u"r\te\tm\t12\tp\tsix\tseven", true, u"", false, u"r\te\tm\t12\tp"},
      {u"r\te\tm\t12", false, u"", false, u""},
      {u"", false, u"", false, u""},
  };
  for (const Case& c : cases) {
    Ostrel::QuarantineRecord record;
    ASSERT_EQ(Ostrel::QuarantineRecord::parse(c.text, record), c.parsed) << ostp::toNative(c.text);
    if (!c.parsed) continue;
    EXPECT_EQ(record.recordFile, u"r");
    EXPECT_EQ(record.timestamp, u"12");
    EXPECT_EQ(record.path, u"p");
    EXPECT_EQ(record.more, c.more);
    EXPECT_EQ(record.hasMore, c.hasMore);
    EXPECT_EQ(record.line(), c.again);
  }
}

// Without a usable folder a report is dropped quietly, and the update stamp must not move, since
// nothing was recorded. The 7 is an arbitrary value that would show a change.
TEST_F(QuarantineTest, NoFolderNoRecord) {
  CryptoSyncCopyHandler fresh;
  fresh.lastQuarantineUpdate = 7;
  fresh.recordQuarantine(dir.wide("out") + u"/x.ostrel", u"e", u"m", u"");
  EXPECT_EQ(fresh.lastQuarantineUpdate, 7);
  EXPECT_EQ(fresh.getQuarantineAsJSON(), u"{\"quarantined\":[]}");
  fresh.setQuarFolder(dir.wide("state/gone"));
  // Takes the folder away after it was set. The report that follows must not bring it back.
  fs::remove(dir.path() / "state/gone");
  fresh.recordQuarantine(dir.wide("out") + u"/x.ostrel", u"e", u"m", u"");
  EXPECT_FALSE(fs::exists(dir.path() / "state/gone"));
  EXPECT_EQ(fresh.lastQuarantineUpdate, 7);
}

TEST_F(QuarantineTest, ClearingTakesOnlyRecordFiles) {
  const std::u16string p = dir.wide("out") + u"/c.ostrel";
  h.recordQuarantine(p, Ostrel::kQuarPathIssue, Ostrel::kQuarPathIssueMessage, u"");
  // Taken from the listing, as a host would get it, so this also checks that a listed name is
  // accepted for clearing.
  const std::string recordFile = parse(h.getQuarantineAsJSON())["quarantined"][0]["record_file"].asString();
  h.lastQuarantineUpdate = 0;
  EXPECT_TRUE(h.clearQuarantineRecord(ostp::fromNative(recordFile)));
  EXPECT_FALSE(fs::exists(recordFile));
  EXPECT_GT(h.lastQuarantineUpdate, 0);
  // Clearing is repeatable: a record that is already gone counts as success.
  EXPECT_TRUE(h.clearQuarantineRecord(ostp::fromNative(recordFile)));  // already gone

  // Whatever else the host hands in stays where it is.
  const fs::path userFile = dir.write("in/notes.txt", "mine");
  // Lies in the quarantine folder itself, so being there is not enough for a file to be removed.
  const fs::path stray = dir.write("state/quar/notes.txt", "x");
  // The second path begins with the quarantine folder's own text but leads to the user's file
  // through "..", so comparing beginnings would not be enough. The last one is not absolute.
  for (const std::u16string& other :
       {dir.wide("in/notes.txt"), dir.wide("state/quar/../../in/notes.txt"), dir.wide("state/quar/notes.txt"),
        std::u16string(u"notes.txt")}) {
    EXPECT_FALSE(h.clearQuarantineRecord(other)) << ostp::toNative(other);
  }
  EXPECT_TRUE(fs::exists(userFile));
  EXPECT_TRUE(fs::exists(stray));

  h.recordQuarantine(p, Ostrel::kQuarPathIssue, Ostrel::kQuarPathIssueMessage, u"");
  h.lastQuarantineUpdate = 0;
  // This call takes the path of the quarantined file, not that of its record. With no record for
  // the path the stamp stays at zero.
  h.ifQuarantinedClear(dir.wide("in/never.txt"));
  EXPECT_EQ(h.lastQuarantineUpdate, 0);
  h.ifQuarantinedClear(p);
  EXPECT_FALSE(fs::exists(recordOf(p)));
  EXPECT_GT(h.lastQuarantineUpdate, 0);
}

// quarName puts the sleeper's time in front of the name. A name that already carries such a prefix
// is returned unchanged, older date included, so prefixes do not pile up.
TEST_F(QuarantineTest, QuarNameAndLastUpdate) {
  sleeper->setNow(boost::posix_time::ptime(boost::gregorian::date(2026, 3, 4), boost::posix_time::time_duration(5, 6, 7)));
  EXPECT_EQ(h.quarName(u"report.docx"), u"(Quarantine 20260304T050607) report.docx");
  EXPECT_EQ(h.quarName(u"(Quarantine 20250101T000000) report.docx"), u"(Quarantine 20250101T000000) report.docx");
  // The value needs 33 bits. getLastUpdate drops the top one, leaving 0x23456789, so its result is
  // not the full stamp.
  h.lastQuarantineUpdate = 0x123456789LL;
  EXPECT_EQ(h.getLastUpdate(), 0x23456789);
}

// The ignore decision: suffix on the plain side, skip rules, then the user's filter.
TEST_F(QuarantineTest, IgnoreRulesInOrder) {
  // The folder has to exist on disk for the filter case below. C.OSTREL and x.TMP are never
  // created, so their results rest on the name alone.
  dir.mkdir("in/build");
  dir.write("in/a.txt", "a");
  dir.write("out/b.txt.ostrel", "b");
  dir.write("in/~$Report.docx", "lock");
  dir.write("in/.ostrel.akf", "key");
  const std::string in = (dir.path() / "in").string();
  // Two rules: anything that starts with the build folder's path, slash included, and anything
  // that ends in ".tmp" with case switched off, which is why x.TMP matches.
  const std::u16string filter = u"{\"filters\": [{\"start\": \"" + ostp::fromNative(in) +
                                u"/build/\"}, {\"end\": \".tmp\", \"endcase\": \"off\"}]}";
  struct Case {
    std::u16string path;
    bool noFilter;
    bool withFilter;
  };
  const Case cases[] = {
      {dir.wide("in/C.OSTREL"), true, true},          // a container on the plain side
      {dir.wide("out/b.txt.ostrel"), false, false},   // ... but not on the encrypted side
      {dir.wide("in/~$Report.docx"), true, true},     // skip rules
      {dir.wide("in/.ostrel.akf"), true, true},
      {dir.wide("in/build"), false, true},             // the filter sees the folder with "/"
      {dir.wide("in/x.TMP"), false, true},
      {dir.wide("in/a.txt"), false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(h.ignore(c.path), c.noFilter) << ostp::toNative(c.path);
  h.initIgnoreFilterJSON(filter);
  for (const Case& c : cases) EXPECT_EQ(h.ignore(c.path), c.withFilter) << ostp::toNative(c.path);
  h.initIgnoreFilterJSON(u"{not json");  // keeps the filter in force
  EXPECT_TRUE(h.ignore(dir.wide("in/x.tmp")));
  h.disableIgnoreFilter();
  // Disabling removes the user's filter alone; the built-in rules give the same answers as before
  // it was set.
  for (const Case& c : cases) EXPECT_EQ(h.ignore(c.path), c.noFilter) << ostp::toNative(c.path);
  // With no earlier filter to keep, unreadable JSON must leave the handler without one.
  CryptoSyncCopyHandler none;
  none.setInsideFolder(dir.wide("in"));
  none.initIgnoreFilterJSON(u"{not json");
  EXPECT_FALSE(none.ignoreFilter.filterIsSet());
  EXPECT_FALSE(none.ignore(dir.wide("in/x.tmp")));
}

// Of what ignore leaves out, only a user's entry named as a container on the plain side has
// a reason of the handler's own: the engine's own marker and the containers outside have none.
TEST_F(QuarantineTest, ContainerNamesOnThePlainSideAreSaid) {
  const std::u16string why = u"a name ending in .ostrel is kept for the system's own containers";
  // The suffix is matched without regard to case and also behind a trailing slash. A name that
  // consists of the suffix alone is the marker and gets no reason.
  const std::pair<std::u16string, std::u16string> cases[] = {
      {dir.wide("in/C.OSTREL"), why},
      {dir.wide("in/sub/notes.ostrel"), why},
      {dir.wide("in/Folder.ostrel/"), why},
      {dir.wide("in/.ostrel"), u""},
      {dir.wide("in/~$Report.docx"), u""},
      {dir.wide("in/a.txt"), u""},
      {dir.wide("out/b.txt.ostrel"), u""},
  };
  for (const auto& [path, reason] : cases) EXPECT_EQ(h.skippedReason(path), reason) << ostp::toNative(path);
}

}  // namespace
