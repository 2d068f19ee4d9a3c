/*
 * Item data are pushed through a chain of streams: the item stream writes into an OutputCapStream,
 * which passes them to a hash stream in the checked copy, then to the line-ending wrapper and the
 * caller's output. Limits and checksums therefore apply to the plain bytes, before line endings
 * change. Failures leave as thrown status values, after the wrapper has been closed or the context
 * has been notified. The other functions settle what comes before a copy: which stream to read,
 * what the member is called and whether the directory is loaded.
 */
#include "formats/FormatSupport.h"

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxHash.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ExtractArchive.h"
#include "archive/ExtractArchiveItemStream.h"
#include "archive/OutputCap.h"
#include "core/FileStream.h"
#include "core/HashStream.h"
#include "core/ItemPath.h"
#include "core/MxThrow.h"

MxString memberNameFor(const char16_t* archiveName, std::initializer_list<const char16_t*> plainExtensions,
                       std::initializer_list<const char16_t*> tarExtensions, bool stripNumber) {
  MxString name;
  if (archiveName && *archiveName) name = getFileNamePart(archiveName);
  // A trailing separator is no part of a file's name.
  while (!name.isEmpty() && (name.endsWith(u'/') || name.endsWith(u'\\'))) name.truncate(name.length() - 1);
  if (name.isEmpty()) return MxString(u"data");
  const uint32_t dot = name.lastIndexOf(u'.');
  // A lone "." has no extension to remove. ".gz" does go on, loses everything from its dot and
  // ends as "data".
  if (dot == MxNpos || (dot == 0 && name.length() == 1)) {
    name += u".out";
    return name;
  }
  // Points into name's own buffer, so both lists are compared before name is cut or extended. With
  // "tgz" in the tar list, "notes.tgz" becomes "notes.tar", and "a.txt" becomes "a.txt.out".
  const char16_t* extension = name.str() + dot + 1;
  auto matches = [&](std::initializer_list<const char16_t*> list) {
    for (const char16_t* e : list)
      if (MxString::compareIgnoreCase(extension, e) == 0) return true;
    return false;
  };
  const bool plain = matches(plainExtensions);
  const bool tar = !plain && matches(tarExtensions);
  if (!plain && !tar) {
    name += u".out";
    return name;
  }
  name.truncate(dot);
  if (stripNumber) stripNumberSuffix(name);
  if (tar) name += u".tar";
  if (name.isEmpty()) return MxString(u"data");
  return name;
}

MxPtr<MxStream> readerSourceStream(MxObject* contextObject, MxObject* reader, MxStream* own) {
  if (ArchiveContext* context = ExtractArchive::contextOf(contextObject)) {
    MxPtr<MxObject> object = context->getArchiveObject(reader);
    if (object) {
      // A registered object without a stream interface is no error; the reader's own stream is
      // used then.
      if (auto* stream = static_cast<MxStream*>(object->getInterface(MxIid::Stream)))
        return MxPtr<MxStream>(stream);
    }
  }
  if (!own) MX_THROW(MxStatus::NullObject);
  return MxPtr<MxStream>(own);
}

void readDirectoryBeforeWalk(ExtractArchive* reader, MxObject* context, uint32_t status) {
  // A count above zero shows that the directory is loaded, so a later walk does not rewind the
  // stream. A directory without items is read again on each walk.
  if (!(reader->getFlags() & MxReaderFlags::Sequential) || reader->getItemCount(MxItemKind::Both, true) != 0) return;
  MxStream* stream = reader->getStream();
  if (!stream) MX_THROW(MxStatus::NullObject);
  if (!(stream->getStat(nullptr) & MxStreamCaps::RelativeSeek)) MX_THROW(status);
  stream->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
  if (!reader->readDirectory(context)) MX_THROW(status);
}

uint32_t itemStreamOpenFlags(MxStream* itemStream) {
  if (!itemStream) return 0;
  void* p = itemStream->getInterface(MxClsid::ExtractArchiveItemStream);
  // The void pointer is first taken as the MxStream it was handed out as and only then narrowed,
  // so that the compiler applies any base class offset.
  return p ? static_cast<uint32_t>(static_cast<ExtractArchiveItemStream*>(static_cast<MxStream*>(p))->getOpenFlags()) : 0;
}

