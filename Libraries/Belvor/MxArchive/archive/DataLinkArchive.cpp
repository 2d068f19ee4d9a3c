/*
 * Lets an item of an already open archive be read as a stream or added to another archive through
 * the common link interface. The factory refuses or unwraps special items first, and the link then
 * holds a reference to the reader for its whole life, because the item is only a plain pointer
 * that depends on it.
 */
#include <new>

#include "MxArchive/MxArchiveFolder.h"
#include "MxArchive/MxStat.h"
#include "archive/DataLinkAdd.h"
#include "core/MxThrow.h"

void* DataLinkArchive::getInterface(uint32_t id) {
  if (id == MxIid::DataLink || id == MxClsid::DataLinkArchive) return static_cast<MxDataLink*>(this);
  // Other ids go to the item first and to the reader only when the item has no answer, so the item
  // wins where both know an id.
  void* answer = item_ ? item_->getInterface(id) : nullptr;
  if (!answer && reader_) answer = reader_->getInterface(id);
  return answer;
}

const char16_t* DataLinkArchive::getName(MxString& out) {
  out.empty();
  if (item_) item_->getPath(out, nullptr, true);
  return out.str();
}

void DataLinkArchive::openStream(MxPtr<MxStream>& out, MxObject* context, uint32_t openFlags) {
  out.reset();
  if (item_) reader_->openItemStream(out, context, item_, openFlags);
}

uint32_t DataLinkArchive::addTo(MxObject* context, MxObject* writerObject, const MxStat* stat,
                                MxArchiveFolder* parent, MxItemOptions* options,
                                MxPtr<MxArchiveItem>& out) {
  out.reset();
  MxCreateArchive& writer = datalink::writerOf(writerObject);
  MxArchiveContext* archiveContext = datalink::archiveContextOf(context);
  return datalink::guarded([&]() -> uint32_t {
    // With no item, only a folder stat writes anything; otherwise the answer is 0 and out stays
    // empty.
    if (item_)
      out = writer.addItemFrom(archiveContext, reader_.get(), item_, parent, stat, options);
    else if (stat && stat->isFolder())
      out = writer.addFolder(archiveContext, *stat, parent, options);
    return 0;
  });
}

void createDataLinkArchive(MxPtr<MxDataLink>& out, MxExtractArchive* reader, MxArchiveItem* item) {
  if (!reader || !item) MX_THROW(MxStatus::InvalidArgument);
  if (item->getInterface(MxClsid::DelayArchiveItem)) MX_THROW(MxStatus::InvalidArgument);
  if (item->getInterface(MxClsid::ArchiveFolderItem)) {
    auto* entry = static_cast<MxArchiveFolderItem*>(item->getInterface(MxIid::ArchiveFolderItem));
    // An entry without a linked item is kept as it is.
    if (entry && entry->getLinkedItem()) item = entry->getLinkedItem();
  }
  auto* link = new (std::nothrow) DataLinkArchive(reader, item);
  if (!link) MX_THROW(MxStatus::NoMemory);
  out = link;
}
