#pragma once
// The toolkit-wide code pages and the one conversion core under every code-page conversion
// of the toolkit.
#include <cstdint>
#include <string>
#include <string_view>

// The real code page number for a number that may name the ANSI (0, 3) or OEM (1) page.
uint32_t mxResolveCodePage(uint32_t codePage);

// Converting with a code page as the toolkit names it; both answer a Win32 error number
// (0, 8 no memory, 87 unknown code page, 1113 no mapping or invalid input).
uint32_t mxWideToCodePage(std::u16string_view in, uint32_t codePage, std::string& out);
uint32_t mxCodePageToWide(std::string_view in, uint32_t codePage, std::u16string& out);
