#pragma once
// The item of a ZIP archive: one central directory entry, one local header of a sequentially
// read archive, or an entry the writer is about to store. Besides the fields every item has it
// keeps the ZIP header fields, the comment and the extra block, turns itself into its local and
// central header and back, and reads the extra fields it knows (times, Unix data, links,
// encryption, signatures).
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStream.h"
#include "MxArchive/MxString.h"
#include "MxArchive/MxZipArchiveItem.h"
#include "MxArchive/MxSHLink.h"
#include "archive/BaseArchiveItem.h"
#include "crypto/ZipCipherItem.h"

// Write flags of the header writers, for the whole archive.
namespace ZipWriteFlags {
inline constexpr uint32_t Masked = 0x2;       // the central directory is encrypted
inline constexpr uint32_t Reserve = 0x4;      // no header is split between volumes
inline constexpr uint32_t AlwaysZip64 = 0x8;  // every header carries a Zip64 field
}  // namespace ZipWriteFlags

// Item flags of ZIP items, beside those of every item.
namespace ZipItemFlags {
inline constexpr uint16_t Compressed = 0x0100;
inline constexpr uint16_t Encrypted = 0x0200;
inline constexpr uint16_t Signed = 0x0400;
inline constexpr uint16_t Text = 0x0800;
inline constexpr uint16_t Copied = 0x1000;
inline constexpr uint16_t Changed = 0x2000;
inline constexpr uint16_t Link = 0x4000;
}  // namespace ZipItemFlags

// Selector bit of getDataOffset/setDataOffset/getVolume: the central record's place.
inline constexpr uint32_t kZipCentralRecord = 0x1000;

// A header prepared before it is written, so that the writer knows its exact length.
struct LocalHeaderPlan {
  uint32_t total = 0;
  MxBuffer name;
  uint16_t nameLength = 0;
  uint16_t extraLength = 0;   // the item's extra bytes copied into the header
  uint16_t zip64Length = 0;   // with its 4-byte header; 0 for none
  MxBuffer times;             // the NTFS times field for a name beyond ASCII, header included
  uint16_t timesLength = 0;
  uint16_t parts = 5;
  uint32_t writeFlags = 0;
};

struct CentralHeaderPlan {
  uint32_t total = 0;
  MxBuffer name;
  uint16_t nameLength = 0;
  MxBuffer comment;
  uint16_t commentLength = 0;
  uint16_t extraLength = 0;
  uint16_t zip64Length = 0;
  uint16_t parts = 5;
  uint32_t writeFlags = 0;
};

