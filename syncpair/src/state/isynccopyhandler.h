#pragma once
// The one door between a sync pair and the object that copies, names, deletes and skips
// files for it. The pair owns its handler and destroys it through this interface.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/fileidentity.h"
#include "ostplatform/filestatus.h"

namespace Ostrel {

// A copy's answer (second, with first false) when the file at the destination changed while its
// new version was made: the file stays as it is, and so does its record.
inline constexpr char16_t kTargetChangedText[] = u"the file there changed while it was copied";

class ISyncCopyHandler {
 public:
  // Copies one file to the other side (encrypting or decrypting by the side of source).
  // first: the destination holds the file now, or nothing needed doing. second: the text
  // for the pair's "SYNC" notification (empty: the pair's default, "!IGNORE!": none).
  virtual std::pair<bool, std::u16string> copyFile(const std::u16string& source,
                                                   const std::u16string& destination) = 0;
  // copyFile for a destination the pair has just found to be no folder, whose file lands
  // under landing (handleFileName's answer): the handler need not ask again. landingSeen:
  // the entry under landing (links not followed; empty when there was none) as the pair saw
  // it when it decided on the copy, or nullptr when it did not look. A handler that finds
  // another entry there when its new file is ready leaves it and answers kTargetChangedText.
  // Default: copyFile.
  virtual std::pair<bool, std::u16string> copyFileKnown(const std::u16string& source,
                                                        const std::u16string& destination,
                                                        const std::u16string& /*landing*/,
                                                        const std::optional<ostp::FileStatus>* /*landingSeen*/) {
    return copyFile(source, destination);
  }
  // Makes the destination folder exist, parents included.
  virtual bool copyDir(const std::u16string& source, const std::u16string& destination) = 0;
  // Conflict copies of a file changed on both sides; returns the two conflict names, the
  // from side's first.
  virtual std::vector<std::u16string> conflictCopy(std::u16string& fromPath, std::u16string& toPath) = 0;
  // The name under which the path's file exists on its own side of the pair.
  virtual std::u16string handleName(std::u16string path) = 0;
  // The same for a path the caller knows names no folder (it has just asked): a folder keeps
  // its name, so the handler need not ask again. Default: handleName(path).
  virtual std::u16string handleFileName(std::u16string path) { return handleName(std::move(path)); }
  // Status of a deletion; only the handler's own doDelete calls it.
  virtual void deleteStatus(bool deleted, std::u16string path) = 0;
  virtual ~ISyncCopyHandler() = default;
  // Whether a rename seen on one side may be carried out as a rename on the other.
  virtual bool mayRename(std::u16string from, std::u16string to) = 0;
  // True: the path takes no part in syncing (for a folder: its whole subtree).
  virtual bool ignore(std::u16string path) = 0;
  // The same decision for an existing entry whose own status (links not followed) the
  // caller has just taken: the handler need not ask for it again. Default: ignore(path).
  virtual bool ignore(std::u16string path, const ostp::FileStatus& /*own*/) { return ignore(std::move(path)); }
  // What ignore(path, own) would answer, found without acting or logging (ignore may remove
  // a leftover of the handler's own, and logs at the debug levels): none when the handler
  // cannot tell that way. Default: none.
  virtual std::optional<bool> ignoredQuietly(const std::u16string& /*path*/, const ostp::FileStatus& /*own*/) {
    return std::nullopt;
  }
  // Why a path that ignore answers true for is not synced, when that is the handler's own
  // rule and the user would expect the path to be synced; empty otherwise (the skip rules
  // then tell). Default: empty.
  virtual std::u16string skippedReason(const std::u16string& /*path*/) { return {}; }
  // Deletes a path on its side; the flags say which state records the pair may drop
  // (source side's, destination side's).
  virtual std::pair<bool, bool> doDelete(std::u16string path) = 0;

  // A hint: the file copies the pair is about to ask for, in the order it will ask (source,
  // destination, as copyFile receives them). The handler may start on them ahead of time;
  // copyFile still makes and reports every copy as before. Default: nothing.
  virtual void copiesAhead(std::vector<std::pair<std::u16string, std::u16string>> /*copies*/) {}
  // The announced copies are over: whatever was made ahead and not taken goes.
  virtual void copiesDone() {}
  // Whether the file plain holds what a copy of container would write on plain's side,
  // found without writing that content anywhere: 1 the same bytes, 0 other bytes, -1 cannot
  // tell this way (the pair then makes a trial copy). Default: -1.
  virtual int compareContent(const std::u16string& /*container*/, const std::u16string& /*plain*/) { return -1; }
  // The content hash the handler's last copy took of the file at path (the source it read,
  // the file it wrote), handed over once; the caller checks that the file is still the one
  // hashed. Default: none.
  virtual std::optional<KnownHash> takeKnownHash(const std::u16string& /*path*/) { return std::nullopt; }
  // The scan read the whole plain file while it was `identity` and took its content hash
  // (computeFileHash's digest): a copy of the file that finds it still so may take that hash
  // rather than hash the same bytes again. Default: nothing.
  virtual void sourceHashed(const SourceIdentity& /*identity*/, const std::u16string& /*hash*/) {}
  // The files at a and b have exchanged names: a hash the handler holds for either goes with
  // its file to the other name. Default: nothing.
  virtual void knownHashesExchanged(const std::u16string& /*a*/, const std::u16string& /*b*/) {}
  // Whether the handler itself took the source of a failed copy away (moved it to the other
  // side under a name of its own: a damaged container kept as a quarantine file, a plain file
  // dropped into the outside folder), asked once per source; false when the source went by
  // other hands (its user, another machine). Default: true, for a handler that does not tell.
  virtual bool movedSourceAway(const std::u16string& /*source*/) { return true; }
  // The modification time (whole seconds) the file the handler's last copy placed at path
  // carried when it took its name there; none when the copy did not set it. Default: none.
  virtual std::optional<int64_t> placedTime(const std::u16string& /*path*/) { return std::nullopt; }
  // True when the copy of source to destination the pair is about to ask for is one the
  // handler made ahead from the source after the pair's own lock test found the source free
  // (it could be opened for reading), and the source is still the file it read then: the
  // pair need not test it again. Default: false.
  virtual bool sourceTestedAhead(const std::u16string& /*source*/, const std::u16string& /*destination*/) {
    return false;
  }
  // As sourceTestedAhead; seen receives what the source was when the handler looked at it
  // for the test (a regular file, links followed), and stays empty when it did not look or
  // found no regular file. Default: sourceTestedAhead, nothing seen.
  virtual bool sourceTestedAhead(const std::u16string& source, const std::u16string& destination,
                                 std::optional<SourceIdentity>& seen) {
    seen.reset();
    return sourceTestedAhead(source, destination);
  }
};

}  // namespace Ostrel
