#pragma once
// The volume listener (kept by an archive context under interface id 29): asked for the
// folder of a volume of a split or spanned archive that cannot be found or created, told why
// a removable disk was refused, and asked before a disk of the same set is used again.
#include <cstdint>

#include "MxArchive/MxObject.h"
#include "MxArchive/MxString.h"

// Notice codes.
namespace MxVolumeNotice {
inline constexpr int32_t DiskFull = 0;        // less than 64 KiB free and no formatting allowed
inline constexpr int32_t SameVolume = 1;      // the disk already holds this volume
inline constexpr int32_t NotWritable = 2;     // the write test failed or the disk is protected
inline constexpr int32_t NotFormatted = 3;    // no label could be read (answer 0 formats it)
inline constexpr int32_t FormatFailed = 4;    // formatting failed, or is not supported here
inline constexpr int32_t WipeFailed = 5;
}  // namespace MxVolumeNotice

class MX_EXPORT MxVolumeListener : public MxObject {
 public:
  // volume: the 0-based volume number, -1 for the last one. writing: 1 while a spanned set
  // is written. folder: in, where it was looked for; out, where to look next. Answers 0 to
  // look in folder, 4 to cancel, anything else to give up.
  virtual int32_t ask(int32_t volume, uint32_t writing, const char16_t* fileName,
                      MxString& folder) = 0;
  virtual int32_t notice(int32_t code) = 0;
  // Non-zero refuses the disk; the provider may set *flag so that the question is not asked
  // again.
  virtual int32_t confirmReuse(const char16_t* label, bool* flag) = 0;

 protected:
  ~MxVolumeListener() = default;
};
