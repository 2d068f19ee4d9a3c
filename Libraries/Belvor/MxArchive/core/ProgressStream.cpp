/*
 * Wraps another stream and tells a context about each item's begin, progress and end. open sets
 * the item up, the first read or write sends the begin, and finish sends the end and clears the
 * fields for the next item. close, the destructor, a new open and an MxException in read or write
 * all lead to finish. Two flags keep the events in step: beginPending_ and finished_.
 */
#include "core/ProgressStream.h"

#include <new>

namespace {
// The same number in two roles: a listener's answer, and the status thrown because of it.
constexpr int32_t kCancel = 4;
constexpr uint32_t kCancelled = 4;
}  // namespace

// contextRef_ holds a counted reference to the context's object, while context_ is the bare
// pointer used for the calls.
ProgressStream::ProgressStream(ContextNotify* context, MxObject* archive)
    : FilteredStream(nullptr),
      archive_(archive),
      context_(context),
      contextRef_(context ? context->contextObject() : nullptr) {}

ProgressStream::~ProgressStream() {
  try {
    finish(0);
  } catch (...) {
    // A listener's failure at destruction has nobody to reach.
  }
}

void* ProgressStream::getInterface(uint32_t id) {
  if (id == MxClsid::ProgressStream) return this;
  return FilteredStream::getInterface(id);
}

void ProgressStream::beginIfDue() {
  if (!beginPending_ || context_ == nullptr) return;
  // Cleared before the call, so that a cancel or exception from it does not make finish send a
  // second begin.
  beginPending_ = false;
  if (context_->notifyBegin(archive_.get(), item_.get(), operation_, name_.str(), size_) == kCancel)
    MX_THROW(kCancelled);
}

void ProgressStream::reportProgress(uint64_t added) {
  if (added == 0 || context_ == nullptr) return;
  // Listeners get the running total: reads of 100 and 50 bytes report 100, then 150. A cancel
  // comes after the bytes have already moved.
  done_ += added;
  if (context_->notifyProgress(archive_.get(), item_.get(), operation_, name_.str(), done_, size_) ==
      kCancel)
    MX_THROW(kCancelled);
}

uint32_t ProgressStream::read(void* buffer, uint32_t count) {
  try {
    MxStream* inner = innerOrThrow();
    if (buffer == nullptr || count == 0) MX_THROW(MxStatus::InvalidArgument);
    beginIfDue();
    const uint32_t got = inner->read(buffer, count);
    reportProgress(got);
    return got;
  } catch (const MxException& e) {
    finish(e.getStatus());
    throw;
  }
}

uint32_t ProgressStream::write(const void* buffer, uint32_t count) {
  if (count == 0) return 0;
  try {
    if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
    beginIfDue();
    // Without an inner stream the bytes count as written, so progress can be reported for data
    // that goes nowhere.
    const uint32_t put = inner_ ? inner_->write(buffer, count) : count;
    reportProgress(put);
    return put;
  } catch (const MxException& e) {
    finish(e.getStatus());
    throw;
  }
}

uint64_t ProgressStream::seek(int64_t offset, uint32_t origin, int32_t disk) {
  if (inner_) return inner_->seek(offset, origin, disk);
  // Lets tell work without an inner stream.
  if (offset == 0 && origin == MxSeek::Current) return 0;
  MX_THROW(MxStatus::NotOpen);
}

void ProgressStream::finish(uint32_t status) {
  if (context_ != nullptr && !finished_) {
    // Set before the listeners run, so an exception from them cannot lead to a second end. An item
    // that moved no bytes still gets its begin first, and a cancel answered to that begin is
    // ignored.
    finished_ = true;
    if (beginPending_) context_->notifyBegin(archive_.get(), item_.get(), operation_, name_.str(), size_);
    context_->notifyEnd(archive_.get(), item_.get(), operation_, name_.str(), status);
  }
  finished_ = true;
  FilteredStream::close();
  item_.reset();
  beginPending_ = true;
  name_ = MxString();
  done_ = 0;
  size_ = 0;
}

void ProgressStream::close() { finish(0); }

void ProgressStream::open(MxStream* stream, MxObject* item, int32_t operation, uint64_t size,
                          const char16_t* name) {
  // The old item's end needs the old fields, so this comes before they are overwritten.
  finish(0);
  inner_ = stream;
  item_ = item;
  operation_ = operation;
  name_ = name;
  size_ = size;
  done_ = 0;
  beginPending_ = true;
  finished_ = false;
}

MxPtr<ProgressStream, MxStream> createProgressStream(ContextNotify* context, MxObject* archive) {
  auto* created = new (std::nothrow) ProgressStream(context, archive);
  if (created == nullptr) MX_THROW(MxStatus::NoMemory);
  return MxPtr<ProgressStream, MxStream>(created);
}

MxPtr<ProgressStream, MxStream> createProgressStreamFrom(MxObject* object, MxObject* archive) {
  return createProgressStream(findContext(object), archive);
}
