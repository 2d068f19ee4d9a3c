#pragma once
// What a file is on disk at one moment, and a content hash taken while it was so: a copy that
// read or wrote a file hands the hash on, and whoever records the file later uses it instead
// of reading the file again, as long as the file is still the one that was hashed.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Ostrel {

// What a file is on disk at one moment: a change of content, a replacement or a touch moves
// at least one of these.
struct SourceIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  int64_t ctimeSec = 0;
  int64_t ctimeNsec = 0;
  uint32_t mode = 0;  // the permission bits (a chmod moves the change time as well)

  bool operator==(const SourceIdentity&) const = default;
  // The identity as one number, mixed from every field: equal identities give equal numbers, and
  // two different ones the same number about once in 2^64.
  uint64_t fingerprint() const;
  // A regular file's identity (links followed); none for anything else.
  static std::optional<SourceIdentity> of(const std::u16string& path);
  // The same for the entry itself: none for a link, whatever it points to.
  static std::optional<SourceIdentity> ofEntry(const std::u16string& path);
  // The same for the file open at fd, or for a status already taken.
  static std::optional<SourceIdentity> ofOpen(int fd);
  static std::optional<SourceIdentity> ofStatus(const struct ::stat& st);
};

// The content hash of a file (computeFileHash's digest) taken while the file was `identity`.
struct KnownHash {
  std::u16string path;
  SourceIdentity identity;
  // Only the device, inode and size need to match: a file we wrote ourselves whose time we
  // set after it was hashed (its content only changes by being written again).
  bool contentOnly = false;
  std::string hash;
  // The copy found the file to be `identity` as it ended (links followed): whoever records
  // it takes that without asking again.
  bool confirmed = false;

  // The hash describes the file that is now `now`.
  bool holdsFor(const SourceIdentity& now) const {
    if (contentOnly) return now.device == identity.device && now.inode == identity.inode && now.size == identity.size;
    return now == identity;
  }
};

}  // namespace Ostrel
