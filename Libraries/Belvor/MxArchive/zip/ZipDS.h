#pragma once
// The signing state of one ZIP archive: the certificates of its signers (0x0014), the central
// signature (0x0016 and the signature record after the central directory), and the item
// signatures (0x0015, one per signer and hash algorithm). The writer signs items with it; the
// reader loads the fields and verifies, reporting each outcome to the archive listeners.
//
// A signature counts as verified (0) only when its bytes match, its signer chains to a trusted
// root and is valid now, and its hash is not a weak one; each other outcome has its status.
#include <cstdint>
#include <vector>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxCertificate.h"
#include "MxArchive/MxHash.h"
#include "MxArchive/MxPtr.h"
#include "crypto/CAVMethod.h"

class ArchiveContext;
class MxArchiveOptions;
class MxItemOptions;
class MxStream;
class ZipArchiveItem;
class ZipCentralExtraData;

// The central signature record between the central directory and the end records: its
// signature (0x05054B50), the size of its data, then the data (the persisted central
// signature).
struct ZipDigitalSignature {
  static constexpr uint32_t kHeaderSize = 6;
  uint16_t dataSize = 0;

  void writeHeader(uint8_t* out) const;
  // False when the bytes are no header of this record.
  bool readHeader(const uint8_t* head);
};

namespace ZipSignStatus {
inline constexpr uint32_t Verified = 0;
inline constexpr uint32_t Mismatch = 5;             // the signature does not match the data
inline constexpr uint32_t HashNotAllowed = 510;     // not allowed in the session's crypto mode
inline constexpr uint32_t NoSignature = 1105;       // no signature or no signer certificate
inline constexpr uint32_t UnknownHash = 1110;       // unknown or not computed
inline constexpr uint32_t UnknownVersion = 1111;    // the record has an unknown version
inline constexpr uint32_t Damaged = 1117;           // the signature data is damaged
inline constexpr uint32_t UntrustedSigner = 1118;   // matches, but the signer has no trusted chain
inline constexpr uint32_t SignerNotValid = 1119;    // matches, but the signer is expired or not yet valid
inline constexpr uint32_t WeakHash = 1120;          // matches a trusted signer, over SHA-1 or MD5
}  // namespace ZipSignStatus

// Hash algorithm ids of the signatures.
namespace ZipSignHash {
inline constexpr uint16_t Md5 = 0x8003;
inline constexpr uint16_t Sha1 = 0x8004;
inline constexpr uint16_t Sha256 = 0x800C;
inline constexpr uint16_t Default = Sha256;
}  // namespace ZipSignHash

class ZipDS {
 public:
  // State flags.
  static constexpr uint32_t kCentralField = 0x001;
  static constexpr uint32_t kStoreLoaded = 0x002;
  static constexpr uint32_t kVersionKnown = 0x004;
  static constexpr uint32_t kHashOffered = 0x008;
  static constexpr uint32_t kSignerFound = 0x010;
  static constexpr uint32_t kVerified = 0x020;
  static constexpr uint32_t kSignerInvalid = 0x040;
  static constexpr uint32_t kHashNotAllowed = 0x080;
  static constexpr uint32_t kDamaged = 0x100;

  // Listener operations.
  static constexpr int32_t kOpReport = 20;
  static constexpr int32_t kOpVerifyStatus = 21;
  static constexpr int32_t kOpValidity = 22;
  static constexpr int32_t kOpSignRecord = 29;
  static constexpr int32_t kOpSignItem = 30;

  struct Signer {
    uint16_t hashAlgorithm = ZipSignHash::Default;
    MxPtr<MxCertificate> certificate;
  };

  explicit ZipDS(MxObject* session);
  ~ZipDS();
  ZipDS(const ZipDS&) = delete;
  ZipDS& operator=(const ZipDS&) = delete;

  // Reading. Takes 0x0014 and 0x0016 out of the first item's block; answers the flags.
  uint32_t loadFromItem(ZipArchiveItem* item);
  // The same from the archive extra data record of a compressed or encrypted central
  // directory, which also carries the recipient store (0x0019); all three are taken out.
  uint32_t loadFromExtraRecord(ZipCentralExtraData* record);
  // Verifies every 0x0015 field of an extracted item against the hashes of its data and
  // reports each outcome; answers the status of each field in order.
  std::vector<uint32_t> verifyItemSignatures(ArchiveContext* context, const char16_t* name,
                                             ZipArchiveItem* item, MxHashStream* hashes);
  // Reads the signature record at the stream's position (at most available bytes belong to
  // the central directory there) and verifies it against the hash of the central directory;
  // reports the outcome. Answers the status of the central signature.
  uint32_t readSignatureRecord(ArchiveContext* context, const char16_t* name, MxStream* stream,
                               MxHash* hash, uint64_t available);
  // The status of the central signature as it was read, reported to the listeners once more.
  uint32_t reportCentralSignature(ArchiveContext* context, const char16_t* name);
  // The status of the central signature without a report.
  uint32_t centralStatus() const;
  MxCertificate* getSigner() const { return signer_.get(); }
  uint64_t getRecordOffset() const { return recordOffset_; }
  uint32_t getRecordVolume() const { return recordVolume_; }
  // The hash algorithms of the item's complete 0x0015 records (to compute while extracting).
  static std::vector<uint16_t> itemHashAlgorithms(ZipArchiveItem* item);
  // One signature: status as above; the flags get kVerified and kSignerInvalid as found.
  uint32_t verify(ArchiveContext* context, MxCertificate* certificate, MxHash* hash,
                  const MxBuffer& signature, uint16_t hashAlgorithm, uint32_t* flags);

