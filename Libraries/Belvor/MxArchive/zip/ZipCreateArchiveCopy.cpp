// ZipCreateArchive: items copied from another archive. A ZIP item is copied as it is stored
// (local extra block, compressed and encrypted bytes, data descriptor), so no password is
// needed; an item of another format, or one whose options ask for re-encoding, is decoded and
// written like new data.
#include <algorithm>
#include <cstring>
#include <vector>

#include "MxArchive/MxHash.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ArchiveFolderItem.h"
#include "archive/ArchiveStatus.h"
#include "core/MxThrow.h"
#include "zip/ExtraFieldBlock.h"
#include "zip/ZipCreateArchive.h"
#include "zip/ZipCreateArchiveSupport.h"
#include "zip/ZipExtraFields.h"
#include "zip/ZipExtractArchive.h"

using namespace zipwriter;

namespace {

// Brings an item of another archive into the one being written. addItemFrom picks the route:
// decode and hand over to addItem or addFolder, or make a copy of the source item with
// createCopiedItem and let copyItemData carry its bytes across. copyItemData first settles the
// extra fields and flags on the copy, then either has reencryptData write header and data, or
// writes the header and copies the stored bytes itself. These steps share current_, the item being
// written, which must be set before any of them runs. The last functions collect certificate
// stores and extra data that the commit uses later.
constexpr uint16_t kModeKeepSignature = 0x0800;
constexpr uint16_t kModeReencrypt = 0x1000;
// Reaches the copying code only for items of size 0: addItemFrom sends larger ones with this bit
// through decoding and addItem.
constexpr uint16_t kModeReencode = 0x2000;
constexpr uint16_t kModeResign = 0x4000;
constexpr uint16_t kModeOwnLocalExtra = 0x8000;
constexpr uint16_t kSignatureField = 0x0015;
constexpr uint16_t kStrongHeaderField = 0x0017;
constexpr int32_t kOpHashing = 1;
constexpr int32_t kOpEncrypting = 4;
constexpr int32_t kOpCopyingStored = 27;
constexpr int32_t kOpItem = 9;
constexpr uint32_t kDataEndedEarly = 405;
constexpr uint8_t kStoreSignItems = 0x02;  // item options' store flags: sign the item

// True when the extra block holds a field of that id.
bool hasField(const uint8_t* block, uint32_t length, uint16_t id) {
  // Walks the fields as little-endian pairs of id and data size, 4 bytes, followed by the data.
  // Fewer than 4 bytes at the end are ignored, and a size that runs past the block just ends the
  // loop.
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
  // Compacts the block in place: at reads, out writes, and out never passes at. With an 8-byte
  // field of the wanted id followed by a 20-byte one, the second moves from 8 to 0 and the answer
  // is 20. Leftover bytes too short for a field header are not counted in the new length.
  uint32_t at = 0, out = 0;
  while (at + 4 <= length) {
    const uint16_t fieldId = static_cast<uint16_t>(block[at] | (block[at + 1] << 8));
    const uint32_t size = static_cast<uint32_t>(block[at + 2] | (block[at + 3] << 8));
    // A size reaching beyond the block is clipped to what is there, so memmove never reads past
    // length.
    const uint32_t whole = std::min(4 + size, length - at);
    if (fieldId != id) {
      if (out != at) std::memmove(block + out, block + at, whole);
      out += whole;
    }
    at += whole;
  }
  return out;
}

// Looks through a folder entry to the item it links to. The result is null for a null item or one
// that has no ZIP interface. The cast goes through MxArchiveItemUpdate because that is the base
// the interface pointer stands for; a direct cast from void* could give a wrong address.
ZipArchiveItem* zipItemOf(MxArchiveItem* item) {
  if (!item) return nullptr;
  MxArchiveItem* real = item;
  if (auto* entry = static_cast<MxArchiveFolderItem*>(item->getInterface(MxIid::ArchiveFolderItem))) {
    if (entry->getLinkedItem()) real = entry->getLinkedItem();
  }
  return static_cast<ZipArchiveItem*>(static_cast<MxArchiveItemUpdate*>(real->getInterface(MxClsid::ZipArchiveItem)));
}

}  // namespace

