#pragma once
// The reader of cabinet files and cabinet sets. The cabinet decompression layer opens the
// cabinet itself, by folder and name, and reaches every file through the callbacks of this
// reader, which map its handles to toolkit streams (CabHandleTable); the archive stream only
// gives the cabinet's name and is tested for a cabinet. A missing next cabinet of a set is asked
// for through the context's volume listener.
#include <cstdint>
#include <string>
#include <vector>

#include "archive/ExtractArchive.h"
#include "formats/CabArchiveItem.h"
#include "ostplatform/cabinet.h"

class CabExtractArchive : public ExtractArchive {
 public:
  CabExtractArchive();
  ~CabExtractArchive() override;

  void* getInterface(uint32_t id) override;
  uint32_t getArchiveType() override { return 2; }
  bool setStream(MxStream* stream) override;
  bool readDirectory(MxObject* context) override;
  void openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                      uint32_t openFlags) override;
  uint32_t enumerateItems(MxObject* context, MxEnumerateCallback callback, void* userData,
                          uint32_t openFlags) override;

  // The toolkit status of the layer's last error (0 when none).
  uint32_t mapFdiError() const;
  // Makes the next item of the set and places it in the tree; answers the placed item.
  MxArchiveItem* addItem(const char* name, uint32_t size, uint16_t date, uint16_t time, uint16_t attributes);
  // A new temporary file (deleted when closed) in the reader's private folder.
  MxPtr<MxStream> makeTempStream();
  // The listed item of a sequence number, or null.
  MxArchiveItem* itemAt(uint64_t sequence) const;

  const std::string& cabinetFolder() const { return folder_; }
  const std::string& cabinetName() const { return name_; }

 private:
  bool copy(ostp::FdiNotifyCallback notify, void* user);

  std::string folder_;  // with its final '/', or empty
  std::string name_;
  uint64_t itemCounter_ = 0;
  ostp::FdiContext* fdi_ = nullptr;
  ostp::FdiErrorRecord error_;
  ostp::FdiCabinetInfo info_;
  MxPtr<MxStream> temp_;
  std::vector<MxPtr<MxArchiveItem>> items_;
  std::u16string privateFolder_;
};

MxPtr<CabExtractArchive> createCabExtractArchive();
