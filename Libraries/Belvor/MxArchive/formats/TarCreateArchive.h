#pragma once
// The writer of TAR archives in the ustar, GNU or PAX form: each entry's header blocks, its
// data padded to whole blocks, and two zero blocks at the end. On a seekable output a header
// whose size turned out wrong is written again; on a sequential output that is an error.
#include <cstdint>

#include "archive/CreateArchive.h"
#include "core/ProgressStream.h"
#include "formats/TarArchiveItem.h"

class TarCreateArchive : public CreateArchive {
 public:
  // type: 4 (written as PAX), 5 ustar, 6 GNU, 7 PAX.
  explicit TarCreateArchive(uint32_t type);
  ~TarCreateArchive() override;

  void* getInterface(uint32_t id) override;
  uint32_t getArchiveType() override { return dialect_; }
  MxArchiveItem* createItemStream(MxArchiveContext* context, const MxStat& stat,
                                  MxArchiveFolder* parent, MxPtr<MxStream>& out,
                                  MxItemOptions* options) override;
  int32_t closeItemStream(MxArchiveContext* context, bool done) override;
  MxArchiveItem* addItem(MxArchiveContext* context, const MxStat& stat, MxArchiveFolder* parent,
                         MxStream* data, MxItemOptions* options) override;
  MxArchiveItem* addFolder(MxArchiveContext* context, const MxStat& stat,
                           MxArchiveFolder* parent, MxItemOptions* options) override;
  MxArchiveItem* addItemFrom(MxArchiveContext* context, MxObject* sourceArchive,
                             MxArchiveItem* sourceItem, MxArchiveFolder* parent,
                             const MxStat* stat, MxItemOptions* options) override;
  int32_t abort(MxArchiveContext* context) override;
  void commit(MxPtr<MxObject>& out, MxArchiveContext* context) override;

 private:
  MxArchiveItem* beginEntry(MxArchiveContext* context, const MxStat* stat, TarArchiveItem* source,
                            MxArchiveFolder* parent, MxPtr<MxStream>& out, MxItemOptions* options);
  void requireOutput() const;
  MxArchiveItem* folderEntryOf(MxArchiveItem* item);
  bool seekable() const;
  void dropData();

  uint32_t dialect_;
  MxPtr<TarArchiveItem> current_;
  MxPtr<MxStream> counter_;
  MxPtr<MxStream> eol_;
  MxPtr<ProgressStream, MxStream> progress_;
  uint64_t headerStart_ = 0;
  uint64_t dataStart_ = 0;
  uint64_t headerLength_ = 0;
  uint64_t entries_ = 0;
};

MxPtr<TarCreateArchive> createTarCreateArchive(uint32_t type);
