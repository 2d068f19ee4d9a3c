/*
 * Reads and writes a file, device or pipe through a system handle, with an optional block of bytes
 * read ahead or run of writes kept back. position_ is where the caller stands and handlePosition_
 * where the handle stands; the two may part while buffering is on, and placeHandle brings them
 * together before direct access. A stream is first opened by path or given a handle, and buffering
 * is switched on after that. Kept writes go out before a read, flush, seek from the end, clone or
 * close, so those work on the file as the caller wrote it.
 */
#include "core/FileStream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "core/FileSystem.h"
#include "MxArchive/MxDate.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxTypes.h"
#include "ostplatform/winerror.h"
#include "ostplatform/winfile.h"

namespace {

constexpr uint32_t kPieceSize = 4096;
const uint8_t kZeros[kPieceSize] = {};

FileSystem* requireFileSystem() {
  FileSystem* fs = FileSystem::instance();
  if (fs == nullptr) MX_THROW(MxStatus::NullObject);
  return fs;
}

}  // namespace

FileStream::FileStream(uint32_t access, uint32_t share, uint32_t disposition, uint16_t flags)
    : access_(access), share_(share), disposition_(disposition & ~0x8000u), flags_(flags) {}

FileStream::~FileStream() {
  try {
    close();
  } catch (const MxException&) {
    // A destructor cannot report; the handle is gone either way.
  }
}

void* FileStream::getInterface(uint32_t id) {
  if (id == MxIid::Stream || id == MxClsid::FileStream) return static_cast<MxStream*>(this);
  if (id == MxIid::ExtraStat) return static_cast<MxExtraStat*>(this);
  return nullptr;
}

void FileStream::requireOpen() const {
  if (handle_ == MxInvalidFileHandle) MX_THROW(MxStatus::NotOpen);
}

// The last error is a single system value that later calls may replace, so this must run right
// after the failed call.
void FileStream::throwLastError() const {
  const uint32_t err = ostp::lastError();
  MX_THROW_FILE(FileSystem::mapSystemError(err), path_.isEmpty() ? nullptr : path_.str(), err);
}

void FileStream::throwError(uint32_t err) const {
  MX_THROW_FILE(FileSystem::mapSystemError(err), path_.isEmpty() ? nullptr : path_.str(), err);
}

// Also passes socket_ to be filled in. The flag is set here but not cleared, so a stream once
// marked stays not seekable.
void FileStream::markDeviceOrPipe(bool justOpened) {
  const ostp::FileType type =
      justOpened ? ostp::openedFileType(handle_, &socket_) : ostp::fileType(handle_, &socket_);
  if (type == ostp::FileType::Char || type == ostp::FileType::Pipe)
    flags_ |= MxFileStreamFlags::NotSeekable;
}

uint32_t FileStream::open(const MxStat* stat) {
  close();
  const uint32_t flagsAndAttributes =
      (flags_ & MxFileStreamFlags::WriteThrough) ? ostp::kFlagWriteThrough : 0;
  FileSystem* fs = requireFileSystem();
  const uint32_t status =
      fs->openFile(handle_, path_.str(), access_, share_, disposition_, flagsAndAttributes, stat);
  if (status == 0) markDeviceOrPipe(true);
  atEnd_ = false;
  position_ = 0;
  handlePosition_ = 0;
  endAt_ = ~0ull;
  return status;
}

void FileStream::adoptHandle(MxFileHandle handle) {
  handle_ = handle;
  endAt_ = ~0ull;
  markDeviceOrPipe(false);
  position_ = 0;
  if (seekable()) {
    uint64_t pos = 0;
    // Asks for the handle's current offset, since a caller may hand over a file already partly
    // read; when the query fails the position stays 0.
    if (ostp::seekFile(handle_, 0, 1, &pos)) position_ = pos;
  }
  handlePosition_ = position_;
}

void FileStream::bufferWrites(uint32_t capacity) {
  requireOpen();
  // Only a regular file's writes can wait: a device or pipe takes them as they come, and a
  // stream that fills a disk piece by piece must see each piece refused.
  if (!seekable() || socket_ || (flags_ & MxFileStreamFlags::PartialOnDiskFull)) return;
  pendingCapacity_ = capacity;
}

