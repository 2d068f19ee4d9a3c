#include "formats/FormatSupport.h"

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ExtractArchive.h"
#include "archive/ExtractArchiveItemStream.h"
#include "core/FileStream.h"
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
  if (dot == MxNpos || dot == 0 && name.length() == 1) {
    name += u".out";
    return name;
  }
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
      if (auto* stream = static_cast<MxStream*>(object->getInterface(MxIid::Stream)))
        return MxPtr<MxStream>(stream);
    }
  }
  if (!own) MX_THROW(MxStatus::NullObject);
  return MxPtr<MxStream>(own);
}

uint64_t copyPlainItemData(MxArchiveItem* item, MxStream* itemStream, MxStream* output) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  uint32_t openFlags = 0;
  if (itemStream) {
    if (void* p = itemStream->getInterface(MxClsid::ExtractArchiveItemStream))
      openFlags = static_cast<uint32_t>(
          static_cast<ExtractArchiveItemStream*>(static_cast<MxStream*>(p))->getOpenFlags());
  }
  MxPtr<MxStream> out;
  ExtractArchive::wrapEolStream(out, output, openFlags);
  uint64_t count = 0, written = 0;
  if (itemStream) mxStreamCopyTo(itemStream, out.get(), ~0ull, &count, &written);
  if (out) out->close();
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
