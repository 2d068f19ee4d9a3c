#pragma once
// An LHA archive split into volumes read as one stream: the first file, then files named after
// it with the extensions .l01, .l02 and so on beside it. A volume that cannot be found is asked
// for through the context's volume listener. Reading and seeking forward run on into the next
// volume when one ends.
#include <cstdint>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxString.h"
#include "core/MultiStream.h"

class LhaMultiStream : public MultiStream {
 public:
  LhaMultiStream(MxArchiveContext* context, const char16_t* path, uint64_t volumeSize, uint16_t flags);

  bool selectVolume(int32_t index) override;
  // A forward seek from the current position that passes the end of a volume continues in the
  // next one; every other seek is the base's.
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  MxPtr<MxStream> clone() override;

  // The volume's file, or none when it cannot be found and the listener has none.
  MxPtr<MxStream> openVolumeFile(int32_t index);

 private:
  MxArchiveContext* archiveContext_ = nullptr;  // counted through the base's context
  MxString fullPath_;
  MxString folder_;
  MxString fileName_;
  MxString stem_;
};

// 104 without a path, 101 when the stream cannot be made.
MxPtr<MxStream> createLhaMultiStream(MxArchiveContext* context, const char16_t* path, uint64_t volumeSize,
                                     uint16_t flags);
