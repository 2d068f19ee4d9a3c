// Escaping of multi-strings (NUL-separated item lists) into one separated text and back.
#include <cstdint>

#include "MxArchive/MxStatus.h"
#include "MxArchive/MxString.h"
#include "core/MxThrow.h"

namespace {

// Counts every unit it is given and stores it when there is a destination.
class Writer {
 public:
  explicit Writer(char16_t* destination) : out_(destination) {}
  void put(char16_t c) {
    if (out_) out_[count_] = c;
    ++count_;
  }
  uint32_t count() const { return count_; }

 private:
  char16_t* out_;
  uint32_t count_ = 0;
};

}  // namespace

uint32_t mxMultiStringEncode(char16_t* destination, const char16_t* multiString,
                             char16_t separator) {
  if (!multiString || separator == 0) MX_THROW(MxStatus::InvalidArgument);
  Writer out(destination);
  for (const char16_t* item = multiString; *item;) {
    if (item != multiString) out.put(separator);
    for (; *item; ++item) {
      if (*item == separator) out.put(separator);
      out.put(*item);
    }
    ++item;  // past the item's NUL: the next item, or the list's closing NUL
  }
  out.put(0);
  return out.count();
}

uint32_t mxMultiStringDecode(char16_t* destination, const char16_t* encoded, char16_t separator) {
  if (!encoded || separator == 0) MX_THROW(MxStatus::InvalidArgument);
  Writer out(destination);
  for (const char16_t* p = encoded; *p; ++p) {
    if (*p != separator) {
      out.put(*p);
    } else if (p[1] == separator) {
      out.put(separator);
      ++p;
    } else {
      out.put(0);
    }
  }
  out.put(0);
  out.put(0);
  return out.count();
}
