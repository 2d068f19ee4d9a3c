/*
 * Raises errors by status; the macros add the file name and line of the place where they are
 * expanded, which a plain function could not see. Neither function returns.
 */
#pragma once
// Raising toolkit errors with the place that raised them.
#include <cstdint>

#include "MxArchive/MxException.h"

[[noreturn]] void mxThrow(uint32_t status, const char* sourceFile, int32_t line);
[[noreturn]] void mxThrowFile(uint32_t status, const char16_t* fileName, uint32_t systemError,
                              const char* sourceFile, int32_t line);

#define MX_THROW(status) mxThrow((status), __FILE_NAME__, __LINE__)
#define MX_THROW_FILE(status, fileName, systemError) \
  mxThrowFile((status), (fileName), (systemError), __FILE_NAME__, __LINE__)
