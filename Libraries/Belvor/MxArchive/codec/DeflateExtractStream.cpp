#include "codec/DeflateExtractStream.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "codec/InflateCb.h"
#include "codec/SpareWorkAreas.h"
#include "codec/VeskExtractStream.h"
#include "core/MxThrow.h"
#include "ostplatform/taskmem.h"

namespace {

// A work area outlives the stream that used it: extracting many small items would otherwise
// take and give back, item by item, a block large enough to go to the system. (Never
// destroyed: a thread may end a stream while the process ends.)
SpareWorkAreas& spares() {
  static SpareWorkAreas* const areas = new SpareWorkAreas();
  return *areas;
}

}  // namespace

DeflateExtractStream::DeflateExtractStream(uint32_t method) : CompressStream(false), method_(method) {}

DeflateExtractStream::~DeflateExtractStream() = default;

MxPtr<MxCompressStream> DeflateExtractStream::create(MxStream* stream, uint32_t method) {
  if (stream == nullptr || (method != 8 && method != 9)) MX_THROW(MxStatus::InvalidArgument);
  auto* object = new (std::nothrow) DeflateExtractStream(method);
  if (object == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressStream> out(object);
  object->setStream(stream, 0xFFFF, 0);
  return out;
}

void DeflateExtractStream::begin() {
  // A restart (setStream, or a rewind) decodes from the first compressed byte again.
  reader_.reset();
  decodedAll_ = false;
  CompressStream::begin();
}

uint32_t DeflateExtractStream::read(void* buffer, uint32_t count) {
  MxStream* stream = streamOrThrow();
  // After a whole copy the stream has ended: there is nothing more to decode.
  if (decodedAll_) return 0;
  if (!reader_) reader_ = VeskExtractStream::create(stream, method_, 0x8000);
  return reader_->read(buffer, count);
}

void DeflateExtractStream::copyTo(MxStream* destination, uint64_t, uint64_t* bytesRead,
                                  uint64_t* bytesWritten) {
  streamOrThrow();
  const uint32_t size = codecWorkSize(method_ | 0x8000);
  if (work_.size() < size) {
    uint32_t got = 0;
    if (void* block = spares().take(size, &got)) {
      work_.assign(block, got, false);
    } else {
      work_.allocate(size);
    }
  }
  destination_ = destination;
  status_ = 0;
  const int result = inflateCb(readCallback, writeCallback, work_.base(), this, method_ == 8);
  destination_.reset();
  const uint32_t kept = work_.size();
  spares().give(work_.detach(), kept);
  throwIfFailed();
  if (result != 0) throwCoreResult(result);
  decodedAll_ = true;
  if (bytesRead) *bytesRead = getCompressedSize();
  if (bytesWritten) *bytesWritten = getUncompressedSize();
}

uint32_t DeflateExtractStream::getStat(MxStat* stat) {
  uint32_t caps = streamOrThrow()->getStat(stat);
  caps &= ~(MxStreamCaps::Writable | MxStreamCaps::RelativeSeek | MxStreamCaps::MultiVolume |
            MxStreamCaps::Resizable);
  return caps | MxStreamCaps::Readable | MxStreamCaps::ReadAccess;
}

uint64_t DeflateExtractStream::getCompressedSize() {
  return reader_ ? reader_->getCompressedSize() : compressedCount_;
}

uint64_t DeflateExtractStream::getUncompressedSize() {
  return reader_ ? reader_->getUncompressedSize() : uncompressedCount_;
}

uint32_t DeflateExtractStream::getMethodID() { return method_; }