void FileStream::bufferReads(uint32_t capacity) {
  requireOpen();
  if (!seekable() || socket_ || (access_ & MxFileAccess::Write) || capacity == 0) return;
  readBlock_.reset(new (std::nothrow) uint8_t[capacity]);
  if (!readBlock_) return;
  // read takes the readAhead path once this is not 0, so it is set after the block has been
  // allocated.
  readCapacity_ = capacity;
  readLength_ = 0;
  handlePosition_ = position_;
}

void FileStream::adoptNewHandle(MxFileHandle handle) {
  handle_ = handle;
  endAt_ = ~0ull;
  markDeviceOrPipe(true);
  position_ = 0;
  handlePosition_ = 0;
}

// A read through the bytes read ahead.
uint32_t FileStream::readAhead(uint8_t* out, uint32_t count) {
  atEnd_ = false;
  uint32_t total = 0;
  while (total < count) {
    const uint64_t blockEnd = readAt_ + readLength_;
    // Seeking back inside the block costs no system call. With readAt_ and readLength_ both 4096
    // and position_ 5000, the copy starts at index 904 and can give up to 3192 bytes.
    if (position_ >= readAt_ && position_ < blockEnd) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count - total, blockEnd - position_));
      std::memcpy(out + total, readBlock_.get() + (position_ - readAt_), n);
      position_ += n;
      total += n;
      continue;
    }
    // A block that came short ended at the end of the file.
    if (position_ == blockEnd && readLength_ < readCapacity_ && readLength_ != 0) {
      atEnd_ = true;
      break;
    }
    const uint32_t want = count - total;
    uint32_t got = 0;
    // A request at least as large as the block goes straight into the caller's memory; the block
    // keeps its own range and stays valid.
    if (want >= readCapacity_) {
      if (!ostp::readFileAt(handle_, out + total, want, position_, &got)) throwLastError();
      position_ += got;
      total += got;
      if (got < want) {
        atEnd_ = true;
        break;
      }
      continue;
    }
    // Emptied first, so that a failed read leaves no block whose bytes no longer match readAt_.
    readLength_ = 0;
    if (!ostp::readFileAt(handle_, readBlock_.get(), readCapacity_, position_, &got)) throwLastError();
    readAt_ = position_;
    readLength_ = got;
    if (got == 0) {
      atEnd_ = true;
      break;
    }
  }
  return total;
}

// Moves the handle to the stream's position (kept writes let the two differ).
void FileStream::placeHandle() {
  if (!lazySeeks() || handlePosition_ == position_) return;
  uint64_t now = 0;
  if (!ostp::seekFile(handle_, static_cast<int64_t>(position_), 0, &now)) throwLastError();
  handlePosition_ = now;
}

// Writes the kept bytes where they belong.
void FileStream::writePending() {
  // A failed kept write is final until close: its bytes are gone, so later reads, writes and
  // flushes report the same error instead of carrying on over a gap.
  if (failedError_ != 0) throwError(failedError_);
  if (pendingLength_ == 0) return;
  const uint32_t n = pendingLength_;
  // Cleared before writing, so a failure cannot send the same bytes out twice.
  pendingLength_ = 0;
  uint64_t now = pendingAt_;
  if (handlePosition_ != pendingAt_ &&
      !ostp::seekFile(handle_, static_cast<int64_t>(pendingAt_), 0, &now)) {
    failedError_ = ostp::lastError();
    throwError(failedError_);
  }
  handlePosition_ = now;
  // write already moved position_ past these bytes when it took them, and writeAtHandle would
  // count them again, so the value is put back on both paths.
  const uint64_t position = position_;
  try {
    writeAtHandle(pending_.get(), n);
  } catch (...) {
    // 0 stands for no failure, so an error without a code is recorded as a device error.
    failedError_ = ostp::lastError() != 0 ? ostp::lastError() : ostp::kErrorIoDevice;
    position_ = position;
    throw;
  }
  handlePosition_ = pendingAt_ + n;
  position_ = position;
}

