#pragma once
// A temp file that holds plaintext or a container on its way between the sides: created
// new (never an existing file, never through a link) with owner-only rights, and removed
// when the object goes, whatever way the copy ends, unless it was kept.
#include <string>

namespace Ostrel {

class TempFile {
 public:
  // Creates the file with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600. A file already at the path
  // (left by an earlier copy of this handler) is removed first. Raises the file-system
  // error when it cannot be created.
  explicit TempFile(std::u16string path);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::u16string& path() const { return path_; }
  int fd() const { return fd_; }
  // Closes the descriptor; the file stays until the object goes.
  void close();
  // The file outlives the object.
  void keep() { keep_ = true; }

 private:
  std::u16string path_;
  int fd_ = -1;
  bool keep_ = false;
};

}  // namespace Ostrel
