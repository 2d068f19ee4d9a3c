#pragma once
// Names that archive formats store as bytes: decoded as UTF-8 (the encoding Unix tools write),
// falling back to the ANSI code page for bytes that are not UTF-8; written as UTF-8.
#include <cstdint>
#include <string>

#include "MxArchive/MxString.h"

MxString decodeStoredName(const char* bytes, uint32_t n);
// An empty text for no name; a name that cannot be converted throws 100.
std::string encodeStoredName(const char16_t* name);
