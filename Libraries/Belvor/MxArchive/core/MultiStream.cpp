/*
 * Passes stream operations on to one open volume, current_, after selectVolume has made the wanted
 * one current. read and write loop over volumes by asking for currentIndex_ + 1, so they rely on
 * selectVolume to update both currentIndex_ and current_. Positions are those within the current
 * volume, not within the whole set. Subclasses can open their volumes with openVolumeFile.
 */
#include "core/MultiStream.h"

#include <algorithm>

#include "core/FileStream.h"
#include "MxArchive/MxFileSystem.h"

MultiStream::MultiStream() = default;

MultiStream::~MultiStream() {
  // The open volume is let go first, while the context is still held.
  current_.reset();
  if (context_) context_->release();
}

void* MultiStream::getInterface(uint32_t id) {
  if (id == MxIid::Stream) return static_cast<MxStream*>(this);
  if (id == MxIid::MultiStream || id == MxClsid::MultiStream)
    return static_cast<MxMultiStream*>(this);
  return nullptr;
}

uint32_t MultiStream::read(void* buffer, uint32_t count) {
  if (!selectVolume(currentIndex_)) return 0;
  if (count == 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t total = 0;
  for (;;) {
    // A short count, even 0, is taken as the end of this volume: when 100 bytes are asked for and
    // 60 are left, the other 40 come from the next volume and land at out + 60.
    total += current_->read(out + total, count - total);
    if (flags_ & MxMultiFlags::OneVolumeAtATime) return total;
    if (total >= count) return total;
    // With index -1 the step below would ask for volume 0 and start the set over.
    if (currentIndex_ == -1) return total;
    // With ReadPastKnown set, volumeCount_ is no bound and selectVolume alone decides whether
    // there is a next volume.
    if (!(flags_ & MxMultiFlags::ReadPastKnown) && currentIndex_ + 1 >= volumeCount_) return total;
    if (!selectVolume(currentIndex_ + 1)) return total;
  }
}

uint32_t MultiStream::write(const void* buffer, uint32_t count) {
  if (count == 0) return 0;
  if (!selectVolume(currentIndex_)) MX_THROW(MxStatus::NotOpen);
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  uint32_t total = 0;
  for (;;) {
    const uint64_t position = current_->tell();
    uint64_t chunk = count - total;
    // With a limit of 1000 and the position at 900, a write of 250 puts 100 bytes here and 150 in
    // the next volume. A volume already past its limit gets a chunk of 0, which keeps the
    // subtraction from wrapping.
    if (volumeSizeLimit_ != ~0ull)
      chunk = std::min<uint64_t>(chunk, volumeSizeLimit_ > position ? volumeSizeLimit_ - position : 0);
    const uint32_t put =
        chunk ? current_->write(in + total, static_cast<uint32_t>(chunk)) : 0;
    total += put;
    if (flags_ & MxMultiFlags::OneVolumeAtATime) return total;
    if (total >= count) return total;
    const bool full = volumeSizeLimit_ != ~0ull && position + put >= volumeSizeLimit_;
    // A volume that took less than offered counts as full even below the limit. If no next volume
    // can be selected, the caller gets the count stored so far.
    if (full || put < chunk) {
      if (!selectVolume(currentIndex_ + 1)) return total;
    }
  }
}

void MultiStream::flush() {
  if (current_) current_->flush();
}

uint64_t MultiStream::seek(int64_t offset, uint32_t origin, int32_t disk) {
  if (!selectVolume(disk)) MX_THROW(MxStatus::NoVolume);
  // The volume is already chosen, so the inner stream is told to stay on its current disk.
  return current_->seek(offset, origin, MxSeek::CurrentDisk);
}

// currentIndex_ is kept, so a later read or write asks selectVolume for the same volume.
void MultiStream::close() {
  if (current_) current_->close();
  current_.reset();
}

bool MultiStream::setSize(uint64_t size) {
  if (!current_ && !selectVolume(currentIndex_)) MX_THROW(MxStatus::NotOpen);
  return current_->setSize(size);
}

uint32_t MultiStream::getStat(MxStat* stat) {
  if (stat) {
    if (current_) {
      current_->getStat(stat);
      if (volumeCount_ > 1) {
        // The size just filled in is that of the current volume alone and would be wrong for the
        // set.
        stat->setSize(0);
        stat->setUsageMask(0, 0x20);
      }
    } else {
      stat->setUsageMask(0x1);
    }
    stat->setName(baseName_.isEmpty() ? nullptr : baseName_.str());
    if (baseName_.isEmpty()) stat->setUsageMask(0x1, 0x1);
  }
  if (flags_ & MxMultiFlags::Writing) return 0x27E;
  return volumeCount_ == 1 ? 0x13A : 0x03A;
}

bool MultiStream::reserve(uint32_t count, uint32_t flags) {
  // More than a whole volume may hold cannot be reserved in any of them, so moving on would not
  // help.
  if (volumeSizeLimit_ < count) MX_THROW(MxStatus::InvalidArgument);
  if (!selectVolume(currentIndex_)) return false;
  const uint64_t position = current_->tell();
  const bool fits = volumeSizeLimit_ == ~0ull ||
                    (position <= volumeSizeLimit_ && volumeSizeLimit_ - position >= count);
  if (fits && current_->reserve(count, flags)) return true;
  // Bit 0x1 permits moving to the next volume, both when the space is too small and when the
  // current volume refuses.
  if ((flags & 0x1) && selectVolume(currentIndex_ + 1)) return current_->reserve(count, flags);
  return false;
}

const char16_t* MultiStream::getVolumeName(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= volumeNames_.size()) return nullptr;
  const MxString& name = volumeNames_[static_cast<size_t>(index)];
  return name.isEmpty() ? nullptr : name.str();
}

