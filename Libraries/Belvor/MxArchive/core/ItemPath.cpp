/*
 * Works on item and disk paths: matches wildcards, joins and splits paths, brings names into
 * stored form, makes 8.3 style names and turns an item name into a disk path for extraction.
 * normalizeItemPath repairs what it is given and reports changes as flags, whereas makeExtractPath
 * throws on a name it does not accept. Only convertItemPath and makeExtractPath reach the file
 * system; the rest is text work. An optional memo carries the target folder, an open folder handle
 * and buffers from one makeExtractPath call to the next.
 */
#include "core/ItemPath.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/FileSystem.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"
#include "ostplatform/winfile.h"
#include "ostplatform/winfs.h"

namespace {

bool isSep(char16_t c) { return c == u'/' || c == u'\\'; }
bool isLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
char16_t upperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? c - 32 : c; }

void assign(MxString& out, std::u16string_view text) {
  out.empty();
  if (!text.empty()) out.append(text.data(), static_cast<uint32_t>(text.size()));
}

// assign() empties out before it appends, so a caller that goes on reading text through a view
// must not have it in out's own buffer. Null is refused here too.
void requireNotOwn(const MxString& out, const char16_t* text) {
  if (text == nullptr || (!out.isEmpty() && text == out.str())) MX_THROW(MxStatus::InvalidArgument);
}

bool isDriveComponent(std::u16string_view c) {
  return c.size() == 2 && c[1] == u':' && isLetter(c[0]);
}

bool markChar(char16_t c) {
  return c == u'[' || c == u']' || c == u':' || c == u';' || c == u'=' || c == u',';
}

// True when normalising leaves the path as it is (the usual stored name): not empty, '/'
// between non-empty components that are neither "." nor "..", no leading or trailing
// separator, no backslash or ':' (so no drive), no character to replace, no component to cut.
bool isPlainPath(std::u16string_view p, uint32_t options, uint32_t charset, uint32_t limit) {
  if (p.empty()) return false;
  const bool replace = (charset & 0x000F) != 0;
  const bool cut = (options & MxItemPath::LimitComponents) != 0;
  size_t begin = 0;
  uint32_t components = 1;
  for (size_t i = 0; i <= p.size(); ++i) {
    // A separator is imagined after the last character, so the last component passes the same
    // checks as the others; "a/b/" fails on its empty last one.
    const char16_t c = i < p.size() ? p[i] : u'/';
    if (c == u'/') {
      const size_t n = i - begin;
      if (n == 0 || (n == 1 && p[begin] == u'.') || (n == 2 && p[begin] == u'.' && p[begin + 1] == u'.') ||
          (cut && n > limit))
        return false;
      if (i < p.size() && ++components > MxItemPath::MaxComponents) return false;
      begin = i + 1;
      continue;
    }
    if (c == u'\\' || c == u':') return false;
    if (replace && (c == u'"' || c == u'*' || c == u'<' || c == u'>' || c == u'?' || c == u'|')) return false;
  }
  return true;
}

}  // namespace

bool matchWildcard(const char16_t* name, const char16_t* pattern, int /*mode*/) {
  if (name == nullptr || pattern == nullptr) MX_THROW(MxStatus::InvalidArgument);
  const char16_t* n = name;
  const char16_t* p = pattern;
  const char16_t* starP = nullptr;  // pattern position after the last '*'
  const char16_t* starN = nullptr;  // name position that '*' was last tried from
  bool dotCompared = false;
  while (*n != 0) {
    if (*p == u'*') {
      starP = ++p;
      starN = n;
      continue;
    }
    if (*p == u'?') {
      ++p;
      if (*n != u'.') ++n;  // '?' never eats a dot; at one it matches nothing
      continue;
    }
    if (*p != 0 && *p == *n) {
      if (*n == u'.') dotCompared = true;
      ++p;
      ++n;
      continue;
    }
    // On a mismatch the last '*' takes one more character and matching resumes behind it. For
    // "abcb" against "*b", the first 'b' matches but 'c' meets the pattern's end, so the star
    // grows to "abc" and the final 'b' matches.
    if (starP == nullptr) return false;
    p = starP;
    n = ++starN;
  }
  // A name in which no dot was matched may leave the pattern's dots over, so "readme" matches
  // "readme.*" and "*.*".
  if (!dotCompared)
    while (*p == u'.') ++p;
  for (; *p != 0; ++p)
    if (*p != u'*' && *p != u'?') return false;
  return true;
}