uint32_t FileStream::read(void* buffer, uint32_t count) {
  requireOpen();
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  if (buffered()) {
    // The file may not hold the kept bytes yet, and this read could cover them.
    writePending();
    placeHandle();
  }
  if (readCapacity_ != 0) return readAhead(static_cast<uint8_t*>(buffer), count);
  // A regular file's read that came short met the end of the file: the read right after it,
  // from the same place, answers 0 without asking again.
  if (endAt_ == position_ && count != 0) {
    atEnd_ = true;
    return 0;
  }
  atEnd_ = false;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t total = 0;
  while (total < count) {
    uint32_t got = 0;
    if (!ostp::readFile(handle_, out + total, count - total, &got)) {
      const uint32_t err = ostp::lastError();
      // The end of the file and a pipe whose other side has gone count as the end of the data;
      // other errors throw.
      if (err != ostp::kErrorHandleEof && err != ostp::kErrorBrokenPipe &&
          err != ostp::kErrorPipeNotConnected)
        throwLastError();
      atEnd_ = true;
    } else if (got == 0) {
      atEnd_ = true;
    }
    position_ += got;
    total += got;
    if (got == 0) break;
    // A pipe, device or socket may hand over just what has arrived, so there the loop asks again
    // until count is met or nothing comes.
    if (total < count && seekable() && !socket_) {
      atEnd_ = true;
      endAt_ = position_;
      break;
    }
  }
  if (buffered()) handlePosition_ = position_;
  return total;
}

uint32_t FileStream::write(const void* buffer, uint32_t count) {
  requireOpen();
  if (count == 0) return 0;
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  // A write can move the end of the file, so the remembered end no longer holds.
  endAt_ = ~0ull;
  if (readCapacity_ != 0) {
    // bufferReads refuses write access, but a stream over a caller's handle has access_ 0 and can
    // come here. The block read ahead is dropped because the write may change bytes it covers.
    readLength_ = 0;
    placeHandle();
    const uint32_t done = writeAtHandle(in, count);
    handlePosition_ = position_;
    return done;
  }
  if (!buffered()) return writeAtHandle(in, count);
  if (failedError_ != 0) throwError(failedError_);
  // The bytes join the kept run when they fall inside it or right after it.
  if (pendingLength_ != 0 && (position_ < pendingAt_ || position_ > pendingAt_ + pendingLength_ ||
                              position_ - pendingAt_ + count > pendingCapacity_))
    writePending();
  if (pendingLength_ == 0) {
    pendingAt_ = position_;
    // As large as the whole capacity: keeping it would gain nothing, so it goes straight out.
    if (count >= pendingCapacity_) {
      placeHandle();
      const uint32_t done = writeAtHandle(in, count);
      handlePosition_ = position_;
      return done;
    }
  }
  const uint32_t offset = static_cast<uint32_t>(position_ - pendingAt_);
  const uint32_t needed = offset + count;
  if (needed > pendingAllocated_) {
    // The block grows as the run does, so a small file never takes the whole capacity.
    uint32_t size = std::max<uint32_t>(pendingAllocated_ == 0 ? 16384 : pendingAllocated_ * 4, needed);
    // needed does not exceed pendingCapacity_ after the tests above, so the cap still leaves room.
    // With a capacity of 100000 and small writes the block goes from 16384 to 65536 to 100000.
    size = std::min(size, pendingCapacity_);
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[size]);
    if (!grown) MX_THROW(MxStatus::NoMemory);
    if (pendingLength_ != 0) std::memcpy(grown.get(), pending_.get(), pendingLength_);
    pending_ = std::move(grown);
    pendingAllocated_ = size;
  }
  std::memcpy(pending_.get() + offset, in, count);
  // Rewriting bytes inside the run must not shorten it: 10 bytes at offset 20 of 100 kept ones
  // leave it at 100.
  pendingLength_ = std::max(pendingLength_, needed);
  position_ += count;
  return count;
}