// Places a copy of the source item in the new tree and makes it current_, leaving the source item
// itself alone. A folder that is only to appear in the tree returns early with current_ null,
// which is how addItemFrom knows that there is nothing to write.
MxArchiveItem* ZipCreateArchive::createCopiedItem(ZipArchiveItem* source, const MxStat* stat,
                                                  MxArchiveFolder* parent, MxItemOptions* options) {
  current_.reset();
  // A null parent, or one that is not an ArchiveFolder, means the root.
  ArchiveFolder* folder =
      parent ? static_cast<ArchiveFolder*>(static_cast<MxArchiveFolder*>(parent->getInterface(MxClsid::ArchiveFolder)))
             : nullptr;
  if (!folder) folder = &root();
  // The caller's name counts only if the stat marks it as used and it is not empty; otherwise the
  // source's name is kept.
  const char16_t* name = (stat && (stat->getUsageMask() & MX_STAT_NAME) && !stat->getName().isEmpty())
                             ? stat->getName().str()
                             : source->getName();
  requireExtractableName(name);
  if ((source->getFlags() & MxItemFlags::Folder) && !(options->getItemFlags() & 0x1))
    return placeTreeFolder(folder, name);
  MxPtr<ZipArchiveItem> item = copyZipArchiveItem(*source);
  item->setFlags(1, 0xF);
  item->setName(name);
  MxArchiveItem* placed = folder->addItemByPath(item.get(), insertFlags_);
  // Thrown before current_ and itemCount_ change, so a name that is refused is not counted as an
  // item.
  if (!placed) MX_THROW(ArchiveStatus::NameExists);
  current_ = item;
  ++itemCount_;
  if (writeFlags_ & ZipWriteFlags::Masked) current_->setDataOffset(itemCount_, 0, kZipCentralRecord);
  return static_cast<MxArchiveItemUpdate*>(current_.get());
}

// Archive type 0 is ZIP. Such an item is copied as stored, unless re-encoding is asked for and it
// has data; an item of size 0 is copied even then, as there is nothing to compress anew. Every
// other archive type is decoded.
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
  // A ZIP source must also offer ZipExtractArchive, since addSourceStore reaches its signatures
  // through that interface.
  if (reader->getArchiveType() == 0 && (!zipSource || !sourceArchive->getInterface(MxClsid::ZipExtractArchive)))
    MX_THROW(MxStatus::InvalidArgument);
  if (decode) {
    // Decoded and written anew with the options' method and encryption.
    MxStat own(nullptr, MX_STAT_ALL);
    sourceItem->getStat(own, 0, nullptr);
    // Of the caller's stat only the name is taken; the other properties stay those of the source
    // item.
    if (stat && (stat->getUsageMask() & MX_STAT_NAME)) own.setName(stat->getName().str());
    if (own.isFolder()) return addFolder(context, own, parent, options);
    MxPtr<MxStream> data;
    reader->openItemStream(data, context, sourceItem, MxOpenFlags::Decrypt | MxOpenFlags::Decode);
    return addItem(context, own, parent, data.get(), options);
  }
  // The signature travels with the copied item, but the certificates that verify it lie in the
  // source archive's store, so that store is remembered for the commit.
  if (zipSource && (zipSource->getFlags() & ZipItemFlags::Signed)) addSourceStore(sourceArchive);
  MxArchiveItem* made = createCopiedItem(zipSource, stat, parent, options);
  if (!current_) return made;
  // A reference of its own, so that the end notification, the failure handling and the return
  // value do not depend on current_ still being set after finishItem.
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
  // For a folder the caller gets the entry found under that name in the parent, which can take
  // children; the item itself is the answer only if no such entry is found.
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

