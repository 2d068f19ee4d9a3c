#include "crypto/CertLibrary.h"

#include <clocale>
#include <mutex>
#include <new>

#include "ostplatform/winfile.h"

namespace cp = ostp::crypt;

CertlibContext* certlibCreateContext(CertlibPasswordCallback callback, uint32_t flags, void* data) {
  // The library reads text in the user's locale. setlocale is not safe to call while other
  // threads use the C library, and a toolkit made on every container call would call it
  // over and over: it is set once, with the first context.
  static std::once_flag localeOnce;
  std::call_once(localeOnce, [] { std::setlocale(LC_ALL, ""); });
  auto* ctx = new (std::nothrow) CertlibContext{1, 0, flags, callback, data};
  return ctx;
}

void certlibSetPasswordCallback(CertlibContext* ctx, CertlibPasswordCallback callback, void* data) {
  if (!ctx) return;
  ctx->callback = callback;
  ctx->callbackData = data;
}

uint32_t certlibGetFlags(CertlibContext* ctx) { return ctx ? ctx->flags : 0; }

void certlibSetFlags(CertlibContext* ctx, uint32_t flags) {
  if (ctx) ctx->flags = flags;
}

int32_t certlibAddRefContext(CertlibContext* ctx) { return ctx ? ++ctx->refs : 0; }

int32_t certlibReleaseContext(CertlibContext* ctx) {
  if (!ctx) return 0;
  const int32_t left = --ctx->refs;
  if (left == 0) delete ctx;
  return left;
}

uint32_t certlibSetStatus(CertlibContext* ctx, uint32_t code) {
  if (!ctx) return 0;
  ctx->status = code;
  if (code & kCertlibOwnStatus) return kCertlibOwnStatus;
  ostp::setLastError(code);
  return 0;
}

uint32_t certlibGetStatus(CertlibContext* ctx) { return ctx ? ctx->status : kCertlibNoContext; }

int certlibAcquireProvider(CertlibContext* ctx, cp::Provider** out, const char16_t* container,
                           const char16_t* providerName, uint32_t type, uint32_t flags) {
  return ctx && cp::acquireContext(out, container, providerName, type, flags);
}

int certlibReleaseProvider(CertlibContext* ctx, cp::Provider* prov, uint32_t flags) {
  return ctx && cp::releaseContext(prov, flags);
}

int certlibGenRandom(CertlibContext* ctx, cp::Provider* prov, uint32_t length, uint8_t* buffer) {
  return ctx && cp::genRandom(prov, length, buffer);
}

int certlibCreateHash(CertlibContext* ctx, cp::Provider* prov, uint32_t algId, cp::Key* key,
                      uint32_t flags, cp::Hash** out) {
  return ctx && cp::createHash(prov, algId, key, flags, out);
}

int certlibHashData(CertlibContext* ctx, cp::Hash* hash, const uint8_t* data, uint32_t length,
                    uint32_t flags) {
  return ctx && cp::hashData(hash, data, length, flags);
}

int certlibGetHashParam(CertlibContext* ctx, cp::Hash* hash, uint32_t param, uint8_t* data,
                        uint32_t* length, uint32_t flags) {
  return ctx && cp::getHashParam(hash, param, data, length, flags);
}

int certlibSetHashParam(CertlibContext* ctx, cp::Hash* hash, uint32_t param, const uint8_t* data,
                        uint32_t flags) {
  return ctx && cp::setHashParam(hash, param, data, flags);
}

int certlibDestroyHash(CertlibContext* ctx, cp::Hash* hash) { return ctx && cp::destroyHash(hash); }

int certlibDestroyKey(CertlibContext* ctx, cp::Key* key) { return ctx && cp::destroyKey(key); }
