/*
 * Presents the volumes of a zip set as one stream with a single volume file open at a time.
 * selectVolume goes to openForWriting or openForReading by the Writing flag. In writing, a volume
 * keeps its working name until the next is opened, when finishVolume closes it and gives it its
 * final name. In reading, a volume is searched for under several names, and the volume listener is
 * asked when none fits. findEndRecord learns the volume count from the end record. The open file,
 * its index, the recorded names and the count must change together.
 */
#include "zip/ZipMultiStream.h"

#include <cstdio>
#include <new>
#include <string>

#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/FileStream.h"
#include "core/FileSystem.h"
#include "core/MxThrow.h"
#include "zip/ZipCentralDirEnd.h"

namespace {

constexpr uint32_t kSpanMarker = 0x30304B50;
constexpr uint32_t kSpanSignature = 0x08074B50;
constexpr uint32_t kReservationTest = 16384;
constexpr int32_t kCancel = 4;

FileSystem& fileSystem() {
  FileSystem* fs = FileSystem::instance();
  if (!fs) MX_THROW(MxStatus::NullObject);
  return *fs;
}

MxString joined(const MxString& a, const MxString& b, const char16_t* c = nullptr) {
  MxString out = a;
  out += b.str();
  if (c) out += c;
  return out;
}

// Only the text is folded, and only its ASCII letters, so the suffix must be given in lower case.
bool endsWithNoCase(const std::u16string& text, const char16_t* suffix) {
  const std::u16string s(suffix);
  if (text.size() < s.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t a = text[text.size() - s.size() + i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (a != s[i]) return false;
  }
  return true;
}

MxString fromAscii(const char* text) {
  std::u16string out;
  for (const char* p = text; *p; ++p) out.push_back(static_cast<char16_t>(*p));
  return MxString(out.c_str());
}

// ".z01" for volume number 1; ".101" for 101 (the second form past 99 volumes).
MxString zipExtension(int32_t n) {
  char text[16];
  // Two digits are a minimum: 5 gives ".z05" and 101 gives ".z101".
  std::snprintf(text, sizeof text, ".z%02d", n);
  return fromAscii(text);
}

MxString longExtension(int32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, ".%03d", n);
  return fromAscii(text);
}

}  // namespace

ZipMultiStream::ZipMultiStream(MxArchiveContext* context, const char16_t* path,
                               const MxStat* stat, uint64_t volumeSize, uint16_t flags,
                               MxObject* owner, MxObject* companion)
    : owner_(owner), companion_(companion), archiveContext_(context) {
  MxString full;
  fileSystem().getFullPathName(full, path);
  baseName_ = full;
  // "/a/set.zip" gives folder "/a/", file name "set.zip" and stem "set". The folder keeps its
  // separator because names are appended to it directly. ".z01" is cut as well, so that a set
  // named by its first volume finds the others; other endings stay in the stem.
  const std::u16string p(full.str());
  const size_t cut = p.find_last_of(u"/\\");
  folder_ = MxString(cut == std::u16string::npos ? u"" : p.substr(0, cut + 1).c_str());
  const std::u16string name = cut == std::u16string::npos ? p : p.substr(cut + 1);
  fileName_ = MxString(name.c_str());
  if (endsWithNoCase(name, u".zip") || endsWithNoCase(name, u".exe") || endsWithNoCase(name, u".z01"))
    stem_ = MxString(name.substr(0, name.size() - 4).c_str());
  else
    stem_ = fileName_;
  volumeSizeLimit_ = volumeSize;
  flags_ = flags;
  if (stat) volumeStat_ = *stat;
  // No file is opened here; the first selectVolume does that.
  currentIndex_ = 0;
  volumeCount_ = 1;
}

ZipMultiStream::~ZipMultiStream() {
  // An exception that left a destructor would end the program.
  try {
    close();
  } catch (...) {
    // Nothing to report to at destruction.
  }
}

MxPtr<MxStream> createZipMultiStream(MxArchiveContext* context, const char16_t* path,
                                     const MxStat* stat, uint64_t volumeSize, uint16_t flags,
                                     MxObject* owner, MxObject* companion) {
  if (!context || !path) MX_THROW(MxStatus::InvalidArgument);
  auto* made = new (std::nothrow)
      ZipMultiStream(context, path, stat, volumeSize, flags, owner, companion);
  if (!made) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxStream>(made);
}