// Uses two streams of the source: input, the whole archive, for the local header's extra block and
// the data descriptor, and raw for the item's stored bytes. current_ is the changed copy and
// sourceItem the untouched original, so sizes and flags may differ between them by the time the
// data are copied.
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
  // Settled before the lines below shorten or empty the block, because the Zip64 field is what
  // tells that the descriptor holds 8-byte sizes instead of 4-byte ones.
  const bool zip64Descriptor = (extra && hasField(extra, extraLength, ZipExtraId::Zip64)) ||
                               sourceItem->getSize() >= 0xFFFFFFFFull ||
                               sourceItem->getCompressedSize() >= 0xFFFFFFFFull;
  if (modes & kModeOwnLocalExtra) extraLength = 0;
  // The old signature has to leave both places: the item's own extra fields, which go into the
  // central header, and the local block. With the keep bit 0x0800 also set, it stays in both.
  if ((modes & kModeResign) && !(modes & kModeKeepSignature)) {
    current_->removeExtraField(kSignatureField);
    if (extra) extraLength = dropField(extra, extraLength, kSignatureField);
  }
  uint16_t active = modes;
  if (sourceItem->isWinZipAes() && (modes & (kModeReencrypt | kModeReencode)))
    unwrapWinZipAes(context, source, sourceItem, modes, extra, extraLength);
  // An item without plain data has nothing to encrypt, so it falls through to the plain copy. The
  // encryption bits (0x01 encrypted, 0x40 strong) are cleared only if nothing is stored either: an
  // encrypted empty item may still have a cipher header among its stored bytes, and these need the
  // bits.
  if (current_->getSize() == 0) {
    active &= static_cast<uint16_t>(~(kModeReencrypt | kModeReencode));
    if (current_->getCompressedSize() == 0) current_->setGeneralFlags(current_->getGeneralFlags() & ~0x41);
  }
  const bool resign = (modes & kModeResign) && (options->getStoreFlags() & kStoreSignItems) &&
                      !(current_->getFlags() & MxItemFlags::Folder);
  if ((active & kModeReencrypt) && !(current_->getFlags() & MxItemFlags::Folder)) {
    reencryptData(context, source, sourceItem, options);
    // Comes after the local header is written, as in the plain copy below, so whatever signing
    // sets on the item can show only in its central header.
    if (resign) resignCopiedItem(context, source, sourceItem, options);
    return;
  }

  const uint64_t headerOffset = output_->tell();
  const uint32_t disk = static_cast<uint32_t>(output_->getDisk());
  current_->setDataOffset(headerOffset, disk, 0);
  itemHeaderOffset_ = headerOffset;
  itemHeaderDisk_ = disk;
  itemHeaderPlaced_ = true;
  // After a drop above, extra still points at the full buffer; extraLength alone says how much of
  // it is valid. A length of 0 passes a null block.
  current_->writeLocalHeaderWithExtra(output_.get(), extraLength ? extra : nullptr, extraLength,
                                      headerWriteFlags(writeFlags_), codePage_);
  if (current_->getFlags() & MxItemFlags::Folder) return;
  if (resign) resignCopiedItem(context, source, sourceItem, options);

  // The stored bytes, exactly as many as the item's compressed size (none for an empty
  // WinZip AES item that was made a plain one).
  const uint64_t size = current_->getCompressedSize() == 0 ? 0 : sourceItem->getCompressedSize();
  MxPtr<MxStream> raw;
  source->openItemStream(raw, context, sourceItem, MxOpenFlags::Raw);
  if (!raw) MX_THROW(MxStatus::NullObject);
  MxPtr<ProgressStream, MxStream> progress = createProgressStreamFrom(context, static_cast<MxCreateArchive*>(this));
  progress->open(output_.get(), static_cast<MxArchiveItemUpdate*>(current_.get()), kOpCopyingStored, size, nullptr);
  uint64_t read = 0, written = 0;
  raw->copyTo(progress.get(), size, &read, &written);
  progress->close();
  // The source is checked first, so a truncated archive is reported as 405 and not as a failed
  // write.
  if (read != size) MX_THROW(kDataEndedEarly);
  if (written != size) MX_THROW(MxStatus::ShortWrite);

  // Bit 0x8 was copied with the flags and announces a descriptor after the data, so the two have
  // to go together. Re-encrypted items have the bit cleared and never get here.
  if (current_->getGeneralFlags() & 0x8) {
    // The data descriptor that follows the data, copied whole.
    sourceItem->skipLocalHeader(input.get(), false);
    input->seek(static_cast<int64_t>(size), MxSeek::Current, MxSeek::CurrentDisk);
    // Read through a throwaway copy, so that nothing readDataDescriptor may set on an item reaches
    // the source item or the new one.
    MxPtr<ZipArchiveItem> scratch = copyZipArchiveItem(*sourceItem);
    MxBuffer descriptor;
    const uint32_t n = scratch->readDataDescriptor(input.get(), zip64Descriptor, descriptor);
    if (n == 0) MX_THROW(kDataEndedEarly);
    if (output_->write(descriptor.base(), n) != n) MX_THROW(MxStatus::ShortWrite);
  }
}

