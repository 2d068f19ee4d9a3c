// ZipCreateArchive: making items and writing their local headers and data.
#include <algorithm>
#include <vector>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ArchiveFolderItem.h"
#include "archive/ArchiveStatus.h"
#include "archive/ExtractArchive.h"
#include "core/FileStream.h"
#include "core/HashStream.h"
#include "core/MxThrow.h"
#include "core/ProgressStream.h"
#include "zip/ZipCreateArchive.h"
#include "zip/ZipCreateArchiveSupport.h"

using namespace zipwriter;

namespace {

// Creates archive items and writes their local headers and data, one at a time, with current_ and
// its companion members holding the open item. Positional writing reserves room for the header,
// writes the data behind it and returns to fill the header in; sequential writing gathers the data
// in a temporary file and sends header and data once the sizes are known. addItem drives the whole
// run from a source stream, while createItemStream hands a stream to the caller and
// closeItemStream completes the item. Both routes end in finishItem, which also takes a failed
// item out of the tree.
constexpr uint64_t kEscape32 = 0xFFFFFFFF;
// Tells the data writers to keep compressed data that came out larger than the input, for sources
// that cannot be read a second time.
constexpr uint32_t kNoFallback = 0x100;
constexpr uint32_t kBufferSize = 0x8000;

// Progress stream operation codes of item data.
constexpr int32_t kOpCompressing = 2;
constexpr int32_t kOpCopying = 3;
constexpr int32_t kOpEncrypting = 4;
constexpr int32_t kOpStoring = 6;

// 0xFFFFFFFF itself is the marker that sends a reader to the Zip64 field, so a size equal to it
// already needs one: 4294967294 fits, 4294967295 does not.
bool needsZip64(uint64_t size, uint64_t compressed) {
  return size >= kEscape32 || compressed >= kEscape32;
}

// Ends an item's strong encryption: the cipher's final block goes out also when no data came
// (an empty item is encrypted as any other), then the stream lets go of its output.
void finishEncryption(MxStream* encrypt) {
  encrypt->write(nullptr, 0);
  encrypt->close();
}

// An item with nothing to read, for an empty file that is to be encrypted.
uint8_t kNoData[1];

}  // namespace

// The folder entries of path below folder, made where missing; the last one is answered.
MxArchiveItem* zipwriter::placeTreeFolder(ArchiveFolder* folder, const char16_t* path) {
  MxArchiveItem* last = nullptr;
  const std::u16string p(path ? path : u"");
  size_t start = 0;
  // The test is <= so that the text after the last separator is handled too. "a//b/" splits into
  // "a", "", "b" and "", and the empty parts are skipped.
  while (start <= p.size()) {
    size_t end = p.find_first_of(u"/\\", start);
    if (end == std::u16string::npos) end = p.size();
    const std::u16string part = p.substr(start, end - start);
    start = end + 1;
    // Dot parts are dropped, not resolved: "a/../b" makes a/b. A path with no other parts creates
    // nothing and answers null.
    if (part.empty() || part == u"." || part == u"..") continue;
    MxArchiveItem* found = folder->findByName(part.c_str(), MxItemKind::Folders);
    ArchiveFolderItem* entry =
        found ? static_cast<ArchiveFolderItem*>(
                    static_cast<MxArchiveFolderItem*>(found->getInterface(MxClsid::ArchiveFolderItem)))
              : nullptr;
    if (!entry) {
      MxPtr<ArchiveFolderItem> made =
          createArchiveFolderItem(part.c_str(), static_cast<uint32_t>(part.size()));
      entry = folder->addFolderItem(made.get(), 0);
      // The folder was not found by name, yet the tree refuses to add it.
      if (!entry) MX_THROW(ArchiveStatus::NameExists);
    }
    folder = &entry->folder();
    last = entry->itemFace();
  }
  return last;
}

void ZipCreateArchive::requireOutput() const {
  if (!output_) MX_THROW(ArchiveStatus::NoOutput);
}

// Lets the methods below use the options without a null test, since a missing default throws.
MxItemOptions* ZipCreateArchive::optionsOr(MxItemOptions* options) {
  if (options) return options;
  MxItemOptions* defaults = defaultItemOptions();
  if (!defaults) MX_THROW(MxStatus::NotReady);
  return defaults;
}

