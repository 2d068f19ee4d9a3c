#pragma once
// The common writer of the formats that hold exactly one member (gzip, bzip2, the text
// encodings): the member is begun, its data are written through the format's compressor or
// encoder, it is finished, and a second member is refused with 1005 for the writer's whole
// life. The formats supply the member item, the header, the encoder and the trailer.
#include <cstdint>

#include "MxArchive/MxCompressStream.h"
#include "archive/BaseArchiveItem.h"
#include "archive/CreateArchive.h"
#include "archive/ExtractArchive.h"
#include "core/ProgressStream.h"

class CompressedFileCreateArchive : public CreateArchive {
 public:
  ~CompressedFileCreateArchive() override;

  MxArchiveItem* createItemStream(MxArchiveContext* context, const MxStat& stat,
                                  MxArchiveFolder* parent, MxPtr<MxStream>& out,
                                  MxItemOptions* options) override;
  int32_t closeItemStream(MxArchiveContext* context, bool done) override;
  MxArchiveItem* addItem(MxArchiveContext* context, const MxStat& stat, MxArchiveFolder* parent,
                         MxStream* data, MxItemOptions* options) override;
  // A folder has no place in a file of one member: accepted and ignored.
  MxArchiveItem* addFolder(MxArchiveContext* context, const MxStat& stat,
                           MxArchiveFolder* parent, MxItemOptions* options) override;
  // The source's stored data become the member as they are when the format allows it
  // (storedCopyFlags), else its plain data are compressed anew.
  MxArchiveItem* addItemFrom(MxArchiveContext* context, MxObject* sourceArchive,
                             MxArchiveItem* sourceItem, MxArchiveFolder* parent,
                             const MxStat* stat, MxItemOptions* options) override;
  int32_t abort(MxArchiveContext* context) override;
  void commit(MxPtr<MxObject>& out, MxArchiveContext* context) override;

 protected:
  CompressedFileCreateArchive();

  // The new member item, its name taken from stat as the format wants it.
  virtual MxPtr<BaseArchiveItem> newItem(const MxStat& stat) = 0;
  // Written before the compressed data (nothing by default).
  virtual void writeHeader(BaseArchiveItem&) {}
  // The stream that compresses or encodes the plain data into output; its close ends them.
  virtual MxPtr<MxStream> openCompressor(MxStream* output, MxItemOptions* options) = 0;
  // The plain data pass this stream before the compressor (none by default).
  virtual MxPtr<MxStream> openCheck(MxStream*) { return nullptr; }
  // After the compressor is closed: sizes and trailer of the member.
  virtual void finishItem(BaseArchiveItem& item, MxStream& compressor) = 0;
  virtual MxPtr<ExtractArchive> newReader() = 0;
  // How the source item's stored data can be taken as they are: MxOpenFlags::Raw (a file of
  // this format) or MxOpenFlags::Decrypt (a ZIP item of this format's method); 0 when the
  // item must be decoded. copyModes are the item options' copy-mode bits.
  virtual uint32_t storedCopyFlags(MxExtractArchive&, MxArchiveItem&, uint16_t) { return 0; }
  // The new member of a stored copy takes the source's CRC and sizes as the format keeps them.
  virtual void takeStoredFields(BaseArchiveItem&, MxArchiveItem&) {}
  // The progress total of a stored copy.
  virtual uint64_t storedCopyTotal(BaseArchiveItem& item) { return item.getCompressedSize(); }
  // After the stored data were copied with these open flags (the gzip trailer of a ZIP item).
  virtual void finishStoredCopy(BaseArchiveItem&, uint32_t) {}

  MxPtr<BaseArchiveItem> item_;
  MxPtr<MxStream> check_;

 private:
  void requireOutput() const;
  void dropStreams();
  void failItem(MxArchiveContext* context, uint32_t status);
  MxArchiveItem* copyStored(MxArchiveContext* context, const MxStat& stat, MxArchiveItem* sourceItem,
                            MxStream* stored, uint32_t copyFlags, MxItemOptions* options);

  MxPtr<MxStream> compress_;
  MxPtr<MxStream> eol_;
  MxPtr<ProgressStream, MxStream> progress_;
  bool hadItem_ = false;
  bool open_ = false;
};
