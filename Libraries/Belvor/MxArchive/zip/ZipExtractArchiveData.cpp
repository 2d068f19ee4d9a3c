// The ZIP reader: an item's data as a stream, the decoder of each method, and the verified copy.
#include <new>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxCompressMethod.h"
#include "MxArchive/MxCompressStream.h"
#include "MxArchive/MxCrypto.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxHash.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ExtractArchiveItemStream.h"
#include "archive/OutputCap.h"
#include "codec/CompressStream.h"
#include "codec/DeflateExtractStream.h"
#include "codec/LZMAExtractStream.h"
#include "codec/LzmaCb.h"
#include "codec/ShrunkExtractStream.h"
#include "codec/VeskExtractStream.h"
#include "codec/VeskImplodeExtractStream.h"
#include "codec/WavPackExtractStream.h"
#include "codec/ZOS_CMPSCExtractStream.h"
#include "core/EOLTranslationStream.h"
#include "core/MxThrow.h"
#include "core/StreamBase.h"
#include "crypto/WinZipDecryptStream.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipExtractArchive.h"
#include "zip/ZipRecordLenStream.h"
#include "zip/ZipScanStream.h"

namespace {

constexpr int32_t kOpVersion = 23;
constexpr int32_t kOpVerified = 18;

ZipArchiveItem* zipItemOf(MxArchiveItem* item) {
  void* p = item ? item->getInterface(MxClsid::ZipArchiveItem) : nullptr;
  if (!p) MX_THROW(MxStatus::InvalidArgument);
  return static_cast<ZipArchiveItem*>(p);
}

ExtractArchiveItemStream* itemStreamOf(MxStream* stream) {
  void* p = stream ? stream->getInterface(MxClsid::ExtractArchiveItemStream) : nullptr;
  return p ? static_cast<ExtractArchiveItemStream*>(static_cast<MxStream*>(p)) : nullptr;
}

// Refuses an item whose declared plain size passes the archive's size limit, or whose
// size per stored byte could only come from a bomb.
void checkExpansion(ZipArchiveItem* item, MxArchiveOptions* options) {
  const uint64_t size = item->getSize();
  const uint64_t packed = item->getCompressedSize();
  if (options && size > options->getSizeLimit()) MX_THROW(ZipReaderStatus::TooLarge);
  // Sizes that a data descriptor brings after the data are not known yet: the copy checks
  // the ratio against the real output and the stored bytes read.
  if (packed == 0 && (item->getGeneralFlags() & 0x8)) return;
  if (item->getMethod() != 0 && size > 1024 * 1024 && size / (packed ? packed : 1) > kZipMaxExpansionRatio)
    MX_THROW(ZipReaderStatus::TooLarge);
}

// The data of an item that stores no bytes (an empty file).
class EmptyStream : public MxStreamImpl<> {
 public:
  uint32_t read(void*, uint32_t) override { return 0; }
  uint64_t seek(int64_t, uint32_t, int32_t) override { return 0; }
  uint32_t getStat(MxStat* stat) override {
    if (stat) stat->setSize(0);
    return MxStreamCaps::Readable | MxStreamCaps::Rewindable | MxStreamCaps::RelativeSeek;
  }
};

}  // namespace

