#pragma once
// The traditional ZIP cipher (three 32-bit keys) and the CRC-32 register step its key
// schedule uses, which the strong-encryption records and the ZIP format use too.
#include <cstdint>

struct TradCryptKeys {
  uint32_t key0;
  uint32_t key1;
  uint32_t key2;
};

// One step of the ZIP CRC-32 (reflected 0xEDB88320); no inversion inside: callers start with
// 0xFFFFFFFF and invert the result.
uint32_t crc32UpdateByte(uint8_t byte, uint32_t reg);
uint32_t crc32Update(const void* buffer, uint32_t length, uint32_t reg);

void tradUpdateKeys(TradCryptKeys& keys, uint8_t byte);
void tradInitKeys(const void* password, uint32_t length, TradCryptKeys& keys);
uint8_t tradKeyStreamByte(const TradCryptKeys& keys);
// input and output may be the same buffer.
void tradEncryptBuffer(const void* input, void* output, uint32_t length, TradCryptKeys& keys);
void tradDecryptBuffer(const void* input, void* output, uint32_t length, TradCryptKeys& keys);
// Twelve unpredictable header bytes (byte 11 is replaced by the check byte afterwards).
void tradHeaderBytes(uint8_t out[12]);