// A WinZip AES item that is decrypted on the way: it takes the method its 0x9901 field names
// and loses the field; re-encrypted alone, its CRC (which AES items need not keep) is computed
// from its plain data first. An empty one becomes a plain stored item.
void ZipCreateArchive::unwrapWinZipAes(MxArchiveContext* context, MxExtractArchive* source,
                                       ZipArchiveItem* sourceItem, uint16_t modes, uint8_t* extra,
                                       uint32_t& extraLength) {
  if ((modes & kModeReencrypt) && !(modes & kModeReencode) && current_->getSize() != 0) {
    MxPtr<MxStream> plain;
    source->openItemStream(plain, context, sourceItem, MxOpenFlags::Decrypt | MxOpenFlags::Decode);
    if (!plain) MX_THROW(MxStatus::NullObject);
    // A hash stream with nothing below it: the plain bytes are counted and hashed, then dropped.
    MxPtr<MxHashStream> hash = mxCreateHashStream(nullptr, MxHashAlg::Crc32);
    MxPtr<ProgressStream, MxStream> progress = createProgressStreamFrom(context, static_cast<MxCreateArchive*>(this));
    progress->open(hash.get(), static_cast<MxArchiveItemUpdate*>(current_.get()), kOpHashing, current_->getSize(), nullptr);
    uint64_t read = 0, written = 0;
    mxStreamCopyTo(plain.get(), progress.get(), ~0ull, &read, &written);
    progress->close();
    if (read != current_->getSize()) MX_THROW(kDataEndedEarly);
    if (written != read) MX_THROW(MxStatus::ShortWrite);
    current_->setCrc(hash->getValue32(MxHashAlg::Crc32));
  }
  uint16_t method = 0;
  uint32_t length = 0;
  // WinZip AES puts a marker in the item's method and the real one in this field, so the field has
  // to be read before it is removed.
  const uint8_t* field = findExtraField(ZipExtraId::WinZipAes, &length, current_->getExtraData(),
                                        current_->getExtraLength(), ExtraFieldWidth::Header);
  zipextra::WinZipAes aes;
  if (field && zipextra::parseWinZipAes(field, length, aes)) method = aes.method;
  current_->setMethod(method);
  current_->removeExtraField(ZipExtraId::WinZipAes);
  // extraLength is the caller's variable: the shortened length is what copyItemData later writes
  // as the local block.
  if (extra) extraLength = dropField(extra, extraLength, ZipExtraId::WinZipAes);
  if (current_->getSize() == 0) {
    current_->setMethod(0);
    current_->setEncryption(0, 0, 0);
    current_->setGeneralFlags(current_->getGeneralFlags() & ~0x41);
    // This zero is what makes copyItemData copy no bytes, although the source still stores the
    // cipher's salt and check values for the empty item.
    current_->setCompressedSize(0);
    current_->computeVersionNeeded(10);
  }
}

