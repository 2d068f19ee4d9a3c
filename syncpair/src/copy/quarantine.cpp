// Quarantine: one small record file per path the handler could not process, named by the
// MD5 of the path, listed to the host as JSON and removed again when the path heals, is
// deleted, or the host clears it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "copy/cryptosynccopyhandler.h"
#include "foundation/jsonbuilder.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "ostplatform/dirlist.h"
#include "ostplatform/fdwrite.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"

namespace Ostrel {

namespace fs = std::filesystem;

namespace {

fs::path native(const std::u16string& p) { return fs::path(ostp::toNative(p)); }

// Adds a slash only where one is missing, so "/q" and "/q/" both give "/q/name". An empty folder
// gives the bare name, which is then a relative path.
std::u16string joinFolder(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty() || folder.back() == u'/') return folder + name;
  return folder + u"/" + name;
}

// Returns one field more than there are tabs and keeps empty ones: "a\t\tb" gives "a", "" and "b".
// Empty text gives a single empty field, never an empty list.
std::vector<std::u16string> splitTabs(const std::u16string& text) {
  std::vector<std::u16string> fields;
  size_t start = 0;
  while (true) {
    const size_t tab = text.find(u'\t', start);
    fields.push_back(text.substr(start, tab == std::u16string::npos ? std::u16string::npos : tab - start));
    if (tab == std::u16string::npos) break;
    start = tab + 1;
  }
  return fields;
}

std::u16string jsonQuoted(const std::u16string& text) { return u"\"" + jsonEscape(text) + u"\""; }

// "more" of a record: a JSON object is parsed and written again by the JSON writer, so only
// well-formed JSON reaches the host; anything else is listed as a string.
std::u16string moreValue(const std::u16string& more) {
  if (!more.empty() && more.front() == u'{') {
    std::string utf8;
    if (ostp::encodeUtf8(more, utf8)) {
      Json::CharReaderBuilder rb;
      rb["collectComments"] = false;
      Json::Value tree;
      std::string errors;
      const std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
      // The leading brace was only a cheap first test. Text such as {"a":1 with no closing brace
      // fails to parse here and falls through to the quoted string at the end.
      if (reader->parse(utf8.data(), utf8.data() + utf8.size(), &tree, &errors) && tree.isObject()) {
        Json::StreamWriterBuilder wb;
        wb["indentation"] = "";
        wb["emitUTF8"] = true;
        std::u16string written;
        if (ostp::decodeUtf8(Json::writeString(wb, tree), written)) return written;
      }
    }
  }
  return jsonQuoted(more);
}

}  // namespace

