/*
 * Wraps one stream as a data link, so that an archive writer can take an item's data from it. The
 * creator refuses a null stream; addTo later hands the held stream to the writer, and interface
 * queries the link does not answer itself go on to the stream.
 */
#include <new>

#include "MxArchive/MxStat.h"
#include "archive/DataLinkAdd.h"
#include "core/MxThrow.h"

void* DataLinkStream::getInterface(uint32_t id) {
  if (id == MxIid::DataLink || id == MxClsid::DataLinkStream) return static_cast<MxDataLink*>(this);
  return stream_ ? stream_->getInterface(id) : nullptr;
}

const char16_t* DataLinkStream::getName(MxString& out) {
  // Emptied first, so without a stream, or when its stat carries no name, the result is an empty
  // string and not the caller's old text.
  out.empty();
  if (stream_) {
    MxStat stat(nullptr, MX_STAT_NAME);
    stream_->getStat(&stat);
    if (stat.getUsageMask() & MX_STAT_NAME) out = stat.getName();
  }
  return out.str();
}

void DataLinkStream::openStream(MxPtr<MxStream>& out, MxObject*, uint32_t) { out = stream_; }

uint32_t DataLinkStream::addTo(MxObject* context, MxObject* writerObject, const MxStat* stat,
                               MxArchiveFolder* parent, MxItemOptions* options,
                               MxPtr<MxArchiveItem>& out) {
  out.reset();
  MxCreateArchive& writer = datalink::writerOf(writerObject);
  if (!stat) MX_THROW(MxStatus::InvalidArgument);
  return datalink::guarded([&]() -> uint32_t {
    out = writer.addItem(datalink::archiveContextOf(context), *stat, parent, stream_.get(), options);
    return 0;
  });
}

void mxCreateDataLinkStream(MxPtr<MxDataLink>& out, MxStream* stream) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  auto* link = new (std::nothrow) DataLinkStream(stream);
  if (!link) MX_THROW(MxStatus::NoMemory);
  out = link;
}
