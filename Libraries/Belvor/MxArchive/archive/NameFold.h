#pragma once
// The one case fold of archive names, on UTF-16 units. It is fixed: the simple lower-case
// mapping of the C.UTF-8 character tables, whatever locale the process runs in, so the order
// of items in a tree (and of members in a rewritten archive) never changes with the
// environment. Surrogates fold to themselves.
#include <cstdint>

#include "MxArchive/MxString.h"

char16_t foldNameUnit(char16_t c);
// <0, 0, >0 on folded units; a null text sorts first.
int compareNamesIgnoreCase(const char16_t* a, const char16_t* b);
void foldName(MxString& text);
