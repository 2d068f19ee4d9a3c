#pragma once
// An item of an in-place update whose data are not in the archive yet: a file or folder added
// since the archive was opened, or a stored item that gets new data. It keeps its own stat, the
// data link that supplies the data at commit, the link of the old data as a fallback, and the
// options it will be written with (DelayItemOptions: method, encryption and item flag word of
// its own, everything else read through to the options of the add or replace call).
#include <cstdint>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveItem.h"
#include "MxArchive/MxCertificate.h"
#include "MxArchive/MxCompressMethod.h"
#include "MxArchive/MxCreateArchive.h"
#include "MxArchive/MxDataLink.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStat.h"

class DelayItemOptions;
class DelayArchiveItem;

// The signature list of the options record: read through to the attached options; changed
// only on a private copy of them.
class DelayOptionSignatures final : public MxSignatureList {
 public:
  explicit DelayOptionSignatures(DelayItemOptions& owner) : owner_(owner) {}
  uint32_t add(MxCertificate* certificate, uint16_t hashAlgorithm, uint32_t reserved, uint32_t flags) override;
  uint32_t count() override;
  MxCertificate* get(MxPtr<MxCertificate>& out, uint32_t index, uint16_t* hashAlgorithm, uint32_t* kind) override;
  void remove(uint32_t index) override;
  void clear() override;

 private:
  MxSignatureList* attachedList();
  DelayItemOptions& owner_;
};

// The item's one list: the signatures its source item carries (when the flag word keeps them,
// 0x0800, and the source is a ZIP item), then those of its options.
class DelayItemSignatures final : public MxSignatureList {
 public:
  explicit DelayItemSignatures(DelayArchiveItem& owner) : owner_(owner) {}
  uint32_t add(MxCertificate* certificate, uint16_t hashAlgorithm, uint32_t reserved, uint32_t flags) override;
  uint32_t count() override;
  MxCertificate* get(MxPtr<MxCertificate>& out, uint32_t index, uint16_t* hashAlgorithm, uint32_t* kind) override;
  void remove(uint32_t index) override;
  void clear() override;

 private:
  DelayArchiveItem& owner_;
};

class DelayItemOptions final : public MxItemOptions {
 public:
  DelayItemOptions();
  // Lives inside its item: not counted.
  int32_t addRef() override { return 0; }
  int32_t release() override { return 0; }
  void* getInterface(uint32_t id) override;

  uint8_t getStoreFlags() override;
  void setStoreFlags(uint8_t) override {}
  int32_t getAttributeKeepMask() override { return -1; }
  void setAttributeKeepMask(int32_t) override {}
  MxCompressMethod& getCompressMethod() override { return method_; }
  uint32_t getCompressMethod(uint16_t* level, uint16_t* options) override;
  void setCompressMethod(const MxCompressMethod& method) override { method_ = method; }
  void setCompressMethod(uint32_t id, uint16_t level, uint16_t options) override;
  void getCompressProfile(MxPtr<MxCompressProfile>& out) override { out.reset(); }
  void setCompressProfile(MxCompressProfile*) override {}
  uint8_t getModeByte() override;
  void setModeByte(uint8_t mode) override;
  uint16_t getEncryption(uint16_t* bits, uint16_t* flags) override;
  // The rule of item options, except that flags 0 become 1.
  void setEncryption(uint16_t algorithm, uint16_t bits, uint16_t flags) override;
  uint8_t getStreamLevel() override;
  void setStreamLevel(uint8_t level) override;
  uint8_t getNameForm() override { return 0; }
  void setNameForm(uint8_t) override {}
  uint16_t getItemFlags() override { return itemFlags_; }
  void setItemFlags(uint16_t flags) override { itemFlags_ = flags; }
  uint8_t getOverwriteMode() override { return 3; }
  void setOverwriteMode(uint8_t) override {}
  uint8_t getDateCheck() override { return 0; }
  void setDateCheck(uint8_t) override {}
  uint8_t getSourceAction() override { return 0; }
  void setSourceAction(uint8_t) override {}
  uint8_t getDateRestoreMask() override { return 7; }
  void setDateRestoreMask(uint8_t) override {}
  uint8_t getPathMode() override { return 3; }
  void setPathMode(uint8_t) override {}
  const char16_t* getBaseFolder() override { return nullptr; }
  void setBaseFolder(const char16_t*) override {}
  void getAttachedObject(MxPtr<MxOptionsAttachment>& out) override;
  void setAttachedObject(MxOptionsAttachment* object) override;
  int32_t callAttached(const char16_t* text, int32_t value) override;
  void reset(uint32_t archiveType) override;
  uint32_t getAttributeSetMask() override { return 0; }
  void setAttributeSetMask(uint32_t) override {}

  // The options of the last add or replace (a new reference); shared stays as it was.
  void attach(MxItemOptions* options) { attached_ = options; }
  MxItemOptions* attached() const { return attached_.get(); }
  void releaseAttached() { attached_.reset(); }
  MxSignatureList& signatures() { return signatures_; }

 private:
  friend class DelayOptionSignatures;
  // A private copy of the attached options before anything is written through to them.
  void detach();

