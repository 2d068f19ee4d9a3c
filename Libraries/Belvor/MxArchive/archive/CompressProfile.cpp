/*
 * Keeps a profile's name, description, default method and ordered filters, picks the method for a
 * file, and stores the whole as one blob. save and load walk the same sequence: version, two
 * texts, default method, filter count, then each filter's own blob, with the nested calls getting
 * only the bytes that remain.
 */
#include "archive/CompressProfile.h"

#include <new>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/BlobReader.h"
#include "archive/BlobWriter.h"
#include "core/MxThrow.h"
#include "core/ObjectIterator.h"

namespace {
constexpr uint16_t kVersion = 1;
}

void* CompressProfile::getInterface(uint32_t id) {
  if (id == MxIid::PersistMemory) return static_cast<MxPersistMemory*>(this);
  if (id == MxIid::CompressProfile) return static_cast<MxCompressProfile*>(this);
  return nullptr;
}

void CompressProfile::setName(const char16_t* name) {
  if (!name) MX_THROW(MxStatus::InvalidArgument);
  name_ = name;
}

void CompressProfile::setDescription(const char16_t* description) {
  if (!description) MX_THROW(MxStatus::InvalidArgument);
  description_ = description;
}

// The filters are asked in the order they were added and the first match wins, so a narrow rule
// must go in before a wide one. The reference points into the filter or the profile and does not
// outlive it.
const MxCompressMethod& CompressProfile::getMethodFor(const MxStat& stat) {
  for (const MxPtr<MxCompressFilter>& f : filters_) {
    MxItemFilter* filter = f->getItemFilter();
    if (filter && filter->matchStat(stat)) return f->getCompressMethod();
  }
  return method_;
}

void CompressProfile::addFilter(MxCompressFilter* filter) {
  if (!filter) MX_THROW(MxStatus::InvalidArgument);
  filters_.emplace_back(filter);
}

void CompressProfile::getFilters(MxPtr<MxObjectIterator<MxCompressFilter>>& out) {
  out = ObjectIterator<MxCompressFilter>::create(filters_);
}

uint32_t CompressProfile::sizeMax(uint32_t flags) {
  // Besides 2 bytes per character, the 8 covers the version and count words, 2 bytes each, and
  // leaves 4 for the two texts. A name of 3 characters and no description give 6 + 8 = 14 plus the
  // nested blobs.
  uint32_t total = 2 * (name_.length() + description_.length()) + method_.sizeMax(flags) + 8;
  for (const MxPtr<MxCompressFilter>& f : filters_) total += f->sizeMax(flags);
  return total;
}

uint32_t CompressProfile::save(void* buffer, uint32_t size, uint32_t flags) {
  if (!buffer || size == 0) MX_THROW(MxStatus::NullObject);
  if (size < sizeMax(flags)) MX_THROW(MxStatus::InvalidArgument);
  BlobWriter w(buffer);
  w.u16(kVersion);
  w.text16(name_);
  w.text16(description_);
  w.skip(method_.save(w.position(), size - w.written(), flags));
  w.u16(static_cast<uint32_t>(filters_.size()));
  for (const MxPtr<MxCompressFilter>& f : filters_)
    w.skip(f->save(w.position(), size - w.written(), flags));
  return w.written();
}

uint32_t CompressProfile::load(const void* data, uint32_t size, uint32_t flags) {
  if (!data || size == 0) MX_THROW(MxStatus::NullObject);
  name_.empty();
  description_.empty();
  filters_.clear();
  BlobReader r(data, size);
  if (r.u16() != kVersion) return r.consumed();
  r.text16(name_);
  r.text16(description_);
  r.take(method_.load(r.position(), r.left(), flags));
  const uint16_t count = r.u16();
  for (uint16_t i = 0; i < count; ++i) {
    MxPtr<MxCompressFilter> filter;
    mxCreateCompressFilter(filter, nullptr);
    r.take(filter->load(r.position(), r.left(), flags));
    // A filter joins the list only once its load has returned, so one that throws is not left in
    // half read.
    addFilter(filter.get());
  }
  return r.consumed();
}

void mxCreateCompressProfile(MxPtr<MxCompressProfile>& out) {
  CompressProfile* made = new (std::nothrow) CompressProfile();
  if (!made) MX_THROW(MxStatus::NoMemory);
  out = made;
}