// Makes the item and hangs it into the tree. The outcome is also told through current_: if it is
// null on return, only a tree folder was made, no record is to be written, and callers return at
// once.
MxArchiveItem* ZipCreateArchive::createItem(const MxStat& stat, MxArchiveFolder* parent,
                                            MxItemOptions* options) {
  // Has to come first, because callers read a null current_ as "no record" and must not see the
  // previous item.
  current_.reset();
  ArchiveFolder* folder =
      parent ? static_cast<ArchiveFolder*>(
                   static_cast<MxArchiveFolder*>(parent->getInterface(MxClsid::ArchiveFolder)))
             : nullptr;
  if (!folder) folder = &root();
  requireExtractableName(stat.getName().str());

  // A folder gets a record of its own only if item flag 0x1 is set and its usage mask is not 3;
  // otherwise it exists in the tree alone.
  if (stat.isFolder() && (!(options->getItemFlags() & 0x1) || stat.getUsageMask() == 3))
    return placeTreeFolder(folder, stat.getName().str());

  MxPtr<ZipArchiveItem> item = createZipArchiveItem();
  item->setFlags(1, 0xF);
  item->setStat(stat, 0);
  MxDate date;
  item->BaseArchiveItem::getDate(date, MX_DATE_MODIFY);
  // A stat without a modification date gets the current time.
  if (date.isEmpty()) item->BaseArchiveItem::setDate(MxDate::currentTime(), MX_DATE_MODIFY);
  if (options_ && !(options_->getHeaderParts() & 0x4)) item->removeExtraField(0x000A);
  item->applyOptions(options);
  // current_ and the count change only after the tree has accepted the item, so a refused name
  // leaves neither behind.
  MxArchiveItem* placed = folder->addItemByPath(item.get(), insertFlags_);
  if (!placed) MX_THROW(ArchiveStatus::NameExists);
  current_ = item;
  ++itemCount_;
  // With masked headers the first value set here is an ordinal rather than a real offset;
  // itemCount_ has just been raised, so the first item gets 1.
  if (writeFlags_ & ZipWriteFlags::Masked)
    current_->setDataOffset(itemCount_, 0, kZipCentralRecord);
  return static_cast<MxArchiveItemUpdate*>(current_.get());
}

// A compression profile, when present, decides from the item's stat and takes precedence over the
// method in the options.
MxCompressMethod ZipCreateArchive::chooseMethod(const MxStat& stat, MxItemOptions* options) {
  MxPtr<MxCompressProfile> profile;
  options->getCompressProfile(profile);
  if (profile) return profile->getMethodFor(stat);
  return options->getCompressMethod();
}

// For folders and for empty files without encryption. options may be null for a folder, because
// they are used only in the file branch. Encryption is cleared first so that the header announces
// none.
void ZipCreateArchive::writeHeaderOnly(MxArchiveContext* context, bool folder,
                                       MxItemOptions* options) {
  clearEncryption();
  current_->setEncryption(0, 0, 0);
  current_->setMethod(0);
  current_->setCompressedSize(0);
  current_->setSize(0);
  current_->computeVersionNeeded(10);
  notifyEvent(context, this, static_cast<MxArchiveItemUpdate*>(current_.get()), 6, nullptr, 0);
  current_->writeLocalHeader(output_.get(), headerParts(), headerWriteFlags(writeFlags_), codePage_);
  if (!folder) {
    // An empty file: signed over no data.
    attachHash(nullptr, options);
    finishHash(context);
    current_->setTextMode(0);
  }
}

