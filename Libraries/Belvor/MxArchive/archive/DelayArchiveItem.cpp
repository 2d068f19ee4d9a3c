/*
 * Holds what an added or replaced item will become, and writes it at commit. applyOptions settles
 * method, encryption and signatures from the caller's options or from the item behind the source
 * link; applyAddOptions brings in the per-file profile and the source action. write then passes
 * stat and options to the source link, and to the fallback link if that fails. The two signature
 * lists store nothing themselves: they look up the attached options, and the source ZIP item, on
 * each call. sourceUnchangedSinceWrite reads state left by the last write, so it has meaning only
 * after one.
 */
#include "archive/DelayArchiveItem.h"

#include <new>

#include "MxArchive/MxArchiveFolder.h"
#include "MxArchive/MxCompressProfile.h"
#include "MxArchive/MxCrypto.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "MxArchive/MxDelayArchive.h"
#include "archive/ArchiveContext.h"
#include "archive/BaseArchiveItem.h"
#include "archive/CreateArchive.h"
#include "archive/EncryptionRule.h"
#include "archive/ItemOptions.h"
#include "MxArchive/MxZipArchiveItem.h"
#include "core/MxThrow.h"
#include "crypto/CertificateID.h"
#include "crypto/CryptoCert.h"
#include "ostplatform/winfs.h"

namespace {

constexpr int32_t kOpSourceFailed = 26;
constexpr uint32_t kCancel = 4;

ArchiveContext* contextOf(MxArchiveContext* context) {
  if (!context) return nullptr;
  // getInterface answers a void pointer, so it is first cast to the interface type it stands for
  // and only then down to the class. A null result means no events are sent, not an error.
  auto* face = static_cast<MxArchiveContext2*>(context->getInterface(MxClsid::ArchiveContext));
  return face ? static_cast<ArchiveContext*>(face) : nullptr;
}

// Same signer: the same issuer and serial number.
bool sameSigner(MxCertificate* a, MxCertificate* b) {
  CryptoCert* x = a ? CryptoCert::from(a) : nullptr;
  CryptoCert* y = b ? CryptoCert::from(b) : nullptr;
  // Without a CryptoCert on both sides there is no issuer or serial to compare, so only the same
  // object counts as equal. Two nulls are equal too.
  if (!x || !y) return a == b;
  CertificateID ix, iy;
  x->getCertificateID(ix);
  y->getCertificateID(iy);
  return ix.isEqual(iy.getIssuer(), iy.getIssuerLength(), iy.getSerial(), iy.getSerialLength());
}

// True when the list holds that signer with that hash algorithm.
bool listHolds(MxSignatureList& list, MxCertificate* certificate, uint16_t hashAlgorithm) {
  const uint32_t n = list.count();
  for (uint32_t i = 0; i < n; ++i) {
    MxPtr<MxCertificate> c;
    uint16_t algorithm = 0;
    list.get(c, i, &algorithm, nullptr);
    // Both parts must match: the same signer with another hash algorithm is a different signature
    // and does not count as held.
    if (algorithm == hashAlgorithm && sameSigner(c.get(), certificate)) return true;
  }
  return false;
}

MxZipArchiveItem* zipFaceOf(MxObject* item) {
  return item ? static_cast<MxZipArchiveItem*>(item->getInterface(MxIid::ZipArchiveItem)) : nullptr;
}

// The signer of a ZIP item's signature (index counts its 0x0015 fields).
MxCertificate* zipSigner(MxZipArchiveItem* zip, MxPtr<MxCertificate>& out, uint32_t index, uint16_t* hashAlgorithm) {
  out.reset();
  MxObject* signer = nullptr;
  zip->getSigner(&signer, index, hashAlgorithm, nullptr);
  if (signer) {
    // out takes its own reference, so the one getSigner handed over is released afterwards.
    // Releasing it first could destroy the certificate before out holds it.
    out = static_cast<MxCertificate*>(signer);
    signer->release();
  }
  return out.get();
}

}  // namespace

// DelayOptionSignatures

MxSignatureList* DelayOptionSignatures::attachedList() {
  MxItemOptions* attached = owner_.attached_.get();
  return attached ? static_cast<MxSignatureList*>(attached->getInterface(MxIid::SignatureList)) : nullptr;
}