// A missing file reads as empty text, while one that cannot be opened or decoded throws. Empty
// text has too few fields for QuarantineRecord::parse, so a record deleted between the listing and
// this read is skipped by getQuarantineAsJSON.
std::u16string readRecordFile(const std::u16string& path) {
  if (!ostp::exists(path)) return u"";
  std::ifstream in(native(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + ostp::toNative(path));
  std::ostringstream os;
  os << in.rdbuf();
  std::u16string text;
  if (!ostp::decodeUtf8(os.str(), text)) throw std::runtime_error("not UTF-8: " + ostp::toNative(path));
  return text;
}

void CryptoSyncCopyHandler::setQuarFolder(const std::u16string& folder) {
  // Kept absolute because isQuarantineRecordFile makes its argument absolute and compares the
  // folder part with this one as text.
  quarFolder = pathSlashed(ostp::absolute(folder));
  OST_LOG_OBJ(Log::copyHandler(), 2, "%ls", quarFolder);
  if (!ostp::exists(quarFolder)) {
    // With an error code a failed creation does not throw. recordQuarantine and
    // getQuarantineAsJSON check for the folder again on each call.
    std::error_code ec;
    const bool created = fs::create_directories(native(quarFolder), ec);
    OST_LOG_OBJ(Log::copyHandler(), 1, "created? %s", created ? "true" : "false");
  }
}

// The name depends on the path alone, so a later error for the same path overwrites its record,
// and ifQuarantinedClear finds the record without reading any. isQuarantineRecordFile checks for
// this form of name, so the two must change together.
std::u16string CryptoSyncCopyHandler::genQuarantineRecordPath(const std::u16string& path) {
  const std::u16string s = pathSlashed(path);
  OST_LOG_OBJ(Log::copyHandler(), 2, "for: %ls", s);
  return joinFolder(quarFolder, md5HexWide(s) + u".txt");
}

std::u16string QuarantineRecord::line() const {
  std::u16string text = recordFile + u"\t" + errorId + u"\t" + message + u"\t" + timestamp + u"\t" + path;
  // hasMore keeps an empty sixth field apart from a missing one: a parsed line that ends in a tab
  // after its path is written back with that tab.
  if (hasMore || !more.empty()) text += u"\t" + more;
  return text;
}

// The field order must match line(). With fewer than five fields it returns false before touching
// out; five fields make a record without more, six one with it.
bool QuarantineRecord::parse(const std::u16string& text, QuarantineRecord& out) {
  const std::vector<std::u16string> fields = splitTabs(text);
  if (fields.size() < 5) return false;
  out.recordFile = fields[0];
  out.errorId = fields[1];
  out.message = fields[2];
  out.timestamp = fields[3];
  out.path = fields[4];
  out.hasMore = fields.size() == 6;
  out.more = out.hasMore ? fields[5] : std::u16string();
  return true;
}

// Without a quarantine folder this logs and returns, but a record file that cannot be opened or
// written throws, so callers must expect both.
void CryptoSyncCopyHandler::recordQuarantine(const std::u16string& path, const std::u16string& errorId,
                                             const std::u16string& message, const std::u16string& more) {
  if (quarFolder.empty() || !ostp::isDirectory(quarFolder)) {
    OST_LOG_OBJ(Log::copyHandler(), 1, "Can't record, quarantine folder doesn't exist");
    return;
  }
  const std::u16string recordFile = genQuarantineRecordPath(path);
  OST_LOG_OBJ(Log::copyHandler(), 1, "record file: %ls\n", recordFile);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  QuarantineRecord record;
  record.recordFile = recordFile;
  record.errorId = errorId;
  record.message = message;
  record.timestamp = ostp::fromNative(std::to_string(now));
  record.path = pathSlashed(path);
  record.more = more;
  std::string bytes;
  // Encoding comes before the file is opened: O_TRUNC would empty an earlier record of this path,
  // and text that cannot be encoded leaves that one untouched.
  if (!ostp::encodeUtf8(record.line(), bytes)) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "record of %ls is not valid text, not written", path);
    return;
  }
  {
    // A link planted at the record's name is replaced, never written through.
    const std::string target = ostp::toNative(recordFile);
    struct stat st {};
    // lstat looks at the name itself, not at what a link points to. A regular file stays and is
    // truncated by the open below.
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) ::unlink(target.c_str());
    // O_NOFOLLOW covers a link that appears after the lstat: the open then fails instead of
    // following it. The mode 0600 counts only when the file is created.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) ostp::throwFsError(errno, recordFile, "open");
    // errno is saved before close, which may change it, and the throw waits until the descriptor
    // is closed.
    const int err = ostp::writeAll(fd, bytes) ? 0 : errno;
    ::close(fd);
    if (err != 0) ostp::throwFsError(err, recordFile, "write");
  }
  // Reached only after a complete write, so a failed one does not move the update time.
  stampQuarantineUpdate();
}

std::u16string CryptoSyncCopyHandler::quarName(const std::u16string& name) {
  // A name that already has the prefix comes back unchanged, so repeated calls do not stack
  // stamps.
  if (name.starts_with(kQuarantinePrefix)) return name;
  const boost::posix_time::ptime now = sleeper_->localNow();
  const auto d = now.date();
  const auto t = now.time_of_day();
  char stamp[64];
  // Zero padding gives every part a fixed width: 3 February 2024, 09:05:07 becomes
  // 20240203T090507.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d", static_cast<int>(d.year()),
                static_cast<int>(d.month()), static_cast<int>(d.day()), static_cast<int>(t.hours()),
                static_cast<int>(t.minutes()), static_cast<int>(t.seconds()));
  const std::u16string result = kQuarantinePrefix + ostp::fromNative(stamp) + u") " + name;
  OST_LOG_OBJ(Log::copyHandler(), 1, "%ls", result);
  return result;
}

