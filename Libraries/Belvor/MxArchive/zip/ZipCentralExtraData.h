#pragma once
// The archive extra data record (signature, u32 length, data): a block of extra fields in the
// 4-byte-length form that carries the central directory's certificate store and recipient
// list. It lives inside its owner and is not counted.
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPersistMemory.h"
#include "MxArchive/MxStream.h"

class MxZipCentralExtraData : public MxObject {
 public:
  virtual const uint8_t* getData() = 0;
  virtual uint32_t getLength() = 0;
  virtual const uint8_t* nextField(const uint8_t* data, uint16_t* id, uint32_t* length,
                                   uint32_t* remaining) = 0;
  virtual void replaceField(uint16_t id, const void* data, uint32_t length) = 0;
  virtual void appendField(uint16_t id, const void* data, uint32_t length) = 0;
  virtual void removeField(uint16_t id) = 0;

 protected:
  ~MxZipCentralExtraData() = default;
};

class ZipCentralExtraData final : public MxZipCentralExtraData, public MxPersistMemory {
 public:
  int32_t addRef() override { return 0; }
  int32_t release() override { return 0; }
  void* getInterface(uint32_t id) override;

  const uint8_t* getData() override { return buffer_; }
  uint32_t getLength() override { return length_; }
  const uint8_t* nextField(const uint8_t* data, uint16_t* id, uint32_t* length,
                           uint32_t* remaining) override;
  // Both throw 1109 when the new block cannot be built.
  void replaceField(uint16_t id, const void* data, uint32_t length) override;
  void appendField(uint16_t id, const void* data, uint32_t length) override;
  void removeField(uint16_t id) override;

  uint32_t sizeMax(uint32_t flags) override;
  uint32_t load(const void* data, uint32_t size, uint32_t flags) override;
  uint32_t save(void* buffer, uint32_t size, uint32_t flags) override;

  // Reads length bytes of data (the header already consumed); answers the bytes read.
  uint32_t readFrom(MxStream* stream, uint32_t length);
  // Writes the whole record; nothing when there is no data. Answers the bytes written.
  uint32_t writeTo(MxStream* stream);

 private:
  void adopt(uint8_t* block, uint32_t length);

  MxBuffer buffer_;
  uint32_t length_ = 0;
};
