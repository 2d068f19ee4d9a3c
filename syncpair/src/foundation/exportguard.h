#pragma once
// The boundary of the exported C functions: nothing thrown inside the engine may unwind into
// the host's frames (a C host cannot catch it and would be terminated). Every export runs its
// body through guardedExport, which logs what was caught and answers the export's failure
// value instead. The text results that exports hand out are made here too: n + 1 zero-filled
// units from calloc, released by the host with freeme.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace Ostrel {

// One ERROR line "<export>: <cause>"; never throws.
void logExportFailure(const char* exportName, const char* cause) noexcept;

template <typename R, typename F>
R guardedExport(const char* exportName, R failure, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    logExportFailure(exportName, e.what());
  } catch (...) {
    logExportFailure(exportName, "unknown exception");
  }
  return failure;
}

template <typename F>
void guardedExport(const char* exportName, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (const std::exception& e) {
    logExportFailure(exportName, e.what());
  } catch (...) {
    logExportFailure(exportName, "unknown exception");
  }
}

// A bad argument (a null handle or text where the export needs one): logged; true when bad.
bool nullArgument(const char* exportName, const void* argument, const char* argumentName) noexcept;

// Stores a calloc'ed copy of the text (n units and a zero unit) through out and returns n.
// When the buffer cannot be allocated, out gets null and the result is 0. A null out stores
// nothing and gives 0.
int32_t exportText(const std::u16string& text, char16_t** out) noexcept;
int32_t exportText(const std::string& text, char** out) noexcept;
// The failure value of a text export: an empty text (one zero unit) and 0.
// A text of n units written by write straight into the buffer handed out (no copy of the
// whole beside it); write must put exactly n units. 0 and no buffer when n is too large or
// there is no memory.
int32_t exportTextOf(size_t n, const std::function<void(char16_t*)>& write, char16_t** out);
int32_t exportEmptyText(char16_t** out) noexcept;
int32_t exportEmptyText(char** out) noexcept;

}  // namespace Ostrel