uint32_t DelayOptionSignatures::count() {
  MxSignatureList* list = attachedList();
  return list ? list->count() : 0;
}

MxCertificate* DelayOptionSignatures::get(MxPtr<MxCertificate>& out, uint32_t index, uint16_t* hashAlgorithm,
                                          uint32_t* kind) {
  out.reset();
  MxSignatureList* list = attachedList();
  return list ? list->get(out, index, hashAlgorithm, kind) : nullptr;
}

uint32_t DelayOptionSignatures::add(MxCertificate* certificate, uint16_t hashAlgorithm, uint32_t reserved,
                                    uint32_t flags) {
  owner_.detach();
  // Looked up only after detach, because detach may replace the attached options and a list
  // fetched earlier would belong to the old object.
  MxSignatureList* list = attachedList();
  if (!list) MX_THROW(MxStatus::NullObject);
  const uint32_t n = list->add(certificate, hashAlgorithm, reserved, flags);
  // Bit 0x2 marks the options as asking for signatures. getFlags shows it as 0x400, and
  // applyOptions carries signatures over only when it is set.
  owner_.attached_->setStoreFlags(static_cast<uint8_t>(owner_.attached_->getStoreFlags() | 0x2));
  return n;
}

void DelayOptionSignatures::remove(uint32_t index) {
  owner_.detach();
  if (MxSignatureList* list = attachedList()) list->remove(index);
}

void DelayOptionSignatures::clear() {
  owner_.detach();
  if (MxSignatureList* list = attachedList()) list->clear();
}

// DelayItemSignatures

uint32_t DelayItemSignatures::count() {
  MxZipArchiveItem* zip = zipFaceOf(owner_.signedSource());
  return (zip ? zip->getSignatureCount() : 0) + owner_.options().signatures().count();
}

MxCertificate* DelayItemSignatures::get(MxPtr<MxCertificate>& out, uint32_t index, uint16_t* hashAlgorithm,
                                        uint32_t* kind) {
  MxZipArchiveItem* zip = zipFaceOf(owner_.signedSource());
  const uint32_t first = zip ? zip->getSignatureCount() : 0;
  // Source signatures come first in the numbering. With 2 of them, index 1 is read from the ZIP
  // item and index 3 becomes index 1 of the options list. Without a ZIP item first is 0, so this
  // branch cannot be taken with a null zip.
  if (index < first) {
    if (kind) *kind = 0;
    return zipSigner(zip, out, index, hashAlgorithm);
  }
  return owner_.options().signatures().get(out, index - first, hashAlgorithm, kind);
}

uint32_t DelayItemSignatures::add(MxCertificate* certificate, uint16_t hashAlgorithm, uint32_t reserved,
                                  uint32_t flags) {
  // New signatures go to the options and never to the source item. The result is the count of the
  // joined list, not the number the options list answers.
  owner_.options().signatures().add(certificate, hashAlgorithm, reserved, flags);
  return count();
}

void DelayItemSignatures::remove(uint32_t index) {
  MxZipArchiveItem* zip = zipFaceOf(owner_.signedSource());
  const uint32_t first = zip ? zip->getSignatureCount() : 0;
  // An index below first removes the signature from the source ZIP item itself, not just from this
  // view of it. Later indexes then move down by one, so a caller removing several must allow for
  // that.
  if (index < first) zip->removeSignature(index);
  else owner_.options().signatures().remove(index - first);
}

void DelayItemSignatures::clear() {
  if (MxZipArchiveItem* zip = zipFaceOf(owner_.signedSource())) zip->removeAllSignatures();
  owner_.options().signatures().clear();
}

// DelayItemOptions

DelayItemOptions::DelayItemOptions() : method_(MX_CM_DEFLATE) {}

void* DelayItemOptions::getInterface(uint32_t id) {
  if (id == MxIid::ItemOptions) return static_cast<MxItemOptions*>(this);
  if (id == MxIid::SignatureList) return static_cast<MxSignatureList*>(&signatures_);
  return nullptr;
}

