#pragma once
// The engine's own UTF-8 <-> wide converters (host arguments, JSON, filter values, keys and
// the bytes of names the copy handler encrypts) and the ASCII-only case helpers.
#include <string>
#include <string_view>

namespace Ostrel {

inline constexpr char16_t kWideConvError[] = u"_#?OST_CONV_ERR@!-1";
inline constexpr char kNarrowConvError[] = "_#?OST_CONV_ERR@!-0";

// Fills out with the wide form of in, or with the sentinel u"_#?OST_CONV_ERR@!-1".
// Returns false exactly when out holds the sentinel.
bool utf8ToWide(std::string in, std::u16string& out);
// utf8ToWide of a part of a text, decoded straight into out (whose content is undefined when
// the answer is false).
bool utf8ViewToWide(std::string_view in, std::u16string& out);
// Fills out with the UTF-8 form of in, each 16-bit unit encoded on its own (a surrogate pair
// takes six bytes), or with "_#?OST_CONV_ERR@!-0". Returns false exactly when out is that.
bool wideToUtf8(std::u16string in, std::string& out);
// The same encoding (each UTF-16 unit on its own), appended to out.
void appendUtf8Units(std::u16string_view in, std::string& out);

// Case-insensitive comparisons that fold only the letters A to Z, whatever the locale.
// They make no copies.
bool equalsNoCase(std::u16string_view a, std::u16string_view b);
bool startsWithNoCase(std::u16string_view s, std::u16string_view prefix);
bool endsWithNoCase(std::u16string_view s, std::u16string_view suffix);
bool endsWithNoCaseUtf8(std::string_view s, std::string_view suffix);
std::u16string replaceSuffixNoCase(const std::u16string& s, const std::u16string& suffix,
                                   const std::u16string& replacement);
std::string replaceSuffixNoCaseUtf8(const std::string& s, const std::string& suffix,
                                    const std::string& replacement);

// ASCII lower-casing of a copy.
std::u16string toLowerAscii(std::u16string s);
std::string toLowerAscii(std::string s);

}  // namespace Ostrel