// Runs one item from tree entry to finished record. Rewindable data may take several passes, other
// data gets exactly one. On an exception failItem cleans up and the exception goes on to the
// caller.
MxArchiveItem* ZipCreateArchive::addItem(MxArchiveContext* context, const MxStat& stat,
                                         MxArchiveFolder* parent, MxStream* data,
                                         MxItemOptions* options) {
  requireOutput();
  options = optionsOr(options);
  MxArchiveItem* made = createItem(stat, parent, options);
  if (!current_) return made;
  // finishItem resets current_, but the item is still needed for the end notification and the
  // return value.
  MxPtr<ZipArchiveItem> item = current_;
  notifyBeginOrCancel(context, this, static_cast<MxArchiveItemUpdate*>(item.get()), 9, nullptr, item->getSize());
  try {
    item->applyOptions(options);
    // An empty file that is to be encrypted goes through the data path like any other, so its
    // member is encrypted too; without encryption it is a header only.
    MxPtr<MxStream> empty;
    const bool folder = (item->getFlags() & MxItemFlags::Folder) != 0;
    if (!folder && !data && (centralMethod_ || options->getEncryption(nullptr, nullptr) != 0)) {
      // A one-byte memory stream that stands at its end: nothing to read, and it rewinds.
      empty = mxCreateMemoryStream(kNoData, 1);
      empty->seek(0, MxSeek::End, MxSeek::CurrentDisk);
      data = empty.get();
    }
    if (folder || !data) {
      writeHeaderOnly(context, folder, options);
    } else {
      setupItemEncryption(context, options);
      MxCompressMethod method = chooseMethod(stat, options);
      const bool sequential = flags_ & MxWriterFlags::Sequential;
      if (data->getStat(nullptr) & MxStreamCaps::Rewindable) {
        const uint64_t start = data->tell();
        uint32_t extraWriteFlags = 0;
        // At most four passes; a non-zero result on the fourth throws. A typical long run: the
        // first pass returns 1 and the item is switched to store, the second returns 2 and Zip64
        // is forced, the third returns 0.
        for (int attempt = 0;; ++attempt) {
          item->applyCompressMethod(method.getMethodID(), method.getLevel());
          // writeFlags_ belongs to the whole archive, so the extra flag is added for one pass and
          // taken back on both the normal and the throwing path.
          const uint32_t saved = writeFlags_;
          writeFlags_ |= extraWriteFlags;
          int result;
          try {
            result = sequential ? writeDataSequential(context, data, options, method, 0)
                                : writeDataPositional(context, data, options, method, 0);
          } catch (...) {
            writeFlags_ = saved;
            throw;
          }
          writeFlags_ = saved;
          if (result == 0) break;
          if (attempt >= 3) MX_THROW(ZipWriterStatus::HeaderTooSmall);
          if (result == 1) {
            // Compression did not pay: stored, and encrypted anew for the second attempt.
            method.setMethod(MX_CM_STORE, 0, 0);
            setupItemEncryption(context, options);
          } else {
            // The sizes need a Zip64 field the header was not planned with.
            extraWriteFlags = ZipWriteFlags::AlwaysZip64;
          }
          // Goes back to where the caller's stream stood on entry, which need not be its
          // beginning.
          data->seek(static_cast<int64_t>(start), MxSeek::Begin, MxSeek::CurrentDisk);
          item->applyCompressMethod(method.getMethodID(), method.getLevel());
        }
      } else {
        const uint32_t saved = writeFlags_;
        // One pass means no second chance at planning the header, so the positional writer
        // reserves the Zip64 field beforehand. The sequential writer knows the sizes before it
        // writes the header and does not need this.
        if (!sequential) writeFlags_ |= ZipWriteFlags::AlwaysZip64;
        try {
          const int result = sequential
                                 ? writeDataSequential(context, data, options, method, kNoFallback)
                                 : writeDataPositional(context, data, options, method, kNoFallback);
          if (result != 0) MX_THROW(ZipWriterStatus::HeaderTooSmall);
        } catch (...) {
          writeFlags_ = saved;
          throw;
        }
        writeFlags_ = saved;
      }
    }
    finishItem(true);
    notifyEnd(context, this, static_cast<MxArchiveItemUpdate*>(item.get()), 9, nullptr, 0);
  } catch (const MxException& e) {
    failItem(context, static_cast<MxArchiveItemUpdate*>(item.get()), e.getStatus());
    throw;
  } catch (...) {
    failItem(context, static_cast<MxArchiveItemUpdate*>(item.get()), MxStatus::ForeignException);
    throw;
  }
  return static_cast<MxArchiveItemUpdate*>(item.get());
}

// Reports the failure, then decides how far it reaches: a foreign exception or an abort status
// ends the whole archive, other statuses remove just this item. It does not rethrow; callers do
// that themselves.
void ZipCreateArchive::failItem(MxArchiveContext* context, MxArchiveItem* item, uint32_t status) {
  try {
    notifyEnd(context, this, item, 9, nullptr, status);
  } catch (...) {
    // The item's own failure is what the caller hears of.
  }
  if (status == MxStatus::ForeignException || isAbortStatus(status)) abort(context);
  else finishItem(false);
}

// Forces the folder flag on a copy of the stat, so the caller's stat stays as it was. The answer
// is preferably the tree's folder entry, with the written item as the substitute.
MxArchiveItem* ZipCreateArchive::addFolder(MxArchiveContext* context, const MxStat& stat,
                                           MxArchiveFolder* parent, MxItemOptions* options) {
  requireOutput();
  options = optionsOr(options);
  MxStat folderStat(stat);
  folderStat.setFolder(true);
  MxArchiveItem* made = createItem(folderStat, parent, options);
  if (!current_) return made;
  MxPtr<ZipArchiveItem> item = current_;
  notifyBeginOrCancel(context, this, static_cast<MxArchiveItemUpdate*>(item.get()), 9, nullptr, 0);
  try {
    item->applyOptions(options);
    // Null options are allowed here because the folder argument is true.
    writeHeaderOnly(context, true, nullptr);
    finishItem(true);
    notifyEnd(context, this, static_cast<MxArchiveItemUpdate*>(item.get()), 9, nullptr, 0);
  } catch (const MxException& e) {
    failItem(context, static_cast<MxArchiveItemUpdate*>(item.get()), e.getStatus());
    throw;
  } catch (...) {
    failItem(context, static_cast<MxArchiveItemUpdate*>(item.get()), MxStatus::ForeignException);
    throw;
  }
  // The tree's folder entry for the item: the entry of its name in its parent folder.
  MxArchiveFolder* parentFace = item->getParent();
  auto* folder = parentFace ? static_cast<ArchiveFolder*>(static_cast<MxArchiveFolder*>(
                                  parentFace->getInterface(MxClsid::ArchiveFolder)))
                            : &root();
  MxArchiveItem* entry = folder ? folder->findByName(item->getName(), MxItemKind::Folders) : nullptr;
  return entry ? entry : static_cast<MxArchiveItemUpdate*>(item.get());
}