void ZipExtractArchive::openItemStream(MxPtr<MxStream>& out, MxObject* contextObject,
                                       MxArchiveItem* archiveItem, uint32_t openFlags) {
  out.reset();
  if (!archiveItem) {
    if (openFlags != MxOpenFlags::Raw) MX_THROW(MxStatus::InvalidArgument);
    out = stream_;
    return;
  }
  ZipArchiveItem* item = zipItemOf(archiveItem);
  if (item->getFlags() & MxItemFlags::Folder) return;
  MxPtr<MxArchiveContext> fresh;
  ArchiveContext* context = contextOf(contextObject);
  if (!context) {
    if (!session_) MX_THROW(MxStatus::NotReady);
    mxCreateArchiveContext(fresh, session_.get());
    context = contextOf(fresh.get());
  }
  MxObject* self = static_cast<MxExtractArchive*>(this);
  if (!(openFlags & MxOpenFlags::Raw) && (item->getVersionNeeded() & 0xFF) > 64) {
    context->notifyEvent(self, archiveItem, kOpVersion, nullptr, item->getVersionNeeded() & 0xFF);
    return;
  }
  MxPtr<MxStream> source;
  {
    MxPtr<MxObject> bound = context->getArchiveObject(self);
    if (bound) source = static_cast<MxStream*>(bound->getInterface(MxIid::Stream));
  }
  if (!source) source = stream_;
  if (scan_) {
    source = scan_.get();
    scanDataStart_ = scan_->position();
  }
  if (!source) MX_THROW(MxStatus::NullObject);
  bool openEnded = false;
  if (!(flags_ & MxReaderFlags::Sequential)) {
    item->skipLocalHeader(source.get(), true);
  } else if (item->getCompressedSize() == 0 && (item->getGeneralFlags() & 0x8)) {
    openEnded = true;
    openFlags |= MxOpenFlags::OpenEnded;
  }
  // Open-ended data of a scan is decoded from the scan itself, which the decoder can step
  // back on once it has found the end of the data.
  // Stored data do not find their own end: the descriptor that follows them marks it.
  MxPtr<MxStream> chosen = openEnded && scan_ && item->getMethod() == MX_CM_STORE
                               ? MxPtr<MxStream>(new ZipStoredDataStream(
                                     scan_.get(), item->getFlags() & ZipItemFlags::Encrypted || item->isEncrypted()))
                           : openEnded && scan_ ? source
                           : !openEnded && item->getCompressedSize() == 0
                               ? MxPtr<MxStream>(new EmptyStream)
                               : mxCreateSubStream(source.get(), openEnded ? ~0ull : item->getCompressedSize());
  MxPtr<MxStream> keep;
  const bool encrypted = item->getFlags() & ZipItemFlags::Encrypted || item->isEncrypted();
  if (openFlags & MxOpenFlags::Raw) {
    // The bytes as stored.
  } else if (openFlags & MxOpenFlags::Decode) {
    checkExpansion(item, options_.get());
    if (encrypted) {
      MxPtr<MxStream> decrypted;
      openDecryptingStream(decrypted, context->contextObject(), chosen.get(), archiveItem);
      chosen = decrypted;
      keep = decrypted;
    }
    MxPtr<MxStream> decoder;
    createItemDecoder(decoder, context->contextObject(), chosen.get(), archiveItem, openFlags);
    chosen = decoder;
  } else if ((openFlags & MxOpenFlags::Decrypt) && encrypted) {
    MxPtr<MxStream> decrypted;
    openDecryptingStream(decrypted, context->contextObject(), chosen.get(), archiveItem);
    chosen = decrypted;
    keep = decrypted;
  }
  createItemStream(out, chosen.get(), archiveItem, static_cast<int32_t>(openFlags), keep.get());
}

void ZipExtractArchive::createItemDecoder(MxPtr<MxStream>& out, MxObject*, MxStream* stream,
                                          MxArchiveItem* archiveItem, uint32_t openFlags) {
  out.reset();
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  ZipArchiveItem* item = zipItemOf(archiveItem);
  const uint32_t method = item->getMethod();
  const bool openEnded = openFlags & MxOpenFlags::OpenEnded;
  MxPtr<MxCompressStream> decoder;
  switch (method) {
    case MX_CM_STORE:
      decoder = createStoreStream(stream, false);
      break;
    case MX_CM_SHRUNK:
      decoder = ShrunkExtractStream::create(stream);
      break;
    case MX_CM_IMPLODE:
      decoder = VeskImplodeExtractStream::create(stream, 6, item->getGeneralFlags());
      break;
    case MX_CM_DEFLATE:
    case MX_CM_DEFLATE64:
      if (openEnded) decoder = VeskExtractStream::create(stream, method, 32768);
      if (!decoder) decoder = DeflateExtractStream::create(stream, method);
      break;
    case MX_CM_VESK_IMPLODE:
      decoder = openEnded ? VeskExtractStream::create(stream, 10, 32768)
                          : VeskImplodeExtractStream::create(stream, 10, 0);
      break;
    case MX_CM_BZIP2:
    case MX_CM_PPMD:
      if (!session_) MX_THROW(MxStatus::NotReady);
      mxCreateCompressStreamEx(decoder, session_.get(), stream, false, method, 0xFFFF,
                               method == MX_CM_PPMD ? 256 : 0, 32768);
      break;
    case MX_CM_LZMA:
      // Data whose sizes only a descriptor after them tells run to their end marker.
      decoder = LZMAExtractStream::create(stream, openEnded ? LzmaUnknownSize : item->getSize());
      break;
    case MX_CM_IBMCMPSC:
      decoder = ZOS_CMPSCExtractStream::create(stream, item->getSize());
      break;
    case MX_CM_WAVPACK:
      decoder = WavPackExtractStream::create(stream, item->getSize());
      break;
    default:
      MX_THROW(ZipReaderStatus::UnknownMethod);
  }
  if (!decoder) MX_THROW(ZipReaderStatus::UnknownMethod);
  out = decoder;
}

