/*
 * Decides whether a path or a file's stat passes a set of wildcard, attribute, size and date
 * criteria, and converts that set to and from a binary blob. The setters store a value and switch
 * its bit in criteria_, and matching tests a value only while its bit is on. Patterns and tested
 * paths go through the same normalise step, so they can be compared directly. Relative ages are
 * measured from a reference date that reset sets to the current time. The blob has no field names,
 * so save, load and sizeMax must agree on order and widths.
 */
#include "archive/ItemFilter.h"

#include <ctime>
#include <new>
#include <string>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "archive/BlobReader.h"
#include "archive/BlobWriter.h"
#include "archive/NameFold.h"
#include "core/ItemPath.h"
#include "core/MxThrow.h"

namespace {

constexpr uint16_t kVersion = 1;
// The index into the date arrays is also the shift applied to the criteria bits: AfterDate << 2 is
// the bit for the create date. Renumbering these would change the meaning of saved criteria.
constexpr int kAccess = 0, kModify = 1, kCreate = 2;

// Local midnight or 23:59:59 of the date's local calendar day.
MxDate localDayBoundary(const MxDate& date, bool end) {
  // Gives the date back unchanged when it has no local form or when mktime cannot represent the
  // boundary.
  struct tm local {};
  if (!date.getLocalTm(&local)) return date;
  local.tm_hour = end ? 23 : 0;
  local.tm_min = end ? 59 : 0;
  local.tm_sec = end ? 59 : 0;
  // The clock offset at the boundary may differ from the one at the given time, so mktime is left
  // to work out daylight saving itself.
  local.tm_isdst = -1;
  const time_t t = mktime(&local);
  // A negative time would turn into a huge value in the unsigned conversion below.
  if (t == static_cast<time_t>(-1) || t < 0) return date;
  return MxDate(static_cast<uint64_t>(t));
}

}  // namespace

ItemFilter::ItemFilter() { reset(); }

// The cast to the exact base matters because the caller receives a bare void pointer, and the
// bases may lie at different addresses within the object. An unknown id gives null.
void* ItemFilter::getInterface(uint32_t id) {
  if (id == MxIid::PersistMemory) return static_cast<MxPersistMemory*>(this);
  if (id == MxIid::ItemFilter) return static_cast<MxItemFilter*>(this);
  return nullptr;
}

// Clears the mask's bits, then sets bits, including those outside the mask. With criteria_ 5, bits
// 2 and mask 3, the 4 survives and the result is 6. Passing 0 for both only reads the value.
uint32_t ItemFilter::setCriteria(uint32_t bits, uint32_t mask) {
  criteria_ = bits | (criteria_ & ~mask);
  return criteria_;
}

// Stored patterns are not normalised again here, so CaseSensitive has to be set before patterns
// are added.
uint32_t ItemFilter::setOptions(uint32_t bits, uint32_t mask) {
  options_ = bits | (options_ & ~mask);
  return options_;
}

void ItemFilter::setName(const char16_t* name) {
  if (!name) MX_THROW(MxStatus::InvalidArgument);
  name_ = name;
}

void ItemFilter::setDescription(const char16_t* description) {
  if (!description) MX_THROW(MxStatus::InvalidArgument);
  description_ = description;
}

// Brings a text to the form in which patterns are stored and paths are tested. With CaseSensitive
// set, "Docs/Sub/" becomes "Docs\Sub"; without it the name is folded too. A text made only of
// separators ends up empty.
void ItemFilter::normalise(MxString& text) const {
  if (!(options_ & MxFilterOptions::CaseSensitive)) foldName(text);
  text.findAndReplace(u'/', u'\\');
  uint32_t n = text.length();
  while (n > 0 && text.str()[n - 1] == u'\\') --n;
  text.truncate(n);
}

// Answers 1 when the pattern was added and 0 when it normalises to nothing or is already in the
// list. Adding also switches on the list's criterion.
int32_t ItemFilter::addPattern(PatternList& list, const char16_t* pattern) {
  if (!pattern) MX_THROW(MxStatus::InvalidArgument);
  MxString p(pattern);
  normalise(p);
  if (p.isEmpty()) return 0;
  for (const MxString& have : list.patterns)
    if (MxString::compare(have.str(), p.str()) == 0) return 0;
  list.patterns.push_back(p);
  criteria_ |= list.bit;
  return 1;
}

