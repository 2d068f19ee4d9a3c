#pragma once
// Putting a file into a pair folder so that its name only ever names a whole file: the bytes
// go to an unnamed file in the target's own folder (a hidden named one where the file system
// has no unnamed files), reach the disk, and only then take the name. A crash part-way leaves
// the old file (or nothing) under the name, never half a file.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace Ostrel {

// When the new name itself (the entry in to's folder) reaches the disk: before the call
// returns, or before the next state file is written (foundation/durability.h). Either way the
// bytes are on the disk before they take the name.
enum class NameSync { Now, BeforeStateWrite };

// A new file for the name to, written through fd() (read and write, from its start) while it
// has no name: an unnamed file in to's folder, or a hidden named one where the file system
// has none. Nothing of it stays unless publish gives it the name; a kill leaves nothing
// (or, without unnamed files, the hidden staging file the next scan removes).
class StagedFile {
 public:
  // Raises the file-system error when to's folder takes no new file.
  explicit StagedFile(const std::u16string& to);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  int fd() const;
  // The staged bytes are those of the file at path.
  bool sameAs(const std::u16string& path) const;
  // Why the staged file takes no more bytes now (its disk full, say): the system's text, or
  // "" when one byte more goes in. For a writer that failed without telling why.
  std::string writeTrouble() const;
  // Stamps the modification time (nanoseconds since 1970; 0 leaves it), gives the file the
  // permission bits of the file it replaces (or those of a new file), brings it to the disk
  // and gives it the name, replacing what is there. Raises the file-system error.
  void publish(int64_t modifiedNs, NameSync sync);
  // As publish, over a name that held a file when the caller decided to replace it (or
  // nothing: nameWasFree), for as long as the name still holds that file: unchanged is asked
  // of the path that file lies at. The file is looked at after it has left the name, so a
  // save into it until the new file takes the name is seen; it then gets its name back. False,
  // with nothing replaced, when the name holds something else. beforeTaken (tests): called
  // with the bytes on the disk, just before the name changes hands.
  bool publishOver(int64_t modifiedNs, NameSync sync, bool nameWasFree,
                   const std::function<bool(const std::u16string& there)>& unchanged,
                   const std::function<void()>& beforeTaken = {});

 private:
  // The time and permission bits publish gives the file.
  void stamp(int64_t modifiedNs);

  std::string target_;
  void* staged_;
};

// Copies from over to, replacing whatever file is there. The copy keeps from's modification
// time and, when to existed, to's permission bits. Raises the file-system error; on failure
// to is untouched. The parent folder of to must exist.
void placeCopy(const std::u16string& from, const std::u16string& to, NameSync sync = NameSync::Now);

// What a caller of placeFinished already knows, so that it is not asked again.
struct PlaceKnown {
  // to was just asked about: the permission bits of the regular file there, or -1 when no
  // regular file is there. -2: unknown (to is asked).
  int targetMode = -2;
  // The permission bits of a new file now (0666 less the umask); -1: the umask is read.
  int newMode = -1;
  // from's permission bits as its writer left it (a file of our own, untouched since); -1:
  // unknown (from is opened and looked at).
  int fromMode = -1;
};

// The permission bits a file created now with 0666 gets: the process's umask applied (read
// afresh at every call).
uint32_t newFileMode();

// As placeCopy for a from whose bytes its writer already brought to the disk (a temp file
// nobody else uses): on the same file system from itself takes the name, so its bytes are
// neither copied nor synced again, and from is gone (true); on another, it is copied as
// placeCopy does and from stays (false). The result has the same bytes, time and permission
// bits either way.
bool placeFinished(const std::u16string& from, const std::u16string& to, NameSync sync, const PlaceKnown& known = {});

// Asked of the path where the file a placing decided to replace lies once it has left its
// name (or, where the file system exchanges no names, still lies): true while it is that file.
using StillThere = std::function<bool(const std::u16string& there)>;

