/*
 * Supplies the character tables and line widths that the text encodings are built on. alphabet
 * maps an encoding id to a constant table that callers must not free.
 */
#include "core/TextEncoding.h"

namespace TextEncoding {
namespace {
constexpr char kUU[] =
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
// Differs from kUU only at value 0, which is a backquote instead of a space.
constexpr char kUUBackquote[] =
    "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kXX[] = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr char kBinHex[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
constexpr char kHex[] = "0123456789ABCDEF";
}  // namespace

const char* alphabet(uint32_t encoding) {
  switch (encoding) {
    case MxEncoding::UU: return kUU;
    case MxEncoding::UUBackquote: return kUUBackquote;
    case MxEncoding::Base64Lines:
    case MxEncoding::Base64: return kBase64;
    case MxEncoding::XX: return kXX;
    case MxEncoding::BinHex: return kBinHex;
    // This table has 16 entries, not 64, so an index into it must stay below 16.
    case MxEncoding::QuotedPrintable:
    case MxEncoding::QuotedPrintableQ: return kHex;
    default: return nullptr;
  }
}

// At 4 characters for 3 bytes, 60 characters carry 45 bytes and 76 carry 57.
uint32_t lineLength(uint32_t encoding) { return hasLengthPrefix(encoding) ? 60 : 76; }

}  // namespace TextEncoding
