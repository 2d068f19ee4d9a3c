#include "formats/TarHeader.h"

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

namespace {

constexpr uint32_t kChecksumOffset = 148;
constexpr uint32_t kChecksumSize = 8;

// The octal number of the checksum field: leading blanks, at least one digit, then a NUL or
// blanks up to the end of the field. -1 when the field holds anything else.
int64_t readChecksumField(const uint8_t* field) {
  uint32_t i = 0;
  while (i < kChecksumSize && field[i] == ' ') ++i;
  int64_t value = 0;
  uint32_t digits = 0;
  for (; i < kChecksumSize && field[i] >= '0' && field[i] <= '7'; ++i, ++digits)
    value = value * 8 + (field[i] - '0');
  if (digits == 0) return -1;
  for (; i < kChecksumSize; ++i)
    if (field[i] != 0 && field[i] != ' ') return -1;
  return value;
}

}  // namespace

bool checkTarHeader(const uint8_t* block, int64_t checksum) {
  if (!block) MX_THROW(MxStatus::InvalidArgument);
  if (checksum == -1) {
    checksum = readChecksumField(block + kChecksumOffset);
    if (checksum < 0) return false;
  }
  int64_t sum = 256;  // the checksum field counts as eight blanks
  for (uint32_t i = 0; i < kTarBlockSize; ++i)
    if (i < kChecksumOffset || i >= kChecksumOffset + kChecksumSize) sum += block[i];
  return sum == checksum;
}
