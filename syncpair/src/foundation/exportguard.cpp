/*
 * Makes the text buffers that exports hand to the host and logs export failures without letting
 * the logging throw. Both buffer makers set the out pointer to null first and store the block only
 * once it is filled, so the host sees either a finished text or null.
 */
#include "foundation/exportguard.h"

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"

namespace Ostrel {

void logExportFailure(const char* exportName, const char* cause) noexcept {
  try {
    OST_LOG(Log::syncPair(), 0, "%s: %s", exportName, cause != nullptr ? cause : "");
  } catch (...) {
    // Logging is best effort here: the export still answers its failure value.
  }
}

bool nullArgument(const char* exportName, const void* argument, const char* argumentName) noexcept {
  if (argument != nullptr) return false;
  try {
    OST_LOG(Log::syncPair(), 0, "%s: %s is null", exportName, argumentName);
  } catch (...) {
  }
  return true;
}

namespace {
template <typename C>
int32_t copyOut(const C* data, size_t n, C** out) noexcept {
  if (out == nullptr) return 0;
  *out = nullptr;
  // The count travels as a signed 32-bit result.
  if (n > static_cast<size_t>(INT32_MAX) - 1) return 0;
  // The size test above keeps n + 1 within the signed range as well; calloc's zeroes supply the
  // closing unit.
  C* buffer = static_cast<C*>(std::calloc(n + 1, sizeof(C)));
  if (buffer == nullptr) return 0;
  if (n != 0) std::memcpy(buffer, data, n * sizeof(C));
  *out = buffer;
  return static_cast<int32_t>(n);
}
}  // namespace

int32_t exportText(const std::u16string& text, char16_t** out) noexcept { return copyOut(text.data(), text.size(), out); }
int32_t exportText(const std::string& text, char** out) noexcept { return copyOut(text.data(), text.size(), out); }
int32_t exportTextOf(size_t n, const std::function<void(char16_t*)>& write, char16_t** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (n > static_cast<size_t>(INT32_MAX) - 1) return 0;
  auto* buffer = static_cast<char16_t*>(std::calloc(n + 1, sizeof(char16_t)));
  if (buffer == nullptr) return 0;
  try {
    write(buffer);
  } catch (...) {
    // Unlike copyOut, this runs code that may throw: the block is released, *out is still null,
    // and the exception goes on to the caller.
    std::free(buffer);
    throw;
  }
  *out = buffer;
  return static_cast<int32_t>(n);
}
// The result is 0 with or without memory; only the stored pointer tells an empty text from a
// failed allocation.
int32_t exportEmptyText(char16_t** out) noexcept { return copyOut<char16_t>(u"", 0, out); }
int32_t exportEmptyText(char** out) noexcept { return copyOut<char>("", 0, out); }

}  // namespace Ostrel
