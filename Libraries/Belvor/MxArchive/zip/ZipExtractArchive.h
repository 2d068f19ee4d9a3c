#pragma once
// The ZIP reader: lists an archive from its central directory into the item tree and hands out
// each item's data raw, decrypted, or decrypted and decoded, verified while it is copied.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxCertificate.h"
#include "MxArchive/MxCrypto.h"
#include "MxArchive/MxZipExtractArchive.h"
#include "archive/ExtractArchive.h"
#include "zip/ZipCentralDirEnd.h"
#include "zip/ZipCentralExtraData.h"
#include "zip/ZipDS.h"
#include "zip/ZipScanStream.h"

class ArchiveContext;
class ObjectVector;
class PasswordCache;
class ZipArchiveItem;


// Statuses of the ZIP reader.
namespace ZipReaderStatus {
inline constexpr uint32_t CrcMismatch = 1002;
inline constexpr uint32_t NotAnArchive = 1009;
inline constexpr uint32_t Renamed = 1010;
inline constexpr uint32_t TooManyItems = 1011;     // more items than the item limit allows
inline constexpr uint32_t TooLarge = 1006;         // an item above the size limit or ratio cap
inline constexpr uint32_t CentralSize = 1100;
inline constexpr uint32_t UnknownMethod = 1106;
inline constexpr uint32_t AuthenticationFailed = 1107;
inline constexpr uint32_t VersionTooNew = 1108;
inline constexpr uint32_t SkippedDataShort = 1112;  // a skipped item's data is cut short
inline constexpr uint32_t MaskedLocalHeader = 1113;  // the central directory is encrypted
inline constexpr uint32_t OpenEndedStored = 1116;  // a stored item whose end cannot be found
}  // namespace ZipReaderStatus

// The largest plain size an item may declare per stored byte before it counts as a bomb
// (deflate reaches about 1,032; the cap leaves room for the other methods).
inline constexpr uint64_t kZipMaxExpansionRatio = 20000;

class ZipExtractArchive;

// The reader's signature-list part (interface id 44): the central signature as a list of at
// most one signer. Read only: add answers 3, remove and clear do nothing.
class ZipCentralSignatureList : public MxSignatureList {
 public:
  explicit ZipCentralSignatureList(ZipExtractArchive& owner) : owner_(owner) {}
  uint32_t add(MxCertificate*, uint16_t, uint32_t, uint32_t) override { return 3; }
  uint32_t count() override;
  // kind: 1 verified, else 2; plus 8 the hash is offered, 0x10 it is not allowed, 0x40 the
  // signature's version is not known.
  MxCertificate* get(MxPtr<MxCertificate>& out, uint32_t index, uint16_t* hashAlgorithm,
                     uint32_t* kind) override;
  void remove(uint32_t) override {}
  void clear() override {}

 private:
  ZipExtractArchive& owner_;
};

class ZipExtractArchive : public ExtractArchive, public MxZipExtractArchive {
 public:
  ZipExtractArchive();
  ~ZipExtractArchive() override;

