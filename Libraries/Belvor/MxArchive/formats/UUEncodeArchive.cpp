/*
 * Writes one entry as encoded text between an opening and a closing line. newItem prepares the
 * entry, writeHeader and finishItem write the two lines directly to output_, and openCompressor
 * supplies the encoder for the data between them. openCheck supplies the counter from which
 * finishItem takes the plain size. mode_ governs both lines and the encoder, which must agree for
 * the result to be readable, and newReader hands the same mode to the reader.
 */
#include "formats/UUEncodeArchive.h"

#include <cstdio>
#include <new>
#include <string>

#include "MxArchive/MxEncode.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "core/EncodeStream.h"
#include "core/FilteredStream.h"
#include "core/ItemPath.h"
#include "core/MxThrow.h"
#include "formats/FormatNames.h"
#include "formats/UUDecodeArchive.h"

namespace {
constexpr uint32_t kBase64 = 2;
constexpr uint32_t kDefaultMode = 0644;
constexpr uint32_t kEncoderBuffer = 4096;

// Passes what is written on and counts it: the entry's plain size.
class CountingStream : public FilteredStream {
 public:
  explicit CountingStream(MxStream* inner) : FilteredStream(inner) {}
  uint32_t read(void*, uint32_t) override { MX_THROW(MxStatus::NotReadable); }
  uint32_t write(const void* buffer, uint32_t count) override {
    // What the inner stream accepted is counted, not what was offered, so a short write does not
    // inflate the size.
    const uint32_t n = innerOrThrow()->write(buffer, count);
    total_ += n;
    return n;
  }
  uint64_t seek(int64_t offset, uint32_t origin, int32_t) override {
    // Only the question of the current position is answered; a real move would make the running
    // count meaningless.
    if (offset == 0 && origin == MxSeek::Current) return total_;
    MX_THROW(MxStatus::SeekNotSupported);
  }
  uint64_t total() const { return total_; }

 private:
  uint64_t total_ = 0;
};

void writeText(MxStream* stream, const std::string& text) {
  const auto n = static_cast<uint32_t>(text.size());
  if (stream->write(text.data(), n) != n) MX_THROW(MxStatus::ShortWrite);
}
}  // namespace

UUEncodeArchive::UUEncodeArchive(uint32_t mode) : mode_(mode) {}

void* UUEncodeArchive::getInterface(uint32_t id) {
  if (id == MxClsid::UUEncodeArchive) return static_cast<MxCreateArchive*>(this);
  return CreateArchive::getInterface(id);
}

MxPtr<BaseArchiveItem> UUEncodeArchive::newItem(const MxStat& stat) {
  auto* raw = new (std::nothrow) BaseArchiveItem();
  if (!raw) MX_THROW(MxStatus::NoMemory);
  MxPtr<BaseArchiveItem> item(raw);
  MxStat taken(stat);
  if ((taken.getUsageMask() & MX_STAT_NAME) && !taken.getName().isEmpty()) {
    MxString last(getFileNamePart(taken.getName().str()));
    taken.setName(last.str());
  }
  // An entry without a modification date gets the current time, and the mask is widened so that
  // setStat sees the date as present.
  if (!(taken.getUsageMask() & MX_STAT_MODIFY_DATE)) {
    taken.setModifyDate(MxDate::currentTime());
    taken.setUsageMask(taken.getUsageMask() | MX_STAT_MODIFY_DATE);
  }
  item->setStat(taken, 0);
  return item;
}

void UUEncodeArchive::writeHeader(BaseArchiveItem& item) {
  // Attributes of 0x01A40000 give 0x1A4, written as "644". Zero bits cannot be told from a missing
  // mode, so both get the default.
  uint32_t mode = (item.getAttributes() >> 16) & 0777;
  if (mode == 0) mode = kDefaultMode;
  char number[16];
  std::snprintf(number, sizeof number, "%o", mode);
  const char16_t* name = item.getName();
  writeText(output_.get(), std::string("begin") + (mode_ == kBase64 ? "-base64 " : " ") + number + " " +
                               encodeStoredName(name ? name : u"") + "\n");
}

MxPtr<MxStream> UUEncodeArchive::openCompressor(MxStream* output, MxItemOptions*) {
  const uint32_t encoding = mode_ == kBase64 ? MxEncoding::Base64 : mode_;
  return createEncodeStream(output, encoding, MxLineEnd::Lf, kEncoderBuffer);
}

MxPtr<MxStream> UUEncodeArchive::openCheck(MxStream* below) {
  auto* counter = new (std::nothrow) CountingStream(below);
  if (!counter) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxStream>(counter);
}

void UUEncodeArchive::finishItem(BaseArchiveItem& item, MxStream&) {
  writeText(output_.get(), mode_ == kBase64 ? "====\n" : "end\n");
  // The position is read after the closing line is written, so the stored size includes that line.
  item.setCompressedSize(output_->tell());
  // The unchecked cast relies on check_ being the stream openCheck made; without it the entry's
  // size stays as it was.
  if (check_) item.setSize(static_cast<CountingStream*>(check_.get())->total());
}

MxPtr<ExtractArchive> UUEncodeArchive::newReader() {
  return MxPtr<ExtractArchive>(createUUDecodeArchive(mode_).get());
}

MxPtr<UUEncodeArchive> createUUEncodeArchive(uint32_t mode) {
  if (mode > 3) MX_THROW(MxStatus::InvalidArgument);
  auto* writer = new (std::nothrow) UUEncodeArchive(mode);
  if (!writer) MX_THROW(MxStatus::NoMemory);
  return MxPtr<UUEncodeArchive>(writer);
}
