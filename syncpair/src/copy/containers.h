#pragma once
// The container functions: the engine's one gateway to the archive toolkit. They write the
// encrypted container (a ZIP holding "Content", deflated or stored and AES-256 encrypted under
// the archive password, then the metadata file in the clear), extract a container into a
// folder, read one member into memory, and replace the metadata member in place. Each call
// makes and releases its own toolkit objects; nothing is kept between calls, so calls on
// different files may run on several threads at once.
//
// Narrow paths are UTF-8, wide ones UTF-16; passwords are byte strings up to their zero.
// Results: 0 success; a toolkit status (positive); 2 any other failure (and zipdec_meta_w
// without a metadata name); 3 the container would not hold its members (a member that could
// not be added, or zipenc_meta_w without a metadata file); get_zip_meta*: -1 no member name,
// -2 no such member, -3 any other failure.
//
// Containers are outside input: before anything is extracted, a container holding a member
// whose name is absolute, climbs with "..", carries "\", a drive or a control character is
// refused with kRefusedMemberName; a failed extraction removes what it wrote.
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "foundation/fileidentity.h"

namespace Ostrel {

// The member names of the container.
inline constexpr char16_t kContentMemberName[] = u"Content";

// The system's text for a toolkit status that a failed write gives (the disk full, a
// read-only file system, a file too large, too many open files, a write error), as this
// thread's last container call met it; empty for any other status.
std::string writeFailureText(int status);
// The system's error number behind this thread's last failed container call (0: none).
int lastContainerError();
// An error of the process's or the system's limit on open files: no fault of the folder
// or file that was being opened.
inline bool isOpenFilesLimit(int error) { return error == EMFILE || error == ENFILE; }

// The toolkit's status for an item name that would leave the target folder.
inline constexpr int kRefusedMemberName = 104;

// The container file cannot be opened: it is gone, or a link is under its name (never read
// as the file it points to).
inline constexpr int kNoContainerFile = -4;

// What a content holds: its length and CRC-32.
struct ContentSum {
  uint64_t size = 0;
  uint32_t crc = 0;
  bool operator==(const ContentSum&) const = default;
};

// The size and CRC-32 of a file's bytes as they are read now; false when it cannot be read.
// With contentHash, also the file's content hash as computeFileHash gives it for the bytes read.
bool fileContentSum(const std::u16string& path, ContentSum& out, std::string* contentHash = nullptr);

// The Content member of the container decrypted and inflated as an extraction would (the
// toolkit's own size and CRC checks included), counted and summed; nothing is written.
// 0, a toolkit status, kRefusedMemberName, kNoContentMember, kPlainContent, or 2.
inline constexpr int kNoContentMember = -2;
// The Content member came out without the password (it is not encrypted): whoever may write
// the outside folder could have made it, with another container's metadata, and it is not
// taken for this pair's content.
inline constexpr int kPlainContent = -5;
int zip_content_sum_w(const char16_t* archive, const char* password, ContentSum& out);

// The Content member decrypted and inflated into the open file fd (from its position on),
// with the member's modification time in *modified (nanoseconds since 1970, 0 when it has
// none). Same results as zip_content_sum_w; on a failure fd may hold part of the content.
int zip_content_to_fd_w(const char16_t* archive, const char* password, int fd, ContentSum& sum,
                        int64_t* modified);

// The Content member of a whole container file held in memory, decrypted and inflated
// straight from those bytes: true with its size and CRC-32 when the member is stored as our
// writer stores it (strong encryption, stored or deflated, no Zip64, no archive comment) and
// comes out with the size and CRC-32 its headers give; false for anything else (which
// zip_content_sum_w may still read).
bool containerBytesContentSum(const char* container, size_t size, const char* password, ContentSum& out);

// The Content member (as zip_content_sum_w reads it) compared with the bytes of the open file
// fd from its start: equal when they are the same bytes. Same results as zip_content_sum_w.
int zip_content_equals_w(const char16_t* archive, const char* password, int fd, bool& equal);

// 0 when the container opens as a ZIP and its metadata member (not encrypted) reads whole;
// kNoContentMember when it has none; otherwise the toolkit's status. Nothing is written.
int zip_meta_probe_w(const char16_t* archive, const char16_t* metaName);

// Empty when the container's Content decrypts and inflates to the bytes the source holds now
// (the same size and CRC-32); otherwise why not, for the user. With sourceHash, an empty result
// also gives the source's content hash (computeFileHash's digest) and sourceSize the byte count
// of the source as it was read for the check.
std::u16string containerMismatch(const std::u16string& container, const char* password, const std::u16string& source,
                                 std::string* sourceHash = nullptr, uint64_t* sourceSize = nullptr);

int zipenc(const char* source, const char* archive, const char* password);
int zipenc_w(const char16_t* source, const char16_t* archive, const char* password);
int zipenc_meta(const char* source, const char* archive, const char* password,
                const char* metaFile, int compress);
int zipenc_meta_w(const char16_t* source, const char16_t* archive, const char* password,
                  const char16_t* metaFile, int compress);
// As zipenc_meta_w with the metadata member taken from memory: the member is what a metadata
// file named metaName holding text, written now with the given file attributes, would add
// (the same name, size, attributes, options and data; its times are now). Nothing is written
// but the container.
int zipenc_meta_text_w(const char16_t* source, const char16_t* archive, const char* password,
                       const char16_t* metaName, const std::string& text, uint32_t attributes, int compress);

// A container made by writeCheckedContainer, and what was learnt on the way.
struct CheckedContainer {
  // 0 when the container was written and brought to the disk; otherwise the failure, with
  // zipenc_meta_text_w's results (nothing is left at the container's path then).
  int status = 0;
  // Empty when the container, read back from the disk, decrypts and inflates to the bytes the
  // writer read from the source (the same size and CRC-32); otherwise why not, for the user,
  // in containerMismatch's words. The container stays at its path either way.
  std::u16string mismatch;
  uint64_t sourceSize = 0;   // the bytes read from the source
  std::string sourceHash;    // their content hash (computeFileHash's digest)
  std::string containerHash; // the container's, from its bytes as they were read back
  std::optional<SourceIdentity> container;  // the container file when it was read back
};

// zipenc_meta_text_w and its check in one: the container is written onto a new file at
// archive (whatever was at that path goes) and brought to the disk; then written() runs,
// when given; then the file's bytes are read back from the disk and its Content member
// decrypted and inflated against the size and CRC-32 of the source bytes the writer took,
// which are read once, by the writer. The container's members, methods, headers and layout
// are those zipenc_meta_text_w writes.
// With sourceFd (at or above 0), the source's bytes are read through that descriptor, open on
// the file at source (the caller keeps and closes it).
// With containerFd (at or above 0), the container is written into that open, empty file
// (read and write) instead of a new file at archive, which is not used: the caller keeps and
// closes it, and nothing is removed on a failure.
// With sourceHash, the content hash of the source taken while it was the file open at sourceFd
// (its bytes as they are now): the writer does not hash the bytes again, and that hash is the
// result's sourceHash.
CheckedContainer writeCheckedContainer(const std::u16string& source, const std::u16string& archive,
                                       const char* password, const char16_t* metaName, const std::string& text,
                                       uint32_t attributes, int compress,
                                       const std::function<void()>& written = nullptr, int sourceFd = -1,
                                       int containerFd = -1, const std::string* sourceHash = nullptr);

int zipdec(const char* archive, const char* folder, const char* password);
// zipdec under a second name; a fourth argument is ignored.
int zipdec_meta(const char* archive, const char* folder, const char* password,
                const char* ignored = nullptr);
int zipdec_w(const char16_t* archive, const char16_t* folder, const char* password);
// As zipdec_w, then the extracted metadata file (folder/metaName) is deleted.
int zipdec_meta_w(const char16_t* archive, const char16_t* folder, const char* password,
                  const char16_t* metaName);

// The member's bytes followed by one zero byte, in a block from calloc that the caller frees
// (the engine with free, a host with freeme). *out is null unless the result is 0. The member
// is extracted into folder (the current folder when null) and deleted again.
int get_zip_meta(const char* archive, const char* member, const char* folder, char** out);
int get_zip_meta_w(const char16_t* archive, const char16_t* member, const char16_t* folder,
                   char** out);

// Adds the metadata file to the container under its own file name (deflated, in the clear),
// replacing the member of that name; every other member is copied as it is stored (no
// password needed). The new container is written beside the old one and takes its place only
// when complete: any failure, a crash included, leaves the old container as it was. A metadata
// file that cannot be added is a failure (nothing is rewritten).
int zip_update_meta_w(const char16_t* archive, const char16_t* metaFile);

}  // namespace Ostrel
