#pragma once
// What a sync pair last knew of one side: a record (modification time, hash) for every path,
// in two ordered maps keyed by the path with "/" turned into "|".
//
// A side holds a record for every file, so a record is kept small: the key is one text of its
// own (the path is read back from it, and kept beside it only where the key cannot give it
// back: a "|" in a name, or a letter the key folded), a time that is a plain number is kept
// as one, and a hash of 32 hex digits as its 16 bytes. Any other field is kept as written.
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Ostrel {

class StateLines;

// A record as a path and its two fields: [0] modification time text, [1] hash field.
struct StateRecord {
  std::u16string path;                // normalised absolute form, a folder ends in "/"
  std::vector<std::u16string> fields;
};

// A map key: an immutable text in one allocation of its own. A text whose every unit is below
// 0x100 (a path of ASCII or Latin-1 letters: nearly every path) keeps one byte a unit, any other
// text two. Keys compare unit by unit whatever their forms, so the order is the texts' own.
class StateKey {
 public:
  StateKey() = default;
  explicit StateKey(std::u16string_view text);
  StateKey(const StateKey& other);
  StateKey(StateKey&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  StateKey& operator=(const StateKey& other) { return *this = StateKey(other); }
  StateKey& operator=(StateKey&& other) noexcept;
  ~StateKey() { delete[] block_; }

  size_t size() const { return block_ == nullptr ? 0 : head() & kSizeMask; }
  // The units are kept two bytes each (see units()), else one byte each (see bytes()).
  bool wide() const { return block_ != nullptr && (head() & kWideMark) != 0; }
  const unsigned char* bytes() const { return block_ + kHead; }
  const char16_t* units() const { return reinterpret_cast<const char16_t*>(block_ + kHead); }
  char16_t operator[](size_t i) const { return wide() ? units()[i] : bytes()[i]; }
  std::u16string str() const;
  bool startsWith(std::u16string_view prefix) const;
  // Below, at or above 0 as the key's text orders before, equal to or after the other.
  int compare(std::u16string_view text) const;
  int compare(const StateKey& other) const;
  friend bool operator==(const StateKey& a, std::u16string_view b) { return a.size() == b.size() && a.compare(b) == 0; }

 private:
  // The length in units and, in the top bit, the wide mark: four bytes before the units.
  static constexpr size_t kHead = 4;
  static constexpr uint32_t kWideMark = 0x80000000u;
  static constexpr uint32_t kSizeMask = 0x7FFFFFFFu;
  uint32_t head() const {
    uint32_t h;
    std::memcpy(&h, block_, sizeof h);
    return h;
  }
  unsigned char* block_ = nullptr;
};

// Two texts unit by unit, as std::u16string_view's compare does. Keys of one folder share their
// whole folder path, so runs of four equal units are passed at once before the first unit that
// differs decides.
int compareUnits(std::u16string_view a, std::u16string_view b);

// Orders keys by their texts (StateKey::compare); looks up by any text without making a key of it.
struct StateKeyLess {
  using is_transparent = void;
  bool operator()(const StateKey& a, const StateKey& b) const { return a.compare(b) < 0; }
  bool operator()(const StateKey& a, std::u16string_view b) const { return a.compare(b) < 0; }
  bool operator()(std::u16string_view a, const StateKey& b) const { return b.compare(a) > 0; }
  bool operator()(std::u16string_view a, std::u16string_view b) const { return compareUnits(a, b) < 0; }
};

// The stored form of a record (see above): its fields, and the mark of a record that may be
// older than its file's content.
class StateEntry {
 public:
  StateEntry() = default;
  StateEntry(std::u16string_view time, std::u16string_view hash) { setFields(time, hash); }
  StateEntry(const StateEntry& other);
  StateEntry& operator=(const StateEntry& other);
  StateEntry(StateEntry&&) noexcept = default;
  StateEntry& operator=(StateEntry&&) noexcept = default;
  ~StateEntry() = default;

  std::u16string timeText() const;
  // The time field as a number: false when it is none (empty, or not all of it a decimal).
  bool timeNumber(int64_t& time) const;
  std::u16string hash() const;
  bool hashIs(std::u16string_view hash) const;
  // The hash field begins with "+" (a folder's).
  bool folderHash() const {
    return hashForm_ == kFolderDigest || hashForm_ == kPlus || (hashForm_ == kText && extra_->hash.starts_with(u'+'));
  }
  bool emptyHash() const { return hashForm_ == kEmpty; }
  std::vector<std::u16string> fields() const { return {timeText(), hash()}; }
  // The record's path, given the key it is filed under.
  std::u16string path(std::u16string_view key) const;
  std::u16string path(const StateKey& key) const;
  // Appends the state file's UTF-8 form of the fields (each UTF-16 unit on its own).
  void appendTimeUtf8(std::string& out) const;
  void appendHashUtf8(std::string& out) const;
  // Appends the path's UTF-8 form.
  void appendPathUtf8(const StateKey& key, std::string& out) const;

  bool unsettled() const { return marked_; }
  uint64_t unsettledSize() const { return mark_; }

 private:
  friend class StateList;
  enum : uint8_t { kEmpty, kZero, kDigest, kFolderDigest, kPlus, kText };
  struct Extra {
    std::u16string time;     // when timeIsText_
    std::u16string hash;     // when hashForm_ is kText
    std::u16string path;     // when pathKept_
  };
  void setFields(std::u16string_view time, std::u16string_view hash);
  Extra& extra();

  int64_t time_ = 0;
  uint64_t mark_ = 0;
  std::array<uint8_t, 16> digest_{};
  uint8_t hashForm_ = kEmpty;
  bool timeIsText_ = false;
  bool pathKept_ = false;
  bool marked_ = false;
  std::unique_ptr<Extra> extra_;
};

class StateList {
 public:
  using Map = std::map<StateKey, StateEntry, StateKeyLess>;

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
  // time on other content. The mark holds the file's size when recorded (kUnknownSize: not
  // known). A scan that finds such a file at its recorded time compares its size and hash
  // before calling it unchanged. In memory only: across a restart the state file's own time
  // stands for them (the pair's state file handling). A mark goes with its record.
  static constexpr uint64_t kUnknownSize = UINT64_MAX;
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
  // The same for a key already made with makeKey: a file's record where a folder of its name
  // stands now is filed under a key that no probe of the path gives.
  bool removeByKey(std::u16string_view key);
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
  std::vector<std::u16string> getByKey(std::u16string_view key) const;
  int countByKey(std::u16string_view key) const;

  std::u16string makeKey(std::u16string normalisedPath) const;
  // The key a path's record is filed under.
  std::u16string keyOfPath(const std::u16string& path) const { return keyOf(path); }
  // The stored record under a key (nestedMap first), or null.
  const StateEntry* recordByKey(std::u16string_view key) const;
  // The record under a key when exactly one of the maps holds one (countByKey 1), or null.
  const StateEntry* soleRecordByKey(std::u16string_view key) const;

  // Unsettled marks, by key (of the record nestedMap holds first). Marking a key without a
  // record does nothing.
  void markUnsettled(std::u16string_view key, uint64_t size);
  std::optional<uint64_t> unsettledSize(std::u16string_view key) const;
  void settle(std::u16string_view key);
  size_t unsettledCount() const { return marked_.size(); }
  // Calls f(key, entry) (a StateKey) for every marked record (nested, then top-level, in key order); a
  // record for which f answers false is settled.
  template <class F>
  void forEachUnsettled(F&& f) {
    for (auto mark = marked_.begin(); mark != marked_.end();) {
      Map& map = mark->first ? topLevelMap : nestedMap;
      const auto it = map.find(*mark->second);
      ++mark;  // settling the record drops the mark just passed
      if (it != map.end() && !f(it->first, static_cast<const StateEntry&>(it->second)))
        setMark(map, it, false, 0);
    }
  }
  // The marks as a map of key to size (a view for tests and logs).
  std::map<std::u16string, uint64_t> unsettledMarks() const;

  static bool isFolderHash(std::u16string_view hash);
  static bool hasTwoFields(const std::vector<std::u16string>& fields);

 private:
  std::u16string keyOf(const std::u16string& path) const;
  std::u16string store(const std::u16string& path, std::vector<std::u16string> fields, bool topLevel, bool isFolder);
  // Files the record under key in map, replacing what was there.
  void file(Map& map, std::u16string_view key, std::u16string_view path, const std::vector<std::u16string>& fields,
            bool topLevel);
  void setMark(Map& map, Map::iterator it, bool marked, uint64_t size);
  // The record a lookup by key finds (nestedMap first): false when neither map holds one.
  bool findByKey(std::u16string_view key, Map*& map, Map::iterator& it);
  // Every marked record, by map (top-level or not) and key (the map's own, in key order): the
  // marked few are walked without walking every record.
  void indexMarks();
  using Mark = std::pair<bool, const StateKey*>;
  struct MarkLess {
    bool operator()(const Mark& a, const Mark& b) const {
      return a.first != b.first ? a.first < b.first : a.second->compare(*b.second) < 0;
    }
  };
  std::set<Mark, MarkLess> marked_;
};

// Every "/" replaced by "|", a trailing one included: the key prefix of the entries below
// a folder. No case folding, no normalisation.
std::u16string slashToBar(const std::u16string& path);

}  // namespace Ostrel
