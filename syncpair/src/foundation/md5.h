#pragma once
// MD5 digests as the engine writes them (32 lowercase hex digits), and the content hash of
// a file that the state records and the copy handler compare.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Ostrel {

// Only this many leading bytes of a file enter its content hash.
inline constexpr uint64_t kFileHashLimit = 5120000;
// The content hash of a 0-byte file (not the MD5 of empty input).
inline constexpr char kEmptyFileHash[] = "21485627260f491ef797a46395d42055";

// MD5 of len bytes at data as 32 lowercase hex digits.
std::string md5Hex(const void* data, size_t len);
// The same digest text, widened.
std::u16string md5WideHex(const void* data, size_t len);
// MD5 of the text's UTF-16 code units as little-endian bytes (two per unit, no terminator),
// whatever the host's byte order, so names made from it match on every machine.
std::u16string md5HexWide(std::u16string text);

// MD5 of the first min(size, kFileHashLimit) bytes of the file, or kEmptyFileHash for a
// 0-byte file. A missing path, a folder, a file that cannot be opened or read, and a file
// that turns out shorter than its size raise std::filesystem::filesystem_error: hashing
// bytes that were never read would make two different files look equal.
std::string computeFileHash(const std::u16string& path);
// The same for a regular file whose size the caller has just taken (no status query of its own).
std::string computeFileHash(const std::u16string& path, uint64_t size);
// The same, read from the current position of a descriptor open on that file (left open);
// path names it in a raised error.
std::string computeOpenFileHash(int fd, uint64_t size, const std::u16string& path);

// computeFileHash's digest of bytes that stream by: a reader of the whole file hashes it on
// the way. Only the first kFileHashLimit bytes count; no bytes at all give kEmptyFileHash.
class ContentHasher {
 public:
  ContentHasher();
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  void update(const void* data, size_t len);
  // The bytes seen so far (all of them, also those past the limit).
  uint64_t seen() const { return seen_; }
  std::string finish();

 private:
  void* ctx_;
  uint64_t seen_ = 0;
};

}  // namespace Ostrel