void* ZipMultiStream::getInterface(uint32_t id) {
  // Callers cast the void pointer back to MxMultiStream, so it has to be made from exactly that
  // type.
  if (id == MxClsid::ZipMultiStream) return static_cast<MxMultiStream*>(this);
  return MultiStream::getInterface(id);
}

void ZipMultiStream::diskLabel(MxString& out, uint32_t number) {
  char text[32];
  std::snprintf(text, sizeof text, "ZODOZI# %03u", number);
  out = fromAscii(text);
}

MxVolumeListener* ZipMultiStream::provider() {
  if (!archiveContext_) return nullptr;
  return static_cast<MxVolumeListener*>(archiveContext_->getInterface(MxIid::VolumeListener));
}

// An answer of 0 means try again, in the folder the listener may have changed. Anything else means
// give up, as does having no listener; cancelling is thrown.
int32_t ZipMultiStream::askProvider(int32_t volume, uint32_t writing, MxString& folder) {
  MxVolumeListener* p = provider();
  if (!p) return 1;
  const int32_t answer = p->ask(volume, writing, fileName_.str(), folder);
  if (answer == kCancel) MX_THROW(kCancel);
  return answer;
}

MxString ZipMultiStream::currentPath() const { return livePath_; }

bool ZipMultiStream::selectVolume(int32_t index) {
  if (index == MxSeek::CurrentDisk) index = currentIndex_;
  if (current_ && index == currentIndex_) return true;
  return (flags_ & MxMultiFlags::Writing) ? openForWriting(index) : openForReading(index);
}

void ZipMultiStream::finishVolume(int32_t n) {
  // The volume just finished: closed, and for a split set renamed to its numbered name.
  if (current_) {
    current_->close();
    current_.reset();
  }
  // The file is closed by now, so its stat can be set and it can be moved. The stat goes on first,
  // while livePath_ still names it.
  if (livePath_.isEmpty()) return;
  if ((flags_ & ZipMultiFlags::ApplyStat) && volumeStat_.getUsageMask())
    fileSystem().setStat(livePath_.str(), volumeStat_, nullptr);
  // Each disk of a spanned set is its own folder, so the file name can stay the same throughout.
  if (flags_ & ZipMultiFlags::Spanned) {
    setVolumeName(n, livePath_.str());
    return;
  }
  if (n == 0 && (flags_ & ZipMultiFlags::SelfExtracting)) {
    setVolumeName(0, livePath_.str());
    return;
  }
  // Index 0 of "set.zip" becomes "set.z01", index 1 "set.z02". The last volume is not finished
  // this way: close() leaves it under its working name. A leftover file with the target name is
  // deleted before the move.
  const MxString target = joined(folder_, stem_, zipExtension(n + 1).str());
  fileSystem().deleteFile(target.str());
  if (!fileSystem().move(livePath_.str(), target.str())) MX_THROW(MxStatus::ShortWrite);
  setVolumeName(n, target.str());
}

bool ZipMultiStream::createVolumeFile(int32_t n, const MxString& path) {
  uint32_t status = 0;
  fileSystem().deleteFile(path.str());
  MxPtr<MxStream> file =
      openFileStream(path.str(), MxFileAccess::Read | MxFileAccess::Write, 0,
                     MxFileAccess::CreateNew | MxFileAccess::CreateParent, &status, nullptr, 0);
  if (!file) return false;
  // The volume must have room for the records that are never split between volumes.
  if (!file->reserve(kReservationTest, 0)) {
    file->close();
    fileSystem().deleteFile(path.str());
    return false;
  }
  file->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
  // Drops whatever the reservation left, so the volume starts empty. The members change only from
  // here on, so a failed attempt leaves index, count and names alone.
  file->setSize(0);
  current_ = file;
  currentIndex_ = n;
  if (volumeCount_ < n + 1) volumeCount_ = n + 1;
  livePath_ = path;
  setVolumeName(n, path.str());
  return true;
}

