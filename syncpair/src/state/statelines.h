#pragma once
// The formatted lines of a state list kept between two writes of its file, in runs of
// neighbouring records: a write formats again only the runs whose records changed since.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Ostrel {

class StateLines {
 public:
  // A run holds the records from its key (the map's key of the run) up to the next run's.
  struct Run {
    uint64_t size = 0;                       // bytes of the lines of its records, as the file holds them
    std::string digest;                      // of those lines
    uint64_t stamp = 0;                      // changes with the lines, never given twice
    size_t records = 0;                      // records in its key range when formatted
    bool dirty = true;                       // a record in its range changed since
    bool always = false;                     // holds a record that is not written (logged each time)
    std::vector<std::u16string> folderKeys;  // its records in the folder form
  };
  using Runs = std::map<std::u16string, Run, std::less<>>;

  // The runs of the list's two maps; each starts with the run of the empty key.
  Runs nested;
  Runs topLevel;
  // What the lines were formatted for (the pair's roots): other roots, other lines.
  std::u16string context;

  StateLines() {
    nested.emplace(std::u16string(), Run{});
    topLevel.emplace(std::u16string(), Run{});
  }

  // A record under key in the map topLevel names was added, replaced or removed.
  void changed(bool inTopLevel, std::u16string_view key) {
    Runs& runs = inTopLevel ? topLevel : nested;
    auto it = runs.upper_bound(key);
    --it;  // the empty key's run is never removed
    it->second.dirty = true;
  }

  // A new stamp for a run whose text changed.
  static uint64_t nextStamp() {
    static std::atomic<uint64_t> last{0};
    return ++last;
  }
};

}  // namespace Ostrel
