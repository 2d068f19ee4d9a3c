#include <new>

#include "MxArchive/MxArchiveFolder.h"
#include "archive/DataLink.h"
#include "core/MxThrow.h"

void* DataLinkArchive::getInterface(uint32_t id) {
  if (id == MxIid::DataLink || id == MxClsid::DataLinkArchive) return static_cast<MxDataLink*>(this);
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

uint32_t DataLinkArchive::addTo(MxObject*, MxObject* writer, const MxStat*, MxArchiveFolder*,
                                MxItemOptions*, MxPtr<MxArchiveItem>& out) {
  if (!writer) MX_THROW(MxStatus::InvalidArgument);
  out.reset();
  return MxStatus::NotReady;  // no archive writer yet
}

void createDataLinkArchive(MxPtr<MxDataLink>& out, MxExtractArchive* reader, MxArchiveItem* item) {
  if (!reader || !item) MX_THROW(MxStatus::InvalidArgument);
  if (item->getInterface(MxClsid::DelayArchiveItem)) MX_THROW(MxStatus::InvalidArgument);
  if (item->getInterface(MxClsid::ArchiveFolderItem)) {
    auto* entry = static_cast<MxArchiveFolderItem*>(item->getInterface(MxIid::ArchiveFolderItem));
    if (entry && entry->getLinkedItem()) item = entry->getLinkedItem();
  }
  auto* link = new (std::nothrow) DataLinkArchive(reader, item);
  if (!link) MX_THROW(MxStatus::NoMemory);
  out = link;
}
