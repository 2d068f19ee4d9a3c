#pragma once
// The volumes of a split ZIP archive as one stream: stem.z01, stem.z02, ..., the last one
// under the archive's own name (stem.zip), or, spanned over removable disks, one file of the
// archive's name per disk. A volume that cannot be found or created is asked for through the
// archive context's volume listener.
#include <cstdint>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxString.h"
#include "MxArchive/MxVolumeListener.h"
#include "core/MultiStream.h"

class ZipCentralDirEnd;

// Flag bits beside those of every multi-volume stream.
namespace ZipMultiFlags {
inline constexpr uint16_t SelfExtracting = 0x02;
inline constexpr uint16_t Spanned = 0x04;
inline constexpr uint16_t ApplyStat = 0x10;
}  // namespace ZipMultiFlags

// Disk labels of spanned sets: the prefix and the printf form with the 1-based disk number.
inline constexpr const char16_t* kZipDiskLabelPrefix = u"ZODOZI";

class ZipMultiStream : public MultiStream {
 public:
  ZipMultiStream(MxArchiveContext* context, const char16_t* path, const MxStat* stat,
                 uint64_t volumeSize, uint16_t flags, MxObject* owner, MxObject* companion);
  ~ZipMultiStream() override;

  void* getInterface(uint32_t id) override;
  bool selectVolume(int32_t index) override;
  void close() override;
  MxPtr<MxStream> clone() override;

  // Replaces the temporary span marker in the first bytes of the current volume by the
  // spanning signature; false when there is none. No current volume: 102.
  bool rewriteSpanMarker();
  // Reading: finds the end records of the set (in the file named at creation, else through the
  // last volume the provider names), reads them into end and makes the volume that holds them
  // the last of the set. False when the provider gives up.
  bool findEndRecord(ZipCentralDirEnd& end);
  // Closes the current volume and deletes every volume written (in a self-extracting set only
  // the current one).
  void deleteVolumes();
  // After writing: closes, and answers a stream that reads the same set from its last volume
  // (null when noReopen).
  MxPtr<MxStream> reopenForReading(MxArchiveContext* context, bool noReopen);

  const MxString& getFolder() const { return folder_; }
  const MxString& getStem() const { return stem_; }
  static void diskLabel(MxString& out, uint32_t number);

 private:
  bool openForWriting(int32_t n);
  bool openForReading(int32_t n);
  bool createVolumeFile(int32_t n, const MxString& path);
  void finishVolume(int32_t n);
  // The volume listener's answer; 4 throws 4.
  int32_t askProvider(int32_t volume, uint32_t writing, MxString& folder);
  MxVolumeListener* provider();
  MxString currentPath() const;

  MxString folder_;
  MxString fileName_;
  MxString stem_;
  MxPtr<MxObject> owner_;
  MxPtr<MxObject> companion_;
  MxPtr<MxArchiveContext> archiveContext_;
  MxString livePath_;  // the file of the volume being written
};

// A volume stream for writing (flags with MxMultiFlags::Writing) or reading. A null context
// is 104.
MxPtr<MxStream> createZipMultiStream(MxArchiveContext* context, const char16_t* path,
                                     const MxStat* stat, uint64_t volumeSize, uint16_t flags,
                                     MxObject* owner, MxObject* companion);