uint8_t DelayItemOptions::getStoreFlags() { return attached_ ? attached_->getStoreFlags() : 0; }

uint32_t DelayItemOptions::getCompressMethod(uint16_t* level, uint16_t* options) {
  // Method, level and options come from this record's own method_, not from the attached options,
  // so they can be read with nothing attached.
  if (level) *level = method_.getLevel();
  if (options) *options = method_.getOptions();
  return method_.getMethodID();
}

void DelayItemOptions::setCompressMethod(uint32_t id, uint16_t level, uint16_t options) {
  method_.setMethod(static_cast<MX_COMPRESS_METHOD>(id), level, options);
}

// Answers 2 when nothing is attached. getFlags sets 0x800 only for mode 0, so an item without
// attached options does not get that flag.
uint8_t DelayItemOptions::getModeByte() { return attached_ ? attached_->getModeByte() : 2; }

void DelayItemOptions::setModeByte(uint8_t mode) {
  detach();
  attached_->setModeByte(mode);
}

uint16_t DelayItemOptions::getEncryption(uint16_t* bits, uint16_t* flags) {
  if (bits) *bits = bits_;
  if (flags) *flags = encFlags_;
  return algorithm_;
}

void DelayItemOptions::setEncryption(uint16_t algorithm, uint16_t bits, uint16_t flags) {
  // The helper may adjust the values, so what getEncryption later answers can differ from what was
  // passed in. All three fields are taken from its result together.
  const EncryptionSetting s = makeEncryptionSetting(algorithm, bits, flags, 1);
  algorithm_ = s.algorithm;
  bits_ = s.bits;
  encFlags_ = s.flags;
}

uint8_t DelayItemOptions::getStreamLevel() { return attached_ ? attached_->getStreamLevel() : 0; }

void DelayItemOptions::setStreamLevel(uint8_t level) {
  detach();
  attached_->setStreamLevel(level);
}

void DelayItemOptions::getAttachedObject(MxPtr<MxOptionsAttachment>& out) {
  out.reset();
  if (attached_) attached_->getAttachedObject(out);
}

void DelayItemOptions::setAttachedObject(MxOptionsAttachment* object) {
  detach();
  attached_->setAttachedObject(object);
}

int32_t DelayItemOptions::callAttached(const char16_t* text, int32_t value) {
  if (!text) MX_THROW(MxStatus::InvalidArgument);
  detach();
  return attached_->callAttached(text, value);
}

void DelayItemOptions::reset(uint32_t archiveType) {
  algorithm_ = bits_ = encFlags_ = 0;
  itemFlags_ = 3;
  // Types 0 and 3 start with deflate, type 1 with method 12, and any other type with store. Level
  // and options are 0 in each case.
  if (archiveType == 0 || archiveType == 3) method_.setMethod(MX_CM_DEFLATE, 0, 0);
  else if (archiveType == 1) method_.setMethod(static_cast<MX_COMPRESS_METHOD>(12), 0, 0);
  else method_.setMethod(MX_CM_STORE, 0, 0);
  // With the attached options dropped and shared_ set, the next setter that writes through starts
  // from a newly created record.
  shared_ = true;
  attached_.reset();
}

void DelayItemOptions::detach() {
  // A record that is already private is kept, so a run of setters makes one copy and earlier
  // changes survive. After this call the setters use attached_ without a null check, so each path
  // must leave it filled.
  if (!shared_ && attached_) return;
  MxPtr<ItemOptions> copy = attached_ ? ItemOptions::createCopy(attached_.get()) : ItemOptions::create(0);
  attached_ = MxPtr<MxItemOptions>(static_cast<MxItemOptions*>(copy.get()));
  shared_ = false;
}

// DelayArchiveItem

DelayArchiveItem::DelayArchiveItem(const MxStat& stat) : stat_(stat) {}

MxPtr<DelayArchiveItem> createDelayArchiveItem(const MxStat& stat) {
  auto* item = new (std::nothrow) DelayArchiveItem(stat);
  if (!item) MX_THROW(MxStatus::NoMemory);
  return MxPtr<DelayArchiveItem>(item);
}

