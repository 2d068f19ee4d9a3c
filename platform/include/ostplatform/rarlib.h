#pragma once
// Reading RAR archives (RAR 4 and RAR 5) member by member: open an archive by its path, read
// the next member's header, then skip, test or extract that member into a file named by the
// caller, and close. A callback set on the archive is told about volumes and asked for a
// missing one. Decompression is libarchive's; the headers' packed size, CRC, method and flags,
// which libarchive does not report, are read from the archive by this layer, and a member that
// is whole in one volume has its data checked against its CRC-32 when it is tested or extracted.
//
// Not supported: encrypted members (their header carries flag Encrypted; extracting one
// answers UnknownFormat) and archives with encrypted headers (opening answers UnknownFormat).
// Link members (symbolic and hard links) are listed, but extracting one writes an empty
// regular file: no link is ever made from archive data. A destination file is always created
// anew (exclusively, never through an existing name or link).
//
// Paths are in the file system's own form (UTF-8, "/" separators).
#include <cstddef>
#include <cstdint>

namespace ostp {

namespace RarError {
inline constexpr int Success = 0;
inline constexpr int EndArchive = 10;
inline constexpr int NoMemory = 11;
inline constexpr int BadData = 12;
inline constexpr int BadArchive = 13;
inline constexpr int UnknownFormat = 14;
inline constexpr int Open = 15;
inline constexpr int Create = 16;
inline constexpr int Close = 17;
inline constexpr int Read = 18;
inline constexpr int Write = 19;
}  // namespace RarError

namespace RarOpenMode {
inline constexpr uint32_t List = 0;
inline constexpr uint32_t Extract = 1;
}  // namespace RarOpenMode

namespace RarOperation {
inline constexpr int Skip = 0;
inline constexpr int Test = 1;
inline constexpr int Extract = 2;
}  // namespace RarOperation

// Callback messages. ChangeVolume: p1 is a char buffer of kRarVolumeBuffer bytes holding the
// volume's path; p2 is RarVolumeAsk (the volume is missing: answer 0 after putting the path to
// try into the buffer, -1 to stop) or RarVolumeNotify (the volume was opened). NeedPassword is
// never sent: encrypted data are not supported.
namespace RarMessage {
inline constexpr uint32_t ChangeVolume = 0;
inline constexpr uint32_t NeedPassword = 2;
}  // namespace RarMessage
inline constexpr intptr_t RarVolumeAsk = 0;
inline constexpr intptr_t RarVolumeNotify = 1;
inline constexpr size_t kRarVolumeBuffer = 4096;

using RarCallback = int (*)(uint32_t message, intptr_t user, intptr_t p1, intptr_t p2);

// Header flags.
namespace RarFileFlags {
inline constexpr uint32_t SplitBefore = 0x01;  // continued from the previous volume
inline constexpr uint32_t SplitAfter = 0x02;   // continued in the next volume
inline constexpr uint32_t Encrypted = 0x04;
inline constexpr uint32_t Solid = 0x10;
inline constexpr uint32_t Directory = 0xE0;
// Not RAR's own (its flags are 16 bits): a symbolic or hard link, whose member holds no data.
inline constexpr uint32_t Link = 0x10000;
}  // namespace RarFileFlags

struct RarOpenData {
  const char* archiveName = nullptr;
  uint32_t openMode = RarOpenMode::List;
  char* commentBuffer = nullptr;  // the archive comment, when there is room
  uint32_t commentBufferSize = 0;
  uint32_t commentSize = 0;       // out
  uint32_t commentState = 0;      // out: 0 none, 1 read
  uint32_t openResult = 0;        // out: 0 or a RarError
};

struct RarHeader {
  char16_t fileName[2048] = {};  // UTF-16, "/" between folders, cut to fit
  uint32_t flags = 0;            // RarFileFlags
  uint32_t packSize = 0;
  uint32_t packSizeHigh = 0;
  uint32_t unpSize = 0;
  uint32_t unpSizeHigh = 0;
  uint32_t hostOs = 0;           // 0-2 DOS/OS2/Windows, 3 Unix (RAR 4 numbering)
  uint32_t fileCrc = 0;
  uint32_t fileTime = 0;         // local DOS date << 16 | DOS time
  uint32_t unpVer = 0;
  uint32_t method = 0x30;        // 0x30 stored, 0x31-0x35 compressed
  uint32_t fileAttr = 0;         // DOS attributes; Unix hosts add the mode in the high 16 bits
  char* commentBuffer = nullptr; // member comments are not read: commentSize stays 0
  uint32_t commentBufferSize = 0;
  uint32_t commentSize = 0;
  uint32_t commentState = 0;
};

struct RarArchive;

// Null on failure, with data->openResult set.
RarArchive* rarOpenArchive(RarOpenData* data);
void rarSetCallback(RarArchive* archive, RarCallback callback, intptr_t user);
// 0 with the next member's header; EndArchive after the last; another RarError on failure.
int rarReadHeader(RarArchive* archive, RarHeader* header);
// Skips, tests or extracts the member whose header was read last; then the next header may be
// read. destName: the file to create (Extract only).
int rarProcessFile(RarArchive* archive, int operation, const char* destName);
int rarCloseArchive(RarArchive* archive);

}  // namespace ostp