bool ZipMultiStream::openForWriting(int32_t n) {
  if (n < 0) return false;
  // A second volume proves that the set is split. The marker is in the first volume, so it must be
  // rewritten before finishVolume closes that file.
  if (n == 1 && current_ && currentIndex_ == 0) rewriteSpanMarker();
  if (current_) finishVolume(currentIndex_);
  MxString folder = folder_;
  if ((flags_ & ZipMultiFlags::Spanned) && n > 0) {
    // A disk of a spanned set is a folder that the volume listener names.
    if (askProvider(n, 1, folder) != 0) MX_THROW(kCancel);
  }
  for (;;) {
    MxString name = fileName_;
    // The first volume of a self-extracting set is made as "set.exe", later ones as "set.zip"
    // until they are finished.
    if (flags_ & ZipMultiFlags::SelfExtracting)
      name = joined(stem_, MxString(), n == 0 ? u".exe" : u".zip");
    if (createVolumeFile(n, joined(folder, name))) {
      if (flags_ & ZipMultiFlags::Spanned) folder_ = folder;
      return true;
    }
    // Answer 0 repeats the attempt in the folder named. On refusal a spanned set is cancelled,
    // while otherwise the caller gets false.
    const int32_t answer = askProvider(n, (flags_ & ZipMultiFlags::Spanned) ? 1 : 0, folder);
    if (answer != 0) {
      if (flags_ & ZipMultiFlags::Spanned) MX_THROW(kCancel);
      return false;
    }
  }
}

bool ZipMultiStream::openForReading(int32_t n) {
  // -1 stands for the last volume. Indexes beyond the known count are refused unless ReadPastKnown
  // is set.
  const bool open = (flags_ & MxMultiFlags::ReadPastKnown) || n == -1 || n < volumeCount_;
  if (!open) return false;
  for (;;) {
    if (current_) {
      current_->close();
      current_.reset();
    }
    MxPtr<MxStream> file;
    const bool last = n == -1 || n == volumeCount_ - 1;
    // A recorded path comes first, then the numbered names, then the plain ones. For index 0 of
    // three volumes of "set.zip" that is "set.z01", "set.zip.z01", then the ".exe" names; the last
    // volume goes straight to "set.zip" when the count is known.
    if (const char16_t* recorded = getVolumeName(n)) openVolumeFile(file, recorded, nullptr, nullptr);
    if (!file && (flags_ & ZipMultiFlags::Spanned)) openVolumeFile(file, folder_.str(), fileName_.str(), nullptr);
    if (!file && (!last || (flags_ & MxMultiFlags::ReadPastKnown)) && n >= 0) {
      const MxString z = zipExtension(n + 1);
      if (!openVolumeFile(file, folder_.str(), stem_.str(), z.str()))
        openVolumeFile(file, folder_.str(), fileName_.str(), z.str());
      // Index 100 is volume number 101: ".z101" has been tried, now ".101".
      if (!file && n > 99) {
        const MxString l = longExtension(n + 1);
        if (!openVolumeFile(file, folder_.str(), stem_.str(), l.str()))
          openVolumeFile(file, folder_.str(), fileName_.str(), l.str());
      }
      if (!file && n == 0) {
        if (!openVolumeFile(file, folder_.str(), stem_.str(), u".exe"))
          openVolumeFile(file, folder_.str(), fileName_.str(), u".exe");
      }
      // With the count unknown, an unnumbered name marks the last volume. Given "set.z01",
      // "set.z02" and "set.zip", index 2 finds no "set.z03", opens "set.zip" and fixes the count
      // at 3.
      if (!file && (flags_ & MxMultiFlags::ReadPastKnown)) {
        const char16_t* tries[][2] = {{stem_.str(), u".zip"}, {fileName_.str(), u".zip"},
                                      {fileName_.str(), nullptr}, {stem_.str(), u".exe"},
                                      {fileName_.str(), u".exe"}};
        for (auto& t : tries) {
          if (openVolumeFile(file, folder_.str(), t[0], t[1])) break;
        }
        if (file) {
          flags_ &= ~MxMultiFlags::ReadPastKnown;
          volumeCount_ = n + 1;
        }
      }
    }
    if (!file && last) {
      if (!openVolumeFile(file, folder_.str(), stem_.str(), u".zip") &&
          !openVolumeFile(file, folder_.str(), fileName_.str(), u".zip"))
        openVolumeFile(file, folder_.str(), fileName_.str(), nullptr);
    }
    if (file) {
      current_ = file;
      currentIndex_ = n == -1 ? volumeCount_ - 1 : n;
      // The path that worked is recorded, so the next opening of this volume tries it first.
      setVolumeName(currentIndex_, lastPath_.str());
      return true;
    }
    MxString folder = folder_;
    const int32_t answer = askProvider(n, 0, folder);
    if (answer != 0) {
      // The set is taken to end here, so later requests past the known count fail without asking
      // again.
      flags_ &= ~MxMultiFlags::ReadPastKnown;
      return false;
    }
    folder_ = folder;
  }
}

