#pragma once
// What a sync pair last knew of one side: a record (modification time, hash) for every path,
// in two ordered maps keyed by the path with "/" turned into "|".
#include <map>
#include <string>
#include <vector>

namespace Ostrel {

struct StateRecord {
  std::u16string path;                // normalised absolute form, a folder ends in "/"
  std::vector<std::u16string> fields; // [0] modification time text, [1] hash field
};

class StateList {
 public:
  using Map = std::map<std::u16string, StateRecord>;

  // Records of paths whose parent folder is not a pair root.
  Map nestedMap;
  // Records of paths lying directly in a pair root.
  Map topLevelMap;
  Map::iterator nestedCursor;
  Map::iterator topLevelCursor;
  // Keys keep their letter case when true, are lower-cased when false.
  bool caseSensitive = true;

  StateList();
  StateList(const StateList& other);
  StateList& operator=(const StateList& other);
  ~StateList();

  // Adds or replaces the record of path in the map topLevel chooses. An empty path or a
  // fields vector of another length than two is ignored.
  void put(const std::u16string& path, std::vector<std::u16string> fields, bool topLevel);
  // The fields stored for the path (nestedMap first), or an empty vector.
  std::vector<std::u16string> get(const std::u16string& path) const;
  bool contains(const std::u16string& path) const;
  // Entries under the path's key in both maps together (0, 1 or 2).
  int count(const std::u16string& path) const;
  bool hasEntry(const std::u16string& path) const;
  // Erases from nestedMap, or, when nothing was there, from topLevelMap.
  bool remove(const std::u16string& path);
  bool empty() const;
  // Empties both maps; the cursors are left alone, so call reset() before iterating.
  void clear();
  // Inserts every record of other under its key; records this list holds are kept.
  void copyFrom(const StateList& other);
  void reset();
  // The next record: all of nestedMap in key order, then all of topLevelMap.
  bool next(std::u16string& key, StateRecord& record);

  // The same lookups for a key already made with makeKey (no file-system probe).
  std::vector<std::u16string> getByKey(const std::u16string& key) const;
  int countByKey(const std::u16string& key) const;

  std::u16string makeKey(std::u16string normalisedPath) const;
  static bool isFolderHash(std::u16string hash);
  static bool hasTwoFields(const std::vector<std::u16string>& fields);

 private:
  std::u16string keyOf(const std::u16string& path) const;
};

// Every "/" replaced by "|", a trailing one included: the key prefix of the entries below
// a folder. No case folding, no normalisation.
std::u16string slashToBar(const std::u16string& path);

}  // namespace Ostrel