// Copy mode 0x1000: the stored bytes decrypted (still compressed) and encrypted anew as the
// item options ask; the method, CRC and plain size stay. The item gets a local header of its
// own (with its real sizes, so no data descriptor follows).
void ZipCreateArchive::reencryptData(MxArchiveContext* context, MxExtractArchive* source,
                                     ZipArchiveItem* sourceItem, MxItemOptions* options) {
  // Everything that describes the old encryption goes first: the strong encryption header field
  // and the bits 0x01, 0x40 and 0x08. Bit 0x08 goes because the new local header gets the real
  // sizes. setupItemEncryption then fills encAlgorithm_, encHeaderLength_ and itemMethod_, on
  // which the rest of the method depends.
  current_->removeExtraField(kStrongHeaderField);
  current_->setGeneralFlags(current_->getGeneralFlags() & ~0x49);
  setupItemEncryption(context, options);
  current_->setEncryption(static_cast<uint16_t>(encAlgorithm_), 0, 0);
  MxPtr<MxStream> data;
  // Decrypt without Decode: the bytes come out still compressed, so method, CRC and plain size
  // remain valid.
  source->openItemStream(data, context, sourceItem, MxOpenFlags::Decrypt);
  if (!data) MX_THROW(MxStatus::NullObject);
  const bool strong = encAlgorithm_ > 1;
  // Room for what a cipher adds: its header and a padding block.
  const uint64_t bound = sourceItem->getCompressedSize() + encHeaderLength_ + 16;
  // Decided before the new compressed size is known, as the positional header is laid out first. A
  // compressed size of 0xFFFFFFF0 with a 12-byte cipher header gives a bound of 0x10000000C, so
  // the Zip64 field is planned.
  const bool zip64 = current_->getSize() >= 0xFFFFFFFFull || bound >= 0xFFFFFFFFull;
  MxPtr<ProgressStream, MxStream> progress = createProgressStreamFrom(context, static_cast<MxCreateArchive*>(this));
  uint64_t read = 0, written = 0;
  const uint16_t versionNeeded = strong && itemMethod_ ? static_cast<uint16_t>(itemMethod_->getVersionNeeded()) : 10;

  // Sequential output cannot go back to its header, so the data go to the buffer first and the
  // header is written once, with the final size.
  if (flags_ & MxWriterFlags::Sequential) {
    prepareBuffer();
    MxPtr<MxStream> encrypt = strong ? openEncryptStream(buffer_.get()) : MxPtr<MxStream>();
    progress->open(encrypt ? encrypt.get() : buffer_.get(), static_cast<MxArchiveItemUpdate*>(current_.get()),
                   kOpEncrypting, sourceItem->getCompressedSize(), nullptr);
    mxStreamCopyTo(data.get(), progress.get(), ~0ull, &read, &written);
    progress->close();
    if (written != read) MX_THROW(MxStatus::ShortWrite);
    // Closed before the size is taken, since a cipher may write its last block only then.
    if (encrypt) encrypt->close();
    buffer_->flush();
    // Traditional encryption opens no cipher stream here, so the buffer lacks its 12-byte header:
    // 100 buffered bytes make a compressed size of 112.
    current_->setCompressedSize(buffer_->tell() + (encAlgorithm_ == 1 ? 12 : 0));
    current_->computeVersionNeeded(versionNeeded);
    uint32_t flags = headerWriteFlags(writeFlags_);
    if (zip64 || current_->getCompressedSize() >= 0xFFFFFFFFull) flags |= ZipWriteFlags::AlwaysZip64;
    current_->writeLocalHeader(output_.get(), headerParts(), flags, codePage_);
    itemHeaderOffset_ = current_->getDataOffset(0);
    itemHeaderDisk_ = current_->getVolume(0);
    copyBufferToOutput(context);
    return;
  }

  const uint32_t h = current_->prepareLocalHeader(
      plan_, headerParts(), encHeaderLength_, writeFlags_ | (zip64 ? ZipWriteFlags::AlwaysZip64 : 0), codePage_);
  // A strong cipher stream writes its own header, so only the local header is reserved. For
  // traditional encryption the room for its header is reserved too, and the data begin behind it.
  // reserve moves the position forward, hence the subtraction for headerOffset.
  if (!output_->reserve(strong ? h : h + encHeaderLength_, 1)) MX_THROW(MxStatus::ShortWrite);
  const uint64_t headerOffset = output_->tell() - (strong ? h : h + encHeaderLength_);
  const uint32_t disk = static_cast<uint32_t>(output_->getDisk());
  current_->setDataOffset(headerOffset, disk, 0);
  itemHeaderOffset_ = headerOffset;
  itemHeaderDisk_ = disk;
  itemHeaderPlaced_ = true;
  MxPtr<MxStream> encrypt = strong ? openEncryptStream(output_.get()) : MxPtr<MxStream>();
  progress->open(encrypt ? encrypt.get() : output_.get(), static_cast<MxArchiveItemUpdate*>(current_.get()),
                 kOpEncrypting, sourceItem->getCompressedSize(), nullptr);
  mxStreamCopyTo(data.get(), progress.get(), ~0ull, &read, &written);
  progress->close();
  if (written != read) MX_THROW(MxStatus::ShortWrite);
  if (encrypt) encrypt->close();
  const uint64_t end = output_->tell();
  // Counts everything after the local header, the cipher's header included. With h = 60 and 100
  // bytes of traditionally encrypted data, the end lies 172 bytes after headerOffset and the size
  // is 112.
  current_->setCompressedSize(end - headerOffset - h);
  // The header is rewritten in the room it was planned for, so a Zip64 field cannot be added any
  // more.
  if (plan_.zip64Length == 0 && current_->getCompressedSize() >= 0xFFFFFFFFull) MX_THROW(ZipWriterStatus::HeaderTooSmall);
  current_->computeVersionNeeded(versionNeeded);
  output_->seek(static_cast<int64_t>(headerOffset), MxSeek::Begin, static_cast<int32_t>(disk));
  // Uses the plan from before the data, so the record has the same length h and does not run into
  // them.
  current_->writeLocalHeaderRecord(output_.get(), plan_);
  // Until now the data lie on the output compressed but not encrypted; this pass covers them from
  // the reserved cipher header onwards.
  if (encAlgorithm_ == 1) encryptInPlace(context, headerOffset + h);
  // Rewriting the header left the position inside the item; the next item has to start behind it.
  output_->seek(static_cast<int64_t>(end), MxSeek::Begin, static_cast<int32_t>(disk));
}