  void* getInterface(uint32_t id) override;
  uint32_t getFlags() override;
  uint32_t getArchiveType() override { return 0; }
  void openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                      uint32_t openFlags) override;
  uint64_t extractItemToStream(MxObject* context, MxArchiveItem* item, MxStream* output,
                         uint32_t openFlags) override;
  uint64_t copyItemData(MxObject* context, MxArchiveItem* item, MxStream* source,
                        MxStream* destination) override;
  bool readDirectory(MxObject* context) override;
  // In sequential mode: extracts the items as their local headers pass by, front to back;
  // otherwise the base's reading in tree order. Answers the number of items extracted.
  uint32_t enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                          uint32_t openFlags) override;

  // The decoder of the item's method over a stream of its compressed bytes.
  void createItemDecoder(MxPtr<MxStream>& out, MxObject* context, MxStream* stream,
                         MxArchiveItem* item, uint32_t openFlags);
  // The item's data, decrypted when it is encrypted (never null for an encrypted item).
  void openDecryptingStream(MxPtr<MxStream>& out, MxObject* context, MxStream* stream,
                            MxArchiveItem* item);
  void openStrongDecryption(MxPtr<MxStream>& out, MxObject* context, MxStream* stream,
                            ZipArchiveItem* item);

  const ZipCentralDirEnd& getEnd() const { return end_; }
  // The crypto method (with its key prepared) that decrypted the central directory; null when
  // the directory was not encrypted. A writer given it encrypts under the same key.
  MxCryptoMethod* centralDecryptor() const { return centralDecryptor_.get(); }
  // The signing state read with the directory (null before it is read).
  ZipDS* signatureObject() const { return signature_.get(); }
  // The signing state of the writer that has just written this archive: the next
  // readDirectory takes it over (copyState) instead of verifying the central signature again.
  void takeSignatureState(const ZipDS& state);

  // The ZIP part (interface id 34).
  uint16_t getSignatureState() override;
  bool getSigner(MxPtr<MxCertificate>& out) override;
  uint32_t verifySignature(MxObject* context) override;
  void getCertificateStore(MxPtr<MxCertificateStore>& out) override;
  void addCertificate(MxCertificate* certificate) override;
  void getPositionedStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                           uint32_t what) override;
  void getRecipients(MxPtr<MxCertificateStore>& out) override;
  // Bytes in front of the archive that its offsets do not count (a stub prepended later).
  uint64_t getOffsetShift() const { return offsetShift_; }

 protected:
  // Kinds of 4-byte windows of a front-to-back scan.
  enum class ScanWindow { Local, Central, End, Zip64End, OtherPair, Resync };
  // Classifies the window; for Resync, shift is how far it moves (0: read 4 new bytes).
  static ScanWindow classifyWindow(const uint8_t window[4], uint32_t* shift);
  // A central record met outside the central-directory scan: takes out what belongs to the
  // archive's signature state (the signer store and the central signature field).
  void examineCentralRecord(ZipArchiveItem* item);

 private:
  // One local entry of the sequential scan: 0 extracted, 1 skipped, 3 stop, else a status.
  uint32_t extractLocalEntry(MxObject* context, MxEnumerateCallback callback, void* userData,
                             uint32_t openFlags);
  // A central record met in the sequential scan: when it makes a symbolic link of a file
  // extracted earlier in the scan (a ZIP tells a link from a file only there), that item
  // takes the record's attributes, gets its target from what its data were written to
  // (callback phase 3, which may hand back a stream to read them from) and is announced to
  // the callback as a link.
  void reviseScannedItem(ZipArchiveItem& central, MxObject* context, MxEnumerateCallback callback,
                         void* userData);
  // After the data of an item with a data descriptor: reads the descriptor into the item.
  void readTrailingDescriptor(ZipArchiveItem* item, bool openEnded);
  void openCentralDirectoryStream(MxPtr<MxStream>& out, MxObject* context, MxStream* input);
  void scanCentralDirectory(ArchiveContext* context, MxStream* input);
  void readDataLinkTargets();
  void findOffsetShift(MxStream* input);
  void passwordSchemes(MxPtr<MxStream>& out, ArchiveContext* context, MxStream* stream,
                       ZipArchiveItem* item);
  // Whether an item's data decode to its size and CRC through a traditional decryption that
  // passed the header's check (true where they cannot be read twice); leaves the decryption
  // at the start of the data.
  bool traditionalPasswordReads(MxStream* decrypted, MxStream* source, ZipArchiveItem* item);
  MxPtr<PasswordCache> passwordCache(ArchiveContext* context);
  // The methods that opened earlier items with a certificate ("mx_DecryptMethods"), made and
  // registered in the context when it has none.
  MxPtr<ObjectVector> decryptMethods(ArchiveContext* context);

  ZipCentralDirEnd end_;
  ZipCentralExtraData extraData_;
  MxPtr<MxCryptoMethod> centralDecryptor_;  // the key that opened an encrypted central directory
  uint64_t offsetShift_ = 0;
  MxPtr<ZipScanStream> scan_;    // the input while a sequential scan runs
  uint64_t scanDataStart_ = 0;   // where the current item's data began in the scan
  uint64_t scanEntryStart_ = 0;  // where the current local entry's signature began
  // The files the sequential scan extracted, by where their local entries began.
  std::unordered_map<uint64_t, std::pair<MxPtr<ZipArchiveItem>, MxArchiveItem*>> scanned_;
  std::unique_ptr<ZipDS> signature_;
  std::unique_ptr<ZipDS> handedSignature_;  // taken over by the next readDirectory
  ZipCentralSignatureList signatureList_{*this};
};

MxPtr<ZipExtractArchive> createZipExtractArchive();
