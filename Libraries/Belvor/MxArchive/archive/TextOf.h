#pragma once
// The text of an MxString for getters that hand out names: an empty string holds no block,
// and callers expect an empty text rather than null.
#include "MxArchive/MxString.h"

inline const char16_t* textOf(const MxString& s) { return s.isEmpty() ? u"" : s.str(); }