// Writes at the handle's position (the stream's, when no writes are kept).
uint32_t FileStream::writeAtHandle(const uint8_t* in, uint32_t count) {
  uint32_t done = 0;
  if (ostp::writeFileKnown(handle_, in, count, &done, socket_)) {
    position_ += done;
    return done;
  }
  position_ += done;
  const uint32_t err = ostp::lastError();
  if (err == ostp::kErrorNotEnoughMemory) {
    // The system could not take the block at once: hand it over in small pieces.
    while (done < count) {
      const uint32_t piece = std::min(kPieceSize, count - done);
      uint32_t put = 0;
      const bool ok = ostp::writeFileKnown(handle_, in + done, piece, &put, socket_);
      position_ += put;
      done += put;
      if (!ok) throwLastError();
    }
    return done;
  }
  if (err == ostp::kErrorDiskFull) {
    if (!(flags_ & MxFileStreamFlags::PartialOnDiskFull)) throwLastError();
    // Fill what is left of the disk with ever smaller pieces.
    for (uint32_t size = count / 2; size >= 512; size /= 2) {
      // Each size is tried once, whether or not it fits: a count of 4096 tries 2048, 1024 and 512.
      // A count below 1024 tries none. A result below count is the caller's sign that the disk is
      // full.
      const uint32_t piece = std::min(size, count - done);
      if (piece == 0) break;
      uint32_t put = 0;
      const bool ok = ostp::writeFileKnown(handle_, in + done, piece, &put, socket_);
      position_ += put;
      done += put;
      if (!ok && ostp::lastError() != ostp::kErrorDiskFull) throwLastError();
    }
    return done;
  }
  throwLastError();
}

void FileStream::flush() {
  requireOpen();
  if (buffered()) writePending();
  if ((access_ & MxFileAccess::Write) && !ostp::flushFile(handle_)) throwLastError();
}

uint64_t FileStream::seek(int64_t offset, uint32_t origin, int32_t disk) {
  requireOpen();
  if (!seekable()) {
    // Asking for the position works on a pipe or device too, from the count kept here.
    if (offset == 0 && origin == MxSeek::Current) return position_;
    MX_THROW(MxStatus::SeekNotSupported);
  }
  if (disk != 0 && disk != -1 && disk != MxSeek::CurrentDisk) MX_THROW(MxStatus::SeekNotSupported);
  switch (origin) {
    case MxSeek::Begin:
      if (offset < 0) MX_THROW(MxStatus::SeekNotSupported);
      position_ = static_cast<uint64_t>(offset);
      break;
    case MxSeek::Current:
      if (offset == 0) return position_;
      if (offset < 0 && static_cast<uint64_t>(-offset) > position_)
        MX_THROW(MxStatus::SeekNotSupported);
      position_ += offset;
      break;
    case MxSeek::End: {
      // Kept bytes may reach past the end the system knows, so they go out before the size is
      // asked.
      if (buffered()) writePending();
      uint64_t size = 0;
      if (!ostp::seekFile(handle_, 0, 2, &size)) {
        position_ = ~0ull;
        throwLastError();
      }
      // The handle now stands at the end even when offset leads elsewhere; placeHandle or the seek
      // below settles the difference. A size of 1000 and an offset of -100 give 900.
      handlePosition_ = size;
      if (offset < 0 && static_cast<uint64_t>(-offset) > size) MX_THROW(MxStatus::SeekNotSupported);
      position_ = size + offset;
      break;
    }
    default:
      break;
  }
  // With writes kept or reads ahead the handle moves only when it is used.
  if (lazySeeks()) return position_;
  uint64_t now = 0;
  if (!ostp::seekFile(handle_, static_cast<int64_t>(position_), 0, &now)) {
    position_ = ~0ull;
    throwLastError();
  }
  return position_;
}

MxPtr<MxStream> FileStream::clone() {
  if (path_.isEmpty()) return {};
  if (buffered() && isOpen()) writePending();
  // Opens the path anew with OpenExisting, so the content is kept whatever disposition_ was, and
  // with no flags, so closing the copy does not delete the file.
  MxPtr<MxStream> copy = openFileStream(path_.str(), access_, share_, MxFileAccess::OpenExisting,
                                        nullptr, nullptr, 0);
  copy->seek(static_cast<int64_t>(position_), MxSeek::Begin, getDisk());
  return copy;
}

void FileStream::close() {
  if (handle_ == MxInvalidFileHandle) return;
  // Kept writes reach the file first; the handle is closed whether or not they could.
  uint32_t lost = 0;
  if (buffered()) {
    try {
      writePending();
    } catch (const MxException&) {
      lost = failedError_;
    }
    pendingLength_ = 0;
    pending_.reset();
    pendingAllocated_ = 0;
    pendingCapacity_ = 0;
    failedError_ = 0;
  }
  readBlock_.reset();
  readCapacity_ = 0;
  readLength_ = 0;
  position_ = 0;
  if (!(flags_ & MxFileStreamFlags::NotOwned)) {
    FileSystem* fs = requireFileSystem();
    ostp::closeFile(handle_);
    // Forgotten before the delete, so that if deleteFile throws, the destructor's close returns at
    // once instead of closing the handle twice.
    handle_ = MxInvalidFileHandle;
    // A stream over a caller's handle has no path to delete.
    if ((flags_ & MxFileStreamFlags::DeleteOnClose) && !path_.isEmpty())
      fs->deleteFile(path_.str());
  }
  // With NotOwned the handle stays open for its owner and is just let go here.
  handle_ = MxInvalidFileHandle;
  if (lost != 0) throwError(lost);
}

