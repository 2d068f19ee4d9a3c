#include "core/TextSample.h"

#include "MxArchive/MxString.h"
#include "ostplatform/chartype.h"

bool mxIsTextSample(const uint8_t* data, uint32_t n) {
  constexpr uint16_t kTextClasses = ostp::CharType::Alpha | ostp::CharType::Punct |
                                    ostp::CharType::Space | ostp::CharType::Digit;
  const uint32_t codePage = mxGetAnsiCodePage();
  uint16_t types[256];
  for (uint32_t done = 0; done < n;) {
    const uint32_t piece = n - done < 256 ? n - done : 256;
    if (!ostp::charTypes(codePage, data + done, piece, types)) return false;
    for (uint32_t i = 0; i < piece; ++i)
      if ((types[i] & kTextClasses) == 0) return false;
    done += piece;
  }
  return true;
}
