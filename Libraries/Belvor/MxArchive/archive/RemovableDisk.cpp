#include "archive/RemovableDisk.h"

#include <cstring>

#include "MxArchive/MxException.h"
#include "MxArchive/MxStat.h"
#include "core/FileSystem.h"

namespace {

constexpr uint32_t kDriveRemovable = 2;
constexpr uint32_t kTotalSectors = 2880;
constexpr size_t kBootSector = 512;
constexpr size_t kFatSize = 9 * 512;
constexpr size_t kRootSize = 14 * 512;
constexpr int32_t kNotReady = 3;

// Shows a short message and restarts on a key: the disk is no system disk.
constexpr uint8_t kBootCode[] = {
    0xFA, 0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB,  // set up, stack below us
    0xBE, 0x60, 0x7C,                                                  // si = message
    0xAC, 0x08, 0xC0, 0x74, 0x09,                                      // next character, 0 ends
    0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2,              // print it
    0x30, 0xE4, 0xCD, 0x16, 0xCD, 0x19,                                // wait for a key, reboot
};
constexpr char kBootMessage[] = "\r\nNot a system disk: remove it and press a key.\r\n";

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}

}  // namespace

uint8_t floppyMediaByte(uint32_t mediaType) {
  switch (mediaType) {
    case MxMediaType::F5_1Pt2:
    case MxMediaType::F3_720: return 0xF9;
    case MxMediaType::F5_360: return 0xFD;
    case MxMediaType::F5_320:
    case MxMediaType::F5_320_1024: return 0xFF;
    case MxMediaType::F5_180: return 0xFC;
    case MxMediaType::F5_160: return 0xFE;
    default: return 0xF0;
  }
}

std::vector<uint8_t> buildFloppyImage(const DiskGeometry& given, uint8_t handleByte) {
  DiskGeometry g = given;
  if (g.mediaType == MxMediaType::Unknown) g = DiskGeometry();
  std::vector<uint8_t> image(kBootSector + 2 * kFatSize + kRootSize, 0);
  uint8_t* b = image.data();
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  std::memcpy(b + 3, "MSDOS5.0", 8);
  put16(b + 11, g.bytesPerSector);
  b[13] = 1;
  put16(b + 14, 1);
  b[16] = 2;
  put16(b + 17, 224);
  put16(b + 19, kTotalSectors);
  b[21] = floppyMediaByte(g.mediaType);
  put16(b + 22, 9);
  put16(b + 24, g.sectorsPerTrack);
  put16(b + 26, g.heads);
  put32(b + 28, 0);
  put32(b + 32, g.sectorsPerTrack * g.cylinders * g.heads);
  b[36] = 0;
  b[37] = 0;
  b[38] = 0x29;
  const uint32_t h = handleByte, m = g.mediaType, t = kTotalSectors;
  b[39] = 0x9B;
  b[40] = static_cast<uint8_t>((h * m) & 0xEF);
  b[41] = static_cast<uint8_t>(h * t);
  b[42] = static_cast<uint8_t>(m * t);
  std::memcpy(b + 43, "RIRIVO ZIVE", 11);
  std::memcpy(b + 54, "FAT12   ", 8);
  std::memcpy(b + 62, kBootCode, sizeof kBootCode);
  std::memcpy(b + 0x60, kBootMessage, sizeof kBootMessage);
  b[510] = 0x55;
  b[511] = 0xAA;
  // The label also as the root folder's first entry, where file systems look for it; with
  // the boot sector's copy alone the FAT checkers call the disk inconsistent.
  uint8_t* root = b + kBootSector + 2 * kFatSize;
  std::memcpy(root, "RIRIVO ZIVE", 11);
  root[11] = 0x08;
  for (size_t fat = 0; fat < 2; ++fat) {
    uint8_t* f = b + kBootSector + fat * kFatSize;
    f[0] = 0xF0;
    f[1] = 0xFF;
    f[2] = 0xFF;
  }
  return image;
}

int32_t RemovableDisk::notice(int32_t code) { return provider ? provider->notice(code) : 1; }

bool RemovableDisk::readVolumeLabel(MxString& label, const char16_t* root) {
  try {
    FileSystem* fs = FileSystem::instance();
    if (!fs) return false;
    fs->getVolumeLabel(label, root);
    return true;
  } catch (...) {
    return false;
  }
}

int32_t RemovableDisk::prepareVolume(const char16_t* path, bool* reuse, const MxDate* archiveDate) {
  FileSystem* fs = FileSystem::instance();
  if (!fs || !path) return kNotReady;
  // Only a removable drive is looked at; every drive of this platform reports as fixed.
  if (fs->getDriveType(path) != kDriveRemovable) return 0;
  const bool mayFormat = mode == 1 || mode == 2;
  MxString label;
  if (!readVolumeLabel(label, path)) {
    if (!mayFormat && notice(MxVolumeNotice::NotFormatted) != 0) return kNotReady;
    return formatDisk(path, false);
  }
  bool full = false;
  if (!mayFormat && mode != 3) {
    uint64_t free = 0;
    full = !fs->getDiskFreeSpace(path, free) || free < 0x10000;
  }
  bool present = false;
  if (MxString::compareIgnoreCase(label.str(), u"ZODOZI", 6) == 0) {
    MxStat stat;
    present = fs->getStat(stat, path, nullptr);
    if (present && archiveDate && stat.getModifyDate() == *archiveDate) {
      notice(MxVolumeNotice::SameVolume);
      return kNotReady;
    }
    if (reuse && !*reuse && (!full || present) && provider &&
        provider->confirmReuse(label.str(), reuse) != 0)
      return kNotReady;
  }
  if (!(mayFormat || mode == 3 || !full || present)) {
    notice(MxVolumeNotice::DiskFull);
    return kNotReady;
  }
  if (mayFormat) return formatDisk(path, mode == 2);
  if (mode == 3) {
    notice(MxVolumeNotice::WipeFailed);
    return kNotReady;
  }
  return 0;
}

int32_t RemovableDisk::formatDisk(const char16_t*, bool) {
  // No disk driver path and no command interpreter are used here: formatting and wiping a
  // disk are not supported, and the provider is told so.
  notice(MxVolumeNotice::FormatFailed);
  return kNotReady;
}
