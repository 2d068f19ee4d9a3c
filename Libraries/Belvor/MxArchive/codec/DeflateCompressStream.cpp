/*
 * Compresses written bytes by pushing them through a callback coder whose state lives in one work
 * area. begin gets that area, from the shared spares if one is large enough, write feeds it, and
 * close finishes the coder before end gives the area up. The finished_ flag, set between those
 * last two steps, decides whether the area is kept for another stream or freed.
 */
#include "codec/DeflateCompressStream.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "codec/DeflateCb.h"
#include "codec/SpareWorkAreas.h"
#include "core/MxThrow.h"
#include "ostplatform/taskmem.h"

namespace {

// Work areas kept between streams: a small item then costs neither a fresh half-megabyte
// allocation nor clearing the whole hash table. Only an area whose stream was finished comes
// back; one left by a failure is freed. (Never destroyed: a thread may finish a stream while
// the process ends.)
SpareWorkAreas& spares() {
  static SpareWorkAreas* const areas = new SpareWorkAreas();
  return *areas;
}

}  // namespace

DeflateCompressStream::DeflateCompressStream(uint32_t method) : CompressStream(true), method_(method) {}

DeflateCompressStream::~DeflateCompressStream() {
  // Called here rather than left to the base destructor, by which time this class's overrides and
  // work_ would be gone.
  closeQuietly();
}

MxPtr<MxCompressStream> DeflateCompressStream::create(MxStream* stream, uint32_t method, uint16_t level) {
  if (stream == nullptr || (method != 8 && method != 9)) MX_THROW(MxStatus::InvalidArgument);
  if (level == 0) level = 5;
  if (level > 9) level = 9;
  auto* object = new (std::nothrow) DeflateCompressStream(method);
  if (object == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxCompressStream> out(object);
  object->setStream(stream, level, 0);
  return out;
}

void DeflateCompressStream::begin() {
  const uint32_t size = codecWorkSize(method_);
  bool reused = false;
  if (work_.size() < size) {
    uint32_t got = 0;
    if (void* block = spares().take(size, &got)) {
      work_.assign(block, got, false);
      reused = true;
    } else {
      work_.allocate(size);
    }
  }
  finished_ = false;
  // The restart is only for an area from the spares, which a finished coder left behind. New
  // memory, or an area already held in work_, gets the full start.
  const int started = reused ? deflateCbRestart(writeCallback, work_.base(), this, param_, method_ == 8)
                             : deflateCbStart(writeCallback, work_.base(), this, param_, method_ == 8);
  if (started != 0) MX_THROW(MxStatus::CoderStartFailed);
  CompressStream::begin();
  status_ = 0;
}

void DeflateCompressStream::end() {
  if (!(state_ & Active)) return;
  if (finished_) {
    // Read before detach, which takes the block out of work_.
    const uint32_t size = work_.size();
    spares().give(work_.detach(), size);
  } else {
    work_.release();
  }
  finished_ = false;
  CompressStream::end();
}

uint32_t DeflateCompressStream::write(const void* buffer, uint32_t count) {
  streamOrThrow();
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  if (!(state_ & Active)) MX_THROW(MxStatus::NotOpen);
  status_ = 0;
  if (deflateCbWrite(work_.base(), buffer, count) != 0) MX_THROW(MxStatus::DataError);
  throwIfFailed();
  uncompressedCount_ += count;
  return count;
}

void DeflateCompressStream::close() {
  status_ = 0;
  if (stream_ && (state_ & Active) && work_.size() != 0) {
    // A failure throws while finished_ is still false, so a later end frees the area instead of
    // sharing it.
    if (deflateCbFinish(work_.base()) != 0) MX_THROW(MxStatus::FinishFailed);
    throwIfFailed();
    finished_ = true;
    end();
  }
  stream_.reset();
}

uint32_t DeflateCompressStream::getMethodID() { return method_; }
