#include "foundation/pathinfo.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <stdexcept>
#include <utility>

#include "foundation/log.h"
#include "ostplatform/caseprobe.h"
#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"
#include "foundation/textutil.h"

namespace Ostrel {

PathInfo::PathInfo(const std::u16string& path) : p(path), isDirectory(ostp::isDirectory(path)) {}

PathInfo PathInfo::unprobed(std::u16string path) {
  PathInfo info;
  info.p = std::move(path);
  return info;
}

std::u16string PathInfo::absPath() const {
  std::u16string a = slashForm(ostp::absolute(p));
  if (isDirectory) a = addTrailingSlash(a);
  return a;
}

bool PathInfo::endsWithSlash(const std::u16string& s) {
  if (s.empty()) throw std::out_of_range("basic_string::substr: __pos > this->size()");
  return s.back() == u'/';
}

std::u16string PathInfo::addTrailingSlash(const std::u16string& s) {
  if (endsWithSlash(s)) return s;
  return s + u"/";
}

bool hasBackslashOrDoubleSlash(std::u16string_view s) {
  // Four units in a 64-bit word: a lane equal to c is a zero lane of the word xor c in every
  // lane, and a word has a zero lane exactly when (w - 1s) & ~w has a lane's top bit set.
  constexpr uint64_t kOnes = 0x0001000100010001ULL;
  constexpr uint64_t kTops = 0x8000800080008000ULL;
  constexpr uint64_t kBackslashes = kOnes * u'\\';
  constexpr uint64_t kSlashes = kOnes * u'/';
  const auto hasZeroLane = [](uint64_t w) { return ((w - kOnes) & ~w & kTops) != 0; };
  const char16_t* const p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Eight units at a time where the processor compares them in one go.
  const __m128i backslashes = _mm_set1_epi16(static_cast<short>(u'\\'));
  const __m128i slashes = _mm_set1_epi16(static_cast<short>(u'/'));
  for (; i + 9 <= n; i += 8) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const __m128i found = _mm_or_si128(_mm_cmpeq_epi16(here, backslashes),
                                       _mm_and_si128(_mm_cmpeq_epi16(here, slashes), _mm_cmpeq_epi16(next, slashes)));
    if (_mm_movemask_epi8(found) != 0) return true;
  }
#endif
  // Each round looks at the units i..i+3 and at each one's next unit (the pair "//" starting
  // there), so the next units' word reaches one unit further.
  for (; i + 5 <= n; i += 4) {
    uint64_t here;
    uint64_t next;
    std::memcpy(&here, p + i, sizeof here);
    std::memcpy(&next, p + i + 1, sizeof next);
    if (hasZeroLane(here ^ kBackslashes) || hasZeroLane((here ^ kSlashes) | (next ^ kSlashes))) return true;
  }
  for (; i < n; ++i) {
    if (p[i] == u'\\' || (p[i] == u'/' && i + 1 < n && p[i + 1] == u'/')) return true;
  }
  return false;
}

std::u16string PathInfo::slashForm(const std::u16string& s) {
  if (!hasBackslashOrDoubleSlash(s)) return s;
  // One left-to-right pass over the text with backslashes as slashes: "///" becomes "//", as
  // the engine has always normalised.
  const auto at = [&s](size_t i) { return s[i] == u'\\' ? u'/' : s[i]; };
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = at(i);
    out.push_back(c);
    if (c == u'/' && i + 1 < s.size() && at(i + 1) == u'/') ++i;
  }
  return out;
}

std::u16string PathInfo::slashForm(std::u16string&& s) {
  if (!hasBackslashOrDoubleSlash(s)) return std::move(s);
  return slashForm(static_cast<const std::u16string&>(s));
}

