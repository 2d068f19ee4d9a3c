/*
 * Holds one rule of a profile, a compression method plus the item filter that picks its files, and
 * turns it into bytes and back. The blob is a version word, then the method's blob, then the
 * filter's, and load reads them in the order save writes them. A null filter is replaced by a new
 * empty one, because sizing, saving and loading go through the pointer unchecked.
 */
#include "archive/CompressFilter.h"

#include <new>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/BlobReader.h"
#include "archive/BlobWriter.h"
#include "core/MxThrow.h"

namespace {
constexpr uint16_t kVersion = 1;
}

CompressFilter::CompressFilter(MxItemFilter* filter) { setItemFilter(filter); }

void* CompressFilter::getInterface(uint32_t id) {
  if (id == MxIid::PersistMemory) return static_cast<MxPersistMemory*>(this);
  if (id == MxIid::CompressFilter) return static_cast<MxCompressFilter*>(this);
  if (id == MxIid::ItemFilter) return filter_.get();
  return nullptr;
}

void CompressFilter::setCompressMethod(uint32_t id, uint16_t level, uint16_t options) {
  method_.setMethod(static_cast<MX_COMPRESS_METHOD>(id), level, options);
}

void CompressFilter::setItemFilter(MxItemFilter* filter) {
  if (filter) {
    filter_ = filter;
    return;
  }
  MxPtr<MxItemFilter> empty;
  mxCreateItemFilter(empty);
  filter_ = empty;
}

uint32_t CompressFilter::sizeMax(uint32_t flags) {
  // The 2 is the version word in front of the two nested blobs.
  return method_.sizeMax(flags) + filter_->sizeMax(flags) + 2;
}

uint32_t CompressFilter::save(void* buffer, uint32_t size, uint32_t flags) {
  if (!buffer || size == 0) MX_THROW(MxStatus::NullObject);
  if (size < sizeMax(flags)) MX_THROW(MxStatus::InvalidArgument);
  BlobWriter w(buffer);
  w.u16(kVersion);
  w.skip(method_.save(w.position(), size - w.written(), flags));
  w.skip(filter_->save(w.position(), size - w.written(), flags));
  return w.written();
}

uint32_t CompressFilter::load(const void* data, uint32_t size, uint32_t flags) {
  if (!data || size == 0) MX_THROW(MxStatus::NullObject);
  // The defaults go in before the version is read, so an unknown version leaves deflate at level 0
  // with an empty filter, not the rule held before.
  setCompressMethod(MX_CM_DEFLATE, 0, 0);
  setItemFilter(nullptr);
  BlobReader r(data, size);
  if (r.u16() != kVersion) return r.consumed();
  r.take(method_.load(r.position(), r.left(), flags));
  r.take(filter_->load(r.position(), r.left(), flags));
  return r.consumed();
}

void mxCreateCompressFilter(MxPtr<MxCompressFilter>& out, MxItemFilter* filter) {
  CompressFilter* made = new (std::nothrow) CompressFilter(filter);
  if (!made) MX_THROW(MxStatus::NoMemory);
  out = made;
}