bool ItemFilter::removePattern(PatternList& list, const char16_t* pattern) {
  if (!pattern) MX_THROW(MxStatus::InvalidArgument);
  MxString p(pattern);
  normalise(p);
  for (auto it = list.patterns.begin(); it != list.patterns.end(); ++it) {
    if (MxString::compare(it->str(), p.str()) == 0) {
      list.patterns.erase(it);
      // An include criterion left on with no patterns would make matchPath refuse every path.
      if (list.patterns.empty()) criteria_ &= ~list.bit;
      return true;
    }
  }
  return false;
}

// Replaces the list with the patterns of a multi-string: NUL-terminated strings in a row, ended by
// an empty one. Null just clears the list and its criterion. Unlike addPattern, this keeps
// duplicates.
void ItemFilter::setPatterns(PatternList& list, const char16_t* multiString) {
  list.patterns.clear();
  list.cached.empty();
  criteria_ &= ~list.bit;
  if (!multiString) return;
  for (const char16_t* p = multiString; *p; p += MxString::length(p) + 1) {
    MxString pattern(p);
    normalise(pattern);
    if (pattern.isEmpty()) continue;
    list.patterns.push_back(pattern);
    criteria_ |= list.bit;
  }
}

// Builds the multi-string anew on each call, or answers null for an empty list. The result lives
// in the list's cached buffer, so it holds only until the next call for that list, or until
// setPatterns or reset.
const char16_t* ItemFilter::getPatterns(PatternList& list) {
  if (list.patterns.empty()) return nullptr;
  std::u16string joined;
  for (const MxString& p : list.patterns) {
    joined.append(p.str(), p.length());
    joined.push_back(u'\0');
  }
  // The list's closing NUL is the string's own terminator.
  list.cached.empty();
  list.cached.reallocate(static_cast<uint32_t>(joined.size()));
  char16_t* out = list.cached.str();
  joined.copy(out, joined.size());
  // For the patterns "a" and "bc", joined holds 5 characters including their two NULs, and this
  // writes the closing one at index 5. The buffer therefore needs one character more than
  // joined.size().
  out[joined.size()] = 0;
  return out;
}

const char16_t* ItemFilter::getIncludes() { return getPatterns(includes_); }
int32_t ItemFilter::addInclude(const char16_t* p) { return addPattern(includes_, p); }
bool ItemFilter::removeInclude(const char16_t* p) { return removePattern(includes_, p); }
void ItemFilter::setIncludes(const char16_t* m) { setPatterns(includes_, m); }
const char16_t* ItemFilter::getExcludes() { return getPatterns(excludes_); }
int32_t ItemFilter::addExclude(const char16_t* p) { return addPattern(excludes_, p); }
bool ItemFilter::removeExclude(const char16_t* p) { return removePattern(excludes_, p); }
void ItemFilter::setExcludes(const char16_t* m) { setPatterns(excludes_, m); }

void ItemFilter::setIncludeAttributes(uint32_t bits) {
  // Zero bits switch the criterion off; otherwise nothing could match, since matchStat wants at
  // least one of these bits present.
  includeAttributes_ = bits;
  setCriteria(bits ? MxFilterCriteria::IncludeAttributes : 0, MxFilterCriteria::IncludeAttributes);
}

void ItemFilter::setExcludeAttributes(uint32_t bits) {
  excludeAttributes_ = bits;
  setCriteria(bits ? MxFilterCriteria::ExcludeAttributes : 0, MxFilterCriteria::ExcludeAttributes);
}

void ItemFilter::setMinSize(uint64_t size) {
  minSize_ = size;
  setCriteria(size ? MxFilterCriteria::MinSize : 0, MxFilterCriteria::MinSize);
}

void ItemFilter::setMaxSize(uint64_t size) {
  maxSize_ = size;
  // The largest 64-bit value stands for no limit. Zero is a real limit here, letting only empty
  // files through, whereas for setMinSize zero means off.
  setCriteria(size != ~0ull ? MxFilterCriteria::MaxSize : 0, MxFilterCriteria::MaxSize);
}

// An unknown kind reads the modify date, while setterIndex answers -1 for it and the setters then
// change nothing.
int ItemFilter::getterIndex(uint32_t kind) {
  return kind == MX_DATE_ACCESS ? kAccess : kind == MX_DATE_CREATE ? kCreate : kModify;
}

int ItemFilter::setterIndex(uint32_t kind) {
  switch (kind) {
    case MX_DATE_ACCESS:
      return kAccess;
    case MX_DATE_MODIFY:
      return kModify;
    case MX_DATE_CREATE:
      return kCreate;
    default:
      return -1;
  }
}

