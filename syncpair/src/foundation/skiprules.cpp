#include "foundation/skiprules.h"

#include "foundation/log.h"
#include "foundation/textutil.h"

#include <ostplatform/filestatus.h>

#include <array>
#include <optional>
#include <string_view>

namespace Ostrel {

namespace {

// The final component; a trailing separator gives ".", as the file-system path type has it.
// Only "/" separates: on this platform a backslash is an ordinary (and skipped) character.
// A view into path (which outlives it): the rules below compare names without copying them.
std::u16string_view nameOf(const std::u16string& path) {
  if (!path.empty() && path.back() == u'/') return u".";
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string::npos ? std::u16string_view(path) : std::u16string_view(path).substr(slash + 1);
}

bool startsWith(std::u16string_view s, std::u16string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::u16string_view s, std::u16string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

template <size_t N>
bool endsWithAny(std::u16string_view s, const std::array<std::u16string_view, N>& suffixes) {
  for (auto suffix : suffixes)
    if (endsWith(s, suffix)) return true;
  return false;
}

// Judged by the entry itself; a status error means "not a link", never an exception.
bool isLink(const std::u16string& path) {
  try {
    return ostp::isSymlink(path);
  } catch (const std::exception&) {
    return false;
  }
}

// Characters a Windows name cannot hold but a Linux one can, and which break the engine's
// own formats: "|" is the state-list key separator, "\" is read as a separator, tab, CR and
// LF split state-file lines, and no other control character survives the round trip.
bool hasUnportableCharacter(std::u16string_view name) {
  for (char16_t c : name)
    if (c < 0x20 || c == u'|' || c == u'\\') return true;
  return false;
}

bool isCloudClientName(std::u16string_view name) {
  return equalsNoCase(name, u".dropbox") || equalsNoCase(name, u".dropbox.attr") ||
         equalsNoCase(name, u".dropbox.cache");
}

}  // namespace

bool isOfficeExtension(const std::u16string& text) {
  static constexpr std::array<std::u16string_view, 6> kSuffixes = {u"pptx", u"docx", u"xlsx",
                                                                   u"xls",  u"doc",  u"ppt"};
  return endsWithAny(toLowerAscii(text), kSuffixes);
}

namespace {

// The office temp name test alone.
bool isOfficeTempName(std::u16string_view name) {
  static constexpr std::array<std::u16string_view, 11> kLockSuffixes = {
      u"odt#", u"ods#", u"odg#", u"odp#", u"odf#", u"xls#", u"doc#", u"ppt#", u"xlsx#", u"docx#", u"pptx#"};
  return (startsWith(name, u"~$") && isOfficeExtension(std::u16string(name))) ||
         (startsWith(name, u".~") && endsWithAny(toLowerAscii(std::u16string(name)), kLockSuffixes));
}

bool isMacIconName(std::u16string_view name) { return startsWith(name, u"Icon") && name.size() > 4 && name[4] == u'\r'; }

}  // namespace

bool isOfficeTempFile(const std::u16string& path) {
  // The folder test costs a status query, so only names that qualify pay for it.
  return isOfficeTempName(nameOf(path)) && !ostp::isDirectory(path);
}

bool isNamedFile(const std::u16string& path, const std::u16string& name) {
  return equalsNoCase(nameOf(path), name) && !ostp::isDirectory(path);
}

bool isCloudClientFile(const std::u16string& path) { return isLink(path) || isCloudClientName(nameOf(path)); }

bool isMacIconFile(const std::u16string& name) { return isMacIconName(name); }

bool isUnsyncableName(const std::u16string& name) { return hasUnportableCharacter(name) && !isMacIconFile(name); }

namespace {

// The bytes a unit takes in the path's UTF-8 form (a surrogate pair takes four in all).
size_t utf8Bytes(char16_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : (c >= 0xD800 && c <= 0xDFFF) ? 2 : 3; }

}  // namespace

bool exceedsPathLimit(const std::u16string& path) {
  if (path.size() > kPlatformPathLimit) return true;  // never fewer bytes than units
  // No unit takes more than three bytes: while that bound keeps the whole text within its
  // limit, only a name whose bound does not is counted (asked of every path several times
  // per file, most of which are far from either limit).
  if (path.size() * 3 <= kPlatformPathLimit) {
    for (size_t start = 0; start < path.size();) {
      size_t end = path.find(u'/', start);
      if (end == std::u16string::npos) end = path.size();
      if ((end - start) * 3 > kPlatformNameLimit) {
        size_t nameBytes = 0;
        for (size_t i = start; i < end; ++i) nameBytes += utf8Bytes(path[i]);
        if (nameBytes > kPlatformNameLimit) return true;
      }
      start = end + 1;
    }
    return false;
  }
  size_t bytes = 0;
  size_t nameBytes = 0;
  for (const char16_t c : path) {
    const size_t n = utf8Bytes(c);
    bytes += n;
    nameBytes = c == u'/' ? 0 : nameBytes + n;
    if (nameBytes > kPlatformNameLimit) return true;
  }
  return bytes > kPlatformPathLimit;
}

std::u16string fittedName(const std::u16string& name, const std::u16string& tail,
                          const std::function<bool(const std::u16string&)>& fits) {
  std::u16string cut = name;
  while (!fits(cut + tail)) {
    size_t n = cut.size() >= 2 && cut.back() >= 0xDC00 && cut.back() <= 0xDFFF ? 2 : 1;
    if (cut.size() <= n) break;
    cut.resize(cut.size() - n);
  }
  return cut + tail;
}

std::u16string unsyncedReason(const std::u16string& path) {
  if (isLink(path)) return u"a symbolic link: links are not synced";
  if (exceedsPathLimit(path)) return u"the path is longer than the system allows";
  // Names kept for the system's own files, skipped as folders too: a user's "sk" or "SID"
  // (a language folder, a pair of initials) would otherwise stay out of the twin unsaid.
  const std::u16string_view name = nameOf(path);
  for (const char16_t* kept : {u"SID", u"SK", u".sid", u".sk", u".quilbo"})
    if (equalsNoCase(name, kept)) return u"the name is kept for the system's own files";
  // The marker of that name is a file: a folder so named is a user's, skipped whole.
  if (equalsNoCase(name, u".ostrel") && ostp::isDirectory(path)) return u"the name is kept for the system's own files";
  return {};
}

namespace {

// The rules for an existing entry that is no link; isFolder answers the folder test the
// rules for files only ask, which costs a status query and so is made only for the names
// that qualify.
template <class FolderTest>
bool skipExisting(const std::u16string& path, const FolderTest& isFolder) {
  if (path.find(u'\n') != std::u16string::npos) return true;
  const std::u16string_view name = nameOf(path);
  const auto namedFile = [&](std::u16string_view fileName) { return equalsNoCase(name, fileName) && !isFolder(); };
  if (isOfficeTempName(name) && !isFolder()) return true;
  if (isMacIconName(name)) return true;
  for (const char16_t* anyKind : {u".quilbo", u".ostrel"})
    if (equalsNoCase(name, anyKind)) return true;
  if (namedFile(u".ostrel.lock")) return true;
  for (const char16_t* anyKind : {u"SID", u"SK", u".sid", u".sk"})
    if (equalsNoCase(name, anyKind)) return true;
  if (namedFile(u".rid") || namedFile(u".ostrel.akf")) return true;
  if (startsWith(name, u".ostrel") && endsWith(name, u".akf")) return true;
  for (const char16_t* fileOnly : {u".DS_Store", u"desktop.ini", u"README-Ostrel.txt"})
    if (namedFile(fileOnly)) return true;
  // The link half of the cloud-client test was answered by the link rule.
  if (isCloudClientName(name)) return true;

  if (hasUnportableCharacter(name)) {
    OST_LOG(Log::syncPair(), 1, "name cannot be synchronised, skipped: %ls", path);
    return true;
  }
  return false;
}

}  // namespace

bool shouldSkipPath(const std::u16string& path) {
  // Cheap tests first: links, length, existence. One status query of the entry itself
  // answers both the link test and, for an entry that is no link, whether it exists.
  std::optional<bool> exists;
  try {
    const auto own = ostp::symlinkStatus(path);
    if (own && own->isSymlink) return true;
    exists = own.has_value();
  } catch (const std::exception&) {
    // Not a link, as isLink has it; existence is asked the usual way below.
  }
  if (exceedsPathLimit(path)) return true;
  if (!(exists ? *exists : ostp::exists(path))) return false;
  return skipExisting(path, [&] { return ostp::isDirectory(path); });
}

bool shouldSkipPath(const std::u16string& path, const ostp::FileStatus& own) {
  if (own.isSymlink) return true;
  if (exceedsPathLimit(path)) return true;
  // No link: its own status is the one a query following links would give.
  return skipExisting(path, [&] { return own.isDirectory; });
}

}  // namespace Ostrel
