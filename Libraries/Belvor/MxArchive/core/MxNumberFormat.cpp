/*
 * Divides digits off lowest first, then reverses them in place: 26 in radix 16 is written as a1
 * and turned into 1a.
 */
#include "core/MxNumberFormat.h"

#include <algorithm>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

char16_t* formatUInt32(uint32_t value, char16_t* out, uint32_t radix) {
  return formatUInt64(value, out, radix);
}

char16_t* formatUInt64(uint64_t value, char16_t* out, uint32_t radix) {
  if (!out || radix < 2 || radix > 36) MX_THROW(MxStatus::InvalidArgument);
  char16_t* p = out;
  // Testing afterwards lets 0 produce one digit.
  do {
    const auto digit = static_cast<char16_t>(value % radix);
    *p++ = static_cast<char16_t>(digit < 10 ? u'0' + digit : u'a' + digit - 10);
    value /= radix;
  } while (value);
  *p = 0;
  std::reverse(out, p);
  return out;
}
