#pragma once
// The crypto provider the toolkit's cipher, hash and key classes were written against, on
// OpenSSL 3 (EVP only). It keeps the provider's rules where the toolkit relies on them:
// - providers are acquired by type and name from a fixed set; what each one serves is listed
//   by enumAlgorithms;
// - keys are derived from a hash with the provider's rule (see deriveKey), generated at
//   random, or imported from a plain key blob;
// - a block cipher chains across encrypt / decrypt calls until a call with final set, which
//   pads (PKCS#5) or checks and strips the padding, and then starts the chain again at the IV;
//   a bad final block is kNteBadData. A stream cipher starts its key stream again after final.
// Failures answer false and leave the error in ostp::lastError() (winfile.h), per thread.
// DES, 3DES keeps to the default provider of OpenSSL; RC2 and RC4 need OpenSSL's legacy
// provider, loaded once on first use: without it those algorithms are not listed and using
// them fails with kNteProviderDllFail.
#include <cstdint>
#include <string>
#include <vector>

namespace ostp::crypt {

struct Provider;
struct Key;
struct Hash;

// Provider types.
constexpr uint32_t kProvRsaFull = 1;
constexpr uint32_t kProvRsaAes = 24;

// acquireContext flags.
constexpr uint32_t kVerifyContext = 0xF0000000u;
constexpr uint32_t kNewKeyset = 0x08;
constexpr uint32_t kDeleteKeyset = 0x10;
constexpr uint32_t kMachineKeyset = 0x20;
constexpr uint32_t kSilent = 0x40;

// Key pairs of a key container, by key spec.
constexpr uint32_t kAtKeyExchange = 1;
constexpr uint32_t kAtSignature = 2;

// Algorithm ids (class bits 0xE000, type bits 0x1E00).
constexpr uint32_t kAlgMd5 = 0x8003;
constexpr uint32_t kAlgSha1 = 0x8004;
constexpr uint32_t kAlgSha256 = 0x800C;
constexpr uint32_t kAlgSha384 = 0x800D;
constexpr uint32_t kAlgSha512 = 0x800E;
constexpr uint32_t kAlgDes = 0x6601;
constexpr uint32_t kAlgRc2 = 0x6602;
constexpr uint32_t kAlg3Des = 0x6603;
constexpr uint32_t kAlg3Des112 = 0x6609;
constexpr uint32_t kAlgAes128 = 0x660E;
constexpr uint32_t kAlgAes192 = 0x660F;
constexpr uint32_t kAlgAes256 = 0x6610;
constexpr uint32_t kAlgRc4 = 0x6801;
constexpr uint32_t kAlgRsaKeyx = 0xA400;
constexpr uint32_t kAlgRsaSign = 0x2400;

// Key flags: the low 16 bits are flags, the high 16 bits the key length in bits (0: the
// algorithm's default).
constexpr uint32_t kKeyExportable = 0x01;
constexpr uint32_t kKeyNoSalt = 0x10;
// Key wrapping under an RSA key: OAEP (SHA-1, MGF1-SHA-1) instead of PKCS#1 v1.5 padding.
constexpr uint32_t kKeyOaep = 0x40;

// Key parameters.
constexpr uint32_t kKpIv = 1;
constexpr uint32_t kKpSalt = 2;
constexpr uint32_t kKpAlgId = 7;
constexpr uint32_t kKpBlockLen = 8;  // in bits; 0 for a stream cipher
constexpr uint32_t kKpKeyLen = 9;    // in bits
constexpr uint32_t kKpEffectiveKeyLen = 19;

// Hash parameters.
constexpr uint32_t kHpAlgId = 1;
constexpr uint32_t kHpHashVal = 2;
constexpr uint32_t kHpHashSize = 4;

// Key blobs: a plain key blob is an 8-byte header (type 8, version 2, two zero bytes, the
// algorithm id as u32), the key length in bytes (u32) and the key bytes, little-endian.
constexpr uint32_t kPlainTextKeyBlob = 8;
// RSA key blobs: the same 8-byte header (type, 2, 0, kAlgRsaKeyx or kAlgRsaSign), the magic
// "RSA1" (public) or "RSA2" (private), the modulus length in bits and the public exponent
// (u32), then modulus n bytes; a private blob goes on with prime 1, prime 2, exponent 1,
// exponent 2 and coefficient (n/2 bytes each) and the private exponent (n bytes). Every value
// least significant byte first, padded with zeros at the high end.
constexpr uint32_t kPublicKeyBlob = 6;
// A symmetric key wrapped under an RSA public key: the 8-byte header (type 1, 2, 0, the key's
// algorithm id), kAlgRsaKeyx (u32), then the RSA ciphertext of the key bytes (PKCS#1 v1.5, or
// OAEP with kKeyOaep) least significant byte first. Imported with the RSA private key.
constexpr uint32_t kSimpleBlob = 1;
constexpr uint32_t kPrivateKeyBlob = 7;

// Errors left in lastError().
constexpr uint32_t kNteBadHash = 0x80090002u;
constexpr uint32_t kNteBadKey = 0x80090003u;
constexpr uint32_t kNteBadLen = 0x80090004u;
constexpr uint32_t kNteBadData = 0x80090005u;
constexpr uint32_t kNteBadAlgId = 0x80090008u;
constexpr uint32_t kNteBadFlags = 0x80090009u;
constexpr uint32_t kNteBadType = 0x8009000Au;
constexpr uint32_t kNteBadKeyState = 0x8009000Bu;
constexpr uint32_t kNteNoKey = 0x8009000Du;
constexpr uint32_t kNteBadSignature = 0x80090006u;
constexpr uint32_t kNteExists = 0x8009000Fu;
constexpr uint32_t kNteBadKeyset = 0x80090016u;
constexpr uint32_t kNteBadPublicKey = 0x80090015u;
constexpr uint32_t kNteBadHashState = 0x8009000Cu;
constexpr uint32_t kNteNoMemory = 0x8009000Eu;
constexpr uint32_t kNteFail = 0x80090020u;
constexpr uint32_t kNteProvTypeNotDef = 0x80090017u;
constexpr uint32_t kNteKeysetNotDef = 0x80090019u;
constexpr uint32_t kNteProviderDllFail = 0x8009001Du;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorNoMoreItems = 259;

// One algorithm a provider serves.
struct AlgorithmInfo {
  uint32_t algId;
  uint32_t defaultBits;
  uint32_t minBits;
  uint32_t maxBits;
  std::string name;
};

// provider name null: the default provider of the type (an unknown name: kNteKeysetNotDef).
// With kVerifyContext the provider has no key container. Otherwise container names one (null
// or empty: "default"): kNewKeyset creates it (kNteExists when it is there), kDeleteKeyset
// removes it (*out stays null; kNteBadKeyset when it is missing), no flag opens it
// (kNteBadKeyset when it is missing). A key container is one owner-only file (mode 0600, in an
// owner-only folder, see keyContainerFolder) holding the container's RSA key pairs.
bool acquireContext(Provider** out, const char16_t* container, const char16_t* providerName,
                    uint32_t type, uint32_t flags);
// One more reference to an acquired provider, released by releaseContext.
bool contextAddRef(Provider* prov);
bool releaseContext(Provider* prov, uint32_t flags);
// The folder of the key containers: $OST_CONFIG_DIR/keys when that variable is set, else
// $XDG_CONFIG_HOME/ostrel/keys, else $HOME/.config/ostrel/keys.
std::string keyContainerFolder();
// The configuration folder the key containers and certificate stores live in.
std::string configFolder();
// The name of a key container whose exchange key is the key of the DER SubjectPublicKeyInfo,
// exportable or not as asked; false when none holds it.
bool findKeyContainer(const uint8_t* publicKeyInfo, uint32_t length, bool exportable, std::u16string* name);
// The container's name (empty for a provider acquired with kVerifyContext) and the provider's.
std::u16string containerName(Provider* prov);
std::u16string providerName(Provider* prov);
uint32_t providerType(Provider* prov);
// first true restarts the list; false with kErrorNoMoreItems after the last one.
bool enumAlgorithms(Provider* prov, bool first, AlgorithmInfo* out);
bool genRandom(Provider* prov, uint32_t length, uint8_t* buffer);

bool createHash(Provider* prov, uint32_t algId, Key* key, uint32_t flags, Hash** out);
// Data after the value was read is refused with kNteBadHashState.
bool hashData(Hash* hash, const uint8_t* data, uint32_t length, uint32_t flags);
// data null: *length receives the size. A short buffer fails with kErrorMoreData.
bool getHashParam(Hash* hash, uint32_t param, uint8_t* data, uint32_t* length, uint32_t flags);
// kHpHashVal: the data must be exactly the hash size.
bool setHashParam(Hash* hash, uint32_t param, const uint8_t* data, uint32_t flags);
bool destroyHash(Hash* hash);

// The hash's value becomes key material: n key bytes are its first n bytes when the value is
// long enough, unless the hash is not a SHA-2 hash and the key is AES or 3DES; otherwise the
// value is padded with zeros to 64 bytes, XORed with 0x36 and with 0x5C, each hashed again
// (h1, h2), and the key is the first n bytes of h1 followed by h2.
bool deriveKey(Provider* prov, uint32_t algId, Hash* hash, uint32_t flags, Key** out);
bool genKey(Provider* prov, uint32_t algId, uint32_t flags, Key** out);
// A plain key blob, or an RSA public or private key blob (see kPublicKeyBlob). A private key
// goes into the provider's key container under the key spec its algorithm gives
// (kAlgRsaKeyx: kAtKeyExchange, kAlgRsaSign: kAtSignature), exportable with kKeyExportable.
bool importKey(Provider* prov, const uint8_t* blob, uint32_t length, Key* exchangeKey,
               uint32_t flags, Key** out);
// blob null: *length receives the size. kPlainTextKeyBlob of an exportable key; kSimpleBlob of
// an exportable symmetric key under the exchange key (an RSA key), flags kKeyOaep or 0;
// kPublicKeyBlob of an RSA key; kPrivateKeyBlob of an exportable RSA private key.
bool exportKey(Key* key, Key* exchangeKey, uint32_t blobType, uint32_t flags, uint8_t* blob,
               uint32_t* length);
bool destroyKey(Key* key);
bool getKeyParam(Key* key, uint32_t param, uint8_t* data, uint32_t* length, uint32_t flags);
// kKpIv takes block-size bytes, kKpEffectiveKeyLen a u32, kKpSalt up to 16 - key length
// bytes (RC2 and RC4 keys shorter than 128 bits only; a shorter salt ends at its length).
// Setting any of them starts the chain again.
bool setKeyParam(Key* key, uint32_t param, const uint8_t* data, uint32_t flags);

// In place: *length bytes of data in, the ciphertext out. Without final a block cipher takes
// whole blocks only (kNteBadData); with final the padded length must fit capacity
// (kErrorMoreData, *length set to the length needed).
bool encrypt(Key* key, Hash* hash, bool final, uint32_t flags, uint8_t* data, uint32_t* length,
             uint32_t capacity);
// The same from one buffer into another (they must not overlap): saves the caller a copy.
bool encryptTo(Key* key, bool final, const uint8_t* in, uint32_t inLength, uint8_t* out,
               uint32_t* outLength, uint32_t capacity);
// In place: whole blocks only; with final the padding is checked and removed (kNteBadData).
bool decrypt(Key* key, Hash* hash, bool final, uint32_t flags, uint8_t* data, uint32_t* length);
bool decryptTo(Key* key, bool final, const uint8_t* in, uint32_t inLength, uint8_t* out,
               uint32_t* outLength);

// The RSA key pair of the container under keySpec (kNteNoKey when there is none).
bool getUserKey(Provider* prov, uint32_t keySpec, Key** out);
// A public key from a DER SubjectPublicKeyInfo.
bool importPublicKeyInfo(Provider* prov, const uint8_t* spki, uint32_t length, Key** out);
// The hash algId of a DER SubjectPublicKeyInfo. out null: *length receives the size.
bool hashPublicKeyInfo(Provider* prov, uint32_t algId, const uint8_t* spki, uint32_t length,
                       uint8_t* out, uint32_t* outLength);
// RSA PKCS#1 v1.5 signature of the hash's value with the container key of keySpec, least
// significant byte first. signature null: *length receives the size.
bool signHash(Hash* hash, uint32_t keySpec, uint32_t flags, uint8_t* signature, uint32_t* length);
// Checks a signature in signHash's byte order against the hash's value (kNteBadSignature).
bool verifySignature(Hash* hash, const uint8_t* signature, uint32_t length, Key* publicKey,
                     uint32_t flags);

// For tests: which provider types are installed (both by default). A machine without the
// AES type offers only the RSA full providers, which serve neither AES nor SHA-2.
void setInstalledProviderTypes(const std::vector<uint32_t>& types);
// For tests: act as if OpenSSL's legacy provider could not be loaded.
void setLegacyProviderDisabled(bool disabled);

}  // namespace ostp::crypt
