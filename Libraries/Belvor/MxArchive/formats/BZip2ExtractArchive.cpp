/*
 * Recognises a bzip2 file by its first two bytes and presents it as one member named after the
 * archive. When not listing, no byte is read or checked here, so the source stays where it was for
 * the decoder.
 */
#include "formats/BZip2ExtractArchive.h"

#include <new>

#include "MxArchive/MxStatus.h"
#include "codec/BZip2ExtractStream.h"
#include "core/MxThrow.h"
#include "formats/BZip2ArchiveItem.h"

namespace {
constexpr uint32_t kNotBZip2 = 1009;
}  // namespace

void* BZip2ExtractArchive::getInterface(uint32_t id) {
  if (id == MxClsid::BZip2ExtractArchive) return static_cast<MxExtractArchive*>(this);
  return ExtractArchive::getInterface(id);
}

uint32_t BZip2ExtractArchive::readMember(MxStream* source, bool listing, MxPtr<BaseArchiveItem>& out) {
  out.reset();
  if (listing) {
    const uint64_t start = source->tell();
    char magic[2] = {0, 0};
    uint32_t got = 0;
    // A read may deliver fewer bytes than asked, so it is repeated until both are there or the
    // data end.
    while (got < 2) {
      const uint32_t n = source->read(magic + got, 2 - got);
      if (n == 0) break;
      got += n;
    }
    // The rewind comes before the test, so a refused file is also left at its start: a file
    // holding just "B" is rewound and then gives 1009.
    if (got != 0) source->seek(static_cast<int64_t>(start), MxSeek::Begin, MxSeek::CurrentDisk);
    if (got != 2 || magic[0] != 'B' || magic[1] != 'Z') return kNotBZip2;
  }
  MxPtr<BZip2ArchiveItem> item = createBZip2ArchiveItem();
  BZip2ArchiveItem::nameFromArchive(source, *item);
  out = MxPtr<BaseArchiveItem>(item.get());
  return 0;
}

MxPtr<MxStream> BZip2ExtractArchive::createDecoder(MxStream* source, MxArchiveItem*, MxPtr<MxStream>&) {
  return MxPtr<MxStream>(createBZip2ExtractStream(source, 0x8000, true).get());
}

MxPtr<BZip2ExtractArchive> createBZip2ExtractArchive() {
  auto* reader = new (std::nothrow) BZip2ExtractArchive();
  if (!reader) MX_THROW(MxStatus::NoMemory);
  return MxPtr<BZip2ExtractArchive>(reader);
}