const char16_t* joinPath(MxString& out, const char16_t* folder, const char16_t* name) {
  if (folder == nullptr || name == nullptr) MX_THROW(MxStatus::InvalidArgument);
  std::u16string text(folder);
  // An empty folder gives the name alone: there is no folder to put a separator after.
  if (!text.empty()) {
    if (text.back() == u'\\') text.back() = u'/';
    else if (text.back() != u'/') text += u'/';
  }
  text += name;
  assign(out, text);
  return out.str();
}

// Searches backwards and answers a pointer into path, not a copy. A separator at the very end is
// passed over and stays in the answer: "a/b/" gives "b/". "C:x" gives "x". The scan stops before
// index 0, so "/x" comes back whole.
const char16_t* getFileNamePart(const char16_t* path, uint32_t length) {
  if (path == nullptr || length == 0) MX_THROW(MxStatus::InvalidArgument);
  const uint32_t len = length == MxNpos ? MxString::length(path) : length;
  if (len == 0) return path;
  for (uint32_t i = len - 1; i >= 1; --i) {
    if (isSep(path[i]) && i != len - 1) return path + i + 1;
    if (path[i] == u':' && i == 1) return path + 2;
  }
  return path;
}

// A separator in the last position opens no new component: "a/b" and "a/b/" both count 2, "/a"
// counts 2 and an empty path counts 1.
uint32_t countPathComponents(const char16_t* path) {
  if (path == nullptr) MX_THROW(MxStatus::InvalidArgument);
  const std::u16string_view p(path);
  uint32_t count = 1;
  for (size_t i = 0; i + 1 < p.size(); ++i)
    if (isSep(p[i])) ++count;
  return count;
}

// The piece keeps its closing separator: two components of "a/b/c" are "a/b/". Zero gives an empty
// out and true; more than the path has gives false with out untouched.
bool firstPathComponents(MxString& out, const char16_t* path, uint32_t n) {
  requireNotOwn(out, path);
  const std::u16string_view p(path);
  if (n == countPathComponents(path)) {
    assign(out, p);
    return true;
  }
  uint32_t seen = 0;
  for (size_t i = 0; i < p.size() && n > 0; ++i) {
    if (isSep(p[i]) && ++seen == n) {
      assign(out, p.substr(0, i + 1));
      return true;
    }
  }
  if (n == 0) {
    out.empty();
    return true;
  }
  return false;
}

bool nthPathComponent(MxString& out, const char16_t* path, uint32_t n) {
  requireNotOwn(out, path);
  std::u16string_view p(path);
  size_t start = 0;
  for (uint32_t skipped = 0; skipped < n; ++skipped) {
    while (start < p.size() && !isSep(p[start])) ++start;
    if (start >= p.size()) return false;
    ++start;
  }
  std::u16string_view rest = p.substr(start);
  // n counts from zero, and component 1 of "a/b/c" is "b/". Starting at 1 keeps a leading
  // separator with the first component, so component 0 of "/a/b" is "/a/".
  for (size_t i = 1; i < rest.size(); ++i) {
    if (isSep(rest[i])) {
      rest = rest.substr(0, i + 1);
      break;
    }
  }
  assign(out, rest);
  return true;
}

uint32_t replaceInvalidChars(char16_t* text, uint32_t count, uint32_t charset) {
  if ((charset & 0x000F) == 0) return 0;
  if (text == nullptr || count == 0) MX_THROW(MxStatus::InvalidArgument);
  uint32_t replaced = 0;
  for (uint32_t i = 0; (count == MxNpos ? text[i] != 0 : i < count); ++i) {
    switch (text[i]) {
      case u'"': case u'*': case u':': case u'<': case u'>': case u'?': case u'|':
        text[i] = u'_';
        ++replaced;
        break;
      default:
        break;
    }
  }
  return replaced;
}

