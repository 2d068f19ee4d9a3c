// The ZIP reader: opening, the end records and the scan of the central directory.
#include "zip/ZipExtractArchive.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "MxArchive/MxException.h"
#include "MxArchive/MxHash.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "codec/DeflateExtractStream.h"
#include "codec/VeskImplodeExtractStream.h"
#include "core/MxThrow.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipBytes.h"
#include "zip/ZipMultiStream.h"
#include "zip/ZipStatus.h"

namespace {

constexpr int32_t kOpReadDirectory = 10;
constexpr int32_t kOpVersion = 23;
constexpr int32_t kOpRenamed = 28;
constexpr uint32_t kCancel = 4;

bool isPassedOn(uint32_t status) {
  return status == 4 || (status >= 6 && status <= 11) || status == MxStatus::ForeignException ||
         (status >= 500 && status <= 511) || status == ZipReaderStatus::TooManyItems;
}

uint32_t readU32(MxStream* s, bool* ok) {
  uint8_t b[4];
  uint32_t got = 0;
  while (got < 4) {
    const uint32_t n = s->read(b + got, 4 - got);
    if (n == 0) break;
    got += n;
  }
  *ok = got == 4;
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void cancelOn(int32_t answer) {
  if (answer == MxListenerAnswer::Cancel) MX_THROW(kCancel);
}

// Sits in the hash stream over a plain central directory: counts every byte read through it
// and keeps the first record's bytes until the record names the signature's hash algorithm
// (its 0x0016 field). Once given that hash it seeds it with the kept bytes and feeds it all
// that follows, on whatever volume the records are.
class CentralTap : public MxObjectImpl<MxHash> {
 public:
  uint16_t getAlgorithm() override { return 0; }
  void update(const void* data, uint32_t length) override {
    count_ += length;
    if (hash_) {
      hash_->update(data, length);
    } else if (keeping_) {
      const auto* p = static_cast<const uint8_t*>(data);
      kept_.insert(kept_.end(), p, p + length);
    }
  }
  void getValue(MxBuffer& out) override { out.allocate(0); }
  void setValue(const void*, uint32_t) override {}
  void reset() override {}

  // After the first record: the hash that follows the rest of the directory, or none.
  void startHash(MxPtr<MxHash> hash) {
    if (hash) hash->update(kept_.data(), static_cast<uint32_t>(kept_.size()));
    hash_ = std::move(hash);
    keeping_ = false;
    std::vector<uint8_t>().swap(kept_);
  }
  MxHash* hash() const { return hash_.get(); }
  uint64_t count() const { return count_; }

 private:
  MxPtr<MxHash> hash_;
  std::vector<uint8_t> kept_;
  bool keeping_ = true;
  uint64_t count_ = 0;
};

}  // namespace

ZipExtractArchive::ZipExtractArchive() : end_(1) {}

ZipExtractArchive::~ZipExtractArchive() = default;

MxPtr<ZipExtractArchive> createZipExtractArchive() {
  auto* reader = new (std::nothrow) ZipExtractArchive();
  if (!reader) MX_THROW(MxStatus::NoMemory);
  return MxPtr<ZipExtractArchive>(reader);
}

void* ZipExtractArchive::getInterface(uint32_t id) {
  switch (id) {
    case MxClsid::ZipExtractArchive:
      return this;
    case MxIid::ZipCentralEnd:
    case MxIid::ZipCentralEndCompress:
      return end_.getInterface(id);
    case MxIid::ZipExtract56:
      return static_cast<MxZipCentralExtraData*>(&extraData_);
    case MxIid::ZipExtract34:
      return static_cast<MxZipExtractArchive*>(this);
    case MxIid::SignatureList:
      return static_cast<MxSignatureList*>(&signatureList_);
    default:
      return ExtractArchive::getInterface(id);
  }
}

uint32_t ZipExtractArchive::getFlags() {
  uint32_t flags = ExtractArchive::getFlags();
  if (stream_ && stream_->getDiskCount() > 1) flags |= MxReaderFlags::MultiVolume;
  return flags;
}

bool ZipExtractArchive::readDirectory(MxObject* contextObject) {
  ArchiveContext* context = contextOf(contextObject);
  MxStream* input = stream_.get();
  if (!input) MX_THROW(MxStatus::NullObject);
  if (auto* volumes = static_cast<MxMultiStream*>(input->getInterface(MxClsid::ZipMultiStream))) {
    // A volume set: the end records name the last volume and so the number of volumes.
    if (!static_cast<ZipMultiStream*>(volumes)->findEndRecord(end_)) return false;
  } else if (!end_.find(input, true)) {
    return false;
  }
  const uint32_t version = end_.versionNeeded & 0xFF;
  if (version > 64) {
    if (context) context->notifyEvent(static_cast<MxExtractArchive*>(this), nullptr, kOpVersion,
                                      nullptr, version);
    MX_THROW(ZipReaderStatus::VersionTooNew);
  }
  signature_.reset();
  if (session_) signature_ = std::make_unique<ZipDS>(session_.get());
  ArchiveRootFolder& root = *getRoot();
  root.setComment(end_.comment.str());
  root.setVolumeCount(static_cast<int32_t>(end_.disk + 1));
  MxObject* self = static_cast<MxExtractArchive*>(this);
  if (context) cancelOn(context->notifyBegin(self, nullptr, kOpReadDirectory, nullptr, end_.totalEntries));
  try {
    if (options_ && end_.totalEntries > options_->getItemLimit())
      MX_THROW(ZipReaderStatus::TooManyItems);
    scanCentralDirectory(context, input);
    readDataLinkTargets();
  } catch (const MxException& e) {
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, e.getStatus());
    if (isPassedOn(e.getStatus())) throw;
    return true;
  } catch (...) {
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, MxStatus::ForeignException);
    MX_THROW(MxStatus::ForeignException);
  }
  if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, 0);
  return true;
}

