#pragma once
// An open folder that names in it are reached through. What is looked up or made through the
// handle lands in the folder it was opened on, whatever its path has become since, and the
// system does not walk the folder's path again for each name.
#include <cstdint>
#include <string>
#include <string_view>

#include "ostplatform/winfile.h"
#include "ostplatform/winfs.h"

namespace ostp {

class FolderHandle {
 public:
  FolderHandle() = default;
  ~FolderHandle() { close(); }
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  // Opens the folder at the path (a link on the way is followed, as with any path) and
  // answers its device and inode. False, with the last error set, when it is not a folder.
  bool open(std::u16string_view path, uint64_t* device = nullptr, uint64_t* inode = nullptr);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  // Whether the path it was opened on names, without following a link at its end, a folder
  // of this device and inode (entryKind of that path, without making the path again).
  bool pathNames(uint64_t device, uint64_t inode) const;

  // What is at the name (one component) in the folder; a link is not followed.
  EntryKind entryKind(std::u16string_view name) const;
  // createUnnamedFile and placeUnnamedFile (winfs.h) in this folder, with the same errors.
  bool createUnnamedFile(FileHandle* handle, uint32_t mode = 0600) const;
  bool placeUnnamedFile(FileHandle h, std::u16string_view name) const;
  // Names a file of createUnnamedFile only where the name is free: false with last error 80
  // (nothing replaced) when something is there.
  bool linkUnnamedFile(FileHandle h, std::u16string_view name) const;

 private:
  int fd_ = -1;
  std::string path_;  // the path it was opened on, in the system's form
};

}  // namespace ostp