// The low half of the result holds the flags of what was changed or found, the high half how many
// ".." stepped above the start. A charset with one of its low four bits set forces ReplaceInvalid
// on, whatever options the caller passed.
uint32_t normalizeItemPath(MxString& out, const char16_t* path, uint32_t charset,
                           uint32_t options) {
  requireNotOwn(out, path);
  using namespace MxItemPath;
  uint32_t limit = 0xFFFF;
  if (charset & 0x000F) {
    limit = 254;
    options |= ReplaceInvalid;
  } else if (charset & 0x7FF0) {
    limit = 255;
  }

  const std::u16string_view p(path);
  if (isPlainPath(p, options, charset, limit)) {
    assign(out, p);
    return 0;
  }
  size_t count = 1;
  for (const char16_t c : p) count += isSep(c);
  // Empty pieces count here as well. A path that isPlainPath turned down for its number of
  // components also ends here.
  if (count > MaxComponents) MX_THROW(MxStatus::InvalidArgument);

  // The folders kept ("." gone, ".." taking the one before it) go to the front of the list as
  // it is read; the last piece is the leaf.
  std::vector<std::u16string_view> taken;
  taken.reserve(count);
  uint32_t result = 0;
  uint32_t above = 0;
  std::u16string_view last;
  size_t begin = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && !isSep(p[i])) continue;
    const std::u16string_view c = p.substr(begin, i - begin);
    begin = i + 1;
    if (i == p.size()) {
      last = c;
      break;
    }
    if (c.empty() || c == u".") continue;
    // In "a/b/../c" the ".." removes "b", leaving "a/c". In "../../x" there is nothing to remove,
    // so both are dropped, above becomes 2 and the text is "x".
    if (c == u"..") {
      if (!taken.empty()) {
        taken.pop_back();
      } else {
        result |= WentAboveStart;
        ++above;
      }
      continue;
    }
    taken.push_back(c);
  }

  std::u16string text;
  text.reserve(p.size() + 2);
  if (!p.empty() && isSep(p[0])) {
    if (options & DropLeadingSeparator) result |= DropLeadingSeparator;
    else text = (p.size() > 1 && isSep(p[1])) ? u"//" : u"/";
  }
  auto writeComponent = [&](std::u16string_view c, bool folder) {
    if ((options & LimitComponents) && c.size() > limit) {
      // With a limit of 254, a component of 300 characters is cut to 251; one of exactly 254 is
      // kept.
      c = c.substr(0, limit - 3);
      result |= LimitComponents;
    }
    const size_t at = text.size();
    text += c;
    if ((options & ReplaceInvalid) && !c.empty() &&
        replaceInvalidChars(text.data() + at, static_cast<uint32_t>(c.size()), charset) > 0)
      result |= ReplaceInvalid;
    if (folder) text += u'/';
  };
  for (size_t i = 0; i < taken.size(); ++i) {
    // A drive is written without writeComponent, which would turn its ':' into '_' when characters
    // are being replaced.
    if (i == 0 && isDriveComponent(taken[0])) {
      if (options & DropDrive) {
        result |= DropDrive;
      } else {
        text += taken[0];
        text += u'/';
      }
      continue;
    }
    writeComponent(taken[i], true);
  }
  writeComponent(last, false);
  if (!text.empty() && text.back() == u'/') {
    // The flag reports that the path ended in a separator even when the option is off and the
    // separator stays.
    result |= DropTrailingSeparator;
    if (options & DropTrailingSeparator) text.pop_back();
  }
  assign(out, text);
  return (above << 16) | result;
}