// Puts a compressor into compress_ that writes to below. It also settles the method bits in the
// item's flags, so it must run before the final header is written.
void ZipCreateArchive::openCompressor(MxStream* below, const MxCompressMethod& method) {
  compress_.reset();
  // General-purpose bit 1 of an LZMA item says its data end with the end marker, which the
  // coder writes unless its options' bit 0 leaves it out; a stored item has no method bits.
  const uint32_t id = method.getMethodID();
  if (current_ && (id == MX_CM_LZMA || id == MX_CM_STORE)) {
    // Bits 1 and 2 are cleared first, which also removes the 0x2 of an LZMA pass when the item is
    // retried as stored. LZMA with option bit 0 clear then gets 0x2 back; with it set, the bit
    // stays clear.
    uint16_t bits = current_->getGeneralFlags() & static_cast<uint16_t>(~0x6);
    if (id == MX_CM_LZMA && !(method.getOptions() & 1)) bits |= 0x2;
    current_->setGeneralFlags(bits);
  }
  mxCreateCompressStreamEx(compress_, session_.get(), below, true, method.getMethodID(),
                           method.getLevel(), method.getOptions(), kBufferSize);
  if (!compress_) MX_THROW(MxStatus::MethodNotSupported);
}

// Places the hash stream on below, which may be null when there is no data to pass on. It serves
// for reading or for writing, depending on how pumpData chains it. Signers are prepared now,
// before data flow, and only when options are given.
void ZipCreateArchive::attachHash(MxStream* below, MxItemOptions* options) {
  hash_ = mxCreateHashStream(below, MxHashAlg::Crc32);
  if (!hash_) MX_THROW(MxStatus::NoMemory);
  if (auto* typed = static_cast<HashStream*>(hash_->getInterface(MxClsid::HashStream))) {
    if (options && options->getModeByte() != 0) typed->setMode(options->getModeByte());
  }
  if (signature_ && options && current_) signature_->prepareItemSigners(current_.get(), hash_.get(), options);
}

// Moves the results from the hash stream to the item, has it signed and drops the stream. The data
// writers call it before their final header, which carries the CRC. Without a hash stream the CRC
// is set to 0.
void ZipCreateArchive::finishHash(MxArchiveContext* context) {
  if (!hash_) {
    current_->setCrc(0);
    return;
  }
  current_->setCrc(hash_->getValue32(MxHashAlg::Crc32));
  int mode = 0;
  if (auto* typed = static_cast<HashStream*>(hash_->getInterface(MxClsid::HashStream)))
    mode = typed->getMode();
  // Mode 2 is recorded as 0; the other modes are stored unchanged.
  current_->setTextMode(mode == 2 ? 0 : static_cast<uint32_t>(mode));
  if (signature_)
    signature_->signItem(ExtractArchive::contextOf(context), static_cast<MxCreateArchive*>(this),
                         current_.get(), hash_.get());
  hash_.reset();
}

// Needs openCompressor first. If the coder can pull, it reads through hash, line-end translation
// and progress from data; if not, data are pushed through progress, translation and hash into the
// coder. Either way the hash covers the translated bytes, the same ones that are compressed.
void ZipCreateArchive::pumpData(MxArchiveContext* context, MxStream* data, MxItemOptions* options,
                                const MxCompressMethod& method) {
  MxPtr<ProgressStream, MxStream> progress =
      createProgressStreamFrom(context, static_cast<MxCreateArchive*>(this));
  const uint64_t size = current_->getSize();
  auto* pulling = static_cast<MxCompressStreamCopyFrom*>(
      compress_->getInterface(MxIid::CompressStreamCopyFrom));
  uint64_t read = 0, written = 0;
  if (pulling) {
    progress->open(data, static_cast<MxArchiveItemUpdate*>(current_.get()), kOpCompressing, size,
                   nullptr);
    MxPtr<MxStream> eol = wrapEolStream(context, progress.get(), options);
    attachHash(eol.get(), options);
    // The hash stream reads here: it is made over the translation for reading. The coder sizes
    // its tables to the item's size when it is known and untranslated (a hint only: data
    // that outgrow it are still read to their end).
    const uint64_t expected = size != 0 && eol.get() == progress.get() ? size : ~0ull;
    pulling->copyFrom(hash_.get(), expected, &read, &written);
  } else {
    attachHash(compress_.get(), options);
    MxPtr<MxStream> eol = wrapEolStream(context, hash_.get(), options);
    progress->open(eol.get(), static_cast<MxArchiveItemUpdate*>(current_.get()),
                   method.getMethodID() == 0 ? kOpStoring : kOpCompressing, size, nullptr);
    data->copyTo(progress.get(), ~0ull, &read, &written);
    // A line-end translation answers the bytes it passed on, which are more or fewer than it
    // took; below it every stream takes all or throws.
    if (eol.get() == hash_.get() && written != read) MX_THROW(MxStatus::ShortWrite);
    progress->close();
  }
  // Callers read the coder's sizes after this and then end the encryption below it, so the coder
  // must be closed here.
  compress_->close();
}

