#pragma once
// The ZIP-specific interface of a ZIP archive item (id 33): its header fields, extra block and
// signatures; its first five operations are those of a signature list (id 44).
#include <cstdint>

#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxString.h"

class MxBuffer;

class MX_EXPORT MxZipArchiveItem : public MxObject {
 public:
  // The signature-list part.
  virtual uint32_t addSignature(MxObject* certificate, uint16_t hashAlgorithm, const void* data,
                                uint32_t length) = 0;
  virtual uint32_t getSignatureCount() = 0;
  virtual MxObject* getSigner(MxObject** out, uint32_t index, uint16_t* hashAlgorithm,
                              uint32_t* flags) = 0;
  virtual uint32_t removeSignature(uint32_t index) = 0;
  virtual void removeAllSignatures() = 0;

  virtual uint32_t getSignatureState() = 0;
  virtual uint16_t getGeneralFlags() = 0;
  virtual uint16_t getInternalAttributes() = 0;
  virtual uint16_t getVersionMadeBy() = 0;
  virtual uint16_t getVersionNeeded() = 0;
  virtual MxObject* getSignerCertificates(MxObject** out) = 0;
  virtual uint32_t getRecipientList(uint16_t* hashAlgorithm, uint16_t* hashSize,
                                    MxBuffer& hashes) = 0;
  virtual const uint8_t* getExtraData() = 0;
  virtual uint32_t getExtraLength() = 0;
  // Walks the extra block in its 2-byte-length form.
  virtual const uint8_t* nextExtraField(const uint8_t* position, uint16_t* id, uint32_t* size,
                                        uint32_t* remaining) = 0;
  virtual void setExtraField(uint16_t id, const void* data, uint32_t size) = 0;
  virtual void addExtraField(uint16_t id, const void* data, uint32_t size) = 0;
  virtual void removeExtraField(uint16_t id) = 0;

 protected:
  ~MxZipArchiveItem() = default;
};


class MxArchiveItem;
class MxArchiveItemUpdate;

// Makes a ZIP item from one central directory record (OEM code page unless the record says
// UTF-8); the new item replaces, and releases, the one *item held. Answers 0 or the status.
MX_EXPORT uint32_t mxCreateZipArchiveItem(const MxBuffer& record, MxArchiveItemUpdate** item);
// Saves an item's central directory record, always in Zip64 form, into out (allocated to the
// record's exact length). Items of other formats are converted through their stat first.
// Answers 0 or the status; 102 for a null item.
MX_EXPORT uint32_t mxSaveZipArchiveItemCD(MxArchiveItem* item, MxBuffer& out);