void makeItemName(MxString& out, uint32_t pathMode, const char16_t* baseFolder,
                  const char16_t* path) {
  if (path == nullptr) MX_THROW(MxStatus::InvalidArgument);
  std::u16string name;
  const std::u16string_view p(path);
  if (pathMode == 0) {
    name = getFileNamePart(path);
  } else if ((pathMode == 1 || pathMode == 2) && baseFolder != nullptr) {
    const std::u16string_view base(baseFolder);
    // A plain, case-sensitive prefix test: base "C:/data/" takes "C:/data/x/y" to "x/y". A path
    // outside the base keeps its full text, and one equal to the base leaves out empty.
    if (base.size() < p.size() && p.substr(0, base.size()) == base) name = p.substr(base.size());
    else if (base == p) name.clear();
    else name = p;
  } else {
    name = p;
  }
  if (name.empty()) {
    out.empty();
    return;
  }
  normalizeItemPath(out, name.c_str(), 0, 0x19);
}

// The marker may stand at the end or just before the last dot: "name[3]" becomes "name", and
// "name[12].txt" loses the four characters at index 4 and becomes "name.txt". A name without a
// marker is left as it is.
void stripNumberSuffix(MxString& name) {
  std::u16string text(name.isEmpty() ? u"" : name.str());
  // The position of a "[digits]" that ends just before end, or npos.
  auto markerBefore = [&](size_t end) -> size_t {
    if (end == 0 || text[end - 1] != u']') return std::u16string::npos;
    size_t i = end - 1;
    while (i > 0 && text[i - 1] >= u'0' && text[i - 1] <= u'9') --i;
    if (i == 0 || text[i - 1] != u'[') return std::u16string::npos;
    return i - 1;
  };
  size_t at = markerBefore(text.size());
  if (at != std::u16string::npos) {
    text.erase(at);
  } else {
    const size_t dot = text.rfind(u'.');
    if (dot == std::u16string::npos) return;
    at = markerBefore(dot);
    if (at == std::u16string::npos) return;
    text.erase(at, dot - at);
  }
  assign(name, text);
}

void convertItemPath(MxString& path, uint32_t kind) {
  if (path.str() == nullptr) MX_THROW(MxStatus::InvalidArgument);
  if (kind == 1) {
    try {
      MxString shortPath;
      FileSystem::instance()->getShortPathName(shortPath, path.str());
      shortPath.toUpper();
      path = shortPath;
    } catch (const MxException&) {
      // A failed lookup on disk is not passed on; the caller sees an empty path instead.
      path.empty();
    }
  } else if (kind == 2) {
    std::u16string text(path.str());
    if (text.size() >= 3 && text[1] == u':' && text[2] == u'\\') text.erase(0, 3);
    // The text goes in through a temporary copy because makeDosName throws when its input is out's
    // own buffer.
    makeDosName(path, MxString(text.c_str()).str());
  }
  if (!path.isEmpty()) path.findAndReplace(u'\\', u'/');
}

// Takes a single name, not a path. For "My Long Document.html" the spaces go, the base is cut to
// "MyLong~1" and the extension to ".htm", which gives "MYLONG~1.HTM".
void makeShortName(MxString& out, const char16_t* name) {
  requireNotOwn(out, name);
  std::u16string_view n(name);
  std::u16string result;
  while (!n.empty() && isSep(n[0])) {
    result += u'\\';
    n.remove_prefix(1);
  }
  std::u16string text;
  for (char16_t c : n)
    if (c != u' ') text += c;
  const size_t firstDot = text.find(u'.');
  std::u16string base = text.substr(0, firstDot);
  bool marked = false;
  if (base.size() > 8) {
    base = base.substr(0, 6) + u"~1";
    marked = true;
  }
  // Adds the tail at most once, however many reasons there are, and keeps the base within 8
  // characters: "abc" becomes "abc~1", "abcdefg" becomes "abcdef~1".
  auto mark = [&](std::u16string& b) {
    if (marked) return;
    marked = true;
    if (b.size() < 7) {
      b += u"~1";
    } else {
      b.resize(8);
      b[6] = u'~';
      b[7] = u'1';
    }
  };
  std::u16string ext;
  if (firstDot != std::u16string::npos) {
    while (!text.empty() && text.back() == u'.') text.pop_back();
    // Trailing dots are gone by now, so "name." has no extension. The base was taken earlier and
    // ends at the first dot, so in "a.b.c" the middle part is lost.
    const size_t lastDot = text.rfind(u'.');
    if (lastDot != std::u16string::npos) {
      ext = text.substr(lastDot);
      if (ext.size() > 4) {
        ext.resize(4);
        mark(base);
      }
    }
  }
  bool replaced = false;
  for (std::u16string* part : {&base, &ext})
    for (char16_t& c : *part)
      if (markChar(c)) {
        c = u'_';
        replaced = true;
      }
  if (replaced) mark(base);
  result += base + ext;
  for (char16_t& c : result) c = upperAscii(c);
  assign(out, result);
}

