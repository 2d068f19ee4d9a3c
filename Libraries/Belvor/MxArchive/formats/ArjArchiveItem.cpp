/*
 * Fills archive items from the ARJ headers that an ArjDecoder parses. readMainHeader has to run
 * first, because it leaves the stream behind the main header, where the first readLocalHeader call
 * starts. Each further call takes one file header and steps over its packed data. The decoder's
 * fields hold only the header read last, so they are copied into the item at once.
 */
#include "formats/ArjArchiveItem.h"

#include <new>

#include "MxArchive/MxDate.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"
#include "formats/ArjDecoder.h"

namespace {
constexpr uint8_t kHostUnix = 2;
constexpr uint8_t kFlagGarbled = 0x01;
constexpr uint8_t kFlagAnsiName = 0x02;
constexpr uint8_t kFileTypeText = 1;
constexpr uint16_t kItemCompressed = 0x100;
constexpr uint16_t kItemEncrypted = 0x200;
constexpr uint16_t kItemText = 0x800;
}  // namespace

ArjArchiveItem::ArjArchiveItem() = default;

void* ArjArchiveItem::getInterface(uint32_t id) {
  if (id == MxClsid::ArjArchiveItem) return static_cast<MxArchiveItem*>(this);
  return BaseArchiveItem::getInterface(id);
}

const char16_t* ArjArchiveItem::getMethodName(MxString& out) {
  const char16_t text[] = {u'A', u'R', u'J', u' ', static_cast<char16_t>(u'0' + method_), 0};
  out = MxString(text);
  return out.str();
}

bool ArjArchiveItem::readMainHeader(MxStream* stream, ArjDecoder& decoder) {
  stream->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
  const int64_t at = decoder.findHeader(stream);
  if (at < 0) return false;
  // The search has read ahead into its window, so the stream must go back to the header found.
  stream->seek(at, MxSeek::Begin, MxSeek::CurrentDisk);
  return decoder.readHeader(stream);
}

bool ArjArchiveItem::readLocalHeader(MxStream* stream, ArjDecoder& decoder) {
  // Taken before readHeader moves the stream: decodeItem seeks to this offset and parses the
  // header again, so it must be the header's place, not that of the data.
  setDataOffset(stream->tell(), 0, 0);
  if (!decoder.readHeader(stream)) return false;
  uint32_t codePage = MxCodePage::Oem;
  uint32_t attributes = 0;
  if (decoder.hostOs == kHostUnix) {
    attributes = uint32_t{decoder.accessMode} << 16;
    modifyDate_ = MxDate(static_cast<uint64_t>(decoder.timeStamp));
    codePage = MxCodePage::Utf8;
  } else {
    // accessMode holds 16 bits and so stays in the low half: 0x20 gives 0x01B60020.
    attributes = decoder.accessMode + 0x01B60000u;
    modifyDate_ = MxDate(static_cast<uint16_t>(decoder.timeStamp >> 16), static_cast<uint16_t>(decoder.timeStamp));
  }
  // Tested after the host branch because this flag overrides either host's code page.
  if (decoder.arjFlags & kFlagAnsiName) codePage = MxCodePage::Ansi;
  MxString name(decoder.name.data(), static_cast<uint32_t>(decoder.name.size()), codePage);
  setName(name.str());
  crc_ = decoder.fileCrc;
  compressedSize_ = decoder.compressedSize;
  size_ = decoder.originalSize;
  method_ = decoder.method;
  setAttributes(attributes);
  uint16_t flags = 0;
  if (method_ != 0) flags |= kItemCompressed;
  if (decoder.arjFlags & kFlagGarbled) flags |= kItemEncrypted;
  if (decoder.fileType == kFileTypeText) flags |= kItemText;
  setFlags(flags, kItemCompressed | kItemEncrypted | kItemText);
  if (decoder.compressedSize != 0)
    stream->seek(static_cast<int64_t>(decoder.compressedSize), MxSeek::Current, MxSeek::CurrentDisk);
  return true;
}

// With the file's header offset, decoding the link unpacks the file's data; name, date and
// attributes stay the link's own.
void ArjArchiveItem::shareDataOf(ArjArchiveItem& file) {
  setDataOffset(file.getDataOffset(0), 0, 0);
  crc_ = file.crc_;
  compressedSize_ = file.compressedSize_;
  size_ = file.size_;
  method_ = file.method_;
  const uint16_t mask = kItemCompressed | kItemEncrypted | kItemText;
  setFlags(file.getFlags() & mask, mask);
}

MxPtr<ArjArchiveItem> createArjArchiveItem() {
  auto* item = new (std::nothrow) ArjArchiveItem();
  if (!item) MX_THROW(MxStatus::NoMemory);
  return MxPtr<ArjArchiveItem>(item);
}
