#pragma once
// The text test of the hash and line-end streams and of archive-type detection: a block is
// text when every byte is a letter, a digit, punctuation or white space in the toolkit's ANSI
// code page, or when it is valid UTF-8 whose characters are such ASCII bytes or characters
// from U+00A0 on.
#include <cstdint>

// False as soon as one byte is none of those, or when the code page cannot classify.
bool mxIsTextSample(const uint8_t* data, uint32_t n);

// True when data is well-formed UTF-8 with no C1 control character (U+0080 to U+009F). A
// block cut out of a longer text may begin inside a character (up to three continuation
// bytes) and end inside one. ASCII bytes are not judged.
bool isUtf8Sample(const uint8_t* data, uint32_t n);