void ZipExtractArchive::readDataLinkTargets() {
  // Symbolic links whose target is their data (zip -y) are read once the directory is known,
  // so that they name their targets like links with the target in an extra field.
  std::vector<ZipArchiveItem*> wanting;
  MxPtr<MxIterator> it;
  createIterator(it, MxItemKind::Files, true, 0, 0);
  while (it && it->hasNext()) {
    MxArchiveItem* item = it->next();
    auto* zip = item ? static_cast<ZipArchiveItem*>(item->getInterface(MxClsid::ZipArchiveItem)) : nullptr;
    if (zip && zip->wantsDataLinkTarget()) wanting.push_back(zip);
  }
  if (wanting.empty()) return;
  for (ZipArchiveItem* zip : wanting) {
    try {
      MxPtr<MxStream> sink = mxCreateMemoryStream(nullptr, 4096);
      extractItemToStream(nullptr, static_cast<MxArchiveItemUpdate*>(zip), sink.get(), MxOpenFlags::Extract);
      const uint64_t length = sink->tell();
      std::vector<char> bytes(static_cast<size_t>(length));
      sink->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
      if (length && sink->read(bytes.data(), static_cast<uint32_t>(length)) == length &&
          std::find(bytes.begin(), bytes.end(), '\0') == bytes.end()) {
        MxString target;
        target.append(bytes.data(), static_cast<uint32_t>(length), MxCodePage::Utf8);
        zip->setDataLinkTarget(target);
      }
    } catch (const MxException& e) {
      // a link whose data cannot be read stays a link without a target
      if (e.getStatus() == 4) throw;
    }
  }
  resolveLinks(static_cast<uint32_t>(wanting.size()));
}

void ZipExtractArchive::findOffsetShift(MxStream* input) {
  // Offsets count from the start of the volume. When a stub was put in front of an archive
  // afterwards they all fall short by its length: the central directory then ends that many
  // bytes before the end records that follow it.
  offsetShift_ = 0;
  if (end_.isCentralTransformed() || end_.totalEntries == 0 || end_.disk != 0) return;
  auto centralAt = [&](uint64_t offset) {
    try {
      input->seek(static_cast<int64_t>(offset), MxSeek::Begin, MxSeek::CurrentDisk);
      bool ok = false;
      return readU32(input, &ok) == ZipSignature::CentralHeader && ok;
    } catch (const MxException&) {
      return false;
    }
  };
  if (centralAt(end_.centralOffset)) return;
  const uint64_t expectedEnd = end_.centralOffset + end_.centralSize;
  for (uint64_t records : {uint64_t{0}, uint64_t{kZip64EndRecordSize + kZip64LocatorSize}}) {
    if (end_.recordPosition < expectedEnd + records) continue;
    const uint64_t shift = end_.recordPosition - records - expectedEnd;
    if (shift != 0 && centralAt(end_.centralOffset + shift)) {
      offsetShift_ = shift;
      return;
    }
  }
}

