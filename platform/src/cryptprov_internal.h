#pragma once
// What the certificate layer needs of the provider's insides: the OpenSSL library context and
// the RSA keys of key containers.
#include <openssl/types.h>

#include <cstdint>

#include "ostplatform/cryptprov.h"

namespace ostp::crypt {

OSSL_LIB_CTX* osslContext();
// The container's private key under keySpec with one more reference, or null.
EVP_PKEY* containerPrivateKey(Provider* prov, uint32_t keySpec, bool* exportable);
// Puts the key into the container (written to its file) under keySpec.
bool putContainerKey(Provider* prov, uint32_t keySpec, EVP_PKEY* key, bool exportable);
// The name of a key container whose exchange key has the public part of key and the
// exportability asked for.
bool findContainerWithKey(EVP_PKEY* key, bool exportable, std::u16string* name);
// The RSA key behind a key handle, or null for a symmetric key.
EVP_PKEY* rsaKeyOf(Key* key);

}  // namespace ostp::crypt
