// libFuzzer target for the ZIP record parsers: extra-field blocks in both widths, the end
// records, the fixed header parts with their Zip64 fields, every extra-field layout, and local
// and central headers read into an item with all that the item derives from them.
//
// The first byte picks the parser; the rest is the record. Parsers must never crash, read or
// write outside the record, or allocate by a length the data merely claims; toolkit
// exceptions are their normal way of refusing. Edits of a block are checked for what they
// promise (a removed id is gone, a replaced one stands once and last).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxStream.h"
#include "zip/ExtraFieldBlock.h"
#include "zip/ZipCentralDirEnd.h"
#include "zip/ZipCentralExtraData.h"
#include "zip/ZipCentralHeader.h"
#include "zip/ZipExtraFields.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipLocalHeader.h"

namespace {

using Bytes = std::vector<uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

uint32_t countFields(const uint8_t* block, uint32_t length, uint16_t id, uint32_t width,
                     bool* last) {
  uint32_t count = 0;
  uint32_t remaining = length;
  const uint8_t* p = block;
  uint16_t fieldId;
  uint32_t n;
  *last = false;
  while (const uint8_t* data = nextExtraField(p, &fieldId, &n, &remaining, width)) {
    if (fieldId == id) ++count;
    *last = fieldId == id;
    remaining -= n;
    p = data + n;
  }
  return count;
}

void parseEveryField(const uint8_t* block, uint32_t length, uint32_t width) {
  uint32_t remaining = length;
  const uint8_t* p = block;
  uint16_t id;
  uint32_t n;
  while (const uint8_t* data = nextExtraField(p, &id, &n, &remaining, width)) {
    zipextra::NtfsTimes ntfs;
    zipextra::UnixField unix;
    zipextra::ExtendedTime ext;
    zipextra::UnicodeText text;
    zipextra::WinZipAes aes;
    zipextra::StrongEncryption strong;
    Zip64Values values;
    uint16_t uid, gid;
    zipextra::parseNtfsTimes(data, n, ntfs);
    const Bytes rebuilt = zipextra::buildNtfsTimes(data, n, ntfs);
    check(rebuilt.size() >= 28);
    zipextra::parseUnix(data, n, unix);
    zipextra::parseExtendedTime(data, n, ext);
    zipextra::parseInfoZipIds(data, n, uid, gid);
    zipextra::parseUnicodeText(data, n, text);
    zipextra::parseWinZipAes(data, n, aes);
    readZip64Field(data, n, 0xF, values);
    try {
      zipextra::parseStrongEncryption(data, n, strong);
      check(strong.hashesLength <= n);
    } catch (const MxException&) {
    }
    remaining -= n;
    p = data + n;
  }
}

void fuzzBlock(const uint8_t* data, uint32_t size, uint32_t width) {
  if (size < 2) return;
  const uint16_t id = static_cast<uint16_t>(data[0] | data[1] << 8);
  data += 2;
  size -= 2;
  const uint32_t whole = extraBlockLength(data, nullptr, size, width);
  check(whole <= size);
  parseEveryField(data, size, width);

  Bytes copy(data, data + size);
  const uint32_t kept = removeExtraField(copy.data(), id, size, width);
  bool last;
  check(kept <= whole && countFields(copy.data(), kept, id, width, &last) == 0);
  check(kept == extraBlockLength(data, &id, size, width));

  uint32_t newLength = 0;
  MxBuffer owner;
  if (uint8_t* replaced = replaceExtraField(data, size, id, 3, "abc", &newLength, width)) {
    owner.assign(replaced, newLength, false);
    check(countFields(replaced, newLength, id, width, &last) == 1 && last);
    check(newLength == kept + 2 + width + 3);
  }
}

void fuzzEndRecords(const uint8_t* data, uint32_t size) {
  if (size == 0) return;
  Bytes copy(data, data + size);
  MxPtr<MxStream> stream = mxCreateMemoryStream(copy.data(), size);
  for (int form = 0; form < 3; ++form) {
    ZipCentralDirEnd end(MxCodePage::Oem);
    try {
      stream->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
      if (form == 0) end.find(stream.get(), true);
      else end.readFromStream(stream.get(), form == 2);
      check(end.getEntriesOnDisk() <= end.getTotalEntries());
      check(end.getCentralStartDisk() <= end.getDisk());
    } catch (const MxException&) {
    }
  }
  ZipCentralExtraData extra;
  try {
    stream->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
    extra.readFrom(stream.get(), data[0] * 0x1010101u + 1);
    extra.replaceField(0x14, "x", 1);
    extra.removeField(0x19);
  } catch (const MxException&) {
  }
}

void fuzzHeaders(const uint8_t* data, uint32_t size) {
  if (size >= ZipLocalHeader::kSize) {
    ZipLocalHeader local;
    try {
      local.decode(data, data[0] & 1);
    } catch (const MxException&) {
    }
  }
  if (size >= ZipCentralHeader::kSize) {
    ZipCentralHeader central;
    try {
      central.decode(data, data[0] & 1);
    } catch (const MxException&) {
    }
  }
  ZipDataDescriptor descriptor;
  check(descriptor.decode(data, size, true) <= size);
  check(descriptor.decode(data, size, false) <= size);
}

// A header read into an item, then everything the item derives from its block, and the item
// written back as a central record.
void fuzzZipItem(const uint8_t* data, uint32_t size) {
  if (size == 0) return;
  Bytes copy(data + 1, data + size);
  if (copy.empty()) return;
  MxPtr<MxStream> stream = mxCreateMemoryStream(copy.data(), static_cast<uint32_t>(copy.size()));
  MxPtr<ZipArchiveItem> item = createZipArchiveItem();
  try {
    if (data[0] & 1) item->readCentralHeader(stream.get(), data[0] & 2, MxCodePage::Oem);
    else item->readLocalHeader(stream.get(), data[0] & 2, MxCodePage::Oem);
  } catch (const MxException&) {
    return;
  }
  try {
    MxStat stat;
    item->getStat(stat, 3, nullptr);
    uint16_t bits, flags, algorithm, hashSize;
    item->getEncryption(&bits, &flags);
    MxString text;
    item->getMethodName(text);
    item->getLinkPath(text);
    item->getLinkKind();
    item->shouldCheckCrc();
    MxBuffer hashes;
    item->getRecipientList(&algorithm, &hashSize, hashes);
    item->getSignatureCount();
    item->removeSignature(data[0] >> 4);
    MxDate date;
    item->getDate(date, 1u << (data[0] % 3));
    CentralHeaderPlan plan;
    Bytes record(item->prepareCentralHeader(plan, 5, data[0] & 8, MxCodePage::Utf8));
    check(item->writeCentralHeader(record.data(), plan) == record.data() + record.size());
  } catch (const MxException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  const uint8_t mode = data[0];
  const auto n = static_cast<uint32_t>(size - 1);
  ++data;
  switch (mode % 5) {
    case 0: fuzzBlock(data, n, ExtraFieldWidth::Header); break;
    case 1: fuzzBlock(data, n, ExtraFieldWidth::Record); break;
    case 2: fuzzEndRecords(data, n); break;
    case 3: fuzzHeaders(data, n); break;
    case 4: fuzzZipItem(data, n); break;
  }
  return 0;
}