// Shortens each component on its own and, unlike makeShortName, adds no "~1" tail. "my docs/long
// file name.text" becomes "MY_DOCS\LONG_FIL.TEX": spaces turn to '_', the base keeps 8 characters
// and the extension 3.
void makeDosName(MxString& out, const char16_t* path) {
  requireNotOwn(out, path);
  std::u16string_view p(path);
  std::u16string result;
  while (!p.empty() && isSep(p[0])) {
    result += u'\\';
    p.remove_prefix(1);
  }
  while (!p.empty()) {
    size_t end = 0;
    while (end < p.size() && !isSep(p[end])) ++end;
    const bool folder = end < p.size();
    std::u16string comp(p.substr(0, end));
    for (char16_t& c : comp)
      if (c == u' ') c = u'_';
    const size_t firstDot = comp.find(u'.');
    const size_t lastDot = comp.rfind(u'.');
    std::u16string base = comp.substr(0, firstDot).substr(0, 8);
    std::u16string ext = lastDot == std::u16string::npos ? u"" : comp.substr(lastDot, 4);
    std::u16string part = base + ext;
    for (char16_t& c : part)
      if (markChar(c)) c = u'!';
    result += part;
    if (folder) result += u'\\';
    p.remove_prefix(folder ? end + 1 : end);
  }
  for (char16_t& c : result) c = upperAscii(c);
  assign(out, result);
}

bool isAbsolutePath(uint32_t length, const char16_t* path) {
  if (path == nullptr) MX_THROW(MxStatus::InvalidArgument);
  // The length guards the reads, so a lone separator is not absolute. From length 3 on, a ':' in
  // second place is enough.
  if (length >= 2 && isSep(path[0])) return true;
  if (length >= 3) return path[1] == u':' || (isSep(path[0]) && path[0] == path[1]);
  return false;
}

uint32_t getPathKind(const char16_t* path) {
  if (path == nullptr) MX_THROW(MxStatus::InvalidArgument);
  // Only backslashes make kind 2; a path starting with "//" is kind 0. The first character is
  // tested before the second, so an empty string is not read past its end.
  if (path[0] == u'\\' && path[1] == u'\\') return 2;
  if (path[0] != 0 && path[1] == u':' && isLetter(path[0])) return 1;
  return 0;
}

