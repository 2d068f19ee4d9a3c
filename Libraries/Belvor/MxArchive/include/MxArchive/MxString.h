#pragma once
// UTF-16 text held in an MxBuffer, always NUL-terminated. Lengths and positions count 16-bit
// units; a count of -1 (all ones) means "up to the NUL" and searches answer -1 for "not found".
// The block grows to exactly the size needed: callers that build long texts reallocate first.
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxExport.h"

// Code pages a conversion may name besides their plain numbers: the toolkit-wide "ANSI" and
// "OEM" code pages and UTF-8.
namespace MxCodePage {
inline constexpr uint32_t Ansi = 0;
inline constexpr uint32_t Oem = 1;
inline constexpr uint32_t ThreadAnsi = 3;
inline constexpr uint32_t Utf8 = 65001;
}  // namespace MxCodePage

inline constexpr uint32_t MxNpos = 0xFFFFFFFFu;

class MX_EXPORT MxString {
 public:
  MxString();
  // The text constructors never throw: a failed conversion or allocation leaves the string
  // empty.
  MxString(const char16_t* text);
  MxString(const MxString& other);
  MxString(const char* text, uint32_t n = MxNpos, uint32_t codePage = MxCodePage::Ansi);
  ~MxString();

  void empty();
  // Adopts a task-allocated block holding a terminated text.
  void attach(void* block, uint32_t byteSize);
  // Hands the block to the caller; the string is empty afterwards.
  char16_t* detach();
  // Ensures room for n characters and the NUL.
  void reallocate(uint32_t n);
  // Cuts the text at character n; never grows the block.
  void truncate(uint32_t n);

  uint32_t length() const;
  uint32_t capacity() const;
  bool isEmpty() const;
  bool operator!() const;
  const char16_t* str() const;
  char16_t* str();
  operator const char16_t*() const;

  MxString& operator=(const MxString& other);
  MxString& operator=(const char16_t* text);
  MxString& operator=(const char* text);
  MxString& operator+=(const MxString& other);
  MxString& operator+=(const char16_t* text);
  MxString& operator+=(const char* text);

  MxString& append(const char16_t* text, uint32_t n = MxNpos);
  // Converts n bytes of 8-bit text from the code page (107 for a character without mapping).
  MxString& append(const char* text, uint32_t n, uint32_t codePage);
  void insert(uint32_t position, const char16_t* text, uint32_t n = MxNpos);
  void insert(uint32_t position, char16_t c);

  // Appends up to count characters from start to out (out is not cleared).
  void mid(MxString& out, uint32_t start, uint32_t count = MxNpos) const;
  MxString substring(uint32_t start, uint32_t count = MxNpos) const;

  void findAndReplace(char16_t what, char16_t with);
  void findAndReplace(const char16_t* what, const char16_t* with);
  void trim();
  void toLower();
  void toUpper();

  bool startsWith(const char16_t* text, uint32_t n = MxNpos) const;
  bool startsWith(char16_t c) const;
  bool endsWith(const char16_t* text, uint32_t n = MxNpos) const;
  bool endsWith(char16_t c) const;

  int compareTo(const char16_t* text, uint32_t n = MxNpos) const;
  int compareToIgnoreCase(const char16_t* text, uint32_t n = MxNpos) const;
  int compareToCollate(const char16_t* text) const;
  bool operator==(const char16_t* text) const;
  bool operator!=(const char16_t* text) const;
  bool operator<(const char16_t* text) const;
  bool operator>(const char16_t* text) const;
  bool operator<=(const char16_t* text) const;
  bool operator>=(const char16_t* text) const;

  uint32_t indexOf(char16_t c, uint32_t start = 0) const;
  uint32_t indexOf(const char16_t* text, uint32_t start = 0) const;
  uint32_t lastIndexOf(char16_t c, uint32_t start = 0) const;

  // The text in the ANSI or the given code page; the length excludes the NUL kept after it.
  void convertToAnsi(MxBuffer& out, uint32_t* byteLength) const;
  void convertToMultiByte(MxBuffer& out, uint32_t* byteLength, uint32_t codePage) const;

  static uint32_t length(const char16_t* text);
  // Ordinal comparisons of 16-bit units: <0, 0, >0. Equal pointers compare equal, a null
  // first text is less, a null second text greater.
  static int compare(const char16_t* a, const char16_t* b, uint32_t n = MxNpos);
  static int compareIgnoreCase(const char16_t* a, const char16_t* b, uint32_t n = MxNpos);
  static int compareCollate(const char16_t* a, const char16_t* b);
  static uint32_t indexOf(const char16_t* text, char16_t c, uint32_t start);
  static uint32_t indexOf(const char16_t* text, const char16_t* search, uint32_t start);
  static uint32_t lastIndexOf(const char16_t* text, char16_t c, uint32_t start, uint32_t end);
  static uint32_t tokenIndex(const char16_t* text, const char16_t* delimiters, uint32_t start);
  static uint32_t lastTokenIndex(const char16_t* text, const char16_t* delimiters, uint32_t start,
                                 uint32_t end);

 private:
  MxBuffer buffer_;
};

// Converts UTF-16 text (n characters or up to the NUL) into the code page. out receives the
// bytes and a NUL; byteLength (when given) the bytes without the NUL. Answers the text, or
// null for a null or empty input. Failures: 104 bad code page, 101 no memory, 107 no mapping,
// 100 anything else.
MX_EXPORT const char* mxUnicode2Code(MxBuffer& out, const char16_t* text, uint32_t n,
                                     uint32_t* byteLength, uint32_t codePage);
// Converts n bytes (or up to the NUL) of code-page text into UTF-16 in out, NUL-terminated.
MX_EXPORT const char16_t* mxCode2Unicode(MxBuffer& out, const char* text, uint32_t n,
                                         uint32_t codePage);

// The toolkit-wide code pages that MxCodePage::Ansi and MxCodePage::Oem stand for: 1252 and
// 437 unless a host sets others.
MX_EXPORT uint32_t mxGetAnsiCodePage();
MX_EXPORT void mxSetAnsiCodePage(uint32_t codePage);
MX_EXPORT uint32_t mxGetOemCodePage();
MX_EXPORT void mxSetOemCodePage(uint32_t codePage);

// A multi-string is a list of NUL-terminated items ended by one more NUL. Encoding joins the
// items with the separator, doubling every separator inside an item; decoding undoes that.
// Both answer the number of units of the result (its NULs included) and only count when the
// destination is null. A null source or separator 0 throws 104.
MX_EXPORT uint32_t mxMultiStringEncode(char16_t* destination, const char16_t* multiString,
                                       char16_t separator);
MX_EXPORT uint32_t mxMultiStringDecode(char16_t* destination, const char16_t* encoded,
                                       char16_t separator);
