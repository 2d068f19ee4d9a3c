#include "foundation/pathinfo.h"

#include <stdexcept>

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

std::u16string PathInfo::slashForm(const std::u16string& s) {
  std::u16string t = s;
  for (auto& c : t) {
    if (c == u'\\') c = u'/';
  }
  // One left-to-right pass: "///" becomes "//", as the engine has always normalised.
  std::u16string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    out.push_back(t[i]);
    if (t[i] == u'/' && i + 1 < t.size() && t[i + 1] == u'/') ++i;
  }
  return out;
}

std::u16string PathInfo::fileNameOf() const {
  const std::u16string s = removeTrailingSlash(slashForm(p));
  const size_t slash = s.rfind(u'/');
  return slash == std::u16string::npos ? s : s.substr(slash + 1);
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

std::u16string rerootPath(const std::u16string& path, const std::u16string& oldRoot, const std::u16string& newRoot,
                          bool caseSensitive) {
  const std::u16string a = PathInfo(path).absPath();
  const std::u16string r = PathInfo(oldRoot).absPath();
  if (!caseSensitive && toLowerAscii(a).starts_with(toLowerAscii(r))) return newRoot + a.substr(r.size());
  // Only a leading match is a root: an old root found further inside the path is a
  // different folder that happens to share the name.
  if (a.starts_with(r)) return newRoot + a.substr(r.size());
  return a;
}

// The volume of a comparison is the one holding the path (the probe climbs to the nearest
// existing folder), the Linux counterpart of a drive root. An undecidable volume is reported
// by the caller itself, so the log line carries the caller's name. The probe costs several
// system calls and these helpers run many times per file: the volume is asked only when the
// answer depends on it, that is when the two texts differ in case alone.
namespace {

bool startsWithAs(const std::u16string& a, const std::u16string& q, bool caseSensitive) {
  const std::u16string x = caseSensitive ? a : toLowerAscii(a);
  const std::u16string y = caseSensitive ? q : toLowerAscii(q);
  if (!x.starts_with(y)) {
    // The folder itself, written without its trailing slash.
    return !y.empty() && y.back() == u'/' && x.size() + 1 == y.size() && y.starts_with(x);
  }
  // Whole components only: "/x/inbox" does not lie under "/x/in", whether or not that
  // folder exists (a missing folder's form has no trailing slash).
  return x.size() == y.size() || y.back() == u'/' || x[y.size()] == u'/';
}

}  // namespace

std::u16string pathReplacePrefix(const std::u16string& path, const std::u16string& oldPrefix,
                                 const std::u16string& newPrefix) {
  const PathInfo pi(path);
  const PathInfo oi(oldPrefix);
  const std::u16string a = pi.absPath();
  const std::u16string r = oi.absPath();
  std::u16string exact = rerootPath(a, r, newPrefix, true);
  std::u16string folded = rerootPath(a, r, newPrefix, false);
  if (exact == folded) return exact;
  int cs = isFileSystemCaseSensitive(a);
  if (cs == -1) {
    OST_LOG(Log::copyHandler(), 0, "Could not determine if file system is case sensitive: %ls", a);
    cs = 1;
  }
  return cs != 0 ? exact : folded;
}

bool pathStartsWith(const std::u16string& path, const std::u16string& prefix) {
  const std::u16string a = PathInfo(path).absPath();
  const std::u16string q = PathInfo(prefix).absPath();
  const bool exact = startsWithAs(a, q, true);
  const bool folded = startsWithAs(a, q, false);
  if (exact == folded) return exact;
  int cs = isFileSystemCaseSensitive(a);
  if (cs == -1) {
    OST_LOG(Log::copyHandler(), 0, "Could not determine if file system is case sensitive: %ls", a);
    cs = 1;
  }
  return cs != 0 ? exact : folded;
}

}  // namespace Ostrel