bool FileStream::setSize(uint64_t size) {
  requireOpen();
  endAt_ = ~0ull;
  if (buffered()) {
    // Kept bytes beyond the new end would grow the file again when written out.
    if (pendingLength_ != 0 && pendingAt_ + pendingLength_ > size)
      pendingLength_ = pendingAt_ >= size ? 0 : static_cast<uint32_t>(size - pendingAt_);
    // What is left of the run goes out: with 50 bytes kept from 100, a size of 120 keeps 20 of
    // them and a size of 80 keeps none.
    writePending();
  }
  readLength_ = 0;
  seek(static_cast<int64_t>(size), MxSeek::Begin, 0);
  // setEndOfFile cuts or extends at the handle's place, so a seek put off until now has to be
  // carried out first.
  placeHandle();
  return ostp::setEndOfFile(handle_);
}

bool FileStream::reserve(uint32_t count, uint32_t) {
  requireOpen();
  endAt_ = ~0ull;
  if (buffered()) {
    // A small reservation joins the kept run like another write; a larger one goes to the file
    // directly, after the run.
    if (count <= kPieceSize) return write(kZeros, count) == count;
    writePending();
  }
  readLength_ = 0;
  placeHandle();
  uint32_t written = 0;
  while (written < count) {
    const uint32_t piece = std::min(kPieceSize, count - written);
    uint32_t put = 0;
    const bool ok = ostp::writeFileKnown(handle_, kZeros, piece, &put, socket_);
    position_ += put;
    written += put;
    if (!ok || put < piece) {
      // Give back what this call added, so the file ends where it ended before.
      if (written > 0) {
        uint64_t now = 0;
        if (ostp::seekFile(handle_, -static_cast<int64_t>(written), 1, &now)) {
          position_ = now;
          ostp::setEndOfFile(handle_);
        }
      }
      handlePosition_ = position_;
      return false;
    }
  }
  handlePosition_ = position_;
  return true;
}

uint32_t FileStream::getExtraStat(MxStat* stat, uint32_t) {
  requireOpen();
  const bool canSeek = seekable();
  uint32_t caps = canSeek ? (MxStreamCaps::Rewindable | MxStreamCaps::RelativeSeek) : 0;
  const bool reads = access_ & MxFileAccess::Read;
  const bool writes = access_ & MxFileAccess::Write;
  if (writes) caps |= MxStreamCaps::Writable | (canSeek ? MxStreamCaps::Resizable : 0);
  if (reads) caps |= MxStreamCaps::Readable | MxStreamCaps::ReadAccess;
  if (share_ & (MxFileAccess::ShareRead | MxFileAccess::ShareWrite)) caps |= MxStreamCaps::Shared;
  if (atEnd_) caps |= MxStreamCaps::AtEnd;
  if (stat) {
    // The mask brings in the caller's wishes, so it is saved before being cleared. The name is set
    // whether asked for or not, as long as there is a path.
    const uint16_t wanted = stat->getUsageMask();
    stat->setUsageMask(0);
    if (!path_.isEmpty()) {
      MxString full;
      requireFileSystem()->getFullPathName(full, path_.str());
      stat->setName(full.str(), MxNpos);
      stat->setUsageMask(0x1);
    }
    // 0x3E joins the five bits tested below; when none is set the query of the file is saved.
    if ((wanted & 0x3E) && canSeek) {
      if (buffered()) writePending();
      ostp::FileInfo info;
      if (!ostp::fileInfo(handle_, &info)) throwLastError();
      if (wanted & 0x2) stat->setAttributes(info.attributes);
      if (wanted & 0x4) stat->setAccessDate(MxDate(FileSystem::toFileTime(info.lastAccessTime)));
      if (wanted & 0x8) stat->setModifyDate(MxDate(FileSystem::toFileTime(info.lastWriteTime)));
      if (wanted & 0x10) stat->setCreateDate(MxDate(FileSystem::toFileTime(info.creationTime)));
      if (wanted & 0x20) stat->setSize(info.size);
    }
  }
  return caps;
}

