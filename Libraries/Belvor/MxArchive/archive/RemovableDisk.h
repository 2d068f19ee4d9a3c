#pragma once
// Readies a removable disk for one volume of a spanned archive: looks at the disk, tells the
// volume listener why a disk is refused, and formats or wipes it where the mode allows. On
// this platform every drive reports as fixed, so a disk is always taken as it is; a format is
// answered as not supported (notice 4). The floppy layout the formatter writes is built by
// buildFloppyImage.
#include <cstdint>
#include <vector>

#include "MxArchive/MxDate.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxString.h"
#include "MxArchive/MxVolumeListener.h"

// The drive geometry a disk driver reports (media types as the platform numbers them).
struct DiskGeometry {
  uint32_t cylinders = 80;
  uint32_t mediaType = 2;  // 3.5-inch 1.44 MB
  uint32_t heads = 2;
  uint32_t sectorsPerTrack = 18;
  uint32_t bytesPerSector = 512;
};

namespace MxMediaType {
inline constexpr uint32_t Unknown = 0;
inline constexpr uint32_t F5_1Pt2 = 1;
inline constexpr uint32_t F3_1Pt44 = 2;
inline constexpr uint32_t F3_2Pt88 = 3;
inline constexpr uint32_t F3_720 = 5;
inline constexpr uint32_t F5_360 = 6;
inline constexpr uint32_t F5_320 = 7;
inline constexpr uint32_t F5_320_1024 = 8;
inline constexpr uint32_t F5_180 = 9;
inline constexpr uint32_t F5_160 = 10;
inline constexpr uint32_t Removable = 11;
inline constexpr uint32_t Fixed = 12;
}  // namespace MxMediaType

// The boot sector, the two FATs and the root folder a format writes (512 + 2 x 4,608 + 7,168
// bytes; the root folder holds the volume label entry). An unknown media type stands for a 1.44 MB disk. handleByte: the low byte of the
// open device handle, which goes into the volume serial.
std::vector<uint8_t> buildFloppyImage(const DiskGeometry& geometry, uint8_t handleByte);
uint8_t floppyMediaByte(uint32_t mediaType);

struct RemovableDisk {
  MxObject* context = nullptr;  // its interface 101 receives the format events
  MxVolumeListener* provider = nullptr;
  MxObject* archive = nullptr;
  int32_t mode = 0;  // 0 as it is, 1 format, 2 format (quickly when formatted), 3 wipe

  // 0 when the disk is ready for the volume path, else 3 (or the format's result).
  int32_t prepareVolume(const char16_t* path, bool* reuse, const MxDate* archiveDate);
  int32_t formatDisk(const char16_t* root, bool quick);
  static bool readVolumeLabel(MxString& label, const char16_t* root);

 private:
  int32_t notice(int32_t code);
};