std::u16string PathInfo::fileNameOf() const {
  // A path in slash form already (the usual case) is looked at in place: only the name is made.
  std::u16string formed;
  std::u16string_view s = hasBackslashOrDoubleSlash(p) ? std::u16string_view(formed = slashForm(p)) : std::u16string_view(p);
  if (!s.empty() && s.back() == u'/') s.remove_suffix(1);
  const size_t slash = s.rfind(u'/');
  return std::u16string(slash == std::u16string_view::npos ? s : s.substr(slash + 1));
}

std::u16string removeTrailingSlash(std::u16string s) {
  if (!s.empty() && s.back() == u'/') s.pop_back();
  return s;
}

int isFileSystemCaseSensitive(const std::u16string& path) {
  std::string native;
  if (!ostp::encodeUtf8(path, native)) return -1;
  return ostp::volumeCaseSensitivity(native);
}

namespace {

// The re-rooting of two normalised forms (absPath of the path and of the old root).
std::u16string rerootForms(const std::u16string& a, const std::u16string& r, const std::u16string& newRoot,
                           bool caseSensitive) {
  if (!caseSensitive && toLowerAscii(a).starts_with(toLowerAscii(r))) return newRoot + a.substr(r.size());
  // Only a leading match is a root: an old root found further inside the path is a
  // different folder that happens to share the name.
  if (a.starts_with(r)) return newRoot + a.substr(r.size());
  return a;
}

// absPath of a text that is already an absPath result, without asking the file system
// again: its folder test was answered when it was made (a folder's form ends in "/", and a
// form without one was no folder then), so only the text steps are repeated.
std::u16string absPathAgain(const std::u16string& form) { return PathInfo::slashForm(ostp::absolute(form)); }

}  // namespace

std::u16string rerootPath(const std::u16string& path, const std::u16string& oldRoot, const std::u16string& newRoot,
                          bool caseSensitive) {
  return rerootForms(PathInfo(path).absPath(), PathInfo(oldRoot).absPath(), newRoot, caseSensitive);
}

// The volume of a comparison is the one holding the path (the probe climbs to the nearest
// existing folder), the Linux counterpart of a drive root. An undecidable volume is reported
// by the caller itself, so the log line carries the caller's name. The probe costs several
// system calls and these helpers run many times per file: the volume is asked only when the
// answer depends on it, that is when the two texts differ in case alone.
namespace {

constexpr char16_t lowerUnit(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// The first n units of x and y (n within both) are the same (ASCII letters folded unless
// caseSensitive).
bool sameStart(const std::u16string& x, const std::u16string& y, size_t n, bool caseSensitive) {
  if (caseSensitive) return std::memcmp(x.data(), y.data(), n * sizeof(char16_t)) == 0;
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i] && lowerUnit(x[i]) != lowerUnit(y[i])) return false;
  return true;
}

bool startsWithAs(const std::u16string& x, const std::u16string& y, bool caseSensitive) {
  if (x.size() < y.size() || !sameStart(x, y, y.size(), caseSensitive)) {
    // The folder itself, written without its trailing slash.
    return !y.empty() && y.back() == u'/' && x.size() + 1 == y.size() && sameStart(x, y, x.size(), caseSensitive);
  }
  // Whole components only: "/x/inbox" does not lie under "/x/in", whether or not that
  // folder exists (a missing folder's form has no trailing slash).
  return x.size() == y.size() || y.back() == u'/' || x[y.size()] == u'/';
}

// Already the form absPath gives (absolute, "/" separators, no "//"): the text is its own
// normalised form, so it need not be rebuilt.
bool isOwnAbsForm(const std::u16string& s) { return !s.empty() && s[0] == u'/' && !hasBackslashOrDoubleSlash(s); }

// A text ending in "/" has the same normalised form whether or not it names a folder: only
// other texts need the status query.
std::u16string absForm(const std::u16string& path) {
  if (!path.empty() && (path.back() == u'/' || path.back() == u'\\')) return PathInfo::unprobed(path).absPath();
  return PathInfo(path).absPath();
}

