/*
 * Finds the files and folders on disk that match a pattern and keeps them as results read by
 * index. The pattern is split into a walk root and conditions spread over up to three filters, for
 * the entry name, the path below the root and the full path; the tree is then searched breadth
 * first and what passes is stored. Listeners can stop or cancel at a folder, and a callback can
 * drop single entries. What could not be listed is gathered in unlisted_, and the search goes on.
 * Results hold paths relative to root_, so a new search replaces both together.
 */
#include "archive/FileSearch.h"

#include <deque>
#include <new>

#include "MxArchive/MxException.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "core/FileFind.h"
#include "core/FileSystem.h"
#include "core/ItemPath.h"
#include "core/MxThrow.h"
#include "ostplatform/winerror.h"

namespace {

// Ends the walk quietly and keeps the results found so far, while a cancel throws.
constexpr int32_t kAnswerStop = 3;
constexpr uint32_t kCancelled = 4;

bool isSep(char16_t c) { return c == u'/' || c == u'\\'; }

std::u16string backslashed(std::u16string text) {
  for (char16_t& c : text)
    if (c == u'/') c = u'\\';
  return text;
}

// Adds at most one separator, so "a" and "a\" both become "a\". An empty text becomes a lone
// backslash.
void endWithSeparator(std::u16string& text) {
  if (text.empty() || text.back() != u'\\') text.push_back(u'\\');
}

FileSystem& fileSystem() {
  FileSystem* fs = FileSystem::instance();
  if (!fs) MX_THROW(MxStatus::NullObject);
  return *fs;
}

MxPtr<MxItemFilter> newFilter(uint32_t flags) {
  MxPtr<MxItemFilter> filter;
  mxCreateItemFilter(filter);
  // Patterns are folded when they are stored, so the case rule comes first.
  if (flags & MxSearchFlags::CaseSensitive)
    filter->setOptions(MxFilterOptions::CaseSensitive, MxFilterOptions::CaseSensitive);
  return filter;
}

}  // namespace

// getInterface hands out an untyped pointer, which has to become the interface type again before
// the cast down to the class can be made.
ArchiveContext* archiveContextOf(MxObject* object) {
  if (!object) return nullptr;
  auto* context = static_cast<MxArchiveContext2*>(object->getInterface(MxClsid::ArchiveContext));
  return context ? static_cast<ArchiveContext*>(context) : nullptr;
}

FileSearch::FileSearch(MxObject* context, MxObject* sender)
    : sender_(sender), context_(archiveContextOf(context)) {}

FileSearch::~FileSearch() = default;

// A request for the context is passed on to it, so that a holder of the search can reach the
// context too.
void* FileSearch::getInterface(uint32_t id) {
  if (id == MxIid::FileSearch) return static_cast<MxFileSearch*>(this);
  if (id == MxIid::ArchiveContext && context_) return context_->getInterface(id);
  return nullptr;
}

// An unset folder is answered as an empty string, not as null.
const char16_t* FileSearch::getFolder() { return folder_.isEmpty() ? u"" : folder_.str(); }
const char16_t* FileSearch::getRoot() { return root_.isEmpty() ? u"" : root_.str(); }

// Stored with backslashes and one at the end, so that relative names can be appended directly.
// "C:/data", if the long-name lookup leaves it alone, becomes "C:\data\" and the answer is 8. Null
// clears the folder.
uint32_t FileSearch::setFolder(const char16_t* path) {
  if (!path) {
    folder_.empty();
    return 0;
  }
  MxString longForm;
  fileSystem().getLongPathName(longForm, path);
  std::u16string text = backslashed(longForm.isEmpty() ? u"" : longForm.str());
  endWithSeparator(text);
  folder_ = text.c_str();
  return folder_.length();
}

// The index check for all the getters. The reference is good only until the next search clears the
// results.
const FileSearch::Result& FileSearch::at(uint32_t index) const {
  if (index >= results_.size()) MX_THROW(MxStatus::InvalidArgument);
  return results_[index];
}

void FileSearch::getStat(uint32_t index, MxStat& out) { out = at(index).stat; }

