#pragma once
// The text test of the hash and line-end streams: a block is text when every byte is a
// letter, a digit, punctuation or white space in the toolkit's ANSI code page.
#include <cstdint>

// False as soon as one byte is none of those, or when the code page cannot classify.
bool mxIsTextSample(const uint8_t* data, uint32_t n);
