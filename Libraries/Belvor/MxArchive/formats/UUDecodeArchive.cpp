/*
 * Reads a text-encoded file as an archive of one entry. readMember lays a line stream over the
 * source, lets readBeginLine find and parse the opening line, and builds the entry from the
 * result; createDecoder then supplies the decoded body. The opening line can switch mode_ to
 * Base64, so it has to be read before a decoder is chosen. For a sequential reader the line stream
 * itself travels from readMember to createDecoder in pendingLines_.
 */
#include "formats/UUDecodeArchive.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "MxArchive/MxEncode.h"
#include "MxArchive/MxStatus.h"
#include "core/DecodeStream.h"
#include "core/ItemPath.h"
#include "core/LineStream.h"
#include "core/MxThrow.h"
#include "core/StreamBase.h"
#include "formats/Base64BodyStream.h"
#include "formats/FormatNames.h"
#include "formats/UUArchiveItem.h"

namespace {
constexpr uint32_t kNoBeginLine = 1009;
constexpr uint32_t kLineBuffer = 4096;
constexpr uint32_t kBase64 = 2;
constexpr size_t kMaxLine = 1024;
constexpr size_t kMaxName = 260;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The decoded body of a uuencoded or xxencoded file handed out for extraction: a body that
// ends without its closing line was cut short, and its end is an error, not the end of the file
// (a Base64 body's decoder says so itself).
class WholeBodyStream : public MxForwardReadStream<> {
 public:
  // The cast is unchecked, so the decoder must be a DecodeStream. body_ is a plain pointer into
  // the object that decoder_ holds, and decoder_ is declared first so that it is set before body_
  // is taken from it.
  explicit WholeBodyStream(MxPtr<MxStream> decoder)
      : decoder_(std::move(decoder)), body_(static_cast<DecodeStream*>(decoder_.get())) {}

  uint32_t read(void* buffer, uint32_t count) override {
    const uint32_t n = decoder_->read(buffer, count);
    // A request for zero bytes also returns 0, so only a real request that yields nothing is
    // examined for a missing closing line.
    if (n == 0 && count != 0 && body_->endedEarly()) MX_THROW(MxStatus::DataEndsEarly);
    position_ += n;
    return n;
  }

 private:
  MxPtr<MxStream> decoder_;
  DecodeStream* body_;
};
}  // namespace

// type_ is settled here and does not follow mode_: a reader made with mode 3 still reports 12
// after a "begin-base64" line.
UUDecodeArchive::UUDecodeArchive(uint32_t mode) : mode_(mode), type_(mode == 3 ? 12 : 11) {}

void* UUDecodeArchive::getInterface(uint32_t id) {
  if (id == MxClsid::UUDecodeArchive) return static_cast<MxExtractArchive*>(this);
  return ExtractArchive::getInterface(id);
}