// root_ ends with a separator, so the two parts join without another: "C:\data\" and "sub\a.txt"
// give "C:\data\sub\a.txt".
void FileSearch::getPath(uint32_t index, MxString& out) {
  const Result& r = at(index);
  out = root_;
  out.append(r.relative.c_str(), static_cast<uint32_t>(r.relative.size()));
}

uint32_t FileSearch::getAttributes(uint32_t index) { return at(index).attributes; }

// Splits the pattern into a root and a rest, builds the filters, and walks. flags is a local copy
// that is trimmed on the way, so later steps see fewer bits than the caller passed.
uint32_t FileSearch::search(const char16_t* pattern, uint32_t flags, MxItemFilter* filter,
                            MxFileSelection* callback) {
  // 1. Start afresh.
  if (!pattern) MX_THROW(MxStatus::InvalidArgument);
  // Comes after the null check, so a call with a null pattern leaves the earlier results as they
  // were.
  results_.clear();
  unlisted_.clear();
  nameFilter_.reset();
  relativeFilter_.reset();
  absoluteFilter_.reset();
  allowedFolders_.clear();
  root_.empty();

  // 2. Normalise; 3. a pattern that climbs with ".." starts that many folders higher.
  MxString normalised;
  const uint32_t r = normalizeItemPath(normalised, pattern, 0, 0);
  std::u16string n = normalised.isEmpty() ? u"" : normalised.str();
  if (r & MxItemPath::WentAboveStart) {
    MxString base = folder_;
    if (base.isEmpty()) fileSystem().getCurrentFolder(base);
    // The upper half of the answer holds how many folders the pattern climbs.
    const uint32_t climbs = r >> 16;
    const uint32_t count = countPathComponents(base.str());
    MxString part;
    // At least the first component stays, however far the pattern climbs: 4 components and 1 climb
    // leave 3, while 2 components and 2 climbs leave 1.
    firstPathComponents(part, base.str(), count > climbs + 1 ? count - climbs : 1);
    std::u16string prefix = part.isEmpty() ? u"" : part.str();
    if (!prefix.empty() && !isSep(prefix.back())) prefix.push_back(u'\\');
    n = prefix + n;
    // The walk root may lie deeper than the folder climbed to. Names are therefore counted from
    // that folder, which becomes the search folder.
    if (pathMode_ == MxSearchPathMode::FromWalkRoot) {
      pathMode_ = MxSearchPathMode::FromSearchFolder;
      setFolder(prefix.c_str());
    }
  }

  // 4. Where the pattern part begins: the component with the first wildcard, else the last.
  const size_t firstWild = n.find_first_of(u"*?");
  const bool hasWildcard = firstWild != std::u16string::npos;
  // Index of the first character of the pattern part. "a\b*\c.txt" has its wildcard at 3 and gives
  // 2, so "a\" goes to the root and "b*\c.txt" is matched; "a\b.txt" also gives 2.
  size_t w = 0;
  if (hasWildcard) {
    for (size_t i = firstWild; i > 0; --i)
      if (isSep(n[i - 1])) {
        w = i;
        break;
      }
  } else {
    for (size_t i = n.size(); i > 0; --i)
      if (isSep(n[i - 1])) {
        w = i;
        break;
      }
  }
  // True when a separator follows the first wildcard, as in "b*\c.txt". Such a pattern spans
  // folders and cannot be matched against a bare name.
  bool wildInFolder = false;
  if (hasWildcard)
    for (size_t i = firstWild; i < n.size(); ++i) wildInFolder |= isSep(n[i]);
  bool hasSeparator = false;
  for (char16_t c : n) hasSeparator |= isSep(c);

  // 5. A plain absolute path lists what it names without descending, unless asked to.
  const bool absolute = isAbsolutePath(static_cast<uint32_t>(n.size()), n.c_str());
  if (!(flags & MxSearchFlags::KeepAllFolders) && absolute && !hasWildcard)
    flags &= ~MxSearchFlags::AllFolders;

  // 6. The walk root.
  std::u16string root;
  const std::u16string head = n.substr(0, w);
  if (absolute) {
    MxString longForm;
    fileSystem().getLongPathName(longForm, head.c_str());
    root = longForm.isEmpty() ? u"" : longForm.str();
  } else {
    if (!folder_.isEmpty()) {
      root = folder_.str();
    } else {
      MxString current;
      fileSystem().getCurrentFolder(current);
      root = current.isEmpty() ? u"" : current.str();
      root.push_back(u'\\');
    }
    root += head;
    // The folders of the pattern are now part of the root and the rest is a single component, so
    // "sub\*.txt" needs only the name filter with "*.txt".
    if (!head.empty() && !wildInFolder) hasSeparator = false;
  }
  root = backslashed(root);
  endWithSeparator(root);

  // 7. The pattern names the folder to list.
  bool namePattern = true;
  std::u16string rest = n.substr(w);
  // The whole pattern goes into the root and no name pattern is added, so the contents of that
  // folder are listed.
  if (absolute && (flags & MxSearchFlags::PatternIsFolder)) {
    root += backslashed(rest);
    endWithSeparator(root);
    namePattern = false;
    flags &= ~MxSearchFlags::PatternIsFolder;
  }
  // Set before the filters are built, because addExcludeTo takes the drive from it.
  root_ = root.c_str();

  // 8, 9. The filters.
  nameFilter_ = newFilter(flags);
  includeHidden_ = true;
  includeSystem_ = true;
  if (filter) {
    const uint32_t f = filter->getCriteria();
    if (f & ~0x3u) nameFilter_->copyFrom(filter, f & ~0x3u);
    // Excludes are handed out one by one, since one that holds a path belongs in another filter
    // than a bare name.
    if (f & MxFilterCriteria::Excludes) {
      // The list is a row of terminated strings closed by an empty one. Stepping by length plus
      // one goes from "ab" to the next string 3 characters on.
      for (const char16_t* x = filter->getExcludes(); x && *x; x += MxString::length(x) + 1)
        addExcludeTo(flags, backslashed(x));
    }
    if (f & MxFilterCriteria::ExcludeAttributes) {
      const uint32_t excluded = filter->getExcludeAttributes();
      // Kept apart from the name filter because walk needs them before it enters a folder;
      // otherwise the contents of an excluded folder would still be searched.
      includeHidden_ = !(excluded & 0x2);
      includeSystem_ = !(excluded & 0x4);
    }
  }

  // 10. The pattern part.
  if (namePattern) {
    if (absolute && wildInFolder) {
      relativeFilterFor(flags)->addInclude(rest.c_str());
    } else if (!absolute && hasSeparator) {
      relativeFilterFor(flags)->addInclude(rest.c_str());
      if (!(flags & MxSearchFlags::AllFolders) && wildInFolder) {
        // Each folder level of the pattern is kept, so that walk enters only what can lead to a
        // match: "b*\c?\x.txt" gives "b*" and "b*\c?".
        for (size_t i = 0; i < rest.size(); ++i)
          if (isSep(rest[i])) allowedFolders_.push_back(backslashed(rest.substr(0, i)));
      }
    } else if (rest != u"*" && rest != u"*.*") {
      // Both patterns are taken to match everything, "*.*" by Windows custom also names without a
      // dot, so no include is added.
      nameFilter_->addInclude(rest.c_str());
    }
  }

  // 11.
  walk(flags, callback);
  return getCount();
}

