#pragma once
// One file of an ARJ archive: the method byte and stored CRC-32 of its file header, with the
// reading of the main header and of a file header into an item.
#include <cstdint>

#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStream.h"
#include "archive/BaseArchiveItem.h"

class ArjDecoder;

class ArjArchiveItem : public BaseArchiveItem {
 public:
  ArjArchiveItem();

  void* getInterface(uint32_t id) override;
  uint32_t getCrc() override { return crc_; }
  const char16_t* getComment() override { return nullptr; }
  // 0 for stored data, 255 for every ARJ method.
  uint32_t getMethod() override { return method_ == 0 ? 0 : 255; }
  // "ARJ " and the method digit.
  const char16_t* getMethodName(MxString& out) override;
  uint32_t getInfoMask() override { return 0x1F006B; }

  // Finds the main header from the start of the stream and reads it; false when there is none.
  bool readMainHeader(MxStream* stream, ArjDecoder& decoder);
  // Reads the file header at the stream's position into the item and leaves the stream at the
  // next header; false at the end of the archive or for a damaged header.
  bool readLocalHeader(MxStream* stream, ArjDecoder& decoder);

  uint8_t getMethodByte() const { return method_; }
  // A hard link takes the data of the file it shares them with: its header's place, method,
  // sizes, CRC and data flags.
  void shareDataOf(ArjArchiveItem& file);

 private:
  uint8_t method_ = 0;
  uint32_t crc_ = 0;
};

MxPtr<ArjArchiveItem> createArjArchiveItem();