void ZipMultiStream::close() {
  // livePath_ survives closing, because deleteVolumes still needs it.
  if (!current_) return;
  current_->close();
  current_.reset();
  if ((flags_ & MxMultiFlags::Writing) && (flags_ & ZipMultiFlags::ApplyStat) &&
      volumeStat_.getUsageMask() && !livePath_.isEmpty())
    fileSystem().setStat(livePath_.str(), volumeStat_, nullptr);
}

MxPtr<MxStream> ZipMultiStream::clone() {
  // Only a single volume open for reading can be copied; otherwise the answer is null. The copy
  // opens the file for itself when first used, so the two do not share a position.
  if (volumeCount_ != 1 || (flags_ & MxMultiFlags::Writing)) return nullptr;
  if (!selectVolume(currentIndex_)) return nullptr;
  auto* copy = new (std::nothrow) ZipMultiStream(archiveContext_.get(), baseName_.str(),
                                                 &volumeStat_, volumeSizeLimit_, flags_,
                                                 owner_.get(), companion_.get());
  if (!copy) return nullptr;
  MxPtr<MxStream> held(copy);
  copy->volumeNames_ = volumeNames_;
  copy->volumeCount_ = volumeCount_;
  copy->currentIndex_ = currentIndex_;
  return held;
}

// Looks in the first 64 bytes for 50 4B 30 30 and overwrites it in place with 50 4B 07 08, the
// same length, so no offset moves. A shorter volume or one without the marker stays unchanged and
// gives false. The write position is restored either way.
bool ZipMultiStream::rewriteSpanMarker() {
  if (!current_) MX_THROW(MxStatus::NullObject);
  const uint64_t back = current_->tell();
  current_->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
  uint8_t head[64];
  uint32_t got = 0;
  while (got < sizeof head) {
    const uint32_t n = current_->read(head + got, sizeof head - got);
    if (n == 0) break;
    got += n;
  }
  bool done = false;
  if (got == sizeof head) {
    for (uint32_t i = 0; i + 4 <= got && !done; ++i) {
      const uint32_t v = head[i] | (head[i + 1] << 8) | (head[i + 2] << 16) |
                         (static_cast<uint32_t>(head[i + 3]) << 24);
      // The top byte was widened before its shift, since 0x80 or more shifted by 24 would not fit
      // a signed int.
      if (v != kSpanMarker) continue;
      const uint8_t signature[4] = {kSpanSignature & 0xFF, (kSpanSignature >> 8) & 0xFF,
                                    (kSpanSignature >> 16) & 0xFF, kSpanSignature >> 24};
      current_->seek(i, MxSeek::Begin, MxSeek::CurrentDisk);
      if (current_->write(signature, 4) != 4) MX_THROW(MxStatus::ShortWrite);
      done = true;
    }
  }
  current_->seek(static_cast<int64_t>(back), MxSeek::Begin, MxSeek::CurrentDisk);
  return done;
}

void ZipMultiStream::deleteVolumes() {
  if (current_) {
    current_->close();
    current_.reset();
  }
  // A self-extracting set loses only the file last written; its recorded names and count stay.
  if (flags_ & ZipMultiFlags::SelfExtracting) {
    if (!livePath_.isEmpty()) fileSystem().deleteFile(livePath_.str());
    return;
  }
  for (const MxString& name : volumeNames_)
    if (!name.isEmpty()) fileSystem().deleteFile(name.str());
  if (!livePath_.isEmpty()) fileSystem().deleteFile(livePath_.str());
  volumeNames_.clear();
  volumeCount_ = 1;
  livePath_.empty();
}

