#pragma once
// What a sync pair last knew of one side: a record (modification time, hash) for every path,
// in two ordered maps keyed by the path with "/" turned into "|".
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Ostrel {

class StateLines;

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
  // Records that may be older than their file's content: taken no earlier than a second
  // before the file's time, so a second save within that second could leave the recorded
  // time on other content. Key to the file's size when recorded (kUnknownSize: not known).
  // A scan that finds such a file at its recorded time compares its size and hash before
  // calling it unchanged. In memory only: across a restart the state file's own time stands
  // for them (the pair's state file handling).
  static constexpr uint64_t kUnknownSize = UINT64_MAX;
  std::map<std::u16string, uint64_t> unsettled;
  // The state file writer's formatted lines of this list (null until its first write): the
  // changes below mark what they touch, and every wholesale change drops them.
  std::unique_ptr<StateLines> lines;

  StateList();
  StateList(const StateList& other);
  StateList& operator=(const StateList& other);
  ~StateList();

  // Adds or replaces the record of path in the map topLevel chooses (dropping its unsettled
  // mark: the caller marks a record it has just taken). An empty path or a fields vector of
  // another length than two is ignored.
  void put(const std::u16string& path, std::vector<std::u16string> fields, bool topLevel);
  // As put, for a record read back from a state file, which holds every path in the form
  // put gave it (a folder's ends in "/"): that form is kept, the file system is not asked.
  void putAsWritten(const std::u16string& path, std::vector<std::u16string> fields, bool topLevel);
  // As put, for a caller that knows whether the path names a folder (its form then ends in
  // "/"; a folder hash says so too): the file system is not asked. Returns the key the record
  // is filed under, empty when nothing was put.
  std::u16string putKnown(const std::u16string& path, std::vector<std::u16string> fields, bool topLevel,
                          bool isFolder);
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
  // Inserts every record of other under its key (with its unsettled mark); records this
  // list holds are kept.
  void copyFrom(const StateList& other);
  void reset();
  // The next record: all of nestedMap in key order, then all of topLevelMap.
  bool next(std::u16string& key, StateRecord& record);

  // The same lookups for a key already made with makeKey (no file-system probe).
  std::vector<std::u16string> getByKey(const std::u16string& key) const;
  int countByKey(const std::u16string& key) const;

  std::u16string makeKey(std::u16string normalisedPath) const;
  // The key a path's record is filed under.
  std::u16string keyOfPath(const std::u16string& path) const { return keyOf(path); }
  // The stored record under a key, or null.
  const StateRecord* recordByKey(const std::u16string& key) const;
  // The record under a key when exactly one of the maps holds one (countByKey 1), or null.
  const StateRecord* soleRecordByKey(const std::u16string& key) const;
  static bool isFolderHash(std::u16string hash);
  static bool hasTwoFields(const std::vector<std::u16string>& fields);

 private:
  std::u16string keyOf(const std::u16string& path) const;
  std::u16string store(const std::u16string& path, std::vector<std::u16string> fields, bool topLevel, bool isFolder);
};

// Every "/" replaced by "|", a trailing one included: the key prefix of the entries below
// a folder. No case folding, no normalisation.
std::u16string slashToBar(const std::u16string& path);

}  // namespace Ostrel