// The seek goes first so that the position ends at the cut and the next write starts there.
void ZipCreateArchive::cutOutputAt(uint64_t offset, uint32_t disk) {
  output_->seek(static_cast<int64_t>(offset), MxSeek::Begin, static_cast<int32_t>(disk));
  output_->setSize(offset);
}

// Answers 0 when the item is written, 1 when compression made the data larger, 2 when the planned
// header lacks a needed Zip64 field. For 1 and 2 the output is cut back to the header's start, so
// the next pass begins at the same place.
int ZipCreateArchive::writeDataPositional(MxArchiveContext* context, MxStream* data,
                                          MxItemOptions* options, const MxCompressMethod& method,
                                          uint32_t itemFlags) {
  current_->setMethod(method.getMethodID());
  const uint32_t h = current_->prepareLocalHeader(plan_, headerParts(), encHeaderLength_,
                                                  writeFlags_, codePage_);
  const bool strong = encAlgorithm_ > 1;
  // The strong decryption header is written by openEncryptStream, so only h bytes are reserved for
  // it; the traditional kind gets 12 more as a gap that encryptInPlace fills later. With h = 60
  // and a start at 1000, the traditional data begin at 1072.
  if (!output_->reserve(strong ? h : h + encHeaderLength_, 1)) MX_THROW(MxStatus::ShortWrite);
  const uint64_t dataEnd0 = output_->tell();
  const uint64_t headerOffset = dataEnd0 - (strong ? h : h + encHeaderLength_);
  const uint32_t disk = static_cast<uint32_t>(output_->getDisk());
  current_->setDataOffset(headerOffset, disk, 0);
  itemHeaderOffset_ = headerOffset;
  itemHeaderDisk_ = disk;
  itemHeaderPlaced_ = true;

  MxPtr<MxStream> encrypt = strong ? openEncryptStream(output_.get()) : MxPtr<MxStream>();
  openCompressor(encrypt ? encrypt.get() : output_.get(), method);
  pumpData(context, data, options, method);
  if (encrypt) finishEncryption(encrypt.get());
  const uint64_t u = compress_->getUncompressedSize();
  const uint64_t c = compress_->getCompressedSize();
  compress_.reset();
  // Equal sizes are kept: u = 100 with c = 100 stays compressed, c = 101 leads to a stored retry.
  // c is the coder's own count, so an encryption header does not weigh in.
  if (method.getMethodID() != 0 && !(itemFlags & kNoFallback) && c > u) {
    cutOutputAt(headerOffset, disk);
    hash_.reset();
    return 1;
  }
  const uint64_t end = output_->tell();
  // Includes the encryption header. Header at 1000, h = 60 and 500 traditional data bytes end at
  // 1572, giving 1572 - 1000 - 60 = 512.
  const uint64_t compressed = end - headerOffset - h;
  current_->setSize(u);
  current_->setCompressedSize(compressed);
  if (plan_.zip64Length == 0 && needsZip64(u, compressed)) {
    // The header was planned too small for these sizes: never cut them to 32 bits.
    cutOutputAt(headerOffset, disk);
    hash_.reset();
    return 2;
  }
  current_->computeVersionNeeded(strong && itemMethod_ ? static_cast<uint16_t>(itemMethod_->getVersionNeeded()) : 10);
  // The CRC must be in the item before the header record is written over the reserved space.
  finishHash(context);
  output_->seek(static_cast<int64_t>(headerOffset), MxSeek::Begin, static_cast<int32_t>(disk));
  current_->writeLocalHeaderRecord(output_.get(), plan_);
  if (encAlgorithm_ == 1) encryptInPlace(context, headerOffset + h);
  // The header and the encryption pass moved the position back; the next item has to start behind
  // this one's data.
  output_->seek(static_cast<int64_t>(end), MxSeek::Begin, static_cast<int32_t>(disk));
  return 0;
}

