/*
 * Forwards stream calls to the inner stream held in inner_, whose position and disk are noted
 * once, at construction. After close() has let that stream go, flush, seek, setSize and getStat
 * throw NotOpen, while the disk queries still answer, with disk 0 and a count of 1.
 */
#include "core/FilteredStream.h"

FilteredStream::FilteredStream(MxStream* inner) : inner_(inner) {
  if (inner_) {
    basePosition_ = inner_->tell();
    baseDisk_ = inner_->getDisk();
  }
}

// Virtual dispatch in a destructor stops at this class, so a derived filter's close() is not
// reached from here.
FilteredStream::~FilteredStream() { FilteredStream::close(); }

void* FilteredStream::getInterface(uint32_t id) {
  if (id == MxClsid::FilteredStream) return this;
  return MxStreamImpl<>::getInterface(id);
}

MxStream* FilteredStream::innerOrThrow() const {
  if (!inner_) MX_THROW(MxStatus::NotOpen);
  return inner_.get();
}

void FilteredStream::flush() { innerOrThrow()->flush(); }

uint64_t FilteredStream::seek(int64_t offset, uint32_t origin, int32_t disk) {
  return innerOrThrow()->seek(offset, origin, disk);
}

int32_t FilteredStream::getDisk() { return inner_ ? inner_->getDisk() : 0; }

int32_t FilteredStream::getDiskCount() { return inner_ ? inner_->getDiskCount() : 1; }

bool FilteredStream::isOpen() { return static_cast<bool>(inner_); }

void FilteredStream::close() { inner_.reset(); }

bool FilteredStream::setSize(uint64_t size) { return innerOrThrow()->setSize(size); }

uint32_t FilteredStream::getStat(MxStat* stat) { return innerOrThrow()->getStat(stat); }

bool FilteredStream::reserve(uint32_t count, uint32_t) { return setSize(tell() + count); }
