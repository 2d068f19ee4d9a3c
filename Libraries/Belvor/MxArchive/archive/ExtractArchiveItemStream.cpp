/*
 * Passes stream calls to the source that produces an item's bytes, reached through source(), which
 * throws NullObject when there is none. Position, size and open state are therefore the source's
 * own, and the wrapper holds no data.
 */
#include "archive/ExtractArchiveItemStream.h"

#include <new>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

ExtractArchiveItemStream::ExtractArchiveItemStream(MxStream* source, MxObject* item,
                                                   int32_t openFlags, MxStream* bufferedSource)
    : source_(source), item_(item), openFlags_(openFlags), bufferedSource_(bufferedSource) {}

// Releases the buffered stream before the source, in an order that does not depend on how the
// members are declared.
ExtractArchiveItemStream::~ExtractArchiveItemStream() {
  bufferedSource_.reset();
  source_.reset();
}

MxStream& ExtractArchiveItemStream::source() {
  if (!source_) MX_THROW(MxStatus::NullObject);
  return *source_;
}

// Asks itself first, then the source and last the item, so the source wins where both could
// answer. ExtractArchive's copyItemData relies on the class id being answered here to find the
// open flags.
void* ExtractArchiveItemStream::getInterface(uint32_t id) {
  if (id == MxIid::Stream || id == MxClsid::ExtractArchiveItemStream)
    return static_cast<MxStream*>(this);
  void* answer = source().getInterface(id);
  if (!answer && item_) answer = item_->getInterface(id);
  return answer;
}

uint32_t ExtractArchiveItemStream::read(void* buffer, uint32_t count) {
  return source().read(buffer, count);
}
uint32_t ExtractArchiveItemStream::write(const void* buffer, uint32_t count) {
  return source().write(buffer, count);
}
void ExtractArchiveItemStream::flush() { source().flush(); }
uint64_t ExtractArchiveItemStream::seek(int64_t offset, uint32_t origin, int32_t disk) {
  return source().seek(offset, origin, disk);
}
uint64_t ExtractArchiveItemStream::tell() { return source().tell(); }
int32_t ExtractArchiveItemStream::getDisk() { return source().getDisk(); }
int32_t ExtractArchiveItemStream::getDiskCount() { return source().getDiskCount(); }
bool ExtractArchiveItemStream::isOpen() { return source().isOpen(); }
// Closes the source alone; both stream references stay held until this object goes.
void ExtractArchiveItemStream::close() { source().close(); }
bool ExtractArchiveItemStream::setSize(uint64_t size) { return source().setSize(size); }
uint32_t ExtractArchiveItemStream::getStat(MxStat* stat) { return source().getStat(stat); }
bool ExtractArchiveItemStream::reserve(uint32_t count, uint32_t flags) {
  return source().reserve(count, flags);
}
// Runs the source's own copy, so the read method above is not involved.
void ExtractArchiveItemStream::copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead,
                                      uint64_t* bytesWritten) {
  source().copyTo(destination, count, bytesRead, bytesWritten);
}

void createItemStream(MxPtr<MxStream>& out, MxStream* source, MxObject* item, int32_t openFlags,
                      MxStream* bufferedSource) {
  auto* stream = new (std::nothrow)
      ExtractArchiveItemStream(source, item, openFlags, bufferedSource);
  if (!stream) MX_THROW(MxStatus::NoMemory);
  // Assigned last, so a failure leaves out as it was.
  out = stream;
}