// Encrypts data already in the output, block by block over themselves. dataStart is the beginning
// of the 12-byte gap, and the gap must be filled by the time of the first read, because the loop
// expects to stand on the data.
void ZipCreateArchive::encryptInPlace(MxArchiveContext* context, uint64_t dataStart) {
  output_->seek(static_cast<int64_t>(dataStart), MxSeek::Begin, MxSeek::CurrentDisk);
  MxPtr<MxStream> encrypt = openTraditionalEncryptStream(output_.get());
  MxPtr<ProgressStream, MxStream> progress =
      createProgressStreamFrom(context, static_cast<MxCreateArchive*>(this));
  // The compressed size counts the 12 header bytes, which are not data to be read: 512 leaves 500.
  const uint64_t size = current_->getCompressedSize() - 12;
  progress->open(encrypt.get(), static_cast<MxArchiveItemUpdate*>(current_.get()), kOpEncrypting,
                 size, nullptr);
  std::vector<uint8_t> block(kBufferSize);
  uint64_t left = size;
  while (left > 0) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, block.size()));
    const uint32_t n = output_->read(block.data(), want);
    if (n == 0) break;
    // After reading n bytes the position returns by n, and writing the encrypted n bytes brings it
    // to the next unread one. This works only while encryption keeps the length and passes a block
    // on before the next read. 40000 bytes go in blocks of 32768 and 7232.
    output_->seek(-static_cast<int64_t>(n), MxSeek::Current, MxSeek::CurrentDisk);
    if (progress->write(block.data(), n) != n) MX_THROW(MxStatus::ShortWrite);
    left -= n;
  }
  progress->close();
}

// The temporary file is kept from item to item and emptied here, which also discards what a failed
// pass left in it. Without a configured folder it is made in the current directory.
void ZipCreateArchive::prepareBuffer() {
  if (buffer_) {
    buffer_->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
    buffer_->setSize(0);
    return;
  }
  const char16_t* folder = options_ ? options_->getTempFolder() : nullptr;
  if (!folder || !*folder) folder = u".";
  buffer_ = createTempFileStream(folder, nullptr, MxFileStreamFlags::DeleteOnClose);
}

// Sends the gathered data after the header. Strongly encrypted data are already complete in the
// buffer, decryption header included; traditional encryption happens on the way out.
void ZipCreateArchive::copyBufferToOutput(MxArchiveContext* context) {
  buffer_->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
  MxPtr<MxStream> target = output_;
  int32_t op = kOpCopying;
  uint64_t size = current_->getCompressedSize();
  if (encAlgorithm_ == 1) {
    target = openTraditionalEncryptStream(output_.get());
    op = kOpEncrypting;
    // The buffer does not hold the 12-byte header although the compressed size counts it: 512
    // recorded means 500 to copy.
    size -= 12;
  }
  MxPtr<ProgressStream, MxStream> progress =
      createProgressStreamFrom(context, static_cast<MxCreateArchive*>(this));
  progress->open(target.get(), static_cast<MxArchiveItemUpdate*>(current_.get()), op, size,
                 nullptr);
  uint64_t read = 0, written = 0;
  buffer_->copyTo(progress.get(), size, &read, &written);
  if (read != size || written != size) MX_THROW(MxStatus::ShortWrite);
  progress->close();
}

// Answers 0 or 1 like the positional writer, but not 2, since the header is written after the
// sizes are known. On 1 the output has not been touched, and the next pass empties the buffer.
int ZipCreateArchive::writeDataSequential(MxArchiveContext* context, MxStream* data,
                                          MxItemOptions* options, const MxCompressMethod& method,
                                          uint32_t itemFlags) {
  current_->setMethod(method.getMethodID());
  prepareBuffer();
  const bool strong = encAlgorithm_ > 1;
  MxPtr<MxStream> encrypt = strong ? openEncryptStream(buffer_.get()) : MxPtr<MxStream>();
  openCompressor(encrypt ? encrypt.get() : buffer_.get(), method);
  pumpData(context, data, options, method);
  if (encrypt) finishEncryption(encrypt.get());
  const uint64_t u = compress_->getUncompressedSize();
  const uint64_t c = compress_->getCompressedSize();
  compress_.reset();
  if (method.getMethodID() != 0 && !(itemFlags & kNoFallback) && c > u) {
    hash_.reset();
    return 1;
  }
  buffer_->flush();
  // The buffer was written from position 0, so after the flush its position is the number of bytes
  // gathered.
  const uint64_t buffered = buffer_->tell();
  const uint64_t compressed = buffered + (encAlgorithm_ == 1 ? 12 : 0);
  current_->setSize(u);
  current_->setCompressedSize(compressed);
  current_->computeVersionNeeded(strong && itemMethod_ ? static_cast<uint16_t>(itemMethod_->getVersionNeeded()) : 10);
  finishHash(context);
  // The header is written with the final sizes: a compressed size beyond 32 bits gets its
  // Zip64 field even when the plain size would not need one.
  uint32_t flags = headerWriteFlags(writeFlags_);
  if (needsZip64(u, compressed)) flags |= ZipWriteFlags::AlwaysZip64;
  current_->writeLocalHeader(output_.get(), headerParts(), flags, codePage_);
  itemHeaderOffset_ = current_->getDataOffset(0);
  itemHeaderDisk_ = current_->getVolume(0);
  copyBufferToOutput(context);
  return 0;
}

