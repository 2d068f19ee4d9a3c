#pragma once
// Conversions between UTF-16 and numbered code pages (1252, 437, 850, 65001 UTF-8, ...), on
// glibc's iconv tables. Unlike the lenient Windows default, a character without a mapping and
// input that is not valid in its code page are errors, never a silent '?'.
#include <cstdint>
#include <string>
#include <string_view>

namespace ostp {

constexpr uint32_t kCodePageUtf8 = 65001;
constexpr uint32_t kErrorNoUnicodeTranslation = 1113;

// Both answer a Win32 error number: 0 converted, 87 unknown code page, 1113 a character
// without a mapping or invalid input, 8 out of memory. out is cleared on failure.
uint32_t wideToCodePage(std::u16string_view in, uint32_t codePage, std::string& out);
uint32_t codePageToWide(std::string_view in, uint32_t codePage, std::u16string& out);

}  // namespace ostp