void ZipExtractArchive::openCentralDirectoryStream(MxPtr<MxStream>& out, MxObject* context,
                                                   MxStream* input) {
  out.reset();
  if (!(flags_ & MxReaderFlags::Sequential)) {
    const int32_t disk = end_.centralStartDisk == end_.disk ? MxSeek::CurrentDisk
                                                            : static_cast<int32_t>(end_.centralStartDisk);
    input->seek(static_cast<int64_t>(end_.centralOffset + offsetShift_), MxSeek::Begin, disk);
  }
  if (!end_.isCentralTransformed()) {
    // A directory that runs over volumes is read straight from the volume set: a read-ahead
    // buffer would stand on a later volume than the record it hands out, and the records'
    // places (and the signature record's) would be wrong.
    if (end_.centralStartDisk != end_.disk)
      out = input;
    else
      out = mxCreateBufferedStream(input, 32768);
    return;
  }
  MxPtr<MxStream> raw = mxCreateSubStream(input, end_.centralCompressedSize);
  if (end_.centralAlgId != 0) {
    MxPtr<MxStream> decrypted;
    openStrongDecryption(decrypted, context, raw.get(), nullptr);
    raw = decrypted;
  }
  if (end_.centralMethod == 0) {
    out = raw;
    return;
  }
  if (end_.centralUncompressedSize >= 0xFFFFFFFFull) MX_THROW(ZipReaderStatus::CentralSize);
  MxPtr<MxStream> decoder;
  switch (end_.centralMethod) {
    case 8:
    case 9:
      decoder = DeflateExtractStream::create(raw.get(), end_.centralMethod).get();
      break;
    case 10:
      decoder = VeskImplodeExtractStream::create(raw.get(), 10, 0).get();
      break;
    default:
      MX_THROW(ZipReaderStatus::UnknownMethod);
  }
  if (!decoder) MX_THROW(ZipReaderStatus::UnknownMethod);
  const uint32_t size = static_cast<uint32_t>(end_.centralUncompressedSize);
  MxPtr<MxStream> memory = mxCreateMemoryStream(nullptr, size);
  uint64_t read = 0, written = 0;
  decoder->copyTo(memory.get(), size, &read, &written);
  uint8_t probe = 0;
  if (written != size || decoder->read(&probe, 1) != 0) MX_THROW(ZipReaderStatus::CentralSize);
  memory->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
  out = memory;
}