bool UUDecodeArchive::readBeginLine(MxStream* linesStream, MxStat& stat) {
  auto* lines = static_cast<LineStream*>(linesStream->getInterface(MxClsid::LineStream));
  if (!lines) MX_THROW(MxStatus::InvalidArgument);
  char buffer[kMaxLine + 1];
  for (;;) {
    const uint32_t n = lines->read(buffer, kMaxLine);
    if (n == 0 && !lines->lastReadFoundLine()) return false;
    // The rest of an over-long line is no line of its own.
    while (lines->lastReadPartial()) {
      char rest[kMaxLine];
      lines->read(rest, sizeof rest);
    }
    std::string line(buffer, n);
    if (line.compare(0, 5, "begin") != 0) continue;
    size_t pos = 5;
    bool base64 = false;
    if (line.compare(pos, 7, "-base64") == 0) {
      base64 = true;
      pos += 7;
    }
    if (pos >= line.size() || !isBlank(line[pos])) return false;
    ++pos;
    // Octal permission bits; a set-user-id, set-group-id or sticky bit is not kept.
    uint32_t mode = 0;
    size_t digits = 0;
    // "644" gives 6*64 + 4*8 + 4 = 420. Eleven octal digits can carry 33 bits; the unsigned
    // arithmetic drops the excess at the top, and only the low nine bits are used below.
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '7' && digits < 11) {
      mode = mode * 8 + static_cast<uint32_t>(line[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || pos >= line.size() || !isBlank(line[pos])) return false;
    ++pos;
    if (pos >= line.size()) return false;
    std::string name = line.substr(pos, kMaxName);
    // The stream's own stat is taken first, so that the name and mode of the line then replace
    // what it supplied while its date remains.
    stat.setUsageMask(MX_STAT_ALL);
    linesStream->getStat(&stat);
    const MxString decoded = decodeStoredName(name.data(), static_cast<uint32_t>(name.size()));
    MxString last(getFileNamePart(decoded.str()));
    // Folders in the stored name are dropped. A name that comes down to nothing, "." or ".."
    // cannot name a file, so the stream's own name is used if it has one.
    if (!last.isEmpty() && last != u"." && last != u"..") {
      stat.setName(last.str());
    } else if (stat.getUsageMask() & MX_STAT_NAME) {
      MxString own(getFileNamePart(stat.getName().str()));
      stat.setName(own.str());
    }
    // Octal 644 is 0x1A4 and becomes 0x01A40000.
    stat.setAttributes((mode & 0777) << 16);
    stat.setUsageMask(stat.getUsageMask() | MX_STAT_ATTRIBUTES);
    // The switch comes after every check of the line, so a rejected line leaves the mode as it
    // was.
    if (base64) mode_ = kBase64;
    return true;
  }
}

MxPtr<MxStream> UUDecodeArchive::bodyDecoder(MxStream* lines) {
  if (mode_ == kBase64) return createBase64BodyDecoder(lines);
  return createDecodeStream(lines, mode_, kLineBuffer);
}

uint32_t UUDecodeArchive::readMember(MxStream* source, bool listing, MxPtr<BaseArchiveItem>& out) {
  out.reset();
  pendingLines_.reset();
  MxPtr<MxStream> lines = createLineStream(source, MxLineFlags::SkipEmptyLines, kLineBuffer);
  MxStat stat;
  if (!readBeginLine(lines.get(), stat)) return kNoBeginLine;
  // The size in this stat belongs to the encoded text; left in, takeStat would record it as the
  // entry's plain size.
  const uint16_t mask = stat.getUsageMask() & ~MX_STAT_SIZE;
  stat.setUsageMask(mask & (MX_STAT_NAME | MX_STAT_ATTRIBUTES | MX_STAT_MODIFY_DATE));
  MxPtr<UUArchiveItem> item = createUUArchiveItem();
  item->takeStat(stat);
  // The data start after the "begin" line, so that text before it is never taken for data.
  item->setDataOffset(lines->tell(), 0, 0);
  // The text does not state the plain size, so listing decodes the body into nothing and counts
  // it. The stored size is that of the whole source, including any text around the body.
  if (listing) {
    MxStat own;
    own.setUsageMask(MX_STAT_ALL);
    source->getStat(&own);
    if (own.getUsageMask() & MX_STAT_SIZE) item->setCompressedSize(own.getSize());
    MxPtr<MxStream> decoder = bodyDecoder(lines.get());
    uint64_t count = 0, written = 0;
    decoder->copyTo(nullptr, ~0ull, &count, &written);
    item->setSize(count);
  } else if (flags_ & MxReaderFlags::Sequential) {
    // The line stream is kept because a sequential source cannot be taken back to the data offset.
    pendingLines_ = lines;
  }
  out = MxPtr<BaseArchiveItem>(item.get());
  return 0;
}

MxPtr<MxStream> UUDecodeArchive::createDecoder(MxStream* source, MxArchiveItem*, MxPtr<MxStream>&) {
  // Moving the stream out makes it serve one decoder only. Without one, the source must already
  // stand at the entry's data, since no "begin" line is looked for here.
  MxPtr<MxStream> lines = std::move(pendingLines_);
  if (!lines) lines = createLineStream(source, MxLineFlags::SkipEmptyLines, kLineBuffer);
  if (mode_ == kBase64) return createBase64BodyDecoder(lines.get(), true);
  return MxPtr<MxStream>(new WholeBodyStream(bodyDecoder(lines.get())));
}

MxPtr<UUDecodeArchive> createUUDecodeArchive(uint32_t mode) {
  if (mode > 3) MX_THROW(MxStatus::InvalidArgument);
  auto* reader = new (std::nothrow) UUDecodeArchive(mode);
  if (!reader) MX_THROW(MxStatus::NoMemory);
  return MxPtr<UUDecodeArchive>(reader);
}