// Returns a complete JSON object whatever happens: a record that cannot be read or parsed is left
// out alone, and a failure of the listing itself gives an empty array.
std::u16string CryptoSyncCopyHandler::getQuarantineAsJSON() {
  const std::u16string head = u"{\"quarantined\":[";
  const std::u16string tail = u"]}";
  if (quarFolder.empty() || !ostp::isDirectory(quarFolder)) {
    OST_LOG_OBJ(Log::copyHandler(), 1, "Quarantine folder doesn't exist");
    return head + tail;
  }
  try {
    std::u16string json = head;
    bool first = true;
    for (const ostp::DirEntry& entry : ostp::listFolder(quarFolder)) {
      // Only record files: whatever else sits in the folder is no record.
      if (entry.type != ostp::EntryType::File) continue;
      const std::u16string file = joinFolder(quarFolder, entry.name);
      std::u16string text;
      try {
        text = readRecordFile(file);
      } catch (const std::exception& e) {
        OST_LOG_OBJ(Log::copyHandler(), 0, "Skipped quarantine record %ls: %s", file, e.what());
        continue;
      }
      OST_LOG_OBJ(Log::copyHandler(), 2, "Quarantine record: %ls", text);
      QuarantineRecord record;
      if (!QuarantineRecord::parse(text, record)) {
        // A damaged record, or one being rewritten right now, is left out on its own.
        OST_LOG_OBJ(Log::copyHandler(), 0, "Bad number of fields in quarantine: %d [%ls]",
                    static_cast<int>(splitTabs(text).size()), text);
        continue;
      }
      // The comma depends on records written, not on entries seen, so skipped entries leave no
      // stray comma.
      if (!first) json += u",";
      first = false;
      json += u"{\"record_file\":" + jsonQuoted(record.recordFile) + u",\"errorid\":" + jsonQuoted(record.errorId) +
              u",\"message\":" + jsonQuoted(record.message) + u",\"timestamp\":" + jsonQuoted(record.timestamp) +
              u",\"quarantine_path\":" + jsonQuoted(record.path);
      if (record.hasMore) json += u",\"more\":" + moreValue(record.more);
      json += u"}";
    }
    return json + tail;
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "%s", e.what());
    OST_LOG_OBJ(Log::copyHandler(), 0, "Per above exception, not returning potentially bad JSON");
    // Whatever was gathered in json is discarded, since it may stop in the middle of a record.
    return head + tail;
  }
}

bool CryptoSyncCopyHandler::isQuarantineRecordFile(const std::u16string& recordFile) {
  if (quarFolder.empty()) return false;
  const std::u16string s = pathSlashed(ostp::absolute(recordFile));
  const size_t slash = s.rfind(u'/');
  if (slash == std::u16string::npos) return false;
  const std::u16string folder = s.substr(0, slash + 1);
  const std::u16string name = s.substr(slash + 1);
  // joinFolder with an empty name gives the quarantine folder ending in one slash, the same form
  // as folder above. A file in a subfolder does not match.
  if (folder != joinFolder(quarFolder, u"")) return false;
  // 36 is 32 hash digits plus the four characters of ".txt". The loop below accepts lowercase
  // digits only, so a name in capitals is refused.
  if (name.size() != 36 || !name.ends_with(u".txt")) return false;
  for (size_t i = 0; i < 32; ++i) {
    const char16_t c = name[i];
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  }
  return true;
}

bool CryptoSyncCopyHandler::clearQuarantineRecord(const std::u16string& recordFile) {
  // The host hands back a record_file value: only a record file in the quarantine folder
  // may be removed through it.
  if (!isQuarantineRecordFile(recordFile)) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "not a quarantine record: %ls", recordFile);
    return false;
  }
  const auto st = ostp::symlinkStatus(recordFile);
  // A record that is already gone counts as cleared, and the update time stays because the list
  // did not change.
  if (!st) return true;
  std::error_code ec;
  const bool removed = fs::remove(native(recordFile), ec);
  OST_LOG_OBJ(Log::copyHandler(), 1, "removed %d quarantine record", removed ? 1 : 0);
  if (!removed) return false;
  stampQuarantineUpdate();
  return true;
}

void CryptoSyncCopyHandler::ifQuarantinedClear(const std::u16string& path) {
  // Without this check joinFolder would return a bare file name, and the removal would act in the
  // current directory.
  if (quarFolder.empty()) return;
  const std::u16string recordFile = genQuarantineRecordPath(path);
  OST_LOG_OBJ(Log::copyHandler(), 1, "record path: %ls", recordFile);
  if (ostp::symlinkStatus(recordFile)) {
    OST_LOG_OBJ(Log::copyHandler(), 1, "exists, clearing");
    std::error_code ec;
    fs::remove(native(recordFile), ec);
    stampQuarantineUpdate();
  }
}

// Takes the mutex itself, and std::mutex is not recursive, so a caller must not already hold it.
void CryptoSyncCopyHandler::stampQuarantineUpdate() {
  std::lock_guard<std::mutex> lock(mutex);
  lastQuarantineUpdate = static_cast<int64_t>(std::time(nullptr));
}

int CryptoSyncCopyHandler::getLastUpdate() {
  std::lock_guard<std::mutex> lock(mutex);
  // Keeps the low 32 bits of the seconds and reads them as signed: 2147483647 stays as it is, and
  // one second later the result is -2147483648.
  return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(lastQuarantineUpdate) & 0xFFFFFFFFu));
}

}  // namespace Ostrel
