#include "state/statelist.h"

#include "foundation/pathinfo.h"
#include "state/statelines.h"
#include "foundation/textutil.h"

namespace Ostrel {

StateList::StateList() : nestedCursor(nestedMap.begin()), topLevelCursor(topLevelMap.begin()) {}

StateList::StateList(const StateList& other)
    : nestedMap(other.nestedMap),
      topLevelMap(other.topLevelMap),
      nestedCursor(nestedMap.begin()),
      topLevelCursor(topLevelMap.begin()),
      caseSensitive(other.caseSensitive),
      unsettled(other.unsettled) {}

StateList& StateList::operator=(const StateList& other) {
  if (this != &other) {
    nestedMap = other.nestedMap;
    topLevelMap = other.topLevelMap;
    caseSensitive = other.caseSensitive;
    unsettled = other.unsettled;
    lines.reset();
    reset();
  }
  return *this;
}

StateList::~StateList() {
  topLevelMap.clear();
  nestedMap.clear();
}

std::u16string StateList::makeKey(std::u16string normalisedPath) const {
  const bool trailing = !normalisedPath.empty() && normalisedPath.back() == u'/';
  const size_t end = trailing ? normalisedPath.size() - 1 : normalisedPath.size();
  for (size_t i = 0; i < end; ++i) {
    if (normalisedPath[i] == u'/') normalisedPath[i] = u'|';
  }
  // The default locale folds only A to Z, and so do we.
  if (!caseSensitive) normalisedPath = toLowerAscii(std::move(normalisedPath));
  return normalisedPath;
}

std::u16string StateList::keyOf(const std::u16string& path) const { return makeKey(PathInfo(path).absPath()); }

bool StateList::isFolderHash(std::u16string hash) { return !hash.empty() && hash.front() == u'+'; }

bool StateList::hasTwoFields(const std::vector<std::u16string>& fields) { return fields.size() == 2; }

void StateList::put(const std::u16string& path, std::vector<std::u16string> fields, bool topLevel) {
  if (path.empty() || !hasTwoFields(fields)) return;
  // A folder record keeps its trailing "/" after the folder itself has gone, so only a file
  // record asks the file system.
  PathInfo info = isFolderHash(fields[1]) ? PathInfo::unprobed(path) : PathInfo(path);
  if (isFolderHash(fields[1])) info.isDirectory = true;
  StateRecord record{info.absPath(), std::move(fields)};
  std::u16string key = makeKey(record.path);
  unsettled.erase(key);
  if (lines) lines->changed(topLevel, key);
  Map& target = topLevel ? topLevelMap : nestedMap;
  target.insert_or_assign(std::move(key), std::move(record));
}

void StateList::putAsWritten(const std::u16string& path, std::vector<std::u16string> fields, bool topLevel) {
  store(path, std::move(fields), topLevel, false);
}

std::u16string StateList::putKnown(const std::u16string& path, std::vector<std::u16string> fields, bool topLevel,
                                   bool isFolder) {
  return store(path, std::move(fields), topLevel, isFolder);
}

std::u16string StateList::store(const std::u16string& path, std::vector<std::u16string> fields, bool topLevel,
                                bool isFolder) {
  if (path.empty() || !hasTwoFields(fields)) return {};
  PathInfo info = PathInfo::unprobed(path);
  info.isDirectory = isFolder || isFolderHash(fields[1]);
  StateRecord record{info.absPath(), std::move(fields)};
  std::u16string key = makeKey(record.path);
  unsettled.erase(key);
  if (lines) lines->changed(topLevel, key);
  Map& target = topLevel ? topLevelMap : nestedMap;
  target.insert_or_assign(key, std::move(record));
  return key;
}

std::vector<std::u16string> StateList::get(const std::u16string& path) const { return getByKey(keyOf(path)); }

const StateRecord* StateList::recordByKey(const std::u16string& key) const {
  if (auto it = nestedMap.find(key); it != nestedMap.end()) return &it->second;
  if (auto it = topLevelMap.find(key); it != topLevelMap.end()) return &it->second;
  return nullptr;
}

const StateRecord* StateList::soleRecordByKey(const std::u16string& key) const {
  const auto nested = nestedMap.find(key);
  const auto top = topLevelMap.find(key);
  if (nested != nestedMap.end()) return top == topLevelMap.end() ? &nested->second : nullptr;
  return top != topLevelMap.end() ? &top->second : nullptr;
}

std::vector<std::u16string> StateList::getByKey(const std::u16string& key) const {
  if (auto it = nestedMap.find(key); it != nestedMap.end()) return it->second.fields;
  if (auto it = topLevelMap.find(key); it != topLevelMap.end()) return it->second.fields;
  return {};
}

bool StateList::contains(const std::u16string& path) const {
  const std::u16string key = keyOf(path);
  return topLevelMap.count(key) != 0 || nestedMap.count(key) != 0;
}

int StateList::count(const std::u16string& path) const { return countByKey(keyOf(path)); }

int StateList::countByKey(const std::u16string& key) const {
  return static_cast<int>(topLevelMap.count(key) + nestedMap.count(key));
}

bool StateList::hasEntry(const std::u16string& path) const { return count(path) != 0; }

bool StateList::remove(const std::u16string& path) {
  const std::u16string key = keyOf(path);
  // Never erase under a live cursor: move it past the record first.
  auto erase = [&](Map& m, Map::iterator& cursor) {
    auto it = m.find(key);
    if (it == m.end()) return false;
    if (cursor == it) ++cursor;
    m.erase(it);
    if (lines) lines->changed(&m == &topLevelMap, key);
    return true;
  };
  unsettled.erase(key);
  if (erase(nestedMap, nestedCursor)) return true;
  return erase(topLevelMap, topLevelCursor);
}

bool StateList::empty() const { return nestedMap.empty() && topLevelMap.empty(); }

void StateList::clear() {
  nestedMap.clear();
  topLevelMap.clear();
  // The old cursors point into freed nodes; the end iterators stay valid across clear().
  nestedCursor = nestedMap.end();
  topLevelCursor = topLevelMap.end();
  unsettled.clear();
  lines.reset();
}

void StateList::copyFrom(const StateList& other) {
  const auto take = [&](Map& mine, const Map& theirs) {
    for (const auto& [key, record] : theirs) {
      if (!mine.emplace(key, record).second) continue;
      const auto mark = other.unsettled.find(key);
      if (mark != other.unsettled.end()) unsettled.insert_or_assign(key, mark->second);
    }
  };
  take(nestedMap, other.nestedMap);
  take(topLevelMap, other.topLevelMap);
  lines.reset();
}

void StateList::reset() {
  nestedCursor = nestedMap.begin();
  topLevelCursor = topLevelMap.begin();
}

bool StateList::next(std::u16string& key, StateRecord& record) {
  Map::iterator* cursor = nullptr;
  if (nestedCursor != nestedMap.end()) cursor = &nestedCursor;
  else if (topLevelCursor != topLevelMap.end()) cursor = &topLevelCursor;
  else return false;
  key = (*cursor)->first;
  record = (*cursor)->second;
  ++*cursor;
  return true;
}

std::u16string slashToBar(const std::u16string& path) {
  std::u16string out = path;
  for (auto& c : out) {
    if (c == u'/') c = u'|';
  }
  return out;
}

}  // namespace Ostrel
