// ZipCreateArchive: items copied from another archive. A ZIP item is copied as it is stored
// (local extra block, compressed and encrypted bytes, data descriptor), so no password is
// needed; an item of another format, or one whose options ask for re-encoding, is decoded and
// written like new data.
#include <algorithm>
#include <cstring>
#include <vector>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ArchiveFolderItem.h"
#include "archive/ArchiveStatus.h"
#include "core/MxThrow.h"
#include "zip/ZipCreateArchive.h"
#include "zip/ZipCreateArchiveSupport.h"
#include "zip/ZipExtraFields.h"

using namespace zipwriter;

namespace {

constexpr uint16_t kModeKeepSignature = 0x0800;
constexpr uint16_t kModeReencrypt = 0x1000;
constexpr uint16_t kModeReencode = 0x2000;
constexpr uint16_t kModeResign = 0x4000;
constexpr uint16_t kModeOwnLocalExtra = 0x8000;
constexpr uint16_t kSignatureField = 0x0015;
constexpr int32_t kOpCopyingStored = 27;
constexpr int32_t kOpItem = 9;
constexpr uint32_t kDataEndedEarly = 405;

// True when the extra block holds a field of that id.
bool hasField(const uint8_t* block, uint32_t length, uint16_t id) {
  uint32_t at = 0;
  while (at + 4 <= length) {
    const uint16_t fieldId = static_cast<uint16_t>(block[at] | (block[at + 1] << 8));
    const uint16_t size = static_cast<uint16_t>(block[at + 2] | (block[at + 3] << 8));
    if (fieldId == id) return true;
    at += 4u + size;
  }
  return false;
}

// The block without the fields of that id; answers the new length.
uint32_t dropField(uint8_t* block, uint32_t length, uint16_t id) {
  uint32_t at = 0, out = 0;
  while (at + 4 <= length) {
    const uint16_t fieldId = static_cast<uint16_t>(block[at] | (block[at + 1] << 8));
    const uint32_t size = static_cast<uint32_t>(block[at + 2] | (block[at + 3] << 8));
    const uint32_t whole = std::min(4 + size, length - at);
    if (fieldId != id) {
      if (out != at) std::memmove(block + out, block + at, whole);
      out += whole;
    }
    at += whole;
  }
  return out;
}

ZipArchiveItem* zipItemOf(MxArchiveItem* item) {
  if (!item) return nullptr;
  MxArchiveItem* real = item;
  if (auto* entry = static_cast<MxArchiveFolderItem*>(item->getInterface(MxIid::ArchiveFolderItem))) {
    if (entry->getLinkedItem()) real = entry->getLinkedItem();
  }
  return static_cast<ZipArchiveItem*>(static_cast<MxArchiveItemUpdate*>(real->getInterface(MxClsid::ZipArchiveItem)));
}

}  // namespace

MxArchiveItem* ZipCreateArchive::createCopiedItem(ZipArchiveItem* source, const MxStat* stat,
                                                  MxArchiveFolder* parent, MxItemOptions* options) {
  current_.reset();
  ArchiveFolder* folder =
      parent ? static_cast<ArchiveFolder*>(static_cast<MxArchiveFolder*>(parent->getInterface(MxClsid::ArchiveFolder)))
             : nullptr;
  if (!folder) folder = &root();
  const char16_t* name = (stat && (stat->getUsageMask() & MX_STAT_NAME) && !stat->getName().isEmpty())
                             ? stat->getName().str()
                             : source->getName();
  if ((source->getFlags() & MxItemFlags::Folder) && !(options->getItemFlags() & 0x1))
    return placeTreeFolder(folder, name);
  MxPtr<ZipArchiveItem> item = copyZipArchiveItem(*source);
  item->setFlags(1, 0xF);
  item->setName(name);
  MxArchiveItem* placed = folder->addItemByPath(item.get(), insertFlags_);
  if (!placed) MX_THROW(ArchiveStatus::NameExists);
  current_ = item;
  ++itemCount_;
  if (writeFlags_ & ZipWriteFlags::Masked) current_->setDataOffset(itemCount_, 0, kZipCentralRecord);
  return static_cast<MxArchiveItemUpdate*>(current_.get());
}