// Made on first use; while it is null, walk skips the test of relative paths.
MxItemFilter* FileSearch::relativeFilterFor(uint32_t flags) {
  if (!relativeFilter_) relativeFilter_ = newFilter(flags);
  return relativeFilter_.get();
}

// Sorts an exclude by its form: a bare name, an absolute path or a relative path each go to the
// filter that sees that kind of text.
void FileSearch::addExcludeTo(uint32_t flags, const std::u16string& x) {
  bool separator = false;
  for (char16_t c : x) separator |= isSep(c);
  if (!separator) {
    nameFilter_->addExclude(x.c_str());
    return;
  }
  if (isAbsolutePath(static_cast<uint32_t>(x.size()), x.c_str())) {
    std::u16string pattern = x;
    // A rooted pattern without a drive takes the walk root's drive (where it has one).
    const std::u16string root = root_.str();
    // With the root "C:\data\", the exclude "\tmp\*" becomes "C:\tmp\*". One that begins with two
    // backslashes names a server and is left as it is.
    if (x[0] == u'\\' && (x.size() < 2 || x[1] != u'\\') && getPathKind(root.c_str()) == 1)
      pattern = root.substr(0, 2) + x;
    if (!absoluteFilter_) absoluteFilter_ = newFilter(flags);
    absoluteFilter_->addExclude(pattern.c_str());
  } else {
    MxItemFilter* relative = relativeFilterFor(flags);
    relative->addExclude(x.c_str());
    // The second form makes the exclude hold at any depth: "obj\*.tmp" covers "obj\a.tmp" by the
    // first and "src\obj\a.tmp" by this one.
    relative->addExclude((u"*\\" + x).c_str());
  }
}