// Opens an item whose data the caller writes to out; closeItemStream must follow. An item still
// open is completed first. out stays null when just a tree folder was made. The data pass through
// only once, so there is no retry as stored.
MxArchiveItem* ZipCreateArchive::createItemStream(MxArchiveContext* context, const MxStat& stat,
                                                  MxArchiveFolder* parent, MxPtr<MxStream>& out,
                                                  MxItemOptions* options) {
  requireOutput();
  if (current_) closeItemStream(context, true);
  out.reset();
  options = optionsOr(options);
  MxArchiveItem* made = createItem(stat, parent, options);
  if (!current_) return made;
  MxPtr<ZipArchiveItem> item = current_;
  notifyBeginOrCancel(context, this, static_cast<MxArchiveItemUpdate*>(item.get()), 9, nullptr, item->getSize());
  try {
    item->applyOptions(options);
    const MxCompressMethod method = chooseMethod(stat, options);
    item->setMethod(method.getMethodID());
    setupItemEncryption(context, options);
    const bool strong = encAlgorithm_ > 1;
    MxStream* below = nullptr;
    if (flags_ & MxWriterFlags::Sequential) {
      prepareBuffer();
      below = buffer_.get();
    } else {
      // The size is not known: the header is planned with a Zip64 field.
      item->setSize(kEscape32);
      item->setCompressedSize(kEscape32);
      const uint32_t h = item->prepareLocalHeader(plan_, headerParts(), encHeaderLength_,
                                                  writeFlags_ | ZipWriteFlags::AlwaysZip64,
                                                  codePage_);
      // closeItemStream writes the record from this plan, so the plan must carry the flags it was
      // measured with.
      plan_.writeFlags = writeFlags_ | ZipWriteFlags::AlwaysZip64;
      // Room for either kind of encryption header is reserved here, and the strong case then steps
      // back so that openEncryptStream can write it. With h = 80, a header of 322 and a start at
      // 1000, the position goes to 1402 and back to 1080.
      if (!output_->reserve(h + encHeaderLength_, 1)) MX_THROW(MxStatus::ShortWrite);
      itemHeaderOffset_ = output_->tell() - h - encHeaderLength_;
      itemHeaderDisk_ = static_cast<uint32_t>(output_->getDisk());
      itemHeaderPlaced_ = true;
      item->setDataOffset(itemHeaderOffset_, itemHeaderDisk_, 0);
      if (strong)
        output_->seek(-static_cast<int64_t>(encHeaderLength_), MxSeek::Current, MxSeek::CurrentDisk);
      below = output_.get();
    }
    itemEncrypt_ = strong ? openEncryptStream(below) : MxPtr<MxStream>();
    openCompressor(itemEncrypt_ ? itemEncrypt_.get() : below, method);
    // Bytes written by the caller run through progress, line-end translation, hash, compressor
    // and, if strong, encryption. The chain is therefore built from the bottom up.
    attachHash(compress_.get(), options);
    MxPtr<MxStream> eol = wrapEolStream(context, hash_.get(), options);
    itemProgress_ = createProgressStreamFrom(context, static_cast<MxCreateArchive*>(this));
    itemProgress_->open(eol.get(), static_cast<MxArchiveItemUpdate*>(item.get()),
                        method.getMethodID() == 0 ? kOpStoring : kOpCompressing, stat.getSize(),
                        nullptr);
    out = MxPtr<MxStream>(itemProgress_.get());
  } catch (const MxException& e) {
    itemProgress_.reset();
    itemEncrypt_.reset();
    failItem(context, static_cast<MxArchiveItemUpdate*>(item.get()), e.getStatus());
    throw;
  }
  return static_cast<MxArchiveItemUpdate*>(item.get());
}