MxArchiveItem* ZipCreateArchive::addItemFrom(MxArchiveContext* context, MxObject* sourceArchive,
                                             MxArchiveItem* sourceItem, MxArchiveFolder* parent,
                                             const MxStat* stat, MxItemOptions* options) {
  if (!sourceArchive || !sourceItem) MX_THROW(MxStatus::InvalidArgument);
  requireOutput();
  options = optionsOr(options);
  auto* reader = static_cast<MxExtractArchive*>(sourceArchive->getInterface(MxIid::ExtractArchive));
  if (!reader) MX_THROW(MxStatus::InvalidArgument);

  const uint16_t modes = options->getItemFlags() & MxItemOptionFlags::CopyModeMask;
  ZipArchiveItem* zipSource = reader->getArchiveType() == 0 ? zipItemOf(sourceItem) : nullptr;
  const bool decode = reader->getArchiveType() != 0 ||
                      ((modes & kModeReencode) && zipSource && zipSource->getSize() != 0);
  if (reader->getArchiveType() == 0 && (!zipSource || !sourceArchive->getInterface(MxClsid::ZipExtractArchive)))
    MX_THROW(MxStatus::InvalidArgument);
  if (decode) {
    // Decoded and written anew with the options' method and encryption.
    MxStat own(nullptr, MX_STAT_ALL);
    sourceItem->getStat(own, 0, nullptr);
    if (stat && (stat->getUsageMask() & MX_STAT_NAME)) own.setName(stat->getName().str());
    if (own.isFolder()) return addFolder(context, own, parent, options);
    MxPtr<MxStream> data;
    reader->openItemStream(data, context, sourceItem, MxOpenFlags::Decrypt | MxOpenFlags::Decode);
    return addItem(context, own, parent, data.get(), options);
  }
  if ((modes & kModeReencrypt) && zipSource->getSize() != 0)
    MX_THROW(MxStatus::NotReady);  // re-encryption of stored bytes is not part of this writer

  MxArchiveItem* made = createCopiedItem(zipSource, stat, parent, options);
  if (!current_) return made;
  MxPtr<ZipArchiveItem> item = current_;
  notifyBeginOrCancel(context, this, static_cast<MxArchiveItemUpdate*>(item.get()), kOpItem, nullptr,
                      item->getSize());
  try {
    copyItemData(context, reader, zipSource, options);
    finishItem(true);
    notifyEnd(context, this, static_cast<MxArchiveItemUpdate*>(item.get()), kOpItem, nullptr, 0);
  } catch (const MxException& e) {
    failItem(context, static_cast<MxArchiveItemUpdate*>(item.get()), e.getStatus());
    throw;
  } catch (...) {
    failItem(context, static_cast<MxArchiveItemUpdate*>(item.get()), MxStatus::ForeignException);
    throw;
  }
  if (item->getFlags() & MxItemFlags::Folder) {
    MxArchiveFolder* parentFace = item->getParent();
    auto* folder = parentFace ? static_cast<ArchiveFolder*>(static_cast<MxArchiveFolder*>(
                                    parentFace->getInterface(MxClsid::ArchiveFolder)))
                              : &root();
    if (MxArchiveItem* entry = folder ? folder->findByName(item->getName(), MxItemKind::Folders) : nullptr)
      return entry;
  }
  return static_cast<MxArchiveItemUpdate*>(item.get());
}

void ZipCreateArchive::copyItemData(MxArchiveContext* context, MxExtractArchive* source,
                                    ZipArchiveItem* sourceItem, MxItemOptions* options) {
  const uint16_t modes = options->getItemFlags() & MxItemOptionFlags::CopyModeMask;
  // The archive stream of the source: the one bound to it in the context, else its own.
  MxPtr<MxStream> input;
  if (auto* typed = static_cast<MxArchiveContext2*>(context ? context->getInterface(MxClsid::ArchiveContext) : nullptr)) {
    MxPtr<MxObject> bound = static_cast<ArchiveContext*>(typed)->getArchiveObject(source);
    if (bound) input = static_cast<MxStream*>(bound->getInterface(MxIid::Stream));
  }
  if (!input) source->openItemStream(input, context, nullptr, MxOpenFlags::Raw);
  if (!input) MX_THROW(MxStatus::NullObject);

  // The source's local extra block: always read, since it tells the form of a data descriptor.
  MxBuffer localExtra;
  uint32_t extraLength = sourceItem->readLocalExtra(input.get(), localExtra);
  auto* extra = static_cast<uint8_t*>(localExtra.base());
  const bool zip64Descriptor = (extra && hasField(extra, extraLength, ZipExtraId::Zip64)) ||
                               sourceItem->getSize() >= 0xFFFFFFFFull ||
                               sourceItem->getCompressedSize() >= 0xFFFFFFFFull;
  if (modes & kModeOwnLocalExtra) extraLength = 0;
  if ((modes & kModeResign) && !(modes & kModeKeepSignature)) {
    current_->removeExtraField(kSignatureField);
    if (extra) extraLength = dropField(extra, extraLength, kSignatureField);
  }
  if (current_->getSize() == 0 && current_->getCompressedSize() == 0)
    current_->setGeneralFlags(current_->getGeneralFlags() & ~0x41);

  const uint64_t headerOffset = output_->tell();
  const uint32_t disk = static_cast<uint32_t>(output_->getDisk());
  current_->setDataOffset(headerOffset, disk, 0);
  itemHeaderOffset_ = headerOffset;
  itemHeaderDisk_ = disk;
  itemHeaderPlaced_ = true;
  current_->writeLocalHeaderWithExtra(output_.get(), extraLength ? extra : nullptr, extraLength,
                                      headerWriteFlags(writeFlags_), codePage_);
  if (current_->getFlags() & MxItemFlags::Folder) return;

  // The stored bytes, exactly as many as the item's compressed size.
  const uint64_t size = sourceItem->getCompressedSize();
  MxPtr<MxStream> raw;
  source->openItemStream(raw, context, sourceItem, MxOpenFlags::Raw);
  if (!raw) MX_THROW(MxStatus::NullObject);
  MxPtr<ProgressStream, MxStream> progress = createProgressStreamFrom(context, static_cast<MxCreateArchive*>(this));
  progress->open(output_.get(), static_cast<MxArchiveItemUpdate*>(current_.get()), kOpCopyingStored, size, nullptr);
  uint64_t read = 0, written = 0;
  raw->copyTo(progress.get(), size, &read, &written);
  progress->close();
  if (read != size) MX_THROW(kDataEndedEarly);
  if (written != size) MX_THROW(MxStatus::ShortWrite);

  if (current_->getGeneralFlags() & 0x8) {
    // The data descriptor that follows the data, copied whole.
    sourceItem->skipLocalHeader(input.get(), false);
    input->seek(static_cast<int64_t>(size), MxSeek::Current, MxSeek::CurrentDisk);
    MxPtr<ZipArchiveItem> scratch = copyZipArchiveItem(*sourceItem);
    MxBuffer descriptor;
    const uint32_t n = scratch->readDataDescriptor(input.get(), zip64Descriptor, descriptor);
    if (n == 0) MX_THROW(kDataEndedEarly);
    if (output_->write(descriptor.base(), n) != n) MX_THROW(MxStatus::ShortWrite);
  }
}
