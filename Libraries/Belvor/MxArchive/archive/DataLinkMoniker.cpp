/*
 * Links to an item by two paths, the archive's and the item's, and looks both up anew on each use.
 * Reading and adding both go through resolve, which gets the archive from the context, so a usable
 * context is required even for reading. Since it holds only text, the link can be saved and loaded
 * without the archive being open.
 */
#include <new>

#include "MxArchive/MxException.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "MxArchive/MxStat.h"
#include "archive/DataLinkAdd.h"
#include "archive/ExtractArchive.h"
#include "core/MxThrow.h"

namespace datalink {
// Defined in DataLinkFile.cpp and declared again here because no header has them; the signatures
// must be kept in step.
uint32_t textSize(const MxString& s);
uint8_t* putText(uint8_t* p, const MxString& s);
const uint8_t* getText(const uint8_t* p, const uint8_t* end, MxString& out);
}  // namespace datalink

void* DataLinkMoniker::getInterface(uint32_t id) {
  if (id == MxIid::DataLink || id == MxClsid::DataLinkMoniker) return static_cast<MxDataLink*>(this);
  if (id == MxIid::PersistMemory) return static_cast<MxPersistMemory*>(this);
  return nullptr;
}

const char16_t* DataLinkMoniker::getName(MxString& out) {
  out = archivePath_;
  out += u"@";
  out += itemPath_;
  return out.str();
}

// The returned archive and *item are plain pointers that rest on the reference in keep, so the
// caller must hold keep until it has finished with both. An empty item path stands for the first
// item, file or folder.
MxExtractArchive* DataLinkMoniker::resolve(MxObject* contextObject, MxArchiveItem** item,
                                           MxPtr<MxObject>& keep) {
  ArchiveContext* context = ExtractArchive::contextOf(contextObject);
  if (!context) MX_THROW(MxStatus::InvalidArgument);
  keep = context->openArchive(archivePath_.str(), 255);
  auto* archive = static_cast<MxExtractArchive*>(keep ? keep->getInterface(MxIid::ExtractArchive) : nullptr);
  // Covers both no object from the context and an object that is not a readable archive.
  if (!archive) MX_THROW_FILE(302, archivePath_.str(), 0);
  *item = itemPath_.isEmpty() ? archive->getItem(0, MxItemKind::Both)
                              : archive->findItem(itemPath_.str(), MxItemKind::Both);
  if (!*item) MX_THROW_FILE(kDataLinkNoItem, itemPath_.str(), 0);
  return archive;
}

void DataLinkMoniker::openStream(MxPtr<MxStream>& out, MxObject* context, uint32_t openFlags) {
  MxPtr<MxObject> keep;
  MxArchiveItem* item = nullptr;
  MxExtractArchive* archive = resolve(context, &item, keep);
  archive->openItemStream(out, context, item, openFlags);
}

uint32_t DataLinkMoniker::addTo(MxObject* context, MxObject* writerObject, const MxStat* stat,
                                MxArchiveFolder* parent, MxItemOptions* options,
                                MxPtr<MxArchiveItem>& out) {
  out.reset();
  MxCreateArchive& writer = datalink::writerOf(writerObject);
  // The lookup runs inside guarded, so a missing archive or item becomes the returned status
  // unless it counts as an abort status. A missing writer has already thrown above.
  return datalink::guarded([&]() -> uint32_t {
    MxPtr<MxObject> keep;
    MxArchiveItem* item = nullptr;
    MxExtractArchive* archive = resolve(context, &item, keep);
    // The item's own stat, overlaid with what the caller gives.
    MxStat itemStat;
    itemStat.setUsageMask(0xFFFF);
    item->getStat(itemStat, 0, nullptr);
    // Must follow getStat, or the item's own values would overwrite the caller's.
    if (stat) itemStat.copy(*stat);
    out = writer.addItemFrom(datalink::archiveContextOf(context), archive, item, parent, &itemStat,
                             options);
    return 0;
  });
}

// An empty item path still takes its two length bytes: "a.zip" alone needs 1 + 12 + 2 = 15.
uint32_t DataLinkMoniker::sizeMax(uint32_t) {
  return 1 + datalink::textSize(archivePath_) + datalink::textSize(itemPath_);
}

uint32_t DataLinkMoniker::save(void* buffer, uint32_t size, uint32_t flags) {
  if (!buffer || size == 0) MX_THROW(MxStatus::NullObject);
  if (size < sizeMax(flags)) MX_THROW(MxStatus::InvalidArgument);
  auto* p = static_cast<uint8_t*>(buffer);
  *p++ = static_cast<uint8_t>(MxDataLinkKind::Moniker);
  p = datalink::putText(p, archivePath_);
  p = datalink::putText(p, itemPath_);
  return static_cast<uint32_t>(p - static_cast<uint8_t*>(buffer));
}

// Reads the texts in the order save wrote them. Both go into locals first, so a block cut off in
// the second text leaves the link with its old pair of paths.
uint32_t DataLinkMoniker::load(const void* data, uint32_t size, uint32_t) {
  if (!data || size == 0) MX_THROW(MxStatus::NullObject);
  const auto* p = static_cast<const uint8_t*>(data);
  const uint8_t* end = p + size;
  if (*p++ != MxDataLinkKind::Moniker) MX_THROW(MxStatus::InvalidArgument);
  MxString archive, item;
  p = datalink::getText(p, end, archive);
  p = datalink::getText(p, end, item);
  archivePath_ = archive;
  itemPath_ = item;
  return static_cast<uint32_t>(p - static_cast<const uint8_t*>(data));
}

// Only the archive path is required; a null item path is kept as empty and so means the archive's
// first item.
void mxCreateDataLinkMoniker(MxPtr<MxDataLink>& out, const char16_t* archivePath, const char16_t* itemPath) {
  if (!archivePath) MX_THROW(MxStatus::InvalidArgument);
  auto* link = new (std::nothrow) DataLinkMoniker(archivePath, itemPath);
  if (!link) MX_THROW(MxStatus::NoMemory);
  out = link;
}
