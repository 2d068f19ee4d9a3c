/*
 * Builds an EncryptionSetting in a local value through one switch on the algorithm id, so a throw
 * leaves the caller with no half-filled setting.
 */
#include "archive/EncryptionRule.h"

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

EncryptionSetting makeEncryptionSetting(uint16_t algorithm, uint16_t bits, uint16_t flags,
                                        uint16_t defaultFlags) {
  EncryptionSetting s;
  s.algorithm = algorithm;
  switch (algorithm) {
    // Without an algorithm the length stays 0 whatever was passed, and flags 0 stay 0.
    case 0:
      s.flags = flags;
      return s;
    case 0x0001:  // traditional ZIP encryption
      s.bits = 96;
      break;
    case 0x6601:  // DES
      s.bits = 56;
      break;
    case 0x6603:  // 3DES
      s.bits = 168;
      break;
    case 0x6609:  // 3DES with two keys
      s.bits = 112;
      break;
    case 0x660E:
      s.bits = 128;
      break;
    case 0x660F:
      s.bits = 192;
      break;
    case 0x6610:
      s.bits = 256;
      break;
    case 0x6702:  // RC2
    case 0x6801:  // RC4
      // Length 0 passes too and is stored as 0. The cases above ignore the argument: 0x660E with
      // bits 40 still gives 128.
      if (bits != 0 && bits != 40 && bits != 64 && bits != 128)
        MX_THROW(MxStatus::InvalidArgument);
      s.bits = bits;
      break;
    default:
      MX_THROW(MxStatus::InvalidArgument);
  }
  s.flags = flags != 0 ? flags : defaultFlags;
  return s;
}