MxDate ItemFilter::getAfterDate(uint32_t kind) { return after_[getterIndex(kind)]; }
MxDate ItemFilter::getBeforeDate(uint32_t kind) { return before_[getterIndex(kind)]; }
MxDateSpan ItemFilter::getNewerThan(uint32_t kind) { return newerThan_[getterIndex(kind)]; }
MxDateSpan ItemFilter::getOlderThan(uint32_t kind) { return olderThan_[getterIndex(kind)]; }

void ItemFilter::setAfterDate(const MxDate& date, uint32_t kind) {
  const int i = setterIndex(kind);
  if (i < 0) return;
  after_[i] = date;
  const uint32_t bit = MxFilterCriteria::AfterDate << i;
  // An empty date switches the criterion off.
  setCriteria(date.isEmpty() ? 0 : bit, bit);
}

void ItemFilter::setBeforeDate(const MxDate& date, uint32_t kind) {
  const int i = setterIndex(kind);
  if (i < 0) return;
  before_[i] = date;
  const uint32_t bit = MxFilterCriteria::BeforeDate << i;
  setCriteria(date.isEmpty() ? 0 : bit, bit);
}

void ItemFilter::setNewerThan(const MxDateSpan& span, uint32_t kind) {
  const int i = setterIndex(kind);
  if (i < 0) return;
  newerThan_[i] = span;
  // Every span counts, even a zero one, so this criterion is switched off through setCriteria or
  // reset, not by a special value. The same holds for setOlderThan.
  criteria_ |= MxFilterCriteria::NewerThan << i;
}

void ItemFilter::setOlderThan(const MxDateSpan& span, uint32_t kind) {
  const int i = setterIndex(kind);
  if (i < 0) return;
  olderThan_[i] = span;
  criteria_ |= MxFilterCriteria::OlderThan << i;
}

void ItemFilter::setReferenceDate(const MxDate& date) {
  referenceDate_ = date;
  // Both day boundaries are worked out once here, so matchDate need not convert to local time for
  // each file. They must change together with referenceDate_.
  dayStart_ = localDayBoundary(date, false);
  dayEnd_ = localDayBoundary(date, true);
}

// The path must already be normalised, as the stored patterns are.
bool ItemFilter::matchesAny(const PatternList& list, const char16_t* path) const {
  for (const MxString& p : list.patterns)
    if (matchWildcard(path, p.str(), 0)) return true;
  return false;
}

// A path has to match some include pattern, when that criterion is on, and no exclude pattern. One
// that matches both lists is refused.
bool ItemFilter::matchPath(const char16_t* path) {
  if (!path) MX_THROW(MxStatus::InvalidArgument);
  MxString normalised(path);
  normalise(normalised);
  if ((criteria_ & MxFilterCriteria::Includes) && !matchesAny(includes_, normalised.str()))
    return false;
  if ((criteria_ & MxFilterCriteria::Excludes) && matchesAny(excludes_, normalised.str()))
    return false;
  return true;
}

// Lower bounds are inclusive and upper bounds exclusive. With a reference of noon on 10 May and a
// span of one day, a date of exactly noon on 9 May passes NewerThan and fails OlderThan. With
// NewerFromDayStart the lower bound moves back to 00:00 on 9 May.
bool ItemFilter::matchDate(const MxDate& d, int i) const {
  if ((criteria_ & (MxFilterCriteria::AfterDate << i)) && d < after_[i]) return false;
  if ((criteria_ & (MxFilterCriteria::BeforeDate << i)) && d >= before_[i]) return false;
  if (criteria_ & (MxFilterCriteria::NewerThan << i)) {
    const MxDate& base =
        (options_ & MxFilterOptions::NewerFromDayStart) ? dayStart_ : referenceDate_;
    if (d < base - newerThan_[i]) return false;
  }
  if (criteria_ & (MxFilterCriteria::OlderThan << i)) {
    const MxDate& base = (options_ & MxFilterOptions::OlderFromDayEnd) ? dayEnd_ : referenceDate_;
    if (d >= base - olderThan_[i]) return false;
  }
  return true;
}