class ZipDS;
class ZipArchiveItem : public BaseArchiveItem,
                       public MxZipArchiveItem,
                       public MxSHLink,
                       public ZipCipherItem {
 public:
  ZipArchiveItem();
  // A copy for another archive: keeps the central position, drops the data-descriptor bit
  // unless the item is traditionally encrypted (its check byte depends on that bit).
  explicit ZipArchiveItem(const ZipArchiveItem& other);
  ~ZipArchiveItem() override;

  int32_t addRef() override { return BaseArchiveItem::addRef(); }
  int32_t release() override { return BaseArchiveItem::release(); }
  void* getInterface(uint32_t id) override;

  // MxArchiveItem / MxArchiveItemUpdate.
  uint32_t getAttributes() override;
  uint32_t getCrc() override { return crc_; }
  uint64_t getCompressedSize() override { return BaseArchiveItem::getCompressedSize(); }
  const char16_t* getComment() override { return comment_.str(); }
  uint32_t getMethod() override;
  const char16_t* getMethodName(MxString& out) override;
  MxDate& getDate(MxDate& out, uint32_t kind) override;
  uint16_t getEncryption(uint16_t* bits, uint16_t* flags) override;
  const char16_t* getEncryptionName(MxString& out) override;
  void getStat(MxStat& stat, uint32_t options, MxArchiveFolder* stopAt) override;
  uint64_t getDataOffset(uint32_t selector) override;
  uint32_t getVolume(uint32_t selector) override;
  uint32_t getInfoMask() override;
  void setMethod(uint32_t method) override;
  void setComment(const char16_t* text) override;
  void setEncryption(uint16_t kind, uint16_t bits, uint16_t flags) override;
  uint16_t setFlags(uint16_t bits, uint16_t mask) override;
  void applyOptions(MxItemOptions* options) override;
  // The method, with general purpose bits 1 and 2 telling its level for deflate, deflate64 and
  // bzip2 (1 super fast, 2 fast, 9 maximum, others normal).
  void applyCompressMethod(uint32_t method, uint16_t level);
  void setStat(const MxStat& stat, uint32_t options) override;
  void setDataOffset(uint64_t offset, uint32_t volume, uint32_t selector) override;

  // MxZipArchiveItem.
  uint32_t addSignature(MxObject* certificate, uint16_t hashAlgorithm, const void* data,
                        uint32_t length) override;
  uint32_t getSignatureCount() override;
  MxObject* getSigner(MxObject** out, uint32_t index, uint16_t* hashAlgorithm,
                      uint32_t* flags) override;
  uint32_t removeSignature(uint32_t index) override;
  void removeAllSignatures() override;
  uint32_t getSignatureState() override;
  uint16_t getGeneralFlags() override { return generalFlags_; }
  uint16_t getInternalAttributes() override { return internalAttributes_; }
  uint16_t getVersionMadeBy() override { return versionMadeBy_; }
  uint16_t getVersionNeeded() override { return versionNeeded_; }
  MxObject* getSignerCertificates(MxObject** out) override;
  uint32_t getRecipientList(uint16_t* hashAlgorithm, uint16_t* hashSize,
                            MxBuffer& hashes) override;
  const uint8_t* getExtraData() override;
  uint32_t getExtraLength() override { return extraLength_; }
  const uint8_t* nextExtraField(const uint8_t* position, uint16_t* id, uint32_t* size,
                                uint32_t* remaining) override;
  void setExtraField(uint16_t id, const void* data, uint32_t size) override;
  void addExtraField(uint16_t id, const void* data, uint32_t size) override;
  void removeExtraField(uint16_t id) override;

  // MxSHLink: 0 no link, 1 a symbolic link, 2 a hard link; a kind is reported only when the
  // block holds the link's data.
  uint32_t getLinkKind() override;
  // The link's target name; answers the link kind (0 with an empty name for none).
  uint32_t getLinkPath(MxString& out) override;
  MxArchiveItem* resolveLink(bool allowInside) override;

  // Header records.
  void computeVersionNeeded(uint16_t minimum);
  uint32_t prepareLocalHeader(LocalHeaderPlan& plan, uint16_t parts, uint32_t margin,
                              uint32_t writeFlags, uint32_t codePage);
  uint32_t writeLocalHeaderRecord(MxStream* stream, LocalHeaderPlan& plan);
  uint32_t writeLocalHeader(MxStream* stream, uint16_t parts, uint32_t writeFlags,
                            uint32_t codePage);
  uint32_t writeLocalHeaderWithExtra(MxStream* stream, uint8_t* extra, uint32_t extraLength,
                                     uint32_t writeFlags, uint32_t codePage);
  uint32_t prepareCentralHeader(CentralHeaderPlan& plan, uint16_t parts, uint32_t writeFlags,
                                uint32_t codePage);
  uint8_t* writeCentralHeader(uint8_t* out, const CentralHeaderPlan& plan);
  void readLocalHeader(MxStream* stream, uint32_t options, uint32_t codePage);
  void readCentralHeader(MxStream* stream, uint32_t options, uint32_t codePage);
  uint32_t skipLocalHeader(MxStream* stream, bool checkFlags);
  uint32_t readLocalExtra(MxStream* stream, MxBuffer& out);
  uint32_t readDataDescriptor(MxStream* stream, bool zip64, MxBuffer& out);

  // Plain operations of the writer, the readers and the ciphers.
  void setCrc(uint32_t crc) { crc_ = crc; }
  void setTextMode(uint32_t kind);
  // ZipCipherItem: the item as the ZIP ciphers read it.
  uint32_t getDosDateTime() override;
  uint32_t getEncryption(uint32_t* keyBits, uint32_t* flags) override;
  bool isEncrypted() const { return generalFlags_ & 0x1; }
  bool isStrongEncrypted() const { return (generalFlags_ & 0x41) == 0x41; }
  bool isPatched() const { return generalFlags_ & 0x20; }
  bool isWinZipAes() const { return method_ == 99; }
  bool shouldCheckCrc();
  bool isSignedBy(MxObject* certificate, uint16_t hashAlgorithm);
  // The signing state of the item's archive (a ZIP reader's or writer's), or null.
  ZipDS* signatureState();
  void updateItemFlags();
  // Unix information from the 0x000D field, or converted from Info-ZIP fields.
  bool getUnixInfo(uint16_t mask, MxStat& stat);

  void setGeneralFlags(uint16_t flags) { generalFlags_ = flags; }
  void setInternalAttributes(uint16_t attributes) { internalAttributes_ = attributes; }
  void setVersionMadeBy(uint16_t version) { versionMadeBy_ = version; }
  uint32_t getRawMethod() const { return method_; }
  // A symbolic link of a Unix host without its target in an extra field (zip -y) holds the
  // target as its data: the reader reads it and hands it here.
  bool wantsDataLinkTarget();
  void setDataLinkTarget(const MxString& target) { dataLinkTarget_ = target; }
  // The central record of this item, met after its local entry in a front-to-back scan, says
  // it is a symbolic link: the item takes the record's attributes and maker's system and
  // answers true. Any other record leaves the item as it is (false).
  bool takeLinkRecord(ZipArchiveItem& central);

 private:
  void interpretHeader(const uint8_t* name, uint32_t nameLength, const uint8_t* comment,
                       uint32_t commentLength, uint32_t codePage, uint32_t zip64Escapes);
  void setHeaderName(const MxString& name);
  void storeExtra(const uint8_t* data, uint32_t length);
  // The length by reference: callers pass the one their block builder fills.
  void replaceBlock(uint8_t* block, const uint32_t& length);
  const uint8_t* findField(uint16_t id, uint32_t* length);
  void writeNtfsTimes(const MxStat& stat);
  void writeUnixField(const MxStat& stat);
  bool readFileTimes(MxStat& stat, uint16_t wanted);
  MxString pathForHeader();

  uint64_t centralOffset_ = 0;
  uint32_t centralVolume_ = 0;
  uint32_t method_ = 8;
  uint32_t crc_ = 0;
  uint16_t versionMadeBy_ = 0x0040;
  uint16_t versionNeeded_ = 10;
  uint16_t generalFlags_ = 0;
  uint16_t internalAttributes_ = 0;
  MxString comment_;
  MxBuffer extra_;
  uint32_t extraLength_ = 0;
  bool centralRead_ = false;
  MxString dataLinkTarget_;
};

MxPtr<ZipArchiveItem> createZipArchiveItem();
MxPtr<ZipArchiveItem> copyZipArchiveItem(const ZipArchiveItem& other);