void MultiStream::setVolumeName(int32_t index, const char16_t* name) {
  if (index == MxSeek::CurrentDisk) index = currentIndex_;
  if (index < 0) return;
  // Growing the list leaves the skipped entries empty, and getVolumeName answers null for those.
  if (static_cast<size_t>(index) >= volumeNames_.size()) volumeNames_.resize(index + 1);
  volumeNames_[static_cast<size_t>(index)] = name ? name : u"";
}

void MultiStream::setContext(MxObject* context) {
  if (context == nullptr) MX_THROW(MxStatus::InvalidArgument);
  // Counted before the old one is released, so that setting the same object again cannot drop its
  // last reference.
  context->addRef();
  if (context_) context_->release();
  context_ = context;
}

namespace {
constexpr uint32_t kVolumeReadBlock = 4096;
}  // namespace

MxPtr<MxStream>& MultiStream::openVolumeFile(MxPtr<MxStream>& out, const char16_t* folder,
                                             const char16_t* name, const char16_t* extension) {
  out.reset();
  lastPath_.empty();
  // The parts are joined without a separator, so folder must bring its own at the end and
  // extension its dot.
  for (const char16_t* part : {folder, name, extension})
    if (part) lastPath_ += part;
  if (lastPath_.isEmpty()) return out;
  uint32_t status = 0;
  const uint32_t share = (flags_ & MxMultiFlags::Exclusive) ? 0 : MxFileAccess::ShareRead;
  out = openFileStream(lastPath_.str(), MxFileAccess::Read, share, MxFileAccess::OpenExisting,
                       &status, nullptr, 0);
  if (status == MxFsStatus::SharingViolation) MX_THROW(MxFsStatus::SharingViolation);
  // A reader goes from header to data and item to item: small reads come from a block.
  if (out)
    if (auto* file = static_cast<FileStream*>(out->getInterface(MxClsid::FileStream)))
      file->bufferReads(kVolumeReadBlock);
  return out;
}