// The path's form re-rooted as on a case-sensitive volume and as on a folding one.
std::pair<std::u16string, std::u16string> replaceForms(const std::u16string& a, const std::u16string& r,
                                                       const std::u16string& newPrefix) {
  const std::u16string a2 = absPathAgain(a);
  const std::u16string r2 = absPathAgain(r);
  return {rerootForms(a2, r2, newPrefix, true), rerootForms(a2, r2, newPrefix, false)};
}

}  // namespace

std::u16string pathReplacePrefix(const std::u16string& path, const std::u16string& oldPrefix,
                                 const std::u16string& newPrefix) {
  const std::u16string a = PathInfo(path).absPath();
  auto [exact, folded] = replaceForms(a, absForm(oldPrefix), newPrefix);
  if (exact == folded) return exact;
  int cs = isFileSystemCaseSensitive(a);
  if (cs == -1) {
    OST_LOG(Log::copyHandler(), 0, "Could not determine if file system is case sensitive: %ls", a);
    cs = 1;
  }
  return cs != 0 ? exact : folded;
}

std::u16string pathReplacePrefixAsWritten(const std::u16string& path, const std::u16string& oldPrefix,
                                          const std::u16string& newPrefix) {
  // A path below a folder prefix, both in their own normalised form, spelt alike: the
  // re-rooted text whatever the volume's case rule.
  if (!oldPrefix.empty() && oldPrefix.back() == u'/' && path.size() > oldPrefix.size() &&
      path.compare(0, oldPrefix.size(), oldPrefix) == 0 && isOwnAbsForm(path) && isOwnAbsForm(oldPrefix))
    return newPrefix + path.substr(oldPrefix.size());
  std::u16string a = PathInfo::unprobed(path).absPath();
  const std::u16string r = absForm(oldPrefix);
  // The prefix folder itself, written without its "/": the probing form would have added it.
  if (!r.empty() && r.back() == u'/' && a.size() + 1 == r.size() && toLowerAscii(r).starts_with(toLowerAscii(a)) &&
      ostp::isDirectory(a))
    a.push_back(u'/');
  auto [exact, folded] = replaceForms(a, r, newPrefix);
  if (exact == folded) return exact;
  int cs = isFileSystemCaseSensitive(a);
  if (cs == -1) {
    OST_LOG(Log::copyHandler(), 0, "Could not determine if file system is case sensitive: %ls", a);
    cs = 1;
  }
  return cs != 0 ? exact : folded;
}

// The answer does not depend on whether either text names a folder: with whole components
// compared and a folder matching its own form without the trailing "/", adding that "/" to
// either side changes nothing, except for a prefix that ends in "//" (a "///" in the
// caller's text). So the texts are compared without asking the file system, which this
// test, run dozens of times per synced file, would otherwise do twice per call.
bool pathStartsWith(const std::u16string& path, const std::u16string& prefix) {
  if (isOwnAbsForm(path) && isOwnAbsForm(prefix)) {
    // What starts the path as written starts it with letters folded too.
    if (startsWithAs(path, prefix, true)) return true;
    if (!startsWithAs(path, prefix, false)) return false;
  }
  std::u16string a = PathInfo::unprobed(path).absPath();
  std::u16string q = PathInfo::unprobed(prefix).absPath();
  if (q.ends_with(u"//")) {
    a = PathInfo(path).absPath();
    q = PathInfo(prefix).absPath();
  }
  const bool exact = startsWithAs(a, q, true);
  const bool folded = startsWithAs(a, q, false);
  if (exact == folded) return exact;
  a = PathInfo(path).absPath();  // the volume is the one of the path's full form
  int cs = isFileSystemCaseSensitive(a);
  if (cs == -1) {
    OST_LOG(Log::copyHandler(), 0, "Could not determine if file system is case sensitive: %ls", a);
    cs = 1;
  }
  return cs != 0 ? exact : folded;
}

}  // namespace Ostrel