void* DelayArchiveItem::getInterface(uint32_t id) {
  switch (id) {
    case MxIid::ArchiveItem:
    case MxIid::ArchiveItemUpdate:
    case MxClsid::DelayArchiveItem:
      return static_cast<MxArchiveItemUpdate*>(this);
    case MxIid::ItemOptions:
      return static_cast<MxItemOptions*>(&options_);
    case MxIid::SignatureList:
      return static_cast<MxSignatureList*>(&signatures_);
    case MxIid::DataLink:
    case MxClsid::DataLinkArchive:
    case MxClsid::DataLinkFile:
    case MxClsid::DataLinkMoniker:
    case MxClsid::DataLinkStream:
      // Link queries are passed to the source, so asking for DataLinkFile tells whether the data
      // come from a file. Without a source the answer is null.
      return source_ ? source_->getInterface(id) : nullptr;
    default:
      return nullptr;
  }
}

void* DelayArchiveItem::getArchive() { return BaseArchiveItem::archiveOf(parent_); }

const char16_t* DelayArchiveItem::getComment() {
  return stat_.getComment().isEmpty() ? nullptr : stat_.getComment().str();
}

const char16_t* DelayArchiveItem::getMethodName(MxString& out) {
  const MxCompressMethod& method = options_.getCompressMethod();
  out = MxCompressMethod::getName(method.getMethodID());
  if (method.getMethodID() == MX_CM_DEFLATE || method.getMethodID() == MX_CM_DEFLATE64) {
    // Only the two deflate methods get a level letter. Levels other than 1, 2 and 9 give N,
    // including the level 0 that setMethod stores.
    switch (method.getLevel()) {
      case 1: out += u"S"; break;
      case 2: out += u"F"; break;
      case 9: out += u"X"; break;
      default: out += u"N"; break;
    }
  }
  return out.str();
}

MxDate& DelayArchiveItem::getDate(MxDate& out, uint32_t kind) {
  stat_.getDate(out, static_cast<MX_DATE_TYPE>(kind));
  return out;
}

uint16_t DelayArchiveItem::getEncryption(uint16_t* bits, uint16_t* flags) {
  return options_.getEncryption(bits, flags);
}

const char16_t* DelayArchiveItem::getEncryptionName(MxString& out) {
  uint16_t bits = 0;
  const uint16_t algorithm = options_.getEncryption(&bits, nullptr);
  out.empty();
  if (algorithm == 1) out = u"Traditional";
  else if (algorithm != 0) {
    const char16_t* name = mxGetCryptoAlgName(algorithm, bits);
    // An algorithm without a known name leaves out empty, the same result as no encryption, so the
    // name cannot be used to test whether the item is encrypted.
    if (name) out = name;
  }
  return out.str();
}

uint16_t DelayArchiveItem::getFlags() {
  // Bits 0x100 to 0x800 are worked out from the options on each call, so stored values for them
  // are masked off first. With stored flags 0x2, a deflate method and encryption set, the answer
  // is 0x302 if no signature or mode bit applies. A folder returns before any of them is added.
  uint16_t f = static_cast<uint16_t>(flags_ & ~0xF00u);
  if (f & MxItemFlags::Folder) return f;
  if (options_.getCompressMethod().getMethodID() != 0) f |= 0x100;
  if (options_.getEncryption(nullptr, nullptr) != 0) f |= 0x200;
  if (options_.getStoreFlags() & 0x3) f |= 0x400;
  if (options_.getModeByte() == 0) f |= 0x800;
  return f;
}

bool DelayArchiveItem::getPath(MxString& out, MxArchiveFolder* stopAt, bool reset) {
  if (reset) out.empty();
  const bool result = BaseArchiveItem::appendParentPath(parent_, out, stopAt);
  out += stat_.getName();
  if (flags_ & MxItemFlags::Folder) out += u"/";
  return result;
}

const char16_t* DelayArchiveItem::getName() { return stat_.getName().str(); }

void DelayArchiveItem::getStat(MxStat& stat, uint32_t options, MxArchiveFolder* stopAt) {
  stat.setUsageMask(0);
  stat.copy(stat_);
  if (options & 1) {
    MxString path;
    getPath(path, stopAt, true);
    stat.setName(path.str());
  }
}