namespace {

// The disk number of the end record that starts at offset (the Zip64 locator's disk count
// when the record leaves it to Zip64).
uint32_t endRecordDisk(MxStream* volume, uint64_t offset) {
  uint8_t record[8];
  volume->seek(static_cast<int64_t>(offset), MxSeek::Begin, MxSeek::CurrentDisk);
  if (volume->read(record, sizeof record) != sizeof record) return 0;
  const uint32_t disk = record[4] | (record[5] << 8);
  // 0xFFFF means that the number is in the Zip64 locator, which stands directly before the end
  // record. Without room for one the 16-bit value is kept.
  if (disk != 0xFFFF || offset < kZip64LocatorSize) return disk;
  uint8_t locator[kZip64LocatorSize];
  volume->seek(static_cast<int64_t>(offset - kZip64LocatorSize), MxSeek::Begin, MxSeek::CurrentDisk);
  if (volume->read(locator, sizeof locator) != sizeof locator) return disk;
  const auto u32 = [&](int i) {
    return locator[i] | (locator[i + 1] << 8) | (locator[i + 2] << 16) |
           (static_cast<uint32_t>(locator[i + 3]) << 24);
  };
  // The locator holds a count, not an index: 70001 disks make the last one 70000. A count of 0 is
  // refused because the subtraction would wrap.
  if (u32(0) != 0x07064B50 || u32(16) == 0) return disk;
  return u32(16) - 1;
}

}  // namespace

bool ZipMultiStream::findEndRecord(ZipCentralDirEnd& end) {
  if (current_) {
    current_->close();
    current_.reset();
  }
  MxPtr<MxStream> file;
  openVolumeFile(file, baseName_.str(), nullptr, nullptr);
  MxString found = lastPath_;
  uint64_t offset = 0;
  uint32_t tail = 0;
  bool located = file && locateEndRecord(file.get(), &offset, &tail);
  while (!located) {
    if (file) file->close();
    file.reset();
    // The set's last volume under one of its names, else wherever the provider points.
    const int32_t count = volumeCount_;
    // With a count of 1 and no reading past it, openForReading(-1) looks only for the names of a
    // last volume. The old count comes back if that fails.
    volumeCount_ = 1;
    flags_ &= ~MxMultiFlags::ReadPastKnown;
    if (openForReading(-1)) {
      file = current_;
      current_.reset();
      found = lastPath_;
      located = locateEndRecord(file.get(), &offset, &tail);
      if (located) break;
    }
    volumeCount_ = count;
    if (file) file->close();
    file.reset();
    MxString folder = folder_;
    if (askProvider(-1, (flags_ & MxMultiFlags::Writing) ? 1 : 0, folder) != 0) return false;
    folder_ = folder;
  }
  const uint32_t disk = endRecordDisk(file.get(), offset);
  current_ = file;
  // The end record stands on the last disk, so its number gives both values: disk 2 means index 2
  // and three volumes.
  currentIndex_ = static_cast<int32_t>(disk);
  volumeCount_ = static_cast<int32_t>(disk) + 1;
  setVolumeName(currentIndex_, found.str());
  // openForReading(-1) recorded the file as index 0 while the count was 1. Left there, that name
  // would open the last volume in place of the first.
  if (disk != 0) setVolumeName(0, nullptr);
  const std::u16string path(found.str());
  const size_t cut = path.find_last_of(u"/\\");
  if (cut != std::u16string::npos) folder_ = MxString(path.substr(0, cut + 1).c_str());
  // No drive of this platform is removable: a set found on disk is a split set.
  flags_ &= ~ZipMultiFlags::Spanned;
  // Reads through this stream, so volume, count, names and folder must be set before it.
  end.find(this, true);
  return true;
}

MxPtr<MxStream> ZipMultiStream::reopenForReading(MxArchiveContext* context, bool noReopen) {
  // Writing stopped at this index, so it is the last volume and the reader's count is one more.
  // The reader gets the names given by finishVolume and the folder in use, but not the Writing
  // flag or the stat.
  const int32_t last = currentIndex_;
  close();
  if (noReopen) return nullptr;
  auto* reader = new (std::nothrow) ZipMultiStream(
      context ? context : archiveContext_.get(), baseName_.str(), nullptr, ~0ull,
      static_cast<uint16_t>(flags_ & (ZipMultiFlags::SelfExtracting | ZipMultiFlags::Spanned)),
      owner_.get(), companion_.get());
  if (!reader) MX_THROW(MxStatus::NoMemory);
  MxPtr<MxStream> held(reader);
  reader->volumeNames_ = volumeNames_;
  reader->volumeCount_ = last + 1;
  reader->folder_ = folder_;
  if (!reader->selectVolume(last)) return nullptr;
  return held;
}