uint64_t copyPlainItemData(ExtractArchive* reader, MxArchiveItem* item, MxStream* itemStream, MxStream* output,
                           bool declaredSize) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  OutputCapRules rules;
  // Without a reader there is no limit to ask for, and the largest 64-bit value stands for none.
  rules.sizeLimit = reader ? reader->sizeLimit() : ~0ull;
  if (declaredSize) {
    rules.declared = item->getSize();
    if (rules.declared > rules.sizeLimit) MX_THROW(OutputStatus::Limit);
  }
  MxPtr<MxStream> out;
  ExtractArchive::wrapEolStream(out, output, itemStreamOpenFlags(itemStream));
  // Otherwise the size is known only once the data are decoded: the limits hold against the
  // output.
  MxPtr<OutputCapStream> cap(new OutputCapStream(out.get(), reader, rules));
  uint64_t count = 0, written = 0;
  try {
    if (itemStream) mxStreamCopyTo(itemStream, cap.get(), ~0ull, &count, &written);
  } catch (...) {
    if (out) out->close();
    throw;
  }
  // The cap's own count replaces the one from the copy, as it tells what passed the limits.
  // Without an item stream it is 0, which fails below when a larger size was declared.
  count = cap->written();
  if (out) out->close();
  if (declaredSize && count < rules.declared) MX_THROW(MxStatus::DataEndsEarly);
  // Bit 0x20 marks a known size, as GZipArchiveItem::setSize shows. A size that came from the
  // archive is not overwritten.
  if (!(item->getInfoMask() & 0x20)) {
    if (auto* update = static_cast<MxArchiveItemUpdate*>(item->getInterface(MxIid::ArchiveItemUpdate)))
      update->setSize(count);
  }
  return count;
}

MxString archiveStreamPath(MxStream* stream) {
  if (!stream) return MxString();
  if (auto* file = static_cast<FileStream*>(stream->getInterface(MxClsid::FileStream))) return MxString(file->getPath());
  MxStat stat(nullptr, MX_STAT_NAME);
  stream->getStat(&stat);
  return MxString(stat.getName());
}

bool openWholeArchiveStream(MxPtr<MxStream>& out, MxArchiveItem* item, uint32_t openFlags, MxStream* own) {
  if (item) return false;
  if (openFlags != MxOpenFlags::Raw) MX_THROW(MxStatus::InvalidArgument);
  if (!own) MX_THROW(MxStatus::NullObject);
  out = own;
  return true;
}

bool runListing(MxObject* contextObject, MxObject* reader, const std::function<bool(ArchiveContext*)>& body) {
  constexpr int32_t kOpReadDirectory = 10;
  constexpr uint32_t kCancel = 4;
  ArchiveContext* context = ExtractArchive::contextOf(contextObject);
  // Thrown outside the try block, so a cancelled begin gets no notifyEnd; once body has started,
  // each way out sends exactly one.
  if (context && context->notifyBegin(reader, nullptr, kOpReadDirectory, nullptr, 0) == 4) MX_THROW(kCancel);
  bool answer = false;
  try {
    answer = body(context);
  } catch (const MxException& e) {
    if (context) context->notifyEnd(reader, nullptr, kOpReadDirectory, nullptr, e.getStatus());
    throw;
  } catch (...) {
    if (context) context->notifyEnd(reader, nullptr, kOpReadDirectory, nullptr, MxStatus::ForeignException);
    throw;
  }
  if (context) context->notifyEnd(reader, nullptr, kOpReadDirectory, nullptr, 0);
  return answer;
}

uint64_t copyCheckedItemData(MxObject* contextObject, ExtractArchive* reader, MxArchiveItem* item,
                             MxStream* itemStream, MxStream* output, uint32_t hashAlgorithm) {
  constexpr int32_t kOpCheck = 18;
  constexpr uint32_t kCrcMismatch = 1002;
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  const uint64_t size = item->getSize();
  // Refused before the output is wrapped, so nothing has been written or needs closing.
  if (reader && size > reader->sizeLimit()) MX_THROW(OutputStatus::Limit);
  MxPtr<MxStream> out;
  ExtractArchive::wrapEolStream(out, output, itemStreamOpenFlags(itemStream));
  MxPtr<MxHashStream> hash = createHashStream(out.get(), hashAlgorithm);
  if (!hash) MX_THROW(MxStatus::NoMemory);
  // The decoders write what they decode; the guard holds them to the declared size.
  OutputCapRules rules;
  rules.declared = size;
  rules.sizeLimit = reader ? reader->sizeLimit() : ~0ull;
  MxPtr<OutputCapStream> cap(new OutputCapStream(hash.get(), reader, rules));
  uint64_t read = 0, written = 0;
  try {
    if (itemStream) itemStream->copyTo(cap.get(), size, &read, &written);
  } catch (...) {
    // Taken down from the input side: cap was built on hash and hash on out, so each goes before
    // the stream it writes to. The normal path keeps the same order.
    cap.reset();
    hash.reset();
    if (out) out->close();
    throw;
  }
  written = cap->written();
  // Must be read before hash is released just below.
  const uint32_t crc = hash->getValue32(hashAlgorithm);
  cap.reset();
  hash.reset();
  if (out) out->close();
  // Missing data outrank a wrong checksum: 90 bytes of a declared 100 give DataEndsEarly whatever
  // the CRC is, and the CRC is compared only for a full count.
  const uint32_t status = written < size ? MxStatus::DataEndsEarly : crc == item->getCrc() ? 0 : kCrcMismatch;
  MxObject* self = reader ? static_cast<MxExtractArchive*>(reader) : nullptr;
  if (ArchiveContext* context = ExtractArchive::contextOf(contextObject))
    context->notifyEvent(self, item, kOpCheck, nullptr, status);
  // Data that do not match their header are not the item: the copy fails.
  if (status != 0) MX_THROW(status);
  return written;
}