// Completes the open item, or discards it when done is false; with no open item it does nothing.
// The sizes and the CRC become known here, so this is also where the final header is written.
int32_t ZipCreateArchive::closeItemStream(MxArchiveContext* context, bool done) {
  if (!current_) return 0;
  requireOutput();
  MxPtr<ZipArchiveItem> item = current_;
  try {
    if (!done) {
      // Nothing is finished on these streams, because finishItem(false) removes the item anyway.
      itemProgress_.reset();
      compress_.reset();
      itemEncrypt_.reset();
    } else {
      // Closed from the top down, so that the tail of each stage still passes through the one
      // below. The encryption must end after the compressor has delivered its last bytes.
      if (itemProgress_) itemProgress_->close();
      itemProgress_.reset();
      compress_->close();
      if (itemEncrypt_) finishEncryption(itemEncrypt_.get());
      itemEncrypt_.reset();
      const uint64_t u = compress_->getUncompressedSize();
      compress_.reset();
      const bool strong = encAlgorithm_ > 1;
      current_->setSize(u);
      current_->computeVersionNeeded(strong && itemMethod_ ? static_cast<uint16_t>(itemMethod_->getVersionNeeded()) : 10);
      if (flags_ & MxWriterFlags::Sequential) {
        buffer_->flush();
        const uint64_t compressed = buffer_->tell() + (encAlgorithm_ == 1 ? 12 : 0);
        current_->setCompressedSize(compressed);
        finishHash(context);
        uint32_t flags = headerWriteFlags(writeFlags_);
        if (needsZip64(u, compressed)) flags |= ZipWriteFlags::AlwaysZip64;
        current_->writeLocalHeader(output_.get(), headerParts(), flags, codePage_);
        copyBufferToOutput(context);
      } else {
        const uint64_t end = output_->tell();
        // plan_.total is the header's length. Header at 1000, total 80 and end at 1700 give 620
        // bytes, encryption header included.
        const uint64_t compressed = end - itemHeaderOffset_ - plan_.total;
        current_->setCompressedSize(compressed);
        finishHash(context);
        output_->seek(static_cast<int64_t>(itemHeaderOffset_), MxSeek::Begin,
                      static_cast<int32_t>(itemHeaderDisk_));
        current_->writeLocalHeaderRecord(output_.get(), plan_);
        if (encAlgorithm_ == 1) encryptInPlace(context, itemHeaderOffset_ + plan_.total);
        output_->seek(static_cast<int64_t>(end), MxSeek::Begin, static_cast<int32_t>(itemHeaderDisk_));
      }
    }
    finishItem(done);
    notifyEnd(context, this, nullptr, 9, nullptr, done ? 0 : 3);
  } catch (const MxException& e) {
    itemProgress_.reset();
    itemEncrypt_.reset();
    failItem(context, static_cast<MxArchiveItemUpdate*>(item.get()), e.getStatus());
    throw;
  }
  return 0;
}

// Ends the item on success and on failure alike, leaving no state for the next one. On failure it
// first removes the item from the tree and, in positional mode, cuts its bytes from the output.
void ZipCreateArchive::finishItem(bool ok) {
  if (!ok && current_) {
    // itemHeaderPlaced_ guards against cutting at the offset of an earlier item when this one
    // failed before its header had a place.
    if (!(flags_ & MxWriterFlags::Sequential) && itemHeaderPlaced_ && output_) {
      try {
        cutOutputAt(itemHeaderOffset_, itemHeaderDisk_);
      } catch (...) {
        // The item is dropped from the tree in any case; the archive ends before it only
        // when the output could be cut.
      }
    }
    MxArchiveFolder* parentFace = current_->getParent();
    auto* parent = parentFace ? static_cast<ArchiveFolder*>(static_cast<MxArchiveFolder*>(
                                    parentFace->getInterface(MxClsid::ArchiveFolder)))
                              : nullptr;
    if (!parent) parent = &root();
    if (current_->getFlags() & MxItemFlags::Folder) {
      // A folder record lives in the tree as a folder entry linked to it.
      MxArchiveItem* entry = parent->findByName(current_->getName(), MxItemKind::Folders);
      auto* folderEntry = entry ? static_cast<ArchiveFolderItem*>(static_cast<MxArchiveFolderItem*>(
                                      entry->getInterface(MxClsid::ArchiveFolderItem)))
                                : nullptr;
      if (folderEntry) parent->removeFolderItem(folderEntry);
    } else {
      parent->removeItem(static_cast<MxArchiveItemUpdate*>(current_.get()));
    }
    // The test keeps the count from dropping below zero.
    if (itemCount_ > 0) --itemCount_;
  }
  // Comes after the removal above, which still needs current_ for the parent and the name.
  current_.reset();
  itemHeaderPlaced_ = false;
  compress_.reset();
  hash_.reset();
  clearEncryption();
}
