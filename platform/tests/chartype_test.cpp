// Character classes of code-page bytes.
#include <gtest/gtest.h>

#include "ostplatform/chartype.h"

namespace {

// The bits in has must be set and those in lacks must be clear; bits in neither are not checked.
TEST(CharTypes, ClassesOfCodePageBytes) {
  namespace T = ostp::CharType;
  struct Case {
    uint32_t codePage;
    uint8_t byte;
    uint16_t has;
    uint16_t lacks;
  } cases[] = {
      {1252, 'a', T::Alpha | T::Lower | T::Xdigit, T::Punct | T::Space},
      {1252, 'Z', T::Alpha | T::Upper, T::Lower},
      {1252, '7', T::Digit | T::Xdigit, T::Alpha},
      {1252, '!', T::Punct, T::Alpha},
      {1252, '\t', T::Space | T::Blank | T::Cntrl, T::Punct},
      {1252, '\n', T::Space | T::Cntrl, T::Blank},
      {1252, 0x00, T::Cntrl, T::Alpha | T::Punct | T::Space | T::Digit},
      {1252, 0x7F, T::Cntrl, T::Alpha | T::Punct | T::Space | T::Digit},
      {1252, 0xE9, T::Alpha | T::Lower, T::Punct},  // e acute
      {1252, 0x80, T::Punct, T::Alpha},             // the euro sign
      {1252, 0xA0, T::Space | T::Blank, T::Alpha},  // no-break space
      {1252, 0x81, 0, 0xFFFF},                      // no character in the page
      {437, 0x82, T::Alpha | T::Lower, T::Punct},   // e acute in the OEM page
  };
  for (const Case& c : cases) {
    // Starts with bits set so that a call that writes nothing is caught: for byte 0x81 no bit at
    // all may be set, and a zero start would pass by itself.
    uint16_t type = 0xDEAD;
    ASSERT_TRUE(ostp::charTypes(c.codePage, &c.byte, 1, &type));
    EXPECT_EQ(type & c.has, c.has) << c.codePage << " " << int(c.byte);
    EXPECT_EQ(type & c.lacks, 0) << c.codePage << " " << int(c.byte);
  }
  uint8_t byte = 'a';
  uint16_t type = 0;
  // Page 1 is not a code page the function can classify for, so it must return false.
  EXPECT_FALSE(ostp::charTypes(1, &byte, 1, &type));
}

}  // namespace