// A field the stat does not mark as filled in is not tested, so a criterion on it cannot refuse
// the entry. One matching bit is enough for either attribute test.
bool ItemFilter::matchStat(const MxStat& stat) {
  const uint16_t mask = stat.getUsageMask();
  if (mask & MX_STAT_ATTRIBUTES) {
    const uint32_t a = stat.getAttributes();
    if ((criteria_ & MxFilterCriteria::IncludeAttributes) && !(a & includeAttributes_))
      return false;
    if ((criteria_ & MxFilterCriteria::ExcludeAttributes) && (a & excludeAttributes_))
      return false;
  }
  if (mask & MX_STAT_SIZE) {
    const uint64_t size = stat.getSize();
    if ((criteria_ & MxFilterCriteria::MinSize) && size < minSize_) return false;
    if ((criteria_ & MxFilterCriteria::MaxSize) && size > maxSize_) return false;
  }
  if ((mask & MX_STAT_ACCESS_DATE) && !matchDate(stat.getAccessDate(), kAccess)) return false;
  if ((mask & MX_STAT_CREATE_DATE) && !matchDate(stat.getCreateDate(), kCreate)) return false;
  if ((mask & MX_STAT_MODIFY_DATE) && !matchDate(stat.getModifyDate(), kModify)) return false;
  if (!(mask & MX_STAT_NAME)) return true;
  // With both lists empty the name passes, even if a caller has set the pattern bits through
  // setCriteria.
  if (includes_.patterns.empty() && excludes_.patterns.empty()) return true;
  return matchPath(stat.getName().str());
}

// Puts sizes at the values that mean no limit and restarts the reference date at the current time.
// The name and description are kept.
void ItemFilter::reset() {
  criteria_ = 0;
  options_ = 0;
  includes_.patterns.clear();
  includes_.cached.empty();
  excludes_.patterns.clear();
  excludes_.cached.empty();
  includeAttributes_ = 0;
  excludeAttributes_ = 0;
  minSize_ = 0;
  maxSize_ = ~0ull;
  for (int i = 0; i < 3; ++i) {
    after_[i] = MxDate();
    before_[i] = MxDate();
    newerThan_[i] = MxDateSpan();
    olderThan_[i] = MxDateSpan();
  }
  setReferenceDate(MxDate::currentTime());
}

// Merges another filter into this one. Only criteria that are both in the mask and active in the
// source are taken: patterns are added to the lists, while other values replace those held here.
void ItemFilter::copyFrom(MxItemFilter* source, uint32_t mask) {
  if (!source) MX_THROW(MxStatus::InvalidArgument);
  mask &= source->getCriteria();
  // Options are joined whatever the mask says, and before the patterns, because addPattern
  // normalises under the options in force.
  options_ |= source->getOptions();
  const auto copyList = [&](const char16_t* list, bool include) {
    for (const char16_t* p = list; p && *p; p += MxString::length(p) + 1)
      include ? addInclude(p) : addExclude(p);
  };
  if (mask & MxFilterCriteria::Includes) copyList(source->getIncludes(), true);
  if (mask & MxFilterCriteria::Excludes) copyList(source->getExcludes(), false);
  if (mask & MxFilterCriteria::IncludeAttributes)
    setIncludeAttributes(source->getIncludeAttributes());
  if (mask & MxFilterCriteria::ExcludeAttributes)
    setExcludeAttributes(source->getExcludeAttributes());
  if (mask & MxFilterCriteria::MinSize) setMinSize(source->getMinSize());
  if (mask & MxFilterCriteria::MaxSize) setMaxSize(source->getMaxSize());
  // The order has to follow kAccess, kModify, kCreate, since i also shifts the criteria bits.
  const uint32_t kinds[3] = {MX_DATE_ACCESS, MX_DATE_MODIFY, MX_DATE_CREATE};
  for (int i = 0; i < 3; ++i) {
    const uint32_t k = kinds[i];
    if (mask & (MxFilterCriteria::AfterDate << i)) setAfterDate(source->getAfterDate(k), k);
    if (mask & (MxFilterCriteria::BeforeDate << i)) setBeforeDate(source->getBeforeDate(k), k);
    if (mask & (MxFilterCriteria::OlderThan << i)) setOlderThan(source->getOlderThan(k), k);
    if (mask & (MxFilterCriteria::NewerThan << i)) setNewerThan(source->getNewerThan(k), k);
  }
  if (includes_.patterns.empty()) criteria_ &= ~MxFilterCriteria::Includes;
  if (excludes_.patterns.empty()) criteria_ &= ~MxFilterCriteria::Excludes;
  criteria_ &= MxFilterCriteria::Defined;
}

// Bytes of a list in the blob without its length word: two per character, with a NUL after each
// pattern and two closing zero characters. A single "*.txt" takes 2 * 6 + 4 = 16.
uint32_t ItemFilter::listBytes(const PatternList& list) {
  if (list.patterns.empty()) return 0;
  uint32_t units = 0;
  for (const MxString& p : list.patterns) units += p.length() + 1;
  return 2 * units + 4;
}

