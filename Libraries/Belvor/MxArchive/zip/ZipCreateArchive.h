#pragma once
// The ZIP writer: writes a new ZIP archive onto an output stream, item by item, each with its
// local header, compressed and encrypted as its item options ask, and ends it with the central
// directory and the end records. Positional on a seekable output (each local header is
// rewritten with the real sizes and CRC once the data are written); sequential otherwise (an
// item's data go through a temporary file first). No data descriptors are written.
#include <cstdint>
#include <memory>
#include <vector>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxCompressStream.h"
#include "MxArchive/MxCrypto.h"
#include "MxArchive/MxHash.h"
#include "MxArchive/MxExtractArchive.h"
#include "archive/CreateArchive.h"
#include "zip/ObjectVector.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipCentralExtraData.h"
#include "zip/ZipDS.h"

#include "core/ProgressStream.h"

namespace ZipWriterStatus {
// Encryption was asked for and no password (nor recipient) was given: nothing is written in
// the clear in its place.
inline constexpr uint32_t NoEncryptionKey = 1014;
// The item's sizes outgrew what its local header can hold and the data cannot be written again.
inline constexpr uint32_t HeaderTooSmall = 1015;
}  // namespace ZipWriterStatus

class ZipCreateArchive : public CreateArchive {
 public:
  friend MxPtr<ZipCreateArchive> createZipCreateArchive();
  ~ZipCreateArchive() override;

  void* getInterface(uint32_t id) override;
  uint32_t getArchiveType() override { return 0; }

  MxArchiveItem* createItemStream(MxArchiveContext* context, const MxStat& stat,
                                  MxArchiveFolder* parent, MxPtr<MxStream>& out,
                                  MxItemOptions* options) override;
  int32_t closeItemStream(MxArchiveContext* context, bool done) override;
  MxArchiveItem* addItem(MxArchiveContext* context, const MxStat& stat, MxArchiveFolder* parent,
                         MxStream* data, MxItemOptions* options) override;
  MxArchiveItem* addFolder(MxArchiveContext* context, const MxStat& stat,
                           MxArchiveFolder* parent, MxItemOptions* options) override;
  MxArchiveItem* addItemFrom(MxArchiveContext* context, MxObject* sourceArchive,
                             MxArchiveItem* sourceItem, MxArchiveFolder* parent,
                             const MxStat* stat, MxItemOptions* options) override;
  int32_t abort(MxArchiveContext* context) override;
  void commit(MxPtr<MxObject>& out, MxArchiveContext* context) override;
  void create(MxObject* session, MxArchiveContext* context, MxStream* output,
              MxArchiveOptions* options, uint32_t flags) override;
  // The archive comment goes into the end record in the OEM code page with a 16-bit length:
  // a text that cannot be held so is refused here (107 no mapping, 102 too long) and the
  // comment stays as it was, so the commit never fails for it.
  void setComment(const char16_t* text) override;
  // Throws what the end record's conversion of the text throws.
  static void checkArchiveComment(const char16_t* text);

  uint32_t getWriteFlags() const { return writeFlags_; }
  uint32_t getCodePage() const { return codePage_; }
  uint64_t getZipItemCount() const { return itemCount_; }
  // The signing state of the archive being written (null before create).
  ZipDS* getSignatureState() const { return signature_.get(); }

  // Hand-over from the archive an update replaces: a certificate store of the old archive
  // copied into a new memory store, as the signer store (kind 20) or the recipient store
  // (kind 25); other kinds do nothing. A null store: 104.
  void setSignatureStore(uint32_t kind, MxCertificateStore* store);
  // Hand-over of the old archive's extra data record (its data, without the record header):
  // the fields go into the record written in front of a compressed or encrypted central
  // directory. The signature object writes its own store and signature fields there, so any
  // such fields in data are dropped. A null pointer or a length of 0: 104.
  void loadArchiveExtraData(const void* data, uint32_t length);
  const ZipCentralExtraData& getArchiveExtraData() const { return extraData_; }

 protected:
  MxPtr<MxStream> reopenVolumes(MxMultiStream* volumes, MxArchiveContext* context) override;
  int32_t deleteVolumes(MxMultiStream* volumes) override;

 private:
  ZipCreateArchive();

  // The archive options' header parts (5 without options).
  uint16_t headerParts() const;
  // The write flags for one record: room is reserved before it only where there are volumes
  // to keep it on (a single file has room for any record).
  uint32_t headerWriteFlags(uint32_t flags) const;
  // Writes the self-extractor stub and options block in front of the archive.
  void writeSfxPrefix(MxObject* engine);

