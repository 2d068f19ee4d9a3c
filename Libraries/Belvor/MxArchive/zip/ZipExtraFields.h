#pragma once
// The layouts of the extra fields that the toolkit reads or writes in an item's block. Each
// parser takes a field's data and its length and reads nothing beyond them; each builder
// answers the field's data (without the 4-byte header).
#include <cstdint>
#include <vector>

#include "MxArchive/MxTypes.h"

namespace ZipExtraId {
inline constexpr uint16_t Zip64 = 0x0001;
inline constexpr uint16_t NtfsTimes = 0x000A;
inline constexpr uint16_t Unix = 0x000D;
inline constexpr uint16_t CentralCertificates = 0x0014;
inline constexpr uint16_t Signature = 0x0015;
inline constexpr uint16_t CentralSignature = 0x0016;
inline constexpr uint16_t StrongEncryption = 0x0017;
inline constexpr uint16_t RecipientCertificates = 0x0019;
inline constexpr uint16_t ExtendedTime = 0x5455;
inline constexpr uint16_t InfoZipUnixOld = 0x5855;
inline constexpr uint16_t UnicodeComment = 0x6375;
inline constexpr uint16_t UnicodePath = 0x7075;
inline constexpr uint16_t InfoZipUnix = 0x7855;
inline constexpr uint16_t InfoZipUnixIds = 0x7875;
inline constexpr uint16_t WinZipAes = 0x9901;
}  // namespace ZipExtraId

namespace zipextra {

using Bytes = std::vector<uint8_t>;

// 0x000A: a reserved word and tagged attributes; tag 1 (24 bytes) holds the modification,
// access and creation times.
struct NtfsTimes {
  uint64_t modify = 0, access = 0, create = 0;  // FILETIME values
};
// True when the field has its reserved word and a tag 1 of exactly 24 bytes.
bool parseNtfsTimes(const uint8_t* data, uint32_t length, NtfsTimes& out);
// The new field: the reserved word and every tag but 1 of the old field (when it has at
// least 4 bytes; else reserved 0), then tag 1 with the times.
Bytes buildNtfsTimes(const uint8_t* old, uint32_t oldLength, const NtfsTimes& times);

// 0x000D: access and modification time (Unix seconds), user and group id, then a link target
// or the device numbers.
struct UnixField {
  uint32_t access = 0, modify = 0;
  uint16_t uid = 0, gid = 0;
  const uint8_t* variable = nullptr;
  uint32_t variableLength = 0;
};
bool parseUnix(const uint8_t* data, uint32_t length, UnixField& out);
Bytes buildUnix(uint32_t access, uint32_t modify, uint16_t uid, uint16_t gid,
                const uint8_t* variable, uint32_t variableLength);

// 0x5455: a flag byte, then the times its bits 0 (modification), 1 (access), 2 (creation)
// announce, each only while 4 bytes remain.
struct ExtendedTime {
  uint32_t present = 0;  // bit 0 modify, bit 1 access, bit 2 create
  uint32_t modify = 0, access = 0, create = 0;
};
bool parseExtendedTime(const uint8_t* data, uint32_t length, ExtendedTime& out);

// 0x7855 and 0x5855 as this toolkit reads them: user id, group id.
bool parseInfoZipIds(const uint8_t* data, uint32_t length, uint16_t& uid, uint16_t& gid);

// 0x7075 and 0x6375: version 1, the CRC-32 of the header's bytes, the UTF-8 text.
struct UnicodeText {
  uint32_t crc = 0;
  const uint8_t* text = nullptr;
  uint32_t textLength = 0;
};
// True for version 1 with more than 5 bytes; whether the CRC matches is the caller's test.
bool parseUnicodeText(const uint8_t* data, uint32_t length, UnicodeText& out);

// 0x9901: exactly 7 bytes.
struct WinZipAes {
  uint16_t vendorVersion = 0;
  uint16_t vendorId = 0;
  uint8_t strength = 0;
  uint16_t method = 0;
};
inline constexpr uint16_t kAesVendorId = 0x4541;  // "AE"
bool parseWinZipAes(const uint8_t* data, uint32_t length, WinZipAes& out);
// The algorithm id and key bits of a strength (0 for none).
uint16_t winZipAesAlgorithm(uint8_t strength, uint32_t* bits);

// 0x0017: format (at most 2), algorithm, key bits, flags; format 2 continues with the
// recipient count, hash algorithm, hash size and the recipient hashes.
struct StrongEncryption {
  uint16_t format = 0, algorithm = 0, bits = 0, flags = 0;
  uint32_t recipients = 0;
  uint16_t hashAlgorithm = 0, hashSize = 0;
  const uint8_t* hashes = nullptr;
  uint32_t hashesLength = 0;
};
// Throws 1102 for fewer than 8 bytes or a format above 2. The recipient list is read only for
// format 2; a list that does not fit its field gives 0 recipients.
void parseStrongEncryption(const uint8_t* data, uint32_t length, StrongEncryption& out);

}  // namespace zipextra