// As placeFinished over a name that held a file when the caller decided to replace it: from
// takes the name only while the name still holds that file (unchanged), looked at as
// StagedFile::publishOver looks. None when it held something else: nothing is replaced and
// from is gone.
std::optional<bool> placeFinishedOver(const std::u16string& from, const std::u16string& to, NameSync sync,
                                      const PlaceKnown& known, const StillThere& unchanged);

// As placeFinished for a to that is most often free: from takes the name in one step only
// when nothing lies at to (known describes to as free). False, with nothing done, when the
// name is taken, from lies on another file system, or the file system cannot rename that
// way: the caller then looks at to and places as before.
bool placeFinishedIfFree(const std::u16string& from, const std::u16string& to, NameSync sync,
                         const PlaceKnown& known);

// ---- finished files without a name
// A file its writer makes where its copy will place it: without a name until it is whole and
// on the disk, so a kill leaves nothing of it.

// A new, empty file without a name in folder (0666 less the umask), open for reading and
// writing; the caller closes it. -1 with errno: ENOENT when the folder is missing,
// EOPNOTSUPP (or EISDIR, EINVAL) where the file system makes no such files.
int openUnnamedIn(const std::u16string& folder);

// As placeFinishedIfFree for the finished file without a name open at fd (from openUnnamedIn
// in to's folder or one above it): it takes the name to when nothing lies there, never over
// anything. False, with nothing but its permission bits set, when the name is taken or to
// lies on another file system. Raises the file-system error.
bool placeUnnamedIfFree(int fd, const std::u16string& to, NameSync sync, const PlaceKnown& known);

// As placeFinished for the same file: it takes the name to, replacing what is there in one
// step (on another file system its bytes are copied there, as placeCopy copies them). Raises
// the file-system error (to is untouched then).
void placeUnnamed(int fd, const std::u16string& to, NameSync sync, const PlaceKnown& known);

// As placeUnnamed over a name that held a file when the caller decided to replace it, as
// placeFinishedOver places: false, with nothing replaced, when the name held something else.
bool placeUnnamedOver(int fd, const std::u16string& to, NameSync sync, const PlaceKnown& known,
                      const StillThere& unchanged);

// As placeCopy, but never replaces anything: false, with nothing written, when to is taken
// (by a file, a folder or a link).
bool placeCopyNew(const std::u16string& from, const std::u16string& to);

// Renames from to to in one step when nothing lies at to; a taken name (file, folder or
// link) is an error (EEXIST), as is a target on another file system. ec holds the error.
void renameNoReplace(const std::u16string& from, const std::u16string& to, std::error_code& ec);

// ---- staging files left behind
// The hidden name a write uses where it cannot stage unnamed is ".<target>.part-<boot>-<pid>-<n>":
// <boot> names this boot of this machine (so <pid> can be asked about), <pid> the writing
// process. A writer holds a lock on its staging file as long as it lives. A kill leaves the
// file; the next scan that meets it removes it (see removeAbandonedStaging).

// The hidden staging name of a write to targetName by process pid (its n-th write). It never
// exceeds the longest name a folder takes: of a target that leaves no room, only the end is kept.
std::string stagingName(const std::string& targetName, long pid, unsigned n);

// What a file name says of a staging file. Names of an older form without <boot>, and those of
// another machine or boot, read as matches with thisBoot false.
struct StagingName {
  bool matches = false;
  std::string target;  // the name the write was for
  long pid = 0;
  bool tagged = false;    // the form with <boot>
  bool thisBoot = false;  // ... and <boot> is this one
};
StagingName parseStagingName(const std::string& name);

// Removes path when it is a staging file that no write can still be using: a regular file
// with a staging name, unlocked, and either written by a process of this boot that no longer
// runs or unchanged on this machine for maxAgeSeconds (its change time against now). With
// containerOnly, only a file that is empty or starts as a ZIP file does. True when removed;
// nothing else is ever touched.
bool removeAbandonedStaging(const std::u16string& path, int64_t now, int64_t maxAgeSeconds, bool containerOnly);

// The two files hold the same bytes: equal sizes and equal content throughout. A missing or
// unreadable file gives false.
bool sameContent(const std::u16string& a, const std::u16string& b);

}  // namespace Ostrel