  // Writing. The signers of the next item (an algorithm of 0 means the default); their
  // hashes are registered with the writer's hash stream.
  void prepareItemSigners(ZipArchiveItem* item, MxHashStream* hashes,
                          const std::vector<Signer>& signers);
  // After the data: one 0x0015 field per prepared signer; failures are reported as op 30.
  void signItem(ArchiveContext* context, MxObject* archive, ZipArchiveItem* item,
                MxHashStream* hashes);
  // The signers of the item options' signature list when their store flags ask for it
  // (bit 0x02); bit 0x80 asks for placeholder signatures.
  void prepareItemSigners(ZipArchiveItem* item, MxHashStream* hashes, MxItemOptions* options);
  void setPlaceholderSignatures(bool on) { placeholder_ = on; }

  // The central signer (the first of the archive options' signature list when their signing
  // flags have bit 0x04): the signer and its chain go into the store, out receives the 0x0016
  // data (signer and hash algorithm, no signature). Answers its length, 0 without a signer.
  uint32_t prepareCentralSignature(MxArchiveOptions* options, MxBuffer& out);
  // The hash algorithm of the central signature (0 when nothing is to be signed).
  uint16_t centralHashAlgorithm() const { return signer_ ? central_.hashAlgorithm : 0; }
  // The data of a store field (0x0014 signers, 0x0019 recipients): a word 1 and the saved
  // store; empty without that store.
  void storeFieldData(uint16_t fieldId, MxBuffer& out);
  // After the central directory: signs the hash of the central directory and writes the
  // signature record to stream. Answers the bytes written (0 when nothing is signed or
  // signing failed; failures are reported as op 29).
  uint32_t writeSignatureRecord(ArchiveContext* context, MxObject* archive, MxHashStream* hashes,
                                MxStream* stream);
  // Every certificate of source into the signer store (0x0014) or the recipient store (0x0019).
  void addCertificates(uint16_t fieldId, MxCertificateStore* source);
  void setRecipientStore(MxCertificateStore* store) { recipients_ = store; }
  MxCertificateStore* getRecipientStore() const { return recipients_.get(); }
  // Drops both stores (an archive without items has nothing signed).
  void dropStores();
  void releaseCertificates() { used_.clear(); }
  // A certificate that signed something in this archive: kept with its chain in the store.
  void addSigner(MxCertificate* certificate) { addWithChain(certificate); }
  // The certificate and its issuer chain into the store (made when missing), each unless the
  // store holds it already.
  void addToStore(MxCertificate* certificate) { addChainToStore(certificate); }
  // Takes over the stores, the central signature, its signer, the record position, the flags
  // and the outcome of the central signature (a writer hands what it signed to the reader of
  // the archive it wrote, which then need not verify it again). The signer is the one of the
  // copied store when the store holds it.
  void copyState(const ZipDS& other);

  MxCertificateStore* getStore() const { return store_.get(); }
  // The certificate store, made when missing.
  MxCertificateStore* store();
  uint32_t getFlags() const { return flags_; }
  const CAVMethod& getCentralSignature() const { return central_; }

 private:
  void addWithChain(MxCertificate* certificate);
  // A store field (a word 1, then the saved store) into into; flag is set when it loads.
  void loadStoreField(const uint8_t* data, uint32_t size, MxPtr<MxCertificateStore>& into,
                      uint32_t flag);
  void loadCentralField(const uint8_t* data, uint32_t size);
  void addChainToStore(MxCertificate* certificate);
  MxPtr<MxCertificate> findSigner(const CAVMethod& record);
  bool isAllowed(uint16_t hashAlgorithm, bool* known);
  void report(ArchiveContext* context, MxObject* archive, MxCertificate* certificate,
              uint32_t status, uint32_t validity);

  MxPtr<MxObject> session_;
  MxPtr<MxCertificateStore> store_;
  MxPtr<MxCertificateStore> recipients_;
  CAVMethod central_;
  MxPtr<MxCertificate> signer_;
  uint32_t flags_ = 0;
  uint32_t verifiedStatus_ = ZipSignStatus::Mismatch;  // the outcome when kVerified is set
  uint64_t recordOffset_ = 0;
  uint32_t recordVolume_ = 0;
  std::vector<Signer> itemSigners_;
  std::vector<MxPtr<MxCertificate>> used_;
  bool placeholder_ = false;
};
