#pragma once
// The certificate library: plain functions between the toolkit's crypto classes and the crypto
// provider. Every function takes a library context first; the context carries a status word
// that plays the role of errno, a flags word and a password callback. Only the context and the
// provider wrappers live here so far.
#include <cstdint>

#include "ostplatform/cryptprov.h"

// Statuses with this bit are the library's own; any other status is a Win32 or provider error
// number (and is also made the thread's last error).
inline constexpr uint32_t kCertlibOwnStatus = 0x10000000;
inline constexpr uint32_t kCertlibNoMemory = 0x10000001;
inline constexpr uint32_t kCertlibNoContext = 0x1000000E;

// (file name or null, purpose: 0 open a PKCS#12 file, 1 protect an export, buffer, capacity,
// callback data): writes a NUL-terminated UTF-8 password; an empty one means none.
using CertlibPasswordCallback = void (*)(const char16_t* fileName, uint32_t purpose, char* buffer,
                                         uint32_t capacity, void* data);

struct CertlibContext {
  int32_t refs;  // plain count: a context is used by one thread at a time
  uint32_t status;
  uint32_t flags;  // bit 2: test revocation when checking certificates
  CertlibPasswordCallback callback;
  void* callbackData;
};

CertlibContext* certlibCreateContext(CertlibPasswordCallback callback, uint32_t flags, void* data);
void certlibSetPasswordCallback(CertlibContext* ctx, CertlibPasswordCallback callback, void* data);
uint32_t certlibGetFlags(CertlibContext* ctx);
void certlibSetFlags(CertlibContext* ctx, uint32_t flags);
int32_t certlibAddRefContext(CertlibContext* ctx);
int32_t certlibReleaseContext(CertlibContext* ctx);
// Answers kCertlibOwnStatus for the library's own codes, 0 for Win32 codes.
uint32_t certlibSetStatus(CertlibContext* ctx, uint32_t code);
uint32_t certlibGetStatus(CertlibContext* ctx);

// Provider wrappers: a null context makes them fail (0) without touching anything; otherwise
// they answer what the provider call answers.
int certlibAcquireProvider(CertlibContext* ctx, ostp::crypt::Provider** out, const char16_t* container,
                           const char16_t* providerName, uint32_t type, uint32_t flags);
int certlibReleaseProvider(CertlibContext* ctx, ostp::crypt::Provider* prov, uint32_t flags);
int certlibGenRandom(CertlibContext* ctx, ostp::crypt::Provider* prov, uint32_t length, uint8_t* buffer);
int certlibCreateHash(CertlibContext* ctx, ostp::crypt::Provider* prov, uint32_t algId,
                      ostp::crypt::Key* key, uint32_t flags, ostp::crypt::Hash** out);
int certlibHashData(CertlibContext* ctx, ostp::crypt::Hash* hash, const uint8_t* data, uint32_t length,
                    uint32_t flags);
int certlibGetHashParam(CertlibContext* ctx, ostp::crypt::Hash* hash, uint32_t param, uint8_t* data,
                        uint32_t* length, uint32_t flags);
int certlibSetHashParam(CertlibContext* ctx, ostp::crypt::Hash* hash, uint32_t param,
                        const uint8_t* data, uint32_t flags);
int certlibDestroyHash(CertlibContext* ctx, ostp::crypt::Hash* hash);
int certlibDestroyKey(CertlibContext* ctx, ostp::crypt::Key* key);
