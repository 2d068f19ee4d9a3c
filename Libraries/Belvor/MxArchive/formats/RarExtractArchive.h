#pragma once
// The reader of RAR archives (RAR 4 and RAR 5, also volume sets) through the RAR layer of the
// platform: it lists in list mode, and extracts one member at a time into a temporary file in a
// private folder, from which the caller reads. A missing volume is asked for through the
// context's volume listener; names the listener led to are kept for later operations.
#include <cstdint>
#include <string>
#include <vector>

#include "MxArchive/MxBuffer.h"
#include "archive/ExtractArchive.h"
#include "formats/RarArchiveItem.h"
#include "ostplatform/rarlib.h"

struct RarCallbackRecord;

class RarExtractArchive : public ExtractArchive {
 public:
  RarExtractArchive();
  ~RarExtractArchive() override;

  void* getInterface(uint32_t id) override;
  uint32_t getArchiveType() override { return 8; }
  bool setStream(MxStream* stream) override;
  bool readDirectory(MxObject* context) override;
  void openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                      uint32_t openFlags) override;
  uint32_t enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                          uint32_t openFlags) override;
  // Held to the item's declared size, the size limit and the total-output limit.
  uint64_t copyItemData(MxObject* context, MxArchiveItem* item, MxStream* itemStream,
                        MxStream* output) override;

  // An item from a header, placed in the tree (the one listed under the same name already
  // when the name is taken).
  MxArchiveItem* makeItem(const ostp::RarHeader* header, uint32_t index);
  // With an open handle at the first member: that member of the item extracted into a
  // temporary file, and a stream on it (deleted when closed); none when the item is not met.
  MxPtr<MxStream> extractToTemp(MxArchiveItem* item);

  // What the callback reaches.
  const MxBuffer& passwordCache() const { return passwordCache_; }
  void setPasswordCache(const void* password, uint32_t size);
  const char16_t* volumeName(size_t index) const;
  void setVolumeName(size_t index, const char16_t* name);
  const MxString& archivePath() const { return archivePath_; }

 private:
  void closeHandle();
  void openHandle(uint32_t mode, RarCallbackRecord& record);
  // A fresh name in the private folder (native form).
  std::string tempName();
  MxArchiveItem* listedItem(uint32_t index) const;

  MxBuffer passwordCache_;
  std::vector<MxString> volumeNames_;
  MxString archivePath_;
  ostp::RarArchive* handle_ = nullptr;
  std::vector<MxPtr<MxArchiveItem>> items_;  // by position in the archive
  std::u16string privateFolder_;
  uint64_t tempCounter_ = 0;
};

// Throws the toolkit status of a RAR layer error code (every code, unknown ones included, is a
// failure).
[[noreturn]] void raiseRarError(int code, const char16_t* name);

// The callback given to the RAR layer (user: the key of a callback record).
int rarCallback(uint32_t message, intptr_t key, intptr_t p1, intptr_t p2);

MxPtr<RarExtractArchive> createRarExtractArchive();