uint32_t DelayArchiveItem::getInfoMask() {
  uint32_t mask = 0xA0063;
  if (source_ && source_->getKind() == MxDataLinkKind::Moniker) {
    const uint16_t word = options_.getItemFlags();
    // For a moniker source, 0x2000 in the flag word keeps mask bit 0x20000 and 0x1000 keeps
    // 0x80000. So word 0x1000 gives 0x80063, word 0x2000 gives 0x20063, and neither gives 0x63,
    // before the date bits are added.
    mask = (word & 0x2000) ? 0xA0063 : 0x80063;
    if (!(word & 0x1000)) mask &= ~0x80000u;
  }
  const uint16_t used = stat_.getUsageMask();
  if (used & MX_STAT_ACCESS_DATE) mask |= 0x4;
  if (used & MX_STAT_CREATE_DATE) mask |= 0x10;
  if (used & MX_STAT_MODIFY_DATE) mask |= 0x8;
  return mask;
}

void DelayArchiveItem::setAttributes(uint32_t attributes) {
  // The folder bit stays as the item's kind says.
  const uint32_t keep = stat_.getAttributes() & 0x10;
  // Passing 0x21 for a folder stores 0x31, and passing 0x30 for a file stores 0x20.
  stat_.setAttributes((attributes & ~0x10u) | keep);
}

void DelayArchiveItem::setDate(const MxDate& date, uint32_t kind) {
  stat_.setDate(date, static_cast<MX_DATE_TYPE>(kind));
}

uint16_t DelayArchiveItem::setFlags(uint16_t bits, uint16_t mask) {
  // The 16-bit mask widens with zeros, so the upper half of the flag word, which this return value
  // cuts off, is not cleared.
  return static_cast<uint16_t>(setAllFlags(bits, mask));
}

uint32_t DelayArchiveItem::setAllFlags(uint32_t bits, uint32_t mask) {
  // Mask names the bits to clear before bits are set: flags 0x2 with bits 0x100 and mask 0x100
  // become 0x102. With mask 0 the call only adds bits.
  flags_ = bits | (flags_ & ~mask);
  return flags_;
}

void DelayArchiveItem::setStat(const MxStat& stat, uint32_t) {
  // Only fields named in the usage mask are taken over; the rest keep their present values, so a
  // partial stat can be applied.
  const uint16_t used = stat.getUsageMask();
  if (used & MX_STAT_NAME) stat_.setName(stat.getName().str());
  if (used & MX_STAT_ATTRIBUTES) stat_.setAttributes(stat.getAttributes());
  if (used & MX_STAT_ACCESS_DATE) stat_.setAccessDate(stat.getAccessDate());
  if (used & MX_STAT_MODIFY_DATE) stat_.setModifyDate(stat.getModifyDate());
  if (used & MX_STAT_CREATE_DATE) stat_.setCreateDate(stat.getCreateDate());
  if (used & MX_STAT_SIZE) stat_.setSize(stat.getSize());
  if (used & MX_STAT_COMMENT) stat_.setComment(stat.getComment().str());
}

