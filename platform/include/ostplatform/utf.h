#pragma once
// Strict UTF-8 <-> UTF-16 for the file-system boundary. Every path or name that goes to or
// comes from the kernel passes through here: surrogate pairs map to 4-byte sequences, and
// over-long forms, lone surrogates, values above U+10FFFF and stray bytes are refused.
#include <string>
#include <string_view>

namespace ostp {

// Decode strict UTF-8. Returns false (and leaves out cleared) on any invalid sequence.
bool decodeUtf8(std::string_view in, std::u16string& out);
// Encode UTF-16 as strict UTF-8. Returns false (out cleared) on a lone surrogate.
bool encodeUtf8(std::u16string_view in, std::string& out);

// The native (UTF-8) form of a wide path. Throws std::filesystem::filesystem_error (EILSEQ)
// when the text holds a lone surrogate, which no Linux name can carry faithfully: to its
// callers such a path fails like any other file-system error.
std::string toNative(std::u16string_view path);
// The wide form of a native name. Throws std::filesystem::filesystem_error (EILSEQ) on
// invalid UTF-8.
std::u16string fromNative(std::string_view name);

}  // namespace ostp