MxPtr<MxStream> openFileStream(const char16_t* path, uint32_t access, uint32_t share,
                               uint32_t disposition, uint32_t* status, const MxStat* stat,
                               uint16_t flags) {
  if (path == nullptr || *path == 0) MX_THROW(MxStatus::InvalidArgument);
  FileStream* stream = new (std::nothrow) FileStream(access, share, disposition, flags);
  if (stream == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxStream> out(stream);
  FileSystem* fs = requireFileSystem();
  MxString prepared;
  FileSystem::toApiPath(prepared, path);
  stream->setPath(prepared.str());
  uint32_t s = stream->open(stat);
  // Taken at once, because creating the folder or releasing the stream may change the last error.
  uint32_t err = ostp::lastError();
  // Retries once after creating the folder: for "a\b\c.txt" that is "a\b". A path with no
  // backslash, or with its sole one in front, is not retried.
  if (s == MxFsStatus::PathNotFound && (disposition & MxFileAccess::CreateParent)) {
    std::u16string text(prepared.str());
    const size_t cut = text.rfind(u'\\');
    if (cut != std::u16string::npos && cut > 0 &&
        fs->createFolder(text.substr(0, cut).c_str(), nullptr)) {
      s = stream->open(stat);
      err = ostp::lastError();
    }
  }
  if (status) *status = s;
  // With status given, a failure is answered by an empty pointer and a code; without it an
  // exception carries the code and the path.
  if (s != 0) {
    out.reset();
    if (status == nullptr) MX_THROW_FILE(s, path, err);
  }
  return out;
}

MxPtr<MxStream> createTempFileStream(const char16_t* folder, uint32_t* status, uint16_t flags) {
  if (folder == nullptr || *folder == 0) MX_THROW(MxStatus::InvalidArgument);
  FileStream* stream = new (std::nothrow) FileStream(
      MxFileAccess::Read | MxFileAccess::Write, 0, MxFileAccess::CreateAlways, flags);
  if (stream == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxStream> out(stream);
  stream->close();
  FileSystem* fs = requireFileSystem();
  MxFileHandle handle = MxInvalidFileHandle;
  MxString name;
  const uint32_t s = fs->createTempFile(handle, name, folder, 0);
  stream->setPath(name.str());
  // createTempFile has already opened the file, so the handle is adopted and open is not called.
  if (handle != MxInvalidFileHandle) stream->adoptHandle(handle);
  if (status) *status = s;
  if (s != 0) {
    const uint32_t err = ostp::lastError();
    if (status == nullptr) MX_THROW_FILE(s, name.str(), err);
    out.reset();
  }
  return out;
}

MxPtr<MxStream>& mxCreateFileStream(MxPtr<MxStream>& out, const char16_t* path, uint32_t access,
                                    uint32_t share, uint32_t disposition, uint32_t* status,
                                    const MxStat* stat, uint16_t flags) {
  if (path == nullptr) MX_THROW(MxStatus::InvalidArgument);
  out = openFileStream(path, access, share, disposition, status, stat, flags);
  return out;
}

MxPtr<MxStream> createStreamOverNewFile(MxFileHandle handle) {
  if (handle == MxInvalidFileHandle) MX_THROW(MxStatus::InvalidArgument);
  FileStream* stream = new (std::nothrow) FileStream(0, 0, 0, 0);
  if (stream == nullptr) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxStream> out(stream);
  // Takes the position as 0 without asking, so the handle must not have been moved yet.
  stream->adoptNewHandle(handle);
  return out;
}

MxPtr<MxStream>& mxCreateFileStreamFromHandle(MxPtr<MxStream>& out, MxFileHandle handle,
                                              uint16_t flags) {
  if (handle == MxInvalidFileHandle) MX_THROW(MxStatus::InvalidArgument);
  FileStream* stream = new (std::nothrow) FileStream(0, 0, 0, flags);
  if (stream == nullptr) MX_THROW(MxStatus::NoMemory);
  out = stream;
  // Goes on from wherever the handle stands; whether close also closes it depends on NotOwned in
  // flags.
  stream->adoptHandle(handle);
  return out;
}
