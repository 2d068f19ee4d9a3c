#pragma once
// The engine's exported functions, for hosts that load libostsyncpair.so.
#define OST_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Asked by the engine for an asset key it does not hold. assetId points to a pointer to the
// zero-terminated asset id text ("<asset id>:<sequence>") of idLength bytes. The host sets
// *key to a zero-terminated key text (left null: no key) and may set *sharePath to the
// zero-terminated UTF-8 share folder the key belongs to. Returning 0 hands both texts to the
// engine, which releases them with free(); any other value leaves them with the host.
typedef int (*KeyNotFoundCallback)(char** assetId, int idLength, char** key, char** sharePath);

#ifdef __cplusplus
}
#endif
