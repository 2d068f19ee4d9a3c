/*
 * Passes bytes through unchanged and gives the derived codecs their shared frame. setStream
 * attaches an underlying stream, notes its position, zeroes the counters and calls the virtual
 * begin; close calls end and then lets the stream go. Coder cores reach the streams through
 * readCallback and writeCallback, which keep a failure in status_ instead of throwing through the
 * core. Whoever drives a core must therefore call throwIfFailed after it returns.
 */
#include "codec/CompressStream.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

CompressStream::CompressStream(bool compress) : state_(compress ? Compressing : 0) {}

CompressStream::~CompressStream() = default;

// The cast comes before the conversion to void*, so that the caller gets the address of the
// MxCompressStream part. No reference is added here.
void* CompressStream::getInterface(uint32_t id) {
  if (id == MxIid::CompressStream || id == MxIid::Stream || id == MxClsid::CompressStream)
    return static_cast<MxCompressStream*>(this);
  return nullptr;
}

MxStream* CompressStream::streamOrThrow() const {
  if (!stream_) MX_THROW(MxStatus::NotOpen);
  return stream_.get();
}

uint32_t CompressStream::read(void* buffer, uint32_t count) {
  MxStream* stream = streamOrThrow();
  if (state_ & Compressing) MX_THROW(MxStatus::NotReadable);
  const uint32_t n = stream->read(buffer, count);
  compressedCount_ += n;
  uncompressedCount_ += n;
  return n;
}

uint32_t CompressStream::write(const void* buffer, uint32_t count) {
  MxStream* stream = streamOrThrow();
  if (!(state_ & Compressing)) MX_THROW(MxStatus::NotWritable);
  // A short write throws before the counters move, so they do not include the part that was taken.
  if (stream->write(buffer, count) != count) MX_THROW(MxStatus::ShortWrite);
  compressedCount_ += count;
  uncompressedCount_ += count;
  return count;
}

void CompressStream::flush() { streamOrThrow()->flush(); }

// Only two moves work, both with offset 0: from the current position, which just reports the count
// on the plain side of an extract stream or the coded side of a compressor, and from the
// beginning, which rewinds. Anything else throws.
uint64_t CompressStream::seek(int64_t offset, uint32_t origin, int32_t disk) {
  MxStream* stream = streamOrThrow();
  if (offset != 0 || (disk != 0 && disk != MxSeek::CurrentDisk)) MX_THROW(MxStatus::SeekNotSupported);
  if (origin == MxSeek::Current) return (state_ & Compressing) ? getCompressedSize() : getUncompressedSize();
  if (origin != MxSeek::Begin || !(stream->getStat(nullptr) & MxStreamCaps::Rewindable))
    MX_THROW(MxStatus::SeekNotSupported);
  // The rewind goes to where the data began in the underlying stream, not to its position 0.
  // setStream then takes that position again, clears the counters and restarts the coder with the
  // same parameters.
  stream->seek(static_cast<int64_t>(startPosition_), MxSeek::Begin, startDisk_);
  setStream(stream, param_, flag_);
  return 0;
}

uint64_t CompressStream::tell() { return seek(0, MxSeek::Current, MxSeek::CurrentDisk); }
int32_t CompressStream::getDisk() { return 0; }
int32_t CompressStream::getDiskCount() { return 1; }
bool CompressStream::isOpen() { return static_cast<bool>(stream_); }
MxPtr<MxStream> CompressStream::clone() { return {}; }

void CompressStream::close() {
  // The coder ends while the stream is still attached, because a derived end may need it. A second
  // close finds Active clear and does nothing.
  if (state_ & Active) end();
  stream_.reset();
}

bool CompressStream::setSize(uint64_t) { MX_THROW(MxStatus::NotSupported); }
bool CompressStream::reserve(uint32_t, uint32_t) { MX_THROW(MxStatus::NotSupported); }

uint32_t CompressStream::getStat(MxStat* stat) {
  uint32_t caps = streamOrThrow()->getStat(stat);
  caps &= ~(MxStreamCaps::RelativeSeek | MxStreamCaps::MultiVolume | MxStreamCaps::Resizable);
  if (state_ & Compressing)
    caps &= ~(MxStreamCaps::Readable | MxStreamCaps::ReadAccess);
  else
    caps &= ~MxStreamCaps::Writable;
  return caps;
}

void CompressStream::copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead,
                            uint64_t* bytesWritten) {
  mxStreamCopyTo(this, destination, count, bytesRead, bytesWritten);
}

void CompressStream::setStream(MxStream* stream, uint16_t param, uint16_t flag) {
  if (stream == nullptr) MX_THROW(MxStatus::InvalidArgument);
  // A running coder is ended before stream_ changes, so that it finishes against its old stream.
  if (state_ & Active) end();
  state_ &= static_cast<uint16_t>(~SourceDone);
  stream_ = stream;
  startPosition_ = stream->tell();
  startDisk_ = stream->getDisk();
  param_ = param;
  flag_ = flag;
  compressedCount_ = 0;
  uncompressedCount_ = 0;
  // Comes last, because a derived begin may rely on the new stream, parameters and zeroed
  // counters.
  begin();
}

bool CompressStream::isCompressing() { return (state_ & Compressing) != 0; }
uint64_t CompressStream::getCompressedSize() { return compressedCount_; }
uint32_t CompressStream::getMethodID() { return 0; }
uint64_t CompressStream::getUncompressedSize() { return uncompressedCount_; }

