/*
 * A byte check made before any conversion picks the code page for decoding, and encoding turns an
 * empty conversion into an exception, so an empty encoded result means that there was no name.
 */
#include "formats/FormatNames.h"

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

namespace {

bool isUtf8(const unsigned char* s, uint32_t n) {
  for (uint32_t i = 0; i < n;) {
    const unsigned char c = s[i];
    // The number of continuation bytes the lead byte calls for: E2 82 AC gives 2. C0 and C1 could
    // only begin overlong forms and are refused.
    uint32_t follow;
    if (c < 0x80) follow = 0;
    else if (c >= 0xC2 && c <= 0xDF) follow = 1;
    else if ((c & 0xF0) == 0xE0) follow = 2;
    else if (c >= 0xF0 && c <= 0xF4) follow = 3;
    else return false;
    if (i + follow >= n && follow != 0) return false;
    for (uint32_t k = 1; k <= follow; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += follow + 1;
  }
  return true;
}

}  // namespace

MxString decodeStoredName(const char* bytes, uint32_t n) {
  if (n == 0 || bytes == nullptr) return MxString();
  const uint32_t cp =
      isUtf8(reinterpret_cast<const unsigned char*>(bytes), n) ? MxCodePage::Utf8 : MxCodePage::Ansi;
  MxString out(bytes, n, cp);
  // isUtf8 accepts some sequences that are no valid characters, such as ED A0 80, so an empty
  // conversion gets a second try.
  if (out.isEmpty() && cp == MxCodePage::Utf8) out = MxString(bytes, n, MxCodePage::Ansi);
  return out;
}

std::string encodeStoredName(const char16_t* name) {
  if (name == nullptr || *name == 0) return std::string();
  MxString text(name);
  MxBuffer bytes;
  uint32_t n = 0;
  text.convertToMultiByte(bytes, &n, MxCodePage::Utf8);
  if (n == 0) MX_THROW(MxStatus::ConversionFailed);
  return std::string(static_cast<const char*>(bytes.base()), n);
}

