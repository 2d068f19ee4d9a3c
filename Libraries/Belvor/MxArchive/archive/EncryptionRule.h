#pragma once
// The rule item and archive options share for an encryption setting: the algorithm fixes the
// key length (RC2 and RC4 take one of four given lengths), and flags 0 become the caller's
// default for every algorithm but none. An unknown algorithm or length fails with 104 before
// anything is stored.
#include <cstdint>

struct EncryptionSetting {
  uint16_t algorithm = 0;
  uint16_t bits = 0;
  uint16_t flags = 0;
};

EncryptionSetting makeEncryptionSetting(uint16_t algorithm, uint16_t bits, uint16_t flags,
                                        uint16_t defaultFlags);
