#pragma once
// The plain records the toolkit's value classes exchange with their callers, laid out as the
// file formats and the original interface have them.
#include <cstdint>

// A time as 100-nanosecond intervals since 1601-01-01 UTC, split in two halves.
struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

// What a file-attribute query answers about a file.
struct WIN32_FILE_ATTRIBUTE_DATA {
  uint32_t dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
};