bool hasControlCharacter(std::u16string_view name) {
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

void makeExtractPath(MxString& out, const char16_t* targetFolder, const char16_t* itemName,
                     ExtractPathMemo* memo, bool lookAtEntry) {
  if (targetFolder == nullptr || itemName == nullptr || *targetFolder == 0)
    MX_THROW(MxStatus::InvalidArgument);
  const std::u16string_view name(itemName);
  auto refuse = [&]() { MX_THROW_FILE(MxStatus::InvalidArgument, itemName, 0); };
  if (name.empty() || isSep(name[0]) || hasControlCharacter(name)) refuse();
  std::vector<std::u16string_view> ownParts;
  // The parts are views into itemName, so those left in the memo are usable only while the caller
  // keeps that string.
  std::vector<std::u16string_view>& parts = memo ? memo->parts : ownParts;
  parts.clear();
  size_t begin = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || isSep(name[i])) {
      const std::u16string_view c = name.substr(begin, i - begin);
      begin = i + 1;
      if (c.empty()) continue;  // doubled or trailing separators add nothing
      if (c == u"." || c == u"..") refuse();
      if (parts.empty() && c.size() >= 2 && c[1] == u':') refuse();  // a drive, "C:" or "C:x"
      parts.push_back(c);
    }
  }
  if (parts.empty()) refuse();

  // One extraction makes every path under the same target folder: its full form is made once.
  std::u16string made;
  if (!memo || memo->target != targetFolder) {
    made = ostp::fullPathName(targetFolder);
    while (made.size() > 1 && made.back() == u'/') made.pop_back();
    if (memo) {
      memo->target = targetFolder;
      memo->targetFull = made;
    }
  }
  const std::u16string& folder = memo ? memo->targetFull : made;
  std::u16string ownJoined;
  std::u16string& joined = memo ? memo->joined : ownJoined;
  joined.reserve(folder.size() + name.size() + 1);
  joined = folder;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (joined.back() != u'/') joined += u'/';
    joined += parts[i];
  }
  // A link already on disk could carry the rest of the path anywhere. The folder of the last
  // path stays open in the memo: the entry is looked up, made and named through it, so that
  // the system walks its path once per item (the check here), not at every step.
  bool held = false;
  if (parts.size() > 1) {
    uint64_t device = 0, inode = 0;
    // The held folder was opened on this path: its path still names that folder, not a link.
    held = memo && memo->handle.isOpen() && memo->folder == joined &&
           memo->handle.pathNames(memo->device, memo->inode);
    if (!held) {
      // Forgotten before the walk, so a refusal below does not leave the previous folder behind
      // for the next call.
      if (memo) {
        memo->folder.clear();
        memo->handle.close();
      }
      std::u16string part = folder;
      ostp::EntryKind found = ostp::EntryKind::Missing;
      // Checks each folder below the target, not the target itself. After the loop, device and
      // inode belong to the last folder, ready to be compared with the one opened.
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (part.back() != u'/') part += u'/';
        part += parts[i];
        found = ostp::entryKind(part, &device, &inode);
        if (found == ostp::EntryKind::Link) refuse();
      }
      // A folder still to be made is looked at again once it is there. The one opened must
      // be the one just looked at, else nothing is held.
      uint64_t openDevice = 0, openInode = 0;
      if (memo && found == ostp::EntryKind::Folder && memo->handle.open(joined, &openDevice, &openInode)) {
        held = openDevice == device && openInode == inode;
        if (held) {
          memo->folder = joined;
          memo->device = device;
          memo->inode = inode;
        } else {
          memo->handle.close();
        }
      }
    }
  } else if (memo) {
    // The target folder itself, as the caller gave it (it may be reached through a link).
    held = memo->handle.isOpen() && memo->folder == joined;
    if (!held) {
      memo->folder.clear();
      held = memo->handle.open(joined, &memo->device, &memo->inode);
      if (held) memo->folder = joined;
    }
  }
  if (joined.back() != u'/') joined += u'/';
  joined += parts.back();
  // With a held folder the entry is looked up only on request; without one it is looked up
  // regardless, so that a link in its place is still refused.
  const bool look = !held || lookAtEntry;
  const ostp::EntryKind kind = !look  ? ostp::EntryKind::Missing
                               : held ? memo->handle.entryKind(parts.back())
                                      : ostp::entryKind(joined);
  if (kind == ostp::EntryKind::Link) refuse();
  // The folder is a full path and every part a plain name (no separator, "." or ".."): the
  // joined path is its own full form and lies under the folder.
  assign(out, joined);
  if (memo) {
    // The last path's room becomes the next one's.
    memo->last.swap(joined);
    memo->lastKind = kind;
    memo->lastHeld = held;
    // False means that lastKind is only the Missing put in for a skipped lookup, not an answer
    // from the disk.
    memo->lastKnown = look;
  }
}