  bool shared_ = true;
  uint16_t algorithm_ = 0;
  uint16_t bits_ = 0;
  uint16_t encFlags_ = 0;
  uint16_t itemFlags_ = 3;
  MxCompressMethod method_;
  MxPtr<MxItemOptions> attached_;
  DelayOptionSignatures signatures_{*this};
};

class DelayArchiveItem final : public MxObjectImpl<MxArchiveItemUpdate> {
 public:
  friend MxPtr<DelayArchiveItem> createDelayArchiveItem(const MxStat& stat);

  void* getInterface(uint32_t id) override;

  void* getArchive() override;
  uint32_t getAttributes() override { return stat_.getAttributes(); }
  uint32_t getCrc() override { return 0; }
  const char16_t* getComment() override;
  uint32_t getMethod() override { return options_.getCompressMethod().getMethodID(); }
  const char16_t* getMethodName(MxString& out) override;
  float getRatio() override { return 0; }
  uint64_t getCompressedSize() override { return stat_.getSize(); }
  MxDate& getDate(MxDate& out, uint32_t kind) override;
  uint16_t getEncryption(uint16_t* bits, uint16_t* flags) override;
  const char16_t* getEncryptionName(MxString& out) override;
  uint16_t getFlags() override;
  bool getPath(MxString& out, MxArchiveFolder* stopAt, bool reset) override;
  const char16_t* getName() override;
  MxArchiveFolder* getParent() override { return parent_; }
  uint64_t getSize() override { return stat_.getSize(); }
  void getStat(MxStat& stat, uint32_t options, MxArchiveFolder* stopAt) override;
  uint64_t getDataOffset(uint32_t) override { return ~0ull; }
  uint32_t getVolume(uint32_t) override { return ~0u; }
  uint32_t getInfoMask() override;

  void setAttributes(uint32_t attributes) override;
  void setMethod(uint32_t id) override { options_.setCompressMethod(id, 0, 0); }
  void setCompressedSize(uint64_t) override {}
  void setComment(const char16_t* comment) override { stat_.setComment(comment); }
  void setDate(const MxDate& date, uint32_t kind) override;
  void setEncryption(uint16_t algorithm, uint16_t bits, uint16_t flags) override {
    options_.setEncryption(algorithm, bits, flags);
  }
  uint16_t setFlags(uint16_t bits, uint16_t mask) override;
  void setName(const char16_t* name) override { stat_.setName(name); }
  void applyOptions(MxItemOptions* options) override;
  void setParent(MxArchiveFolder* parent) override { parent_ = parent; }
  void setSize(uint64_t size) override { stat_.setSize(size); }
  void setStat(const MxStat& stat, uint32_t options) override;
  void setDataOffset(uint64_t, uint32_t, uint32_t) override {}

  // The whole 32-bit flag word (with the after-commit bits).
  uint32_t getAllFlags() const { return flags_; }
  uint32_t setAllFlags(uint32_t bits, uint32_t mask);
  // Compress profile and source action of an add (run after the item is placed).
  void applyAddOptions(MxItemOptions* options, const MxStat& stat);

  MxDataLink* getSource() const { return source_.get(); }
  MxDataLink* getFallbackSource() const { return fallback_.get(); }
  void setSource(MxDataLink* link) { source_ = link; }
  // Both sources become the link (the stored data of a stored item turned pending).
  void setFallbackSource(MxDataLink* link) {
    source_ = link;
    fallback_ = link;
  }
  DelayItemOptions& options() { return options_; }
  const MxStat& stat() const { return stat_; }
  // The source's ZIP item when the flag word keeps its signatures (0x0800), else null.
  MxObject* signedSource();

  // Writes the item into the writer from its source, falling back to the old data; answers
  // 0 or the status of the last failure (4 is thrown as a cancel). A file without any source
  // is written as an empty file.
  uint32_t write(MxArchiveContext* context, MxCreateArchive* writer, MxArchiveFolder* target,
                 const MxStat* stat, MxPtr<MxArchiveItem>& out);
  // For a source file to be removed after the commit: whether the last write took its data
  // from it and it is still as it was when that write began (same size and modify time). A
  // file changed since then, or one whose data could not be read (the old data went in
  // instead), holds what the archive does not, and must stay.
  bool sourceUnchangedSinceWrite(const char16_t* path) const;

 private:
  explicit DelayArchiveItem(const MxStat& stat);
  uint32_t writeFrom(MxDataLink* link, MxArchiveContext* context, MxCreateArchive* writer,
                     MxArchiveFolder* target, const MxStat& stat, MxPtr<MxArchiveItem>& out);

  MxArchiveFolder* parent_ = nullptr;
  MxStat stat_;
  MxPtr<MxDataLink> source_;
  MxPtr<MxDataLink> fallback_;
  // The source file as the last write found it before reading it (valid when seen).
  struct SourceState {
    bool seen = false;
    uint64_t size = 0;
    uint64_t lastWrite = 0;
  } sourceState_;
  DelayItemOptions options_;
  uint32_t flags_ = MxItemFlags::StateNew;
  DelayItemSignatures signatures_{*this};
};

// A new item in state new (0x2) with a copy of the stat (101 without memory).
MxPtr<DelayArchiveItem> createDelayArchiveItem(const MxStat& stat);
