/*
 * Converts text between UTF-16 and a code page and returns it in task-allocated memory that the
 * caller gives back through certlibFreeText. Both public functions measure the input and turn away
 * null or empty text first. They then pass a lambda around the matching CodePages conversion to
 * one shared template, which allocates the block, adds the terminator and sets the status word.
 */
#include "core/CertlibText.h"

#include <cstring>
#include <string>

#include "core/CodePages.h"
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

// Runs one conversion and hands back its result as a task-allocated, NUL-terminated copy;
// failures leave a status word and answer null.
template <class Out, class In, class Convert>
typename Out::value_type* convertToTaskMemory(In in, Convert convert, uint32_t* status,
                                              size_t* units) {
  using Char = typename Out::value_type;
  Out converted;
  const uint32_t err = convert(in, converted);
  if (err) {
    // The conversion core answers 8 when memory ran out, so it shares the status of a failed block
    // allocation below; statusOf sorts the remaining errors.
    setStatus(status, err == 8 ? kCertlibStatusNoMemory : statusOf(err));
    return nullptr;
  }
  // The extra unit is for the terminator: two UTF-16 units need (2 + 1) * 2 = 6 bytes.
  auto* block = static_cast<Char*>(ostp::taskMemAlloc((converted.size() + 1) * sizeof(Char)));
  if (!block) {
    setStatus(status, kCertlibStatusNoMemory);
    return nullptr;
  }
  std::memcpy(block, converted.data(), converted.size() * sizeof(Char));
  block[converted.size()] = 0;
  setStatus(status, 0);
  if (units) *units = converted.size();
  return block;
}

}  // namespace

char* certlibWideToMultiByte(const char16_t* text, int32_t length, uint32_t* byteLength,
                             uint32_t codePage, uint32_t* status) {
  // Cleared ahead of every early return, so a caller that gets null also reads a length of 0.
  if (byteLength) *byteLength = 0;
  if (!text) return nullptr;
  const size_t units = length < 0 ? std::char_traits<char16_t>::length(text)
                                  : static_cast<size_t>(length);
  if (units == 0) return nullptr;
  size_t bytes = 0;
  char* result = convertToTaskMemory<std::string>(
      std::u16string_view(text, units),
      [codePage](std::u16string_view in, std::string& out) {
        return mxWideToCodePage(in, codePage, out);
      },
      status, &bytes);
  if (result && byteLength) *byteLength = static_cast<uint32_t>(bytes);
  return result;
}

char16_t* certlibMultiByteToWide(const char* text, int32_t length, uint32_t codePage,
                                 uint32_t* status) {
  if (!text) return nullptr;
  const size_t bytes = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  if (bytes == 0) return nullptr;
  return convertToTaskMemory<std::u16string>(
      std::string_view(text, bytes),
      [codePage](std::string_view in, std::u16string& out) {
        return mxCodePageToWide(in, codePage, out);
      },
      status, nullptr);
}

void certlibFreeText(void* text) { ostp::taskMemFree(text); }