uint64_t ZipExtractArchive::extractItemToStream(MxObject* contextObject, MxArchiveItem* item,
                                          MxStream* destination, uint32_t openFlags) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxArchiveContext> fresh;
  if (!contextOf(contextObject)) {
    if (!session_) MX_THROW(MxStatus::NotReady);
    mxCreateArchiveContext(fresh, session_.get());
    contextObject = fresh.get();
  }
  MxPtr<MxStream> data;
  openItemStream(data, contextObject, item, openFlags);
  if (!data) return 0;
  uint64_t count = 0;
  if ((openFlags & MxOpenFlags::Decode) && (openFlags & MxOpenFlags::Verify)) {
    count = copyItemData(contextObject, item, data.get(), destination);
  } else if (destination) {
    uint64_t written = 0;
    data->copyTo(destination, ~0ull, &count, &written);
  }
  data->close();
  return count;
}

uint64_t ZipExtractArchive::copyItemData(MxObject* contextObject, MxArchiveItem* archiveItem,
                                         MxStream* source, MxStream* destination) {
  ZipArchiveItem* item = zipItemOf(archiveItem);
  ArchiveContext* context = contextOf(contextObject);
  ExtractArchiveItemStream* itemStream = itemStreamOf(source);
  const uint32_t mode = itemStream ? (static_cast<uint32_t>(itemStream->getOpenFlags()) >> 8) & 0xF : 0;

  MxPtr<MxHashStream> hashing;
  if (destination) {
    if (void* p = destination->getInterface(MxIid::HashStream)) {
      hashing = static_cast<MxHashStream*>(p);
      hashing->resetAll();
    }
  }
  MxPtr<MxStream> wrapped = destination;
  if (mode != 0 && destination && !hashing) {
    const uint16_t host = item->getVersionMadeBy() >> 8;
    if ((item->getInternalAttributes() & 0x2) && (host == 11 || host == 18)) {
      auto* records = new (std::nothrow) ZipRecordLenStream(destination, mode);
      if (!records) MX_THROW(MxStatus::NoMemory);
      wrapped = records;
    } else {
      const bool text = item->getFlags() & ZipItemFlags::Text;
      wrapped = createEOLTranslationStream(destination, static_cast<int>(mode), text ? 0 : 8192);
    }
  }
  const bool checkCrc = item->shouldCheckCrc();
  // A signed item's signatures are checked over its plain data as it is copied.
  const bool checkSignatures = signature_ && source && (item->getFlags() & ZipItemFlags::Signed) &&
                               item->getSignatureCount() > 0;
  // The CRC-32 alone is kept by the guard below; other hashes, or a destination that hashes
  // itself, take a hash stream.
  const bool capCrc = !hashing && !checkSignatures;
  if (!capCrc) {
    if (!hashing) hashing = mxCreateHashStream(wrapped.get(), 0);
    if (checkCrc) hashing->addHashById(MxHashAlg::Crc32);
    if (checkSignatures)
      for (uint16_t algorithm : ZipDS::itemHashAlgorithms(item)) hashing->addHashById(algorithm);
  }

  // The copy runs for the declared size; an open-ended item runs to the end of its data.
  uint64_t size = item->getSize();
  bool openEnded = false;
  const uint16_t general = item->getGeneralFlags();
  const bool scanOpenEnded = scan_ && source && (general & 0x8) && item->getCompressedSize() == 0;
  if (size == 0 && (item->getMethod() != 0 || scanOpenEnded) &&
      ((general & 0x8) || ((general & 0x2000) && item->getCompressedSize() != 0)))
    openEnded = true;
  uint64_t count = 0;
  bool longer = false;
  MxPtr<OutputCapStream> cap;
  if (source) {
    // The decoded bytes pass a guard that holds them to the declared size (or, when that is
    // not known, to the limits and a plausible expansion) whatever the decoder does.
    OutputCapRules rules;
    rules.crc32 = capCrc && checkCrc;
    rules.declared = openEnded ? ~0ull : size;
    rules.sizeLimit = sizeLimit();
    rules.limitStatus = ZipReaderStatus::TooLarge;
    if (openEnded && item->getMethod() != 0) {
      rules.codec = static_cast<MxCompressStream*>(source->getInterface(MxIid::CompressStream));
      rules.ratio = kZipMaxExpansionRatio;
    }
    cap = new OutputCapStream(capCrc ? wrapped.get() : hashing.get(), this, rules);
    try {
      uint64_t read = 0, written = 0;
      source->copyTo(cap.get(), openEnded ? ~0ull : size, &read, &written);
      count = cap->written();
      // A decoder that stops at the count it was given may hold more: one byte more is enough
      // to know. Decoders that cannot be read write all they have, and the guard saw it.
      if (!openEnded && count == size) {
        try {
          uint8_t probe = 0;
          longer = source->read(&probe, 1) != 0;
        } catch (const MxException& e) {
          // A decoder that cannot be read again once it has copied is no fault; a decryptor
          // whose chain ends without its padding block (stored data whose cipher text was cut
          // off) is one, however well the declared size and CRC-32 match.
          if (e.getStatus() == MxCryptoStatus::BadData) throw;
        }
      }
      // Decrypting layers check their authentication code only once all of it was read.
      MxStream* kept = itemStream ? itemStream->getBufferedSource() : nullptr;
      if (void* p = kept ? kept->getInterface(MxClsid::WinZipDecryptStream) : nullptr)
        static_cast<WinZipDecryptStream*>(p)->finishData();
    } catch (...) {
      if (wrapped) wrapped->close();
      throw;
    }
  }
  if (wrapped) wrapped->close();
  if (scanOpenEnded) {
    // The decoder finds the end of the data only by reading on to it; it then steps the
    // scan back to the first byte after the data.
    uint8_t rest[512];
    while (source->read(rest, sizeof rest) != 0) {
    }
  }
  if (scan_ && source && (general & 0x8)) readTrailingDescriptor(item, scanOpenEnded);

  uint32_t status = 0;
  MxStream* kept = itemStream ? itemStream->getBufferedSource() : nullptr;
  if (void* p = kept ? kept->getInterface(MxClsid::WinZipDecryptStream) : nullptr)
    status = static_cast<WinZipDecryptStream*>(p)->getAuthStatus();
  if (longer) status = OutputStatus::DataTooLong;
  else if (source && !openEnded && count < size) status = MxStatus::DataEndsEarly;
  else if (source && checkCrc && (capCrc ? cap->crc32() : hashing->getValue32(MxHashAlg::Crc32)) != item->getCrc())
    status = ZipReaderStatus::CrcMismatch;
  if (context) {
    context->notifyEvent(static_cast<MxExtractArchive*>(this), archiveItem, kOpVerified, nullptr,
                         status);
  }
  if (checkSignatures && status == 0) {
    MxString name(item->getName());
    signature_->verifyItemSignatures(context, name.str() ? name.str() : u"", item, hashing.get());
  }
  if (status != 0) MX_THROW(status);
  return count;
}
