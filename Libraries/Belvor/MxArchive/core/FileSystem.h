#pragma once
// The toolkit's file system object over the platform's Windows-style file services. One
// process-wide instance serves the file streams, wipe, search, item paths and the archive
// model; mxCreateFileSystem gives a client one of its own.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "MxArchive/MxFileSystem.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxTypes.h"

namespace ostp {
struct AttributeData;
}

class FileSystem : public MxObjectImpl<MxFileSystem> {
 public:
  // The process-wide instance, or null outside the library's lifetime.
  static FileSystem* instance();
  static void createInstance();
  static void releaseInstance();

  static uint32_t mapSystemError(uint32_t win32Error);
  static bool needsLongPathPrefix(const char16_t* path, uint32_t length);
  // out = ["\\?\"] path, with every '/' made '\'; the prefix always unless onlyWhenNeeded.
  static void makeApiPath(MxString& out, const char16_t* path, uint32_t length,
                          bool onlyWhenNeeded);
  static void toApiPath(MxString& out, const char16_t* path);
  // Same first component (up to its first separator after the first character), without case.
  static bool isSameRoot(const char16_t* a, const char16_t* b);
  static FILETIME toFileTime(uint64_t value);
  // The stat takes over attributes, the three dates and the size (its mask gains 0x3E).
  static void assignAttributeData(MxStat& out, const ostp::AttributeData& data);

  void* getInterface(uint32_t id) override;
  bool isUnicode() override { return true; }
  bool isFolder(const char16_t* path) override;
  bool createFolder(const char16_t* path, void* reserved) override;
  bool deleteFile(const char16_t* path) override;
  bool removeFolder(const char16_t* path, bool recursive) override;
  void getFullPathName(MxString& out, const char16_t* name) override;
  void getShortPathName(MxString& out, const char16_t* name) override;
  bool getAttributes(uint32_t& out, const char16_t* path) override;
  void setAttributes(const char16_t* path, uint32_t attributes, void* reserved) override;
  bool getStat(MxStat& out, const char16_t* path, MxStat* second) override;
  void setStat(const char16_t* path, const MxStat& stat, void* reserved) override;
  bool getDiskFreeSpace(const char16_t* root, uint64_t& out) override;
  bool getSpecialPath(MxString& out, uint32_t kind) override;
  void getTempPath(MxString& out) override;
  void getTempFileName(MxString& out, const char16_t* folder) override;
  uint32_t createTempFile(MxFileHandle& handle, MxString& name, const char16_t* folder,
                          uint32_t flags) override;
  void getCurrentFolder(MxString& out) override;
  bool move(const char16_t* from, const char16_t* to) override;
  uint32_t getDriveType(const char16_t* path) override;
  void getVolumeLabel(MxString& out, const char16_t* path) override;
  void setVolumeLabel(const char16_t* path, const char16_t* label) override;

  void makeFullPath(MxString& out, const char16_t* name);
  void getLongPathName(MxString& out, const char16_t* path);
  // A file's security descriptor as an opaque blob (owner, group, permissions), to carry it
  // across a replacement; the answer is the Win32 result (0 success).
  uint32_t getNamedSecurityInfo(const char16_t* path, std::vector<uint8_t>& descriptor);
  uint32_t setNamedSecurityInfo(const char16_t* path, const std::vector<uint8_t>& descriptor);
  // EFS: answered as a volume without it answers (false).
  bool encryptFile(const char16_t* path);
  // The target text of a symbolic link as the link holds it; false when the path is no link.
  static bool readLink(const char16_t* path, MxString& out);
  // What a symbolic link names, the links followed: a folder or a regular file, with its
  // size and dates in the stat (the name is kept) and its identity (device, inode). False
  // when the link leads nowhere or to anything else.
  static bool getLinkTargetStat(const char16_t* path, MxStat& stat, uint64_t identity[2]);
  // The identity (device, inode) of a folder, links followed; false when it cannot be had.
  static bool getFolderIdentity(const char16_t* path, uint64_t identity[2]);
  // The target text of a symbolic link in UTF-8; false when the path is no link.
  static bool readLinkBytes(const char16_t* path, std::string& out);
  // How an object found on disk whose stat is the stat's is added. 0: no symbolic link (the
  // stat untouched). 1: a link followed (follow set, and it leads to a file, or to a folder
  // that is not one of those being walked): the stat becomes what it names. 2: stored as the
  // link: the stat takes the Unix link mode 0120777 in the high half of its attributes (the
  // read-only, hidden, system and archive bits kept) and the length of the target text in
  // UTF-8 as its size, as Unix tools store a link whose data is that text.
  static int linkForAdding(const char16_t* path, MxStat& stat, bool follow,
                           const std::vector<std::array<uint64_t, 2>>& walking);
  // Opens a file or pipe for a file stream: 0, or the mapped status of the failure.
  uint32_t openFile(MxFileHandle& handle, const char16_t* path, uint32_t access, uint32_t share,
                    uint32_t disposition, uint32_t flagsAndAttributes, const MxStat* stat);

 private:
  bool applyAttributes(const char16_t* apiPath, uint32_t attributes);
  bool makeTempName(MxString& out, const char16_t* folder, bool keepOpen, MxFileHandle* handle);
};

// Marks a folder as being walked while it lives: its identity stands in the list that
// FileSystem::linkForAdding checks a followed link against (nothing when it has none).
class WalkedFolder {
 public:
  WalkedFolder(std::vector<std::array<uint64_t, 2>>& walking, const char16_t* path);
  ~WalkedFolder();
  WalkedFolder(const WalkedFolder&) = delete;
  WalkedFolder& operator=(const WalkedFolder&) = delete;

 private:
  std::vector<std::array<uint64_t, 2>>& walking_;
  bool known_ = false;
};
