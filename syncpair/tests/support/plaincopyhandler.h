#pragma once
// A copy handler for tests of the sync pair: files are copied as they are, without
// encryption. With the default empty suffix a file carries the same name on both sides;
// with a suffix such as ".ostrel" the outside names carry it, following the naming rules
// the real handler applies to containers (without name encryption).
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "state/isynccopyhandler.h"

namespace ostest {

class PlainCopyHandler : public Ostrel::ISyncCopyHandler {
 public:
  PlainCopyHandler(std::u16string srcRoot, std::u16string destRoot, std::u16string tempFolder = {},
                   std::u16string suffix = {});
  ~PlainCopyHandler() override;

  std::pair<bool, std::u16string> copyFile(const std::u16string& source, const std::u16string& destination) override;
  bool copyDir(const std::u16string& source, const std::u16string& destination) override;
  std::vector<std::u16string> conflictCopy(std::u16string& fromPath, std::u16string& toPath) override;
  std::u16string handleName(std::u16string path) override;
  // handleName for a path known to name a file: no folder test.
  std::u16string handleFileName(std::u16string path) override;
  void deleteStatus(bool deleted, std::u16string path) override;
  bool mayRename(std::u16string from, std::u16string to) override;
  bool ignore(std::u16string path) override;
  // ignore()'s answer without its recording hook; none while a hook is set.
  std::optional<bool> ignoredQuietly(const std::u16string& path, const ostp::FileStatus& own) override;
  std::pair<bool, bool> doDelete(std::u16string path) override;
  // Hands out the matching entry of knownHashes (and drops it).
  std::optional<Ostrel::KnownHash> takeKnownHash(const std::u16string& path) override;
  // This handler never takes a source away: a source gone went by other hands.
  bool movedSourceAway(const std::u16string& /*source*/) override { return false; }

  // Every operation called, in order, as "op path [path]" in UTF-8 ("/" separators).
  std::vector<std::string> calls;
  // Names (last path components) ignored on top of the engine's skip rules.
  std::set<std::u16string> ignoredNames;
  // Asked before each copyFile; answer false to make the copy fail, or throw.
  std::function<bool(const std::u16string& source, const std::u16string& destination)> beforeCopy;
  // Called after each copyFile that succeeded.
  std::function<void(const std::u16string& source, const std::u16string& destination)> afterCopy;
  // Copies get the source's modification time, as the engine's containers do.
  bool keepTimes = true;
  bool allowRename = true;
  // Called with every path the pair asks ignore() about, before the answer: lets a test
  // change the disk at a chosen moment of a scan.
  std::function<void(const std::u16string& path)> onIgnore;
  // The hashes a copy would hand over to the pair's records.
  std::vector<Ostrel::KnownHash> knownHashes;
  // Counted up when the handler is destroyed (tests of the pair's ownership).
  int* destroyedCounter = nullptr;

  const std::u16string& suffix() const { return suffix_; }

 private:
  bool under(const std::u16string& path, const std::u16string& root) const;
  void record(const std::string& op, const std::u16string& a, const std::u16string& b = {});

  std::u16string srcRoot_;
  std::u16string destRoot_;
  std::u16string tempFolder_;
  std::u16string suffix_;
};

}  // namespace ostest
