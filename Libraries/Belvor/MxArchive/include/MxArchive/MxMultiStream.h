#pragma once
// One logical byte sequence spread over numbered volumes (separate files or removable disks).
#include <cstdint>

#include "MxArchive/MxExport.h"
#include "MxArchive/MxStream.h"

// Flag word of a multi-volume stream; subclasses define further bits.
namespace MxMultiFlags {
inline constexpr uint16_t Writing = 0x01;
inline constexpr uint16_t ReadPastKnown = 0x20;   // reading may go on past the last known volume
inline constexpr uint16_t OneVolumeAtATime = 0x40;  // a read or write never crosses volumes
inline constexpr uint16_t Exclusive = 0x80;       // volume files are opened without sharing
}  // namespace MxMultiFlags

class MX_EXPORT MxMultiStream : public MxStream {
 public:
  // Makes the volume current (-2: the current one), opening or creating it as the subclass
  // decides; true when a volume is open afterwards. Opening one beyond the known count makes
  // the count index + 1.
  virtual bool selectVolume(int32_t index) = 0;
  // The largest size of one volume; all ones for no limit.
  virtual uint64_t getVolumeSizeLimit() = 0;
  virtual void setFlags(uint16_t flags) = 0;
  virtual const char16_t* getBaseName() = 0;
  // The recorded name of a volume, or null when there is none (or it is empty).
  virtual const char16_t* getVolumeName(int32_t index) = 0;
  // -2 names the current volume, -1 is ignored; a gap before index fills with empty names.
  virtual void setVolumeName(int32_t index, const char16_t* name) = 0;
  virtual void clearVolumes() = 0;

 protected:
  ~MxMultiStream() = default;
};
