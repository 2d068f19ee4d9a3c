#pragma once
// The records that end a ZIP archive: the end record, and when the archive needs them the
// Zip64 end record and its locator. One object holds the values of all three, finds them at
// the end of a stream, reads and writes them. It lives inside its owner (reader, writer,
// detector) and is not counted.
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxStream.h"
#include "MxArchive/MxString.h"
#include "zip/MxZipCentralEnd.h"

// The end record is searched for in the last bytes of a stream: 65,535 comment bytes and the
// 22-byte record.
inline constexpr uint32_t kZipEndSearchWindow = 65557;
inline constexpr uint32_t kZipEndRecordSize = 22;
inline constexpr uint32_t kZip64EndRecordSize = 56;
inline constexpr uint32_t kZip64LocatorSize = 20;

// Finds the last end-record signature within the search window of the stream's current
// volume: its offset and the bytes from it to the end. False when there is none.
bool locateEndRecord(MxStream* stream, uint64_t* recordOffset, uint32_t* tailLength);

class ZipCentralDirEnd final : public MxZipCentralEndCompress {
 public:
  explicit ZipCentralDirEnd(uint32_t codePage);
  ~ZipCentralDirEnd() override;

  int32_t addRef() override { return 0; }
  int32_t release() override { return 0; }
  void* getInterface(uint32_t id) override;

  uint16_t getVersionMadeBy() override { return versionMadeBy; }
  uint16_t getVersionNeeded() override { return versionNeeded; }
  uint32_t getDisk() override { return disk; }
  uint64_t getEntriesOnDisk() override { return entriesOnDisk; }
  uint64_t getTotalEntries() override { return totalEntries; }
  uint64_t getCentralSize() override { return centralSize; }
  uint64_t getCentralOffset() override { return centralOffset; }
  uint32_t getCentralStartDisk() override { return centralStartDisk; }
  const char16_t* getComment() override { return comment.str(); }
  uint64_t getCentralCompressedSize() override { return centralCompressedSize; }
  uint64_t getCentralUncompressedSize() override { return centralUncompressedSize; }
  uint16_t getCentralMethod() override { return centralMethod; }
  uint16_t getCentralEncryption(uint32_t* bitLength, uint32_t* flags) override;
  uint16_t getCentralHashId() override { return centralHashId; }

  // Locates the end record; with read, also reads it. 104 for a null stream.
  bool find(MxStream* stream, bool read);
  // The stream stands at the end record, tailLength bytes before the end of the stream.
  void read(MxStream* stream, uint32_t tailLength);
  // Reads in stream order after the caller consumed the signature of an end record (zip64
  // false) or of a Zip64 end record (zip64 true).
  void readFromStream(MxStream* stream, bool zip64);
  // Writes the records at the position; with reserve they are kept on one volume.
  void write(MxStream* stream, bool reserve);

  void setEntriesOnDisk(uint64_t n) { entriesOnDisk = n; }
  void setTotalEntries(uint64_t n) { totalEntries = n; }
  void setCentralOffset(uint64_t offset) { centralOffset = offset; }
  void setCentralSize(uint64_t size) { centralSize = size; }
  void setCentralStartDisk(uint32_t n) { centralStartDisk = n; }
  void setComment(const char16_t* text);
  void setCommentBytes(const void* bytes, uint32_t length);
  void setCentralHash(uint16_t hashId, const void* bytes, uint32_t length);
  // The central directory is stored compressed or encrypted.
  bool isCentralTransformed() const { return centralMethod != 0 || centralAlgId != 0; }
  bool needsZip64() const;

  uint32_t codePage;
  uint32_t disk = 0;
  uint64_t entriesOnDisk = 0;
  uint64_t totalEntries = 0;
  uint64_t centralSize = 0;
  uint64_t centralOffset = 0;
  uint32_t centralStartDisk = 0;
  MxString comment;
  MxBuffer commentBytes;
  uint32_t commentLength = 0;
  uint16_t versionMadeBy = 0;
  uint16_t versionNeeded = 0;
  uint16_t centralMethod = 0;
  uint64_t centralCompressedSize = 0;
  uint64_t centralUncompressedSize = 0;
  uint16_t centralAlgId = 0;
  uint16_t centralBitLength = 0;
  uint16_t centralFlags = 0;
  uint16_t centralHashId = 1;
  MxBuffer centralHash;
  uint64_t recordPosition = 0;
  uint32_t recordDisk = 0;

 private:
  // Parse the fixed part (after the signature) of each record.
  void parseEndRecord(const uint8_t* p, uint32_t size);
  void parseZip64EndRecord(const uint8_t* p, uint64_t size);
  void readZip64Records(MxStream* stream, const uint8_t* locator);
  void finishRead();
};
