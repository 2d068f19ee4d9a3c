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
  // The source item's plain data become the member.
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

  MxPtr<BaseArchiveItem> item_;
  MxPtr<MxStream> check_;

 private:
  void requireOutput() const;
  void dropStreams();
  void failItem(MxArchiveContext* context, uint32_t status);

  MxPtr<MxStream> compress_;
  MxPtr<MxStream> eol_;
  MxPtr<ProgressStream, MxStream> progress_;
  bool hadItem_ = false;
  bool open_ = false;
};