void DelayArchiveItem::applyOptions(MxItemOptions* options) {
  if (!options) MX_THROW(MxStatus::InvalidArgument);
  const uint16_t word = options->getItemFlags();
  MxArchiveItem* sourceItem =
      source_ ? static_cast<MxArchiveItem*>(source_->getInterface(MxIid::ArchiveItem)) : nullptr;
  uint16_t bits = 0, flags = 0;
  uint16_t algorithm;
  // With a source item, 0x1000 takes encryption from the options and 0x2000 does the same for the
  // method; a clear bit keeps the source item's value. Word 0x2000 thus gives the new method with
  // the old encryption. Without a source item there is nothing to keep, so both come from the
  // options.
  if (!sourceItem || (word & 0x1000)) algorithm = options->getEncryption(&bits, &flags);
  else algorithm = sourceItem->getEncryption(&bits, &flags);
  options_.setEncryption(algorithm, bits, flags);
  if (!sourceItem || (word & 0x2000)) {
    MxPtr<MxCompressProfile> profile;
    options->getCompressProfile(profile);
    if (profile) options_.setCompressMethod(profile->getCompressMethod());
    else options_.setCompressMethod(options->getCompressMethod());
  } else {
    options_.setCompressMethod(sourceItem->getMethod(), 0, 0);
  }
  // Signatures the record asked for are carried to the new options when the copy keeps and
  // re-signs the item's signatures.
  auto* given = static_cast<MxSignatureList*>(options->getInterface(MxIid::SignatureList));
  const bool keepAndResign = (word & 0x4000) && (word & 0x0800);
  // This must run before attach: mine still reads the previously attached options here, and after
  // attach it would read the given ones, losing the earlier signatures.
  if (given && keepAndResign && (options_.getStoreFlags() & 0x2)) {
    MxSignatureList& mine = options_.signatures();
    for (uint32_t i = 0; i < mine.count(); ++i) {
      MxPtr<MxCertificate> c;
      uint16_t algorithm = 0;
      mine.get(c, i, &algorithm, nullptr);
      if (c && !listHolds(*given, c.get(), algorithm)) given->add(c.get(), algorithm, 0, 0);
    }
  }
  options_.setItemFlags(word);
  options_.attach(options);
  // What the source item already carries is not signed again.
  MxZipArchiveItem* zip = sourceItem && keepAndResign ? zipFaceOf(sourceItem) : nullptr;
  if (zip && sourceItem->getInterface(MxClsid::ZipArchiveItem)) {
    MxSignatureList& mine = options_.signatures();
    // The index moves on only when nothing was removed, since the next entry slides into the freed
    // place. The count is read again each round for the same reason. mine stays usable across
    // remove because it looks up the attached list on each call.
    for (uint32_t i = 0; i < mine.count();) {
      MxPtr<MxCertificate> c;
      uint16_t algorithm = 0;
      mine.get(c, i, &algorithm, nullptr);
      bool carried = false;
      for (uint32_t k = 0, n = zip->getSignatureCount(); k < n && !carried; ++k) {
        MxPtr<MxCertificate> s;
        uint16_t a = 0;
        zipSigner(zip, s, k, &a);
        carried = a == algorithm && s && sameSigner(s.get(), c.get());
      }
      if (carried) mine.remove(i);
      else ++i;
    }
  }
}

MxObject* DelayArchiveItem::signedSource() {
  // Bit 0x0800 is the switch for the joined signature list: while it is clear, DelayItemSignatures
  // shows and changes only the options' signatures.
  if (!(options_.getItemFlags() & 0x0800) || !source_) return nullptr;
  auto* item = static_cast<MxArchiveItem*>(source_->getInterface(MxIid::ArchiveItem));
  return item && item->getInterface(MxClsid::ZipArchiveItem) ? item : nullptr;
}

void DelayArchiveItem::applyAddOptions(MxItemOptions* options, const MxStat& stat) {
  if (!options) return;
  if (!(flags_ & MxItemFlags::Folder)) {
    MxPtr<MxCompressProfile> profile;
    options->getCompressProfile(profile);
    // The profile chooses a method for this particular stat, replacing the general one set by
    // applyOptions. Folders have no data to compress and are passed over.
    if (profile) options_.setCompressMethod(profile->getMethodFor(stat));
  }
  const uint8_t action = options->getSourceAction();
  if (action == 0) return;
  // Deleting wins over clearing the attribute: action 3 sets only DeleteSource. Bit 0x1 takes
  // effect only when the stat really carries attributes and 0x20 is among them.
  if (action & 0x2) flags_ |= MxDelayItemFlags::DeleteSource;
  else if ((action & 0x1) && (stat.getUsageMask() & MX_STAT_ATTRIBUTES) && (stat.getAttributes() & 0x20))
    flags_ |= MxDelayItemFlags::ClearArchiveBit;
}

uint32_t DelayArchiveItem::writeFrom(MxDataLink* link, MxArchiveContext* context,
                                     MxCreateArchive* writer, MxArchiveFolder* target,
                                     const MxStat& stat, MxPtr<MxArchiveItem>& out) {
  const uint32_t status = link->addTo(context, writer, &stat, target, &options_, out);
  if (status == 0) {
    // Success without an item is turned into a failure, so write goes on to the fallback instead
    // of reporting an item that does not exist.
    if (!out) return MxStatus::NullObject;  // the writer dropped the item
    // The options are brought into line with the written item: if it came out without encryption
    // or signatures, the item must not go on reporting them.
    if (!(out->getFlags() & 0x200)) options_.setEncryption(0, 0, 0);
    if (!(out->getFlags() & 0x400)) options_.releaseAttached();
  }
  return status;
}