// Reads the source item once more, decrypted and decoded, into a hash stream that stores nothing,
// and signs from the hashes. The signers are prepared before the first byte flows, because a hash
// added later would miss data. Does nothing if there is no signature object.
void ZipCreateArchive::resignCopiedItem(MxArchiveContext* context, MxExtractArchive* source,
                                        ZipArchiveItem* sourceItem, MxItemOptions* options) {
  if (!signature_) return;
  hash_ = mxCreateHashStream(nullptr, MxHashAlg::Crc32);
  if (!hash_) MX_THROW(MxStatus::NoMemory);
  signature_->prepareItemSigners(current_.get(), hash_.get(), options);
  MxPtr<MxStream> plain;
  source->openItemStream(plain, context, sourceItem, MxOpenFlags::Decrypt | MxOpenFlags::Decode);
  if (!plain) MX_THROW(MxStatus::NullObject);
  MxPtr<ProgressStream, MxStream> progress = createProgressStreamFrom(context, static_cast<MxCreateArchive*>(this));
  progress->open(hash_.get(), static_cast<MxArchiveItemUpdate*>(current_.get()), kOpHashing, current_->getSize(), nullptr);
  uint64_t read = 0, written = 0;
  mxStreamCopyTo(plain.get(), progress.get(), ~0ull, &read, &written);
  progress->close();
  if (read != current_->getSize()) MX_THROW(kDataEndedEarly);
  // Data that do not match their CRC are not signed (a WinZip AES item may keep no CRC).
  if (!sourceItem->isWinZipAes() && hash_->getValue32(MxHashAlg::Crc32) != current_->getCrc())
    MX_THROW(ZipReaderStatus::CrcMismatch);
  signature_->signItem(ExtractArchive::contextOf(context), static_cast<MxCreateArchive*>(this),
                       current_.get(), hash_.get());
  hash_.reset();
}

// Keeps each store once, compared by address: fifty signed items from one archive leave a single
// entry as long as its reader answers the same store. A source without a signature object or store
// adds nothing.
void ZipCreateArchive::addSourceStore(MxObject* sourceArchive) {
  auto* reader = static_cast<ZipExtractArchive*>(sourceArchive->getInterface(MxClsid::ZipExtractArchive));
  ZipDS* state = reader ? reader->signatureObject() : nullptr;
  MxCertificateStore* store = state ? state->getStore() : nullptr;
  if (!store) return;
  for (const MxPtr<MxCertificateStore>& known : sourceStores_)
    if (known.get() == store) return;
  sourceStores_.emplace_back(store);
}

void ZipCreateArchive::setSignatureStore(uint32_t kind, MxCertificateStore* store) {
  if (!store) MX_THROW(MxStatus::InvalidArgument);
  if (!signature_) MX_THROW(MxStatus::NullObject);
  // The kinds are the ids of the extra fields that carry the stores: 20 is 0x0014 for signers, 25
  // is 0x0019 for recipients.
  if (kind != 20 && kind != 25) return;
  MxPtr<MxCertificateStore> copy;
  mxCreateCertificateStore(copy, session_.get(), 32, nullptr);  // a new memory store
  if (!copy) MX_THROW(MxStatus::NullObject);
  MxPtr<MxObjectIterator<MxCertificate>> it;
  store->getCertificates(it);
  // Ends at the first null certificate. Without an iterator the copy stays empty, and it is handed
  // over all the same.
  for (MxPtr<MxCertificate> c; it && (it->next(c), c);) copy->addCertificate(c.get(), 4);
  // The recipient store is set as a whole, while signers are added to those already collected.
  if (kind == 25) signature_->setRecipientStore(copy.get());
  else signature_->addCertificates(ZipExtraId::CentralCertificates, copy.get());
}

void ZipCreateArchive::loadArchiveExtraData(const void* data, uint32_t length) {
  if (!data || length == 0) MX_THROW(MxStatus::InvalidArgument);
  // Loaded whole, then stripped of the three ids below. The commit replaces such a field only when
  // it has data of its own for it, so an old one left here would otherwise be written into the new
  // archive.
  extraData_.load(data, length, 0);
  // The old archive's store and signature fields would name a signer whose signature is not
  // in the new archive: the signature object writes its own at the commit.
  for (uint16_t id : {ZipExtraId::CentralCertificates, ZipExtraId::CentralSignature,
                      ZipExtraId::RecipientCertificates})
    extraData_.removeField(id);
}