  // Item writing.
  void requireOutput() const;
  MxItemOptions* optionsOr(MxItemOptions* options);
  MxArchiveItem* createItem(const MxStat& stat, MxArchiveFolder* parent, MxItemOptions* options);
  MxCompressMethod chooseMethod(const MxStat& stat, MxItemOptions* options);
  void writeHeaderOnly(MxArchiveContext* context, bool folder, MxItemOptions* options);
  // 0 written, 1 compression did not pay (nothing of it stays), 2 the local header planned
  // without a Zip64 field cannot hold the sizes (nothing stays).
  int writeDataPositional(MxArchiveContext* context, MxStream* data, MxItemOptions* options,
                          const MxCompressMethod& method, uint32_t itemFlags);
  int writeDataSequential(MxArchiveContext* context, MxStream* data, MxItemOptions* options,
                          const MxCompressMethod& method, uint32_t itemFlags);
  // The data chain from source to compressor; answers (plain bytes, compressed bytes).
  void pumpData(MxArchiveContext* context, MxStream* data, MxItemOptions* options,
                const MxCompressMethod& method);
  void openCompressor(MxStream* below, const MxCompressMethod& method);
  void attachHash(MxStream* below, MxItemOptions* options);
  // The CRC and text mode from the item's hash stream; the item's signatures are made here.
  void finishHash(MxArchiveContext* context);
  void prepareBuffer();
  void copyBufferToOutput(MxArchiveContext* context);
  void encryptInPlace(MxArchiveContext* context, uint64_t dataStart);
  void cutOutputAt(uint64_t offset, uint32_t disk);
  void finishItem(bool ok);
  void failItem(MxArchiveContext* context, MxArchiveItem* item, uint32_t status);

  // Copying items of another archive.
  MxArchiveItem* createCopiedItem(ZipArchiveItem* source, const MxStat* stat,
                                  MxArchiveFolder* parent, MxItemOptions* options);
  void copyItemData(MxArchiveContext* context, MxExtractArchive* source, ZipArchiveItem* item,
                    MxItemOptions* options);
  void unwrapWinZipAes(MxArchiveContext* context, MxExtractArchive* source,
                       ZipArchiveItem* sourceItem, uint16_t modes, uint8_t* extra,
                       uint32_t& extraLength);
  void reencryptData(MxArchiveContext* context, MxExtractArchive* source,
                     ZipArchiveItem* sourceItem, MxItemOptions* options);
  // Copy mode 0x4000 with a signature digest asked for: the plain data read once to sign the
  // copied item anew.
  void resignCopiedItem(MxArchiveContext* context, MxExtractArchive* source,
                        ZipArchiveItem* sourceItem, MxItemOptions* options);
  // The certificate store of an archive whose signed item is copied in, kept once.
  void addSourceStore(MxObject* sourceArchive);

  // Encryption set-up.
  void setupItemEncryption(MxArchiveContext* context, MxItemOptions* options);
  bool setupStrongEncryption(MxArchiveContext* context, uint32_t algorithm, uint32_t keyBits,
                             uint32_t flags, MxObject* recipients);
  MxCryptoSimpleSession& cryptoSession();
  ObjectVector& methodCache(MxArchiveContext* context);
  int32_t askPassword(MxArchiveContext* context, uint32_t requestFlags, uint32_t kind,
                      MxBuffer& password);
  void makeFileKey();
  MxPtr<MxStream> openEncryptStream(MxStream* stream);
  MxPtr<MxStream> openTraditionalEncryptStream(MxStream* stream);
  void clearEncryption();

  // Commit.
  uint64_t writeCentralDirectory(MxArchiveContext* context, MxStream* target,
                                 uint32_t startDisk, uint64_t* entriesOnLastDisk,
                                 uint64_t* entries, uint32_t mode);

  uint64_t itemCount_ = 0;
  uint32_t writeFlags_ = 0;
  uint32_t codePage_ = 1;
  MxPtr<MxCompressStream> compress_;
  MxPtr<MxHashStream> hash_;
  MxPtr<MxStream> buffer_;
  MxBuffer password_;
  uint32_t passwordLength_ = 0;
  MxPtr<ZipArchiveItem> current_;
  LocalHeaderPlan plan_;
  MxPtr<MxCryptoSimpleSession> cryptoSession_;
  MxPtr<ObjectVector> methods_;
  MxPtr<MxCryptoMethod> itemMethod_;  // the method of the current item (or central directory)
  MxPtr<MxCryptoMethod> fileKey_;
  MxPtr<MxDataTransform> cipher_;
  MxPtr<MxCryptoMethod> centralMethod_;
  std::vector<uint8_t> decryptionHeader_;
  uint32_t encAlgorithm_ = 0;
  uint32_t encHeaderLength_ = 0;
  // An item whose data the caller writes (createItemStream).
  MxPtr<ProgressStream, MxStream> itemProgress_;
  MxPtr<MxStream> itemEncrypt_;
  uint64_t itemHeaderOffset_ = 0;
  uint32_t itemHeaderDisk_ = 0;
  bool itemHeaderPlaced_ = false;
  bool centralEncrypted_ = false;
  std::unique_ptr<ZipDS> signature_;
  // The certificate stores of archives whose signed items were copied in: their signers join
  // the new archive's signer store at commit, so the copied signatures still find them.
  std::vector<MxPtr<MxCertificateStore>> sourceStores_;
  // The fields of the archive extra data record besides the signature object's own.
  ZipCentralExtraData extraData_;
};

// An empty writer (101 without memory); create starts it.
MxPtr<ZipCreateArchive> createZipCreateArchive();

// A ZIP writer over a new archive file, wrapped for adding files from disk: the file is
// written as a temporary file beside path and takes its name at the commit (a failure leaves
// an existing file of that name as it was). With a volume size in the options (neither 0 nor
// all ones) the archive is split into volumes instead. With a stat, the finished file gets it.
void createZipArchiveFile(MxPtr<MxCreateArchiveFile>& out, MxObject* session,
                          MxArchiveContext* context, const char16_t* path, const MxStat* stat,
                          MxArchiveOptions* options);
