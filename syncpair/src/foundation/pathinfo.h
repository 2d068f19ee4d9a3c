#pragma once
// Path records and the path tests the sync pair, resolution and the copy handler share:
// the normalised absolute form, re-rooting a path from one pair root to the other, and the
// "lies at or under" test, with case folding decided by a probe of the volume.
#include <string>
#include <string_view>

namespace Ostrel {

struct PathInfo {
  std::u16string p;          // as the caller passed it
  bool isDirectory = false;  // from one status query at construction; never refreshed

  PathInfo() = default;
  // Probes the file system: true for an existing folder or a link to one. Not-found counts
  // as "not a folder"; every other status failure is raised as a file-system error.
  explicit PathInfo(const std::u16string& path);
  // No file-system access; isDirectory stays false.
  static PathInfo unprobed(std::u16string path);

  // Absolute against the current folder, "/" separators, one pass of "//" -> "/", and a
  // trailing "/" when isDirectory. "." and ".." and letter case are kept.
  std::u16string absPath() const;

  // Raises std::out_of_range for an empty text.
  static bool endsWithSlash(const std::u16string& s);
  static std::u16string addTrailingSlash(const std::u16string& s);
  static std::u16string slashForm(const std::u16string& s);
  // The same, reusing s where it is in that form already (most paths are).
  static std::u16string slashForm(std::u16string&& s);

  // The last component of p in "/" form, one trailing "/" dropped ("/in/a/b/" gives "b").
  std::u16string fileNameOf() const;
};

// The text without its last character when that is "/".
std::u16string removeTrailingSlash(std::u16string s);

// The text holds a backslash or two slashes in a row: slashForm would change it. Asked of
// every path many times per file, so it looks at four units at a time.
bool hasBackslashOrDoubleSlash(std::u16string_view s);

// 1 case-sensitive volume, 0 folding volume, -1 cannot tell.
int isFileSystemCaseSensitive(const std::u16string& path);

// The path moved from under oldRoot to under newRoot (used verbatim, no separator added).
// A path that does not start with the old root comes back in its normalised form.
std::u16string rerootPath(const std::u16string& path, const std::u16string& oldRoot, const std::u16string& newRoot,
                          bool caseSensitive);
std::u16string pathReplacePrefix(const std::u16string& path, const std::u16string& oldPrefix,
                                 const std::u16string& newPrefix);
// As pathReplacePrefix, with the path taken as written: no status query tells whether it is a
// folder, so a folder below the prefix comes back without the trailing "/" the probing form
// gives it (the prefix folder itself, written without its "/", still becomes newPrefix). For
// callers to whom that "/" means nothing. A prefix ending in "/" is not asked about either.
std::u16string pathReplacePrefixAsWritten(const std::u16string& path, const std::u16string& oldPrefix,
                                          const std::u16string& newPrefix);
// True when the path is the prefix folder itself or lies under it (whole components).
bool pathStartsWith(const std::u16string& path, const std::u16string& prefix);

}  // namespace Ostrel
