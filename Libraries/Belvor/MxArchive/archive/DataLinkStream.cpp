#include <new>

#include "MxArchive/MxStat.h"
#include "archive/DataLink.h"
#include "core/MxThrow.h"

void* DataLinkStream::getInterface(uint32_t id) {
  if (id == MxIid::DataLink || id == MxClsid::DataLinkStream) return static_cast<MxDataLink*>(this);
  return stream_ ? stream_->getInterface(id) : nullptr;
}

const char16_t* DataLinkStream::getName(MxString& out) {
  out.empty();
  if (stream_) {
    MxStat stat(nullptr, MX_STAT_NAME);
    stream_->getStat(&stat);
    if (stat.getUsageMask() & MX_STAT_NAME) out = stat.getName();
  }
  return out.str();
}

void DataLinkStream::openStream(MxPtr<MxStream>& out, MxObject*, uint32_t) { out = stream_; }

uint32_t DataLinkStream::addTo(MxObject*, MxObject* writer, const MxStat*, MxArchiveFolder*,
                               MxItemOptions*, MxPtr<MxArchiveItem>& out) {
  if (!writer) MX_THROW(MxStatus::InvalidArgument);
  out.reset();
  return MxStatus::NotReady;  // no archive writer yet
}

void mxCreateDataLinkStream(MxPtr<MxDataLink>& out, MxStream* stream) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  auto* link = new (std::nothrow) DataLinkStream(stream);
  if (!link) MX_THROW(MxStatus::NoMemory);
  out = link;
}
