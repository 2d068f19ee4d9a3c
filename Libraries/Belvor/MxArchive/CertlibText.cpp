/*
 * Converts text between UTF-16 and a code page and hands the result back in a task-allocated
 * block, which the caller releases with certlibFreeText. Both directions measure the input,
 * convert into a local string, copy it with a terminator and then set the status. Null or empty
 * input gives null and leaves the status untouched, so a caller that must tell this from a failure
 * presets the status.
 */
#include "CertlibText.h"

#include <cstring>
#include <string>

#include "CodePages.h"
#include "ostplatform/codepage.h"
#include "ostplatform/taskmem.h"

namespace {

uint32_t statusOf(uint32_t win32Error) {
  if (win32Error == ostp::kErrorNoUnicodeTranslation) return kCertlibStatusNoTranslation;
  return kCertlibStatusConversion;
}

void setStatus(uint32_t* status, uint32_t value) {
  if (status) *status = value;
}

// A task-allocated copy of units elements plus a terminating zero element.
template <class Char>
Char* terminatedCopy(const Char* data, size_t units) {
  // The size counts elements, terminator included: 3 char16_t units take (3 + 1) * 2 = 8 bytes.
  auto* block = static_cast<Char*>(ostp::taskMemAlloc((units + 1) * sizeof(Char)));
  if (!block) return nullptr;
  std::memcpy(block, data, units * sizeof(Char));
  block[units] = 0;
  return block;
}

}  // namespace

char* certlibWideToMultiByte(const char16_t* text, int32_t length, uint32_t* byteLength,
                             uint32_t codePage, uint32_t* status) {
  // Cleared first so that each early return leaves a length of 0; on success it excludes the
  // terminator.
  if (byteLength) *byteLength = 0;
  if (!text) return nullptr;
  const size_t units = length < 0 ? std::char_traits<char16_t>::length(text)
                                  : static_cast<size_t>(length);
  if (units == 0) return nullptr;
  std::string converted;
  const uint32_t err = mxWideToCodePage(std::u16string_view(text, units), codePage, converted);
  // Tested before the general case, because statusOf would turn this code into a conversion
  // failure.
  if (err == 8) {
    setStatus(status, kCertlibStatusNoMemory);
    return nullptr;
  }
  if (err) {
    setStatus(status, statusOf(err));
    return nullptr;
  }
  char* result = terminatedCopy(converted.data(), converted.size());
  if (!result) {
    setStatus(status, kCertlibStatusNoMemory);
    return nullptr;
  }
  setStatus(status, 0);
  if (byteLength) *byteLength = static_cast<uint32_t>(converted.size());
  return result;
}

char16_t* certlibMultiByteToWide(const char* text, int32_t length, uint32_t codePage,
                                 uint32_t* status) {
  if (!text) return nullptr;
  const size_t bytes = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  if (bytes == 0) return nullptr;
  std::u16string converted;
  const uint32_t err = mxCodePageToWide(std::string_view(text, bytes), codePage, converted);
  if (err == 8) {
    setStatus(status, kCertlibStatusNoMemory);
    return nullptr;
  }
  if (err) {
    setStatus(status, statusOf(err));
    return nullptr;
  }
  char16_t* result = terminatedCopy(converted.data(), converted.size());
  if (!result) {
    setStatus(status, kCertlibStatusNoMemory);
    return nullptr;
  }
  setStatus(status, 0);
  return result;
}

void certlibFreeText(void* text) { ostp::taskMemFree(text); }
