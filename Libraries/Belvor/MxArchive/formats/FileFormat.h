#pragma once
// Which archive type (MxArchiveType.h) a file or stream holds, from three kinds of evidence:
// the name's extension, magic bytes at the start, and ZIP end records or signatures, and for
// text encodings a look at the first lines. The extension only chooses which test runs first;
// the content decides. A detector lives for one call of the detection exports.
#include <cstdint>
#include <vector>

#include "MxArchive/MxArchiveType.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStream.h"

// Detail flags of the ZIP test: the low 16 bits are the version needed to extract of the
// Zip64 end record (0 without one).
namespace MxDetectDetail {
inline constexpr uint32_t VersionMask = 0x0000FFFF;
inline constexpr uint32_t VersionAbove64 = 0x00010000;
inline constexpr uint32_t MultiVolume = 0x00020000;
inline constexpr uint32_t CentralEncrypted = 0x00040000;
}  // namespace MxDetectDetail

class FileFormat {
 public:
  static constexpr uint32_t HeaderSize = 2048;

  FileFormat() = default;
  virtual ~FileFormat() = default;
  FileFormat(const FileFormat&) = delete;
  FileFormat& operator=(const FileFormat&) = delete;

  // length -1: up to the terminating NUL. Without a stream the named file is opened; a file
  // that cannot be opened is typed by its extension. Never throws: unreadable or
  // unrecognised input is Detect (255).
  uint32_t detect(bool detail, const char16_t* name, int32_t length, MxStream* stream);
  static uint32_t detectByExtension(const char16_t* name, int32_t length);

  uint32_t getDetailFlags() const { return detailFlags_; }

  // The tests, each on the current stream; 255 when they find nothing.
  void readHeader();
  uint32_t checkMagic();
  uint32_t checkZip(bool detail);
  uint32_t checkText(uint32_t suggested);

 private:
  // The first test the extension asks for, as a bit of the tests below.
  enum Test : uint32_t { MagicTest = 1, ZipTest = 2, TextTest = 4 };
  uint32_t runTest(Test test, bool detail, uint32_t suggested);

  std::vector<uint8_t> header_;
  uint32_t headerLength_ = 0;
  MxPtr<MxStream> stream_;
  uint32_t detailFlags_ = 0;
};