// The saving in percent: 1000 bytes coded as 250 give 75, and 100 that grew to 110 give -10. With
// nothing counted it is 0, which avoids the division by zero.
float CompressStream::getRatio() {
  const uint64_t u = getUncompressedSize();
  if (u == 0) return 0.0f;
  const long double c = static_cast<long double>(getCompressedSize());
  return static_cast<float>((static_cast<long double>(u) - c) / static_cast<long double>(u) * 100.0L);
}

void CompressStream::begin() { state_ |= Active; }

void CompressStream::end() { state_ &= static_cast<uint16_t>(~(Active | SourceDone)); }

void CompressStream::closeQuietly() noexcept {
  try {
    close();
  } catch (...) {
  }
  // close() may have thrown before Active was cleared, so the coder gets a second chance to end.
  try {
    if (state_ & Active) end();
  } catch (...) {
  }
}

void CompressStream::throwIfFailed() {
  if (status_ == 0) return;
  // Some paths set status_ without touching the file fields, so the file details count only when
  // they belong to the status being thrown.
  if (status_ == fileStatus_ && fileError_ != 0)
    MX_THROW_FILE(status_, failedFile_.isEmpty() ? nullptr : failedFile_.str(), fileError_);
  MX_THROW(status_);
}

void CompressStream::keepFailure(const MxException& e) {
  // The first failure wins; later ones are often just its consequences. A status of 0 in the
  // exception is replaced below, since 0 here means no failure.
  if (status_ != 0) return;
  status_ = e.getStatus() != 0 ? e.getStatus() : MxStatus::ForeignException;
  const auto* file = dynamic_cast<const MxFileException*>(&e);
  fileStatus_ = file != nullptr ? status_ : 0;
  fileError_ = file != nullptr ? file->getSystemError() : 0;
  try {
    failedFile_ = file != nullptr && e.hasFileName() ? e.getFileName() : MxString();
  } catch (...) {
    // Said without its name, then: a callback lets nothing out.
  }
}

void CompressStream::throwCoreResult(int result) {
  switch (result) {
    case 3:
    case 5:
    case 6:
      MX_THROW(MxStatus::WrongData);
    case 7:
      MX_THROW(MxStatus::DataEndsEarly);
    default:
      MX_THROW(MxStatus::DataError);
  }
}

// Returns 0 both at the end of the source and after a failure, so a core sees either as the end of
// input; status_ tells them apart. Once the source has returned 0, SourceDone keeps it from being
// asked again until end or setStream clears the bit.
uint32_t CompressStream::readCallback(uint8_t* buffer, uint32_t size, void* context) {
  auto* self = static_cast<CompressStream*>(context);
  if (self == nullptr || self->status_ != 0 || (self->state_ & SourceDone)) return 0;
  const bool compressing = (self->state_ & Compressing) != 0;
  MxStream* source = compressing ? self->source_ : self->stream_.get();
  if (source == nullptr) return 0;
  try {
    const uint32_t n = source->read(buffer, size);
    (compressing ? self->uncompressedCount_ : self->compressedCount_) += n;
    if (n == 0) self->state_ |= SourceDone;
    return n;
  } catch (const MxException& e) {
    self->status_ = 0;
    self->keepFailure(e);
  } catch (...) {
    self->status_ = MxStatus::ForeignException;
  }
  return 0;
}

void CompressStream::writeCallback(const uint8_t* bytes, uint32_t count, void* context) {
  auto* self = static_cast<CompressStream*>(context);
  if (self == nullptr) return;
  const bool compressing = (self->state_ & Compressing) != 0;
  // After a failure an extract stream drops further output, while a compressor still passes its
  // bytes on; keepFailure and the checks below preserve the first status either way.
  if (!compressing && self->status_ != 0) return;
  MxStream* destination = compressing ? self->stream_.get() : self->destination_.get();
  uint64_t& counter = compressing ? self->compressedCount_ : self->uncompressedCount_;
  if (destination == nullptr) {
    // An extract stream without destination decodes and discards: that is how an item is tested.
    if (compressing) {
      if (self->status_ == 0) self->status_ = MxStatus::NotOpen;
    } else {
      counter += count;
    }
    return;
  }
  try {
    const uint32_t n = destination->write(bytes, count);
    // Counts what was taken: if 10 of 16 bytes go through, the counter grows by 10 and the status
    // becomes ShortWrite.
    counter += n;
    // Bytes a destination did not take are lost: that is a failure, not a shorter result.
    if (n != count && self->status_ == 0) self->status_ = MxStatus::ShortWrite;
  } catch (const MxException& e) {
    self->keepFailure(e);
  } catch (...) {
    if (self->status_ == 0) self->status_ = MxStatus::ForeignException;
  }
}

MxPtr<MxCompressStream> createStoreStream(MxStream* stream, bool compress) {
  if (stream == nullptr) MX_THROW(MxStatus::InvalidArgument);
  auto* store = new (std::nothrow) CompressStream(compress);
  if (store == nullptr) MX_THROW(MxStatus::NoMemory);
  // The pointer takes the object before setStream, which can throw, so the object is not left
  // without an owner.
  MxPtr<MxCompressStream> out(store);
  store->setStream(stream, 0xFFFF, 0);
  return out;
}
