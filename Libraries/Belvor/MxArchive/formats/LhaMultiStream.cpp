/*
 * Presents the volumes of a split LHA archive as one stream over the base's current volume. The
 * constructor takes the path apart, openVolumeFile builds the later names from the pieces, and
 * selectVolume makes a volume current. A forward seek calls selectVolume to cross from one volume
 * into the next. A folder supplied by the listener replaces the stored one, so it also serves the
 * volumes opened later.
 */
#include "formats/LhaMultiStream.h"

#include <cstdio>
#include <new>
#include <string>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "MxArchive/MxVolumeListener.h"
#include "core/FileSystem.h"
#include "core/MxThrow.h"

namespace {
constexpr int32_t kCancel = 4;

bool endsWithNoCase(const std::u16string& s, const char16_t* tail) {
  const std::u16string t(tail);
  // Without this test the subtraction below would wrap for a name shorter than the tail.
  if (s.size() < t.size()) return false;
  return MxString::compareIgnoreCase(s.substr(s.size() - t.size()).c_str(), tail) == 0;
}
}  // namespace

LhaMultiStream::LhaMultiStream(MxArchiveContext* context, const char16_t* path, uint64_t volumeSize, uint16_t flags) {
  volumeSizeLimit_ = volumeSize;
  flags_ = static_cast<uint16_t>(flags | MxMultiFlags::ReadPastKnown);
  if (context) {
    setContext(context);
    archiveContext_ = context;
  }
  FileSystem* fs = FileSystem::instance();
  if (fs) fs->getFullPathName(fullPath_, path);
  // With no file system object, or no full path from it, the path is used as it was given.
  if (fullPath_.isEmpty()) fullPath_ = MxString(path);
  baseName_ = fullPath_;
  const std::u16string p(fullPath_.str());
  const size_t cut = p.find_last_of(u"/\\");
  // The separator stays with the folder: "/data/set.lzh" gives "/data/", "set.lzh" and the stem
  // "set", so volume 2 is looked for as "set.l02" in "/data/".
  folder_ = MxString(cut == std::u16string::npos ? u"" : p.substr(0, cut + 1).c_str());
  const std::u16string name = cut == std::u16string::npos ? p : p.substr(cut + 1);
  fileName_ = MxString(name.c_str());
  if (endsWithNoCase(name, u".lha") || endsWithNoCase(name, u".lzh"))
    stem_ = MxString(name.substr(0, name.size() - 4).c_str());
  else
    stem_ = fileName_;
  currentIndex_ = 0;
  volumeCount_ = 1;
}

MxPtr<MxStream> LhaMultiStream::openVolumeFile(int32_t index) {
  MxString extension;
  if (index > 0) {
    char text[16];
    // Two digits are the least, not the most: 1 gives ".l01" and 100 gives ".l100".
    std::snprintf(text, sizeof text, ".l%02u", static_cast<unsigned>(index));
    extension = MxString(text, MxNpos, MxCodePage::Ansi);
  }
  MxPtr<MxStream> out;
  // Each turn tries the recorded name, then the built one, then asks the listener. Answer 0 tries
  // again with the folder it gave, 4 raises the cancel, and another answer returns no volume.
  for (;;) {
    if (const char16_t* recorded = getVolumeName(index)) {
      MultiStream::openVolumeFile(out, nullptr, recorded, nullptr);
      if (out) return out;
    }
    if (index > 0)
      MultiStream::openVolumeFile(out, folder_.str(), stem_.str(), extension.str());
    else
      MultiStream::openVolumeFile(out, folder_.str(), fileName_.str(), nullptr);
    if (out) return out;
    auto* listener = archiveContext_
        ? static_cast<MxVolumeListener*>(archiveContext_->getInterface(MxIid::VolumeListener))
        : nullptr;
    if (!listener) return out;
    MxString folder = folder_;
    const int32_t answer = listener->ask(index, 0, fileName_.str(), folder);
    if (answer == kCancel) MX_THROW(kCancel);
    if (answer != 0) return out;
    if (!folder.isEmpty() && !folder.endsWith(u'\\') && !folder.endsWith(u'/')) folder += u"/";
    folder_ = folder;
  }
}

bool LhaMultiStream::selectVolume(int32_t index) {
  if (index == MxSeek::CurrentDisk) index = currentIndex_;
  if (index < 0) return false;
  if (index == currentIndex_ && current_) return true;
  if (flags_ & MxMultiFlags::Writing) return false;
  // The members change only after the open succeeds, so a failed selection leaves the former
  // volume current. seek relies on this.
  MxPtr<MxStream> volume = openVolumeFile(index);
  if (!volume) return false;
  current_ = volume;
  currentIndex_ = index;
  if (volumeCount_ < index + 1) volumeCount_ = index + 1;
  return true;
}

uint64_t LhaMultiStream::seek(int64_t offset, uint32_t origin, int32_t disk) {
  if (origin != MxSeek::Current || offset <= 0 || disk != MxSeek::CurrentDisk)
    return MultiStream::seek(offset, origin, disk);
  if (!selectVolume(currentIndex_)) MX_THROW(MxStatus::NoVolume);
  uint64_t left = static_cast<uint64_t>(offset);
  for (;;) {
    const uint64_t position = current_->tell();
    const uint64_t end = current_->seek(0, MxSeek::End, MxSeek::CurrentDisk);
    // With 100 bytes left in a volume, a seek of 250 opens the next one and goes to its byte 150.
    // If there is no next volume, the current one gets the position past its end.
    if (position + left <= end || (flags_ & MxMultiFlags::OneVolumeAtATime) || !selectVolume(currentIndex_ + 1))
      return current_->seek(static_cast<int64_t>(position + left), MxSeek::Begin, MxSeek::CurrentDisk);
    left -= end - position;
    current_->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
  }
}

MxPtr<MxStream> LhaMultiStream::clone() {
  if (volumeCount_ != 1 || (flags_ & MxMultiFlags::Writing)) return {};
  // The copy is built from the path and shares no open volume with this stream.
  auto* copy = new (std::nothrow) LhaMultiStream(archiveContext_, fullPath_.str(), volumeSizeLimit_, flags_);
  if (!copy) return {};
  copy->currentIndex_ = currentIndex_;
  copy->volumeCount_ = volumeCount_;
  return MxPtr<MxStream>(copy);
}

MxPtr<MxStream> createLhaMultiStream(MxArchiveContext* context, const char16_t* path, uint64_t volumeSize,
                                     uint16_t flags) {
  if (!path || !*path) MX_THROW(MxStatus::InvalidArgument);
  auto* made = new (std::nothrow) LhaMultiStream(context, path, volumeSize, flags);
  if (!made) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxStream>(made);
}