// The 134 is 38 bytes for version, criteria, options, two list lengths, attributes and sizes, plus
// 48 for six dates and 48 for six spans. Any new field in save must be added here.
uint32_t ItemFilter::sizeMax(uint32_t) {
  return listBytes(includes_) + listBytes(excludes_) + 134;
}

namespace {

void writeList(BlobWriter& w, const std::vector<MxString>& patterns, uint32_t bytes) {
  w.u16(bytes);
  if (bytes == 0) return;
  for (const MxString& p : patterns) {
    for (uint32_t i = 0; i < p.length(); ++i) w.u16(p.str()[i]);
    w.u16(0);
  }
  w.u16(0);  // the list's terminator
  w.u16(0);  // and one more zero character
}

uint64_t fileTimeValue(const MxDate& d) {
  const FILETIME ft = d.getFileTime();
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

MxDate dateFromValue(uint64_t v) {
  FILETIME ft{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
  return MxDate(ft);
}

}  // namespace

// The caller asks sizeMax first, as a smaller buffer is refused before anything is written. The
// reference date, name and description are not part of the blob.
uint32_t ItemFilter::save(void* buffer, uint32_t size, uint32_t flags) {
  if (!buffer || size == 0) MX_THROW(MxStatus::NullObject);
  if (size < sizeMax(flags)) MX_THROW(MxStatus::InvalidArgument);
  BlobWriter w(buffer);
  w.u16(kVersion);
  w.u32(criteria_);
  w.u32(options_);
  writeList(w, includes_.patterns, listBytes(includes_));
  writeList(w, excludes_.patterns, listBytes(excludes_));
  w.u32(includeAttributes_);
  w.u32(excludeAttributes_);
  w.u64(minSize_);
  w.u64(maxSize_);
  // Dates and spans go out as modify, create, access, which is not the index order; load reads
  // them in the same sequence.
  for (int i : {kModify, kCreate, kAccess}) {
    w.u64(fileTimeValue(after_[i]));
    w.u64(fileTimeValue(before_[i]));
  }
  for (int i : {kModify, kCreate, kAccess}) {
    w.u64(static_cast<uint64_t>(newerThan_[i].getTotalSeconds()));
    w.u64(static_cast<uint64_t>(olderThan_[i].getTotalSeconds()));
  }
  return w.written();
}

// Starts from a reset, so a blob of another version leaves a filter without criteria. Relative
// ages then count from the time of loading.
uint32_t ItemFilter::load(const void* data, uint32_t size, uint32_t) {
  if (!data || size == 0) MX_THROW(MxStatus::NullObject);
  reset();
  BlobReader r(data, size);
  if (r.u16() != kVersion) return r.consumed();
  criteria_ = r.u32();
  // Read before the lists because normalise depends on the options.
  options_ = r.u32();
  for (PatternList* list : {&includes_, &excludes_}) {
    const uint32_t bytes = r.u16();
    const uint8_t* at = r.take(bytes);
    // Patterns end at a NUL; the list at an empty pattern or at the end of its bytes.
    std::u16string pattern;
    for (uint32_t i = 0; i + 1 < bytes; i += 2) {
      // Joined from single bytes, low byte first, so the data needs no alignment.
      const char16_t c = static_cast<char16_t>(at[i] | (at[i + 1] << 8));
      if (c != 0) {
        pattern.push_back(c);
        continue;
      }
      if (pattern.empty()) break;
      MxString p(pattern.c_str());
      normalise(p);
      // Pushed directly rather than through addPattern, which would switch on a criterion that was
      // saved as off.
      if (!p.isEmpty()) list->patterns.push_back(p);
      pattern.clear();
    }
  }
  includeAttributes_ = r.u32();
  excludeAttributes_ = r.u32();
  minSize_ = r.u64();
  maxSize_ = r.u64();
  for (int i : {kModify, kCreate, kAccess}) {
    after_[i] = dateFromValue(r.u64());
    before_[i] = dateFromValue(r.u64());
  }
  for (int i : {kModify, kCreate, kAccess}) {
    newerThan_[i].setSpan(static_cast<int64_t>(r.u64()));
    olderThan_[i].setSpan(static_cast<int64_t>(r.u64()));
  }
  return r.consumed();
}

void mxCreateItemFilter(MxPtr<MxItemFilter>& out) {
  // The nothrow form turns a failed allocation into null, which is then reported as a status like
  // the other errors.
  ItemFilter* filter = new (std::nothrow) ItemFilter();
  if (!filter) MX_THROW(MxStatus::NoMemory);
  out = filter;
}