void ZipExtractArchive::scanCentralDirectory(ArchiveContext* context, MxStream* input) {
  findOffsetShift(input);
  MxPtr<MxStream> central;
  openCentralDirectoryStream(central, context ? context->contextObject() : nullptr, input);
  MxObject* self = static_cast<MxExtractArchive*>(this);
  ArchiveRootFolder& root = *getRoot();
  uint32_t links = 0;
  bool anyPosition = false;
  uint32_t lowestVolume = std::numeric_limits<uint32_t>::max();
  uint64_t lowestOffset = std::numeric_limits<uint64_t>::max();
  const bool transformed = end_.isCentralTransformed();
  // A compressed or encrypted central directory is hashed as it is decoded, with the hash
  // its end record names: a signature over it is checked against that hash.
  // A plain one is hashed as it is scanned with the hash its first record names.
  MxPtr<MxHashStream> hashing;
  MxPtr<CentralTap> tap;
  if (transformed) {
    hashing = mxCreateHashStream(central.get(), 0);
    if (end_.centralHashId != 0 && mxCreateHash(end_.centralHashId)) hashing->addHashById(end_.centralHashId);
    central = hashing.get();
  } else if (signature_) {
    hashing = mxCreateHashStream(central.get(), 0);
    tap = new CentralTap();
    hashing->addHash(tap.get());
    central = hashing.get();
  }
  for (uint64_t i = 0; i < end_.totalEntries; ++i) {
    MxPtr<ZipArchiveItem> item = createZipArchiveItem();
    uint32_t options = 0;
    if (transformed && i == 0) {
      bool ok = false;
      uint32_t signature = readU32(central.get(), &ok);
      if (!ok) MX_THROW(ZipStatus::BadCentralHeader);
      if (signature == ZipSignature::ExtraDataRecord) {
        const uint32_t length = readU32(central.get(), &ok);
        if (!ok) MX_THROW(ZipStatus::BadCentralHeader);
        if (length != 0 && extraData_.readFrom(central.get(), length) != length)
          MX_THROW(ZipStatus::BadCentralHeader);
        if (signature_) signature_->loadFromExtraRecord(&extraData_);
      } else if (signature == ZipSignature::CentralHeader) {
        options = 1;
      } else {
        MX_THROW(ZipStatus::BadCentralHeader);
      }
    }
    // Where the record starts: in the file for a plain central directory, else in the
    // decoded central directory (after the 4 bytes already read when options is 1).
    uint64_t recordAt = 0;
    try {
      recordAt = central->tell() - (options ? 4 : 0);
    } catch (const MxException&) {
      // a decrypting stream that cannot tell its position: the record's place stays unknown
    }
    const int32_t recordDisk = transformed ? 0 : input->getDisk();
    item->readCentralHeader(central.get(), options, 1);
    item->setDataOffset(recordAt, recordDisk < 0 ? 0 : static_cast<uint32_t>(recordDisk), kZipCentralRecord);
    // The first record of a plain central directory carries the signer store and the
    // central signature field; they are taken out of its block.
    if (i == 0 && !transformed && signature_) {
      signature_->loadFromItem(item.get());
      const uint32_t flags = signature_->getFlags();
      tap->startHash((flags & ZipDS::kCentralField) && (flags & ZipDS::kHashOffered)
                         ? mxCreateHash(signature_->getCentralSignature().hashAlgorithm)
                         : MxPtr<MxHash>());
    }
    if (offsetShift_) {
      item->setDataOffset(item->getDataOffset(0) + offsetShift_, item->getVolume(0), 0);
    }
    const uint32_t volume = item->getVolume(0);
    const uint64_t offset = item->getDataOffset(0);
    anyPosition = true;
    if (volume <= lowestVolume) {
      if (volume < lowestVolume) lowestOffset = offset;
      lowestVolume = volume;
      if (offset < lowestOffset) lowestOffset = offset;
    }
    MxString name(item->getName());
    uint32_t status = 0;
    MxArchiveItem* node = root.addItemByPath(item.get(), MxAddFlags::RenameOnClash);
    if (!node) {
      status = 5;
    } else {
      if (node->getFlags() & MxItemFlags::Changed) status = ZipReaderStatus::Renamed;
      if (node->getFlags() & MxItemFlags::Link) ++links;
    }
    if (context) {
      MxObject* itemObject = static_cast<MxArchiveItemUpdate*>(item.get());
      if (status == ZipReaderStatus::Renamed)
        cancelOn(context->notifyEvent(self, itemObject, kOpRenamed, name.str(), status));
      cancelOn(context->notifyProgress(self, itemObject, kOpReadDirectory, name.str(), i + 1,
                                       end_.totalEntries));
    }
  }
  if (!anyPosition) {
    if (end_.centralOffset > 4) root.setPrefixLength(static_cast<int32_t>(
                                    std::min<uint64_t>(end_.centralOffset, INT32_MAX)));
  } else if (lowestVolume == 0) {
    if (lowestOffset > 4) root.setPrefixLength(static_cast<int32_t>(std::min<uint64_t>(lowestOffset, INT32_MAX)));
  } else if (!(flags_ & MxReaderFlags::Sequential)) {
    root.setPrefixLength(static_cast<int32_t>(std::min<uint64_t>(lowestOffset, INT32_MAX)));
  }
  resolveLinks(links);
  if (handedSignature_ && signature_) {
    // The archive's own writer says what it signed: no second verification.
    signature_->copyState(*handedSignature_);
    handedSignature_.reset();
    return;
  }
  if (!signature_ || !(signature_->getFlags() & ZipDS::kCentralField)) return;
  if (!transformed) {
    // The record follows the last central header, inside the directory's size.
    const uint64_t scanned = tap->count();
    if (scanned > end_.centralSize) return;
    if (end_.centralStartDisk == end_.disk)
      input->seek(static_cast<int64_t>(central->tell()), MxSeek::Begin, MxSeek::CurrentDisk);
    signature_->readSignatureRecord(context, u"", input, tap->hash(), end_.centralSize - scanned);
  } else if (end_.centralSize > end_.centralCompressedSize) {
    // The signature record follows the stored central directory, inside its size.
    const int32_t disk = end_.centralStartDisk == end_.disk ? MxSeek::CurrentDisk
                                                            : static_cast<int32_t>(end_.centralStartDisk);
    input->seek(static_cast<int64_t>(end_.centralOffset + end_.centralCompressedSize), MxSeek::Begin, disk);
    MxPtr<MxHash> hash = hashing->getHash(signature_->getCentralSignature().hashAlgorithm);
    signature_->readSignatureRecord(context, u"", input, hash.get(),
                                    end_.centralSize - end_.centralCompressedSize);
  } else {
    signature_->readSignatureRecord(context, u"", input, nullptr, 0);
  }
}

void ZipExtractArchive::takeSignatureState(const ZipDS& state) {
  if (!session_) MX_THROW(MxStatus::NullObject);
  handedSignature_ = std::make_unique<ZipDS>(session_.get());
  handedSignature_->copyState(state);
}

void ZipExtractArchive::examineCentralRecord(ZipArchiveItem* item) {
  if (!signature_ && session_) signature_ = std::make_unique<ZipDS>(session_.get());
  if (signature_ && item) signature_->loadFromItem(item);
}