uint32_t DelayArchiveItem::write(MxArchiveContext* context, MxCreateArchive* writer,
                                 MxArchiveFolder* target, const MxStat* given,
                                 MxPtr<MxArchiveItem>& out) {
  out.reset();
  if (!writer) MX_THROW(MxStatus::InvalidArgument);
  // Worked on as a copy, because the size may be set to 0 below and neither the caller's stat nor
  // the item's own may change.
  MxStat stat = given ? *given : stat_;
  if (!source_) {
    if (flags_ & MxItemFlags::Folder) {
      out = writer->addFolder(context, stat, target, &options_);
      return 0;
    }
    // Nothing to read from: the file is written empty rather than left out.
    stat.setSize(0);
    out = writer->addItem(context, stat, target, nullptr, &options_);
    return out ? 0 : MxStatus::NullObject;
  }
  ArchiveContext* notify = contextOf(context);
  MxObject* archive = static_cast<MxObject*>(getArchive());
  MxString name;
  sourceState_ = SourceState{};
  if ((flags_ & MxDelayItemFlags::DeleteSource) && source_->getInterface(MxClsid::DataLinkFile)) {
    // Size and time are taken before the data are read, so a change made during the read also
    // shows up later as a difference. If they cannot be read, seen stays false and the file does
    // not count as unchanged.
    ostp::AttributeData data;
    source_->getName(name);
    if (!name.isEmpty() && ostp::getAttributeData(name.str(), &data))
      sourceState_ = SourceState{true, data.size, data.lastWriteTime};
  }
  uint32_t status = writeFrom(source_.get(), context, writer, target, stat, out);
  if (status == 0) return 0;
  // What goes into the archive now is not the source's data: the source must stay.
  sourceState_ = SourceState{};
  // An abort status ends the whole write by a throw; other failures are reported to the context
  // and may still be made good by the fallback.
  if (CreateArchive::isAbortStatus(status)) MX_THROW(status);
  if (notify &&
      notify->notifyEvent(archive, static_cast<MxArchiveItemUpdate*>(this), kOpSourceFailed,
                          source_->getName(name), status) == static_cast<int32_t>(kCancel))
    MX_THROW(kCancel);
  // After setFallbackSource both links are the same object, and trying it a second time would only
  // repeat the failure.
  if (fallback_ && fallback_.get() != source_.get()) {
    const uint16_t word = options_.getItemFlags();
    // The mask clears 0x0800 and the bits above it for this attempt, so 0x7803 becomes 0x0003 and
    // signedSource answers null. The word is put back on success, failure and exception alike,
    // since later calls still depend on it.
    options_.setItemFlags(word & 0x07FF);
    try {
      status = writeFrom(fallback_.get(), context, writer, target, stat, out);
    } catch (...) {
      options_.setItemFlags(word);
      throw;
    }
    options_.setItemFlags(word);
    if (status == 0) return 0;
    if (CreateArchive::isAbortStatus(status)) MX_THROW(status);
    if (notify &&
        notify->notifyEvent(archive, static_cast<MxArchiveItemUpdate*>(this), kOpSourceFailed,
                            fallback_->getName(name), status) == static_cast<int32_t>(kCancel))
      MX_THROW(kCancel);
  }
  // The status is that of the last link tried: the fallback's if it was used, otherwise the
  // source's.
  return status;
}

bool DelayArchiveItem::sourceUnchangedSinceWrite(const char16_t* path) const {
  ostp::AttributeData now;
  // Each condition must hold. A null path, a file that cannot be queried, or a write that took the
  // fallback data gives false, and so does an equal size with a different write time.
  return sourceState_.seen && path && ostp::getAttributeData(path, &now) &&
         now.size == sourceState_.size && now.lastWriteTime == sourceState_.lastWrite;
}