// With an empty list no folder is allowed, which keeps a search without AllFolders in the walk
// root.
bool FileSearch::isAllowedFolder(const std::u16string& relative) const {
  for (const std::u16string& allowed : allowedFolders_)
    if (matchWildcard(relative.c_str(), allowed.c_str(), 0)) return true;
  return false;
}

// Makes the name a result is given, by path mode. With a name kind set, the full path is converted
// first and set against a base converted the same way, since the two must agree in form.
void FileSearch::itemName(MxString& out, const MxString& full, const MxString& entryName,
                          const MxString& convertedBase) const {
  if (nameKind_ != 0) {
    MxString converted = full;
    convertItemPath(converted, nameKind_);
    makeItemName(out, pathMode_, convertedBase.isEmpty() ? nullptr : convertedBase.str(),
                 converted.isEmpty() ? u"" : converted.str());
    return;
  }
  switch (pathMode_) {
    case MxSearchPathMode::FromSearchFolder:
      makeItemName(out, pathMode_, folder_.isEmpty() ? u"" : folder_.str(), full.str());
      break;
    case MxSearchPathMode::FromWalkRoot:
      makeItemName(out, pathMode_, root_.str(), full.str());
      break;
    case MxSearchPathMode::Full:
      out = full;
      break;
    default:
      out = entryName;
      break;
  }
}

// Only InvalidArgument counts as a name that does not fit; other failures go on to the caller.
bool FileSearch::nameFits(MxString& out, const MxString& full, const MxString& entryName,
                          const MxString& convertedBase) const {
  try {
    itemName(out, full, entryName, convertedBase);
    return true;
  } catch (const MxException& e) {
    if (e.getStatus() != MxStatus::InvalidArgument) throw;
    return false;
  }
}

// Answers false when the listener wants the walk to stop and throws when it cancels. Without a
// context the walk goes on.
bool FileSearch::folderEvent(bool begin, const std::u16string& folder, uint32_t status) {
  if (!context_) return true;
  const int32_t answer =
      begin ? context_->notifyBegin(sender_.get(), nullptr, MX_OP_SEARCH_FOLDER, folder.c_str(), 0)
            : context_->notifyEnd(sender_.get(), nullptr, MX_OP_SEARCH_FOLDER, folder.c_str(),
                                  status);
  if (answer == MxListenerAnswer::Cancel) MX_THROW(kCancelled);
  return answer != kAnswerStop;
}

