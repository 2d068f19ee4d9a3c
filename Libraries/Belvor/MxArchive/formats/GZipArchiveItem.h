#pragma once
// The one member of a gzip file (RFC 1952): its header fields, CRC-32 and which sizes are
// known, with the reading of a member header and the writing of a header and trailer.
#include <cstdint>
#include <vector>

#include "MxArchive/MxStream.h"
#include "MxArchive/MxPtr.h"
#include "archive/BaseArchiveItem.h"

namespace GZipStatus {
inline constexpr uint32_t BadHeader = 1301;  // a member header cut short, or a wrong ID
inline constexpr uint32_t BadMethod = 1302;  // a compression method other than deflate
}  // namespace GZipStatus

class GZipArchiveItem : public BaseArchiveItem {
 public:
  GZipArchiveItem();

  void* getInterface(uint32_t id) override;
  uint32_t getCrc() override { return crc_; }
  uint32_t getMethod() override { return 8; }
  const char16_t* getMethodName(MxString& out) override;
  uint16_t getFlags() override;
  uint32_t getInfoMask() override { return knownFields_; }
  void setSize(uint64_t size) override;

  // Reads one member header from the stream's position: 0, 1301 or 1302. With useStat the
  // archive file's stat supplies attributes, sizes, a missing time and a missing name, and
  // the trailer at the end of the file the plain size and CRC. The stream is left at the
  // member's compressed data.
  uint32_t readHeader(MxStream* stream, bool useStat);
  // A header with FNAME only when the item has a name.
  void writeHeader(MxStream* stream);
  // CRC-32 and the low 32 bits of the size; answers the bytes written.
  uint32_t writeTrailer(MxStream* stream);

  void setCrc(uint32_t crc) { crc_ = crc; }
  void addKnown(uint32_t bits) { knownFields_ |= bits; }
  uint8_t getHeaderFlags() const { return flg_; }
  uint8_t getOs() const { return os_; }
  const std::vector<uint8_t>& getExtra() const { return extra_; }

 private:
  uint32_t crc_ = 0;
  uint8_t flg_ = 0x08;
  uint8_t os_ = 0;
  uint8_t xfl_ = 0;
  std::vector<uint8_t> extra_;
  uint32_t knownFields_ = 0x1E006B;
};

MxPtr<GZipArchiveItem> createGZipArchiveItem();
