#pragma once
// The crypto interfaces of the toolkit: algorithm descriptions and iterators, providers,
// block transforms and the simple crypto session that the archive formats share.
#include <cstdint>

#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPersistMemory.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxString.h"

// Status codes of the crypto classes.
namespace MxCryptoStatus {
inline constexpr uint32_t CallFailed = 500;        // a provider or digest call failed
inline constexpr uint32_t NoKeyHandle = 501;       // no key handle, or a digest could not start
inline constexpr uint32_t CorruptHeader = 502;     // an encryption header is too short
inline constexpr uint32_t NoProvider = 503;        // no provider of the table could be acquired
inline constexpr uint32_t KeyFailed = 504;         // key derivation, generation or RC2 set-up
inline constexpr uint32_t ExportFailed = 505;
inline constexpr uint32_t ImportFailed = 506;
inline constexpr uint32_t BadData = 508;           // bad data or padding on decryption
inline constexpr uint32_t NoAlgorithm = 509;       // no available algorithm for the id and bits
inline constexpr uint32_t Restricted = 510;        // not allowed in restricted crypto mode
inline constexpr uint32_t AuthFailed = 1107;       // the authentication code did not match
inline constexpr uint32_t RecordFormat = 1114;     // an encryption record of another format
inline constexpr uint32_t RecordInvalid = 1115;    // an encryption record is cut short or invalid
}  // namespace MxCryptoStatus

// Algorithm flags (the low byte of an algorithm table row).
namespace MxCryptoAlgFlags {
inline constexpr uint32_t Cipher = 0x01;
inline constexpr uint32_t Offered = 0x02;
inline constexpr uint32_t Classic = 0x04;
inline constexpr uint32_t Aes = 0x08;
inline constexpr uint32_t AnyBits = 0x10;
inline constexpr uint32_t Sha2 = 0x20;
inline constexpr uint32_t Restricted = 0x40;
}  // namespace MxCryptoAlgFlags

// One row of the algorithm table (interface id 12).
class MX_EXPORT MxCryptoAlg : public MxObject {
 public:
  virtual uint32_t getAlgId() = 0;
  virtual const MxString& getName() = 0;
  virtual uint32_t getKeyBits() = 0;
  // The software stand-in (an OpenSSL cipher or digest), or null when the provider serves it.
  virtual const void* getSoftwareImpl() = 0;
  virtual uint32_t getFlags() = 0;
  virtual uint32_t getVersionNeeded() = 0;

 protected:
  ~MxCryptoAlg() = default;
};

// Interface id 13.
class MX_EXPORT MxCryptoAlgIterator : public MxObject {
 public:
  virtual void reset() = 0;
  // The next algorithm, or empty at the end.
  virtual MxPtr<MxCryptoAlg> next() = 0;

 protected:
  ~MxCryptoAlgIterator() = default;
};

// Interface id 15.
class MX_EXPORT MxCryptoProvider : public MxObject {
 public:
  // filter: class bits (0xE000) and type bits (0x1E00) of the algorithm ids wanted; 0: all.
  virtual MxPtr<MxCryptoAlgIterator> createAlgorithmIterator(uint32_t filter) = 0;
  virtual MxPtr<MxCryptoAlg> getAlgorithm(uint32_t algId, uint32_t keyBits) = 0;
  virtual void generateRandom(void* buffer, uint32_t length) = 0;
  // The provider's key object (interface id 122) with a reference for the caller: a
  // certificate's public key; null for a plain provider or a crypto session.
  virtual MxPtr<MxObject> getKey() = 0;
  // The provider handle, acquired on first use; it stays the provider's.
  virtual void* getProviderHandle() = 0;

 protected:
  ~MxCryptoProvider() = default;
};

// A block transform (interface id 17): ciphers in either direction.
class MX_EXPORT MxDataTransform : public MxObject {
 public:
  virtual uint32_t getKind() = 0;
  virtual uint32_t getInputBlockSize() = 0;
  virtual uint32_t getOutputBlockSize() = 0;
  // Answers the bytes written to destination.
  virtual uint32_t transform(const void* source, uint32_t length, void* destination,
                             uint32_t capacity, bool final) = 0;

 protected:
  ~MxDataTransform() = default;
};

class MxCryptoMethod;

// The toolkit's ready-made crypto object (interface id 16).
class MX_EXPORT MxCryptoSimpleSession : public MxObject {
 public:
  virtual MxPtr<MxCryptoAlgIterator> createAlgorithmIterator(uint32_t filter) = 0;
  virtual MxPtr<MxCryptoAlg> getAlgorithm(uint32_t algId, uint32_t keyBits) = 0;
  virtual void generateRandom(void* buffer, uint32_t length) = 0;
  virtual MxPtr<MxCryptoMethod> createCryptoMethod() = 0;

 protected:
  ~MxCryptoSimpleSession() = default;
};

// A simple crypto session limited to the algorithm table rows whose bits are set in the mask
// words (null: every row the provider or the software stand-ins serve). 503 when no provider
// of the provider table can be acquired.
MX_EXPORT MxPtr<MxCryptoSimpleSession>& mxCreateCryptoSimpleSession(
    MxPtr<MxCryptoSimpleSession>& out, const uint32_t* maskWords = nullptr, uint32_t count = 0);
// The name of the first algorithm table row with that id and key bits (any bits for the
// rows found by id alone), or null.
MX_EXPORT const char16_t* mxGetCryptoAlgName(uint32_t algId, uint32_t keyBits);

// The ZIP strong-encryption method (interface id 14): a master method describes how the items
// of an archive are encrypted and holds the master key; a file method, made by the master for
// one item and IV, holds the item's key and password validation data. Persisted as records of
// kind 1 (8 bytes), 2 (the strong-encryption header field) and 3 (the decryption header).
class MX_EXPORT MxCryptoMethod : public MxObject, public MxPersistMemory {
 public:
  // Processing flags: low byte 1 password, 2 certificates, 3 either; 0x4000 and 0x0100 in the
  // high byte.
  virtual void setAlgorithm(uint16_t flags, MxCryptoAlg* algorithm) = 0;
  virtual void setAlgorithmId(uint16_t flags, uint32_t algId, uint32_t keyBits) = 0;
  // 0 ready, 6 a password is needed, 7 a certificate is needed, 103 no algorithm.
  virtual uint32_t getStatus(uint16_t* flags = nullptr) = 0;
  virtual MxPtr<MxCryptoAlg> getAlgorithm() = 0;
  virtual uint32_t getVersionNeeded() = 0;
  virtual uint32_t prepareKey(const void* password, uint32_t length) = 0;
  virtual void setCertificateStore(uint32_t option, void* store) = 0;
  virtual void createFileMethod(MxPtr<MxCryptoMethod>& out, const void* iv, uint32_t ivLength) = 0;
  virtual void createEncryptor(MxPtr<MxDataTransform>& out, const void* iv, uint32_t ivLength) = 0;
  virtual void createDecryptor(MxPtr<MxDataTransform>& out, const void* iv, uint32_t ivLength) = 0;
  // further: cipher bytes that follow the validation data (the item's first block), fed when
  // the decryptor holds a block back.
  virtual bool verifyPassword(MxDataTransform* decryptor, uint32_t furtherLength, const void* further) = 0;
  virtual bool matchesRecord(const void* record, uint32_t length, uint32_t kind) = 0;
  virtual uint16_t getFlags() = 0;

 protected:
  ~MxCryptoMethod() = default;
};