// Folders wait in a queue as paths relative to the root, so a deep tree does not deepen the call
// stack. A folder's begin and end are told around its entries.
void FileSearch::walk(uint32_t flags, MxFileSelection* callback) {
  // 1. The walk root and the base of item names.
  const std::u16string root = root_.str();
  MxString convertedBase;
  if (nameKind_ != 0) {
    if (pathMode_ == MxSearchPathMode::FromSearchFolder) convertedBase = folder_;
    if (pathMode_ == MxSearchPathMode::FromWalkRoot) convertedBase = root_;
    if (!convertedBase.isEmpty()) convertItemPath(convertedBase, nameKind_);
  }

  // 2. Breadth first from the walk root.
  std::deque<std::u16string> queue{u""};
  while (!queue.empty()) {
    // Taken out before the pop, which destroys the element.
    const std::u16string p = std::move(queue.front());
    queue.pop_front();
    // 3.
    const std::u16string folderText = p.empty() ? root : root + p + u"\\";
    if (!folderEvent(true, folderText, 0)) return;

    // 4.
    uint32_t status = 0;
    FileFind find;
    if (!find.findFirst((folderText + u"*").c_str())) {
      // Read at once, before another system call can replace the error.
      const uint32_t error = ostp::lastError();
      if (error != ostp::kErrorFileNotFound) {  // 2 is an empty folder
        status = FileSystem::mapSystemError(error);
        unlisted_.push_back({folderText, status});
      }
    }
    // When nothing could be opened the loop is passed over, but the end of the folder is still
    // told, with its status.
    for (bool more = find.isOpen(); more; more = find.findNext()) {
      // The entries for the folder itself and its parent would lead the walk round in a circle.
      if (find.isDots()) continue;
      MxStat stat;
      find.getStat(stat, 0, nullptr);
      const MxString entryName = stat.getName();
      const std::u16string name = entryName.str();
      if (name.find(u'\\') != std::u16string::npos) {
        // Such a name cannot be given as a path here ("..\x" would name a file outside the
        // tree): the entry is left out and counted as not listed.
        unlisted_.push_back({folderText + name, FileSystem::mapSystemError(ostp::kErrorInvalidName)});
        continue;
      }
      const std::u16string e = p.empty() ? name : p + u"\\" + name;
      const MxString full((root + e).c_str());
      const uint32_t attributes = find.getAttributes();

      // An entry too deep for an item name (more components than a name may have) is left
      // out with everything below it and reported; the rest of the tree is still searched.
      MxString item;
      bool named = false;
      // Fills item as it tests, so the name is ready for the result. The first failure in a folder
      // stays as its status.
      const auto tooDeep = [&] {
        if (nameFits(item, full, entryName, convertedBase)) return false;
        unlisted_.push_back({folderText + name, MxStatus::InvalidArgument});
        if (status == 0) status = MxStatus::InvalidArgument;
        return true;
      };

      if (attributes & ostp::kAttrDirectory) {
        // Tested before the name is made, so an excluded folder is not reported as too deep.
        if (((attributes & ostp::kAttrHidden) && !includeHidden_) ||
            ((attributes & ostp::kAttrSystem) && !includeSystem_))
          continue;
        if (!(flags & MxSearchFlags::AllFolders) && !isAllowedFolder(e)) continue;
        if (tooDeep()) continue;
        named = true;
        // A link to a folder is never entered: it may lead anywhere, even into a loop.
        if (!(attributes & ostp::kAttrReparsePoint)) queue.push_back(e);
        // The folder is in the queue by now, ahead of the filters below: a search for "*.txt"
        // still goes into "docs", although that name does not match.
        if (!(flags & MxSearchFlags::ListFolders)) continue;
      }

      if (!nameFilter_->matchStat(stat)) continue;
      if (relativeFilter_ && !relativeFilter_->matchPath(e.c_str())) continue;
      if (absoluteFilter_ && !absoluteFilter_->matchPath(full.str())) continue;
      // A folder had its name made above, so only files are named here, and only those that passed
      // the filters. One that is too deep but not wanted is thus not reported.
      if (!named && tooDeep()) continue;

      // Replaces the bare name only now, because nameFilter_ had to see the entry's own name.
      stat.setName(item.isEmpty() ? u"" : item.str());

      if (callback) {
        const int32_t answer = callback->selectFile(sender_.get(), full.str(), stat, 0);
        if (answer == MxListenerAnswer::Cancel) {
          // The folder's begin gets its end before the exception leaves the walk.
          folderEvent(false, folderText, 0);
          MX_THROW(kCancelled);
        }
        // Any other answer but 0 drops just this entry; a folder dropped here is still searched.
        if (answer != 0) continue;
      }
      results_.push_back({stat, e, attributes});
    }
    // 5.
    if (!folderEvent(false, folderText, status)) return;
  }
}

// Uses the form of new that returns null, so that a lack of memory is thrown as a status like the
// other failures here.
MxPtr<FileSearch> createFileSearch(MxObject* context, MxObject* sender) {
  auto* search = new (std::nothrow) FileSearch(context, sender);
  if (!search) MX_THROW(MxStatus::NoMemory);
  return MxPtr<FileSearch>(search);
}

void mxCreateFileSearch(MxPtr<MxFileSearch>& out, MxObject* context) {
  // There is no sender in this case, so listeners and callbacks are given null for it.
  MxPtr<FileSearch> search = createFileSearch(context, nullptr);
  out = search.get();
}
