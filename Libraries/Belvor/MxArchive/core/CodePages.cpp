/*
 * Holds the process-wide ANSI and OEM code pages and converts text with them or with a page given
 * by number. The two string functions resolve the page, copy pure ASCII directly where the page
 * allows it, and leave the rest to the platform converter, answering Win32 error numbers. The two
 * buffer functions build on them, store a NUL-terminated result in the caller's MxBuffer and turn
 * those error numbers into exceptions.
 */
#include "core/CodePages.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "MxArchive/MxStatus.h"
#include "MxArchive/MxString.h"
#include "core/MxThrow.h"
#include "ostplatform/codepage.h"

namespace {
// The code pages ZIP tools assume for names stored without the UTF-8 flag.
std::atomic<uint32_t> ansiCodePage{1252};
std::atomic<uint32_t> oemCodePage{437};
}  // namespace

uint32_t mxGetAnsiCodePage() { return ansiCodePage.load(); }
void mxSetAnsiCodePage(uint32_t codePage) { ansiCodePage.store(codePage); }
uint32_t mxGetOemCodePage() { return oemCodePage.load(); }
void mxSetOemCodePage(uint32_t codePage) { oemCodePage.store(codePage); }

// Replaces only the numbers that stand for a configured page, reading the setting at the time of
// the call. With the initial settings, Ansi and ThreadAnsi give 1252 and Oem gives 437; a real
// page number comes back as it is.
uint32_t mxResolveCodePage(uint32_t codePage) {
  switch (codePage) {
    case MxCodePage::Ansi:
    case MxCodePage::ThreadAnsi:
      return ansiCodePage.load();
    case MxCodePage::Oem:
      return oemCodePage.load();
    default:
      return codePage;
  }
}

namespace {

// Code pages that keep the 128 ASCII code points as the same bytes: a text of ASCII alone
// (most item names) is copied without opening a converter.
bool keepsAscii(uint32_t codePage) {
  switch (codePage) {
    case MxCodePage::Utf8:
    case 20127:  // US-ASCII
    case 437:
    case 850:
    case 1252:
    case 28591:  // ISO-8859-1
      return true;
    default:
      return false;
  }
}

}  // namespace

uint32_t mxWideToCodePage(std::u16string_view in, uint32_t codePage, std::string& out) {
  const uint32_t resolved = mxResolveCodePage(codePage);
  // keepsAscii knows real page numbers only, so the page has to be resolved before the test. A
  // page outside its list still converts, only through the platform converter.
  if (keepsAscii(resolved) && std::all_of(in.begin(), in.end(), [](char16_t c) { return c < 0x80; })) {
    out.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i) out[i] = static_cast<char>(in[i]);
    return 0;
  }
  return ostp::wideToCodePage(in, resolved, out);
}

uint32_t mxCodePageToWide(std::string_view in, uint32_t codePage, std::u16string& out) {
  const uint32_t resolved = mxResolveCodePage(codePage);
  if (keepsAscii(resolved) && std::all_of(in.begin(), in.end(), [](char c) { return (c & 0x80) == 0; })) {
    out.assign(in.begin(), in.end());
    return 0;
  }
  return ostp::codePageToWide(in, resolved, out);
}

namespace {

// Translates the Win32 numbers of the conversion core into toolkit statuses; each case throws, so
// none runs on into the next.
[[noreturn]] void throwConversion(uint32_t win32Error) {
  switch (win32Error) {
    case 8:
      MX_THROW(MxStatus::NoMemory);
    case 87:
      MX_THROW(MxStatus::InvalidArgument);
    case ostp::kErrorNoUnicodeTranslation:
      MX_THROW(MxStatus::NoMapping);
    default:
      MX_THROW(MxStatus::ConversionFailed);
  }
}

}  // namespace

// Both conversions read the text before they let go of out: a caller may convert a buffer's
// own contents into it.
const char* mxUnicode2Code(MxBuffer& out, const char16_t* text, uint32_t n, uint32_t* byteLength,
                           uint32_t codePage) {
  if (byteLength) *byteLength = 0;
  if (!text) {
    out.release();
    return nullptr;
  }
  const std::u16string_view in(text, n == MxNpos ? std::char_traits<char16_t>::length(text) : n);
  std::string converted;
  // Empty text skips the converter and ends like null text: out released, null returned and a byte
  // length of 0.
  const uint32_t err = in.empty() ? 0 : mxWideToCodePage(in, codePage, converted);
  // Released before the error is raised, so a failed conversion leaves out empty instead of
  // holding the previous text.
  out.release();
  if (in.empty()) return nullptr;
  if (err) throwConversion(err);
  // The size plus its terminator has to fit in 32 bits: 0xFFFFFFFE bytes still give 0xFFFFFFFF,
  // one more would wrap to 0.
  if (converted.size() >= 0xFFFFFFFFu) MX_THROW(MxStatus::InvalidArgument);
  auto* bytes = static_cast<char*>(out.allocate(static_cast<uint32_t>(converted.size() + 1)));
  std::memcpy(bytes, converted.data(), converted.size());
  bytes[converted.size()] = 0;
  if (byteLength) *byteLength = static_cast<uint32_t>(converted.size());
  return bytes;
}

const char16_t* mxCode2Unicode(MxBuffer& out, const char* text, uint32_t n, uint32_t codePage) {
  if (!text) {
    out.release();
    return nullptr;
  }
  const std::string_view in(text, n == MxNpos ? std::strlen(text) : n);
  // The size limit keeps size * 2 + 2 within 32 bits: 0x7FFFFFFE gives 0xFFFFFFFE, while
  // 0x7FFFFFFF would wrap to 0.
  if (!in.empty() && in.size() < 0x7FFFFFFFu && keepsAscii(mxResolveCodePage(codePage)) &&
      std::all_of(in.begin(), in.end(), [](char c) { return (c & 0x80) == 0; })) {
    // ASCII alone: widened straight into the block.
    const auto size = static_cast<uint32_t>(in.size());
    // A block of its own, because text may point into out, which must stay intact until the last
    // character is read.
    MxBuffer widened;
    char16_t* units = nullptr;
    try {
      units = static_cast<char16_t*>(widened.allocate(size * 2 + 2));
    } catch (...) {
      // Keeps the rule of the slower path that a failure leaves out empty.
      out.release();
      throw;
    }
    for (uint32_t i = 0; i < size; ++i) units[i] = static_cast<char16_t>(in[i]);
    units[size] = 0;
    out.assign(widened.detach(), size * 2 + 2, false);
    return units;
  }
  std::u16string converted;
  const uint32_t err = in.empty() ? 0 : mxCodePageToWide(in, codePage, converted);
  out.release();
  if (in.empty()) return nullptr;
  if (err) throwConversion(err);
  if (converted.size() >= 0x7FFFFFFFu) MX_THROW(MxStatus::InvalidArgument);
  const auto bytes = static_cast<uint32_t>(converted.size() * 2 + 2);
  auto* units = static_cast<char16_t*>(out.allocate(bytes));
  std::memcpy(units, converted.data(), converted.size() * 2);
  units[converted.size()] = 0;
  return units;
}
