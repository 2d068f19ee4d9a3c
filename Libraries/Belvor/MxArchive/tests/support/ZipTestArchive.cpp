/*
 * Builds a ZIP archive with one item in memory, and reads the first item of an archive back into
 * the same struct. buildZip writes front to back: local header, data, trailer, central header, end
 * record. readFirstZipItem goes the other way, from the end record to the central header and from
 * there to the local one. Both work in little-endian numbers through the put and get helpers, and
 * a get past the end throws. The trailer is written but not read back.
 */
#include "ZipTestArchive.h"

#include <stdexcept>

namespace {

void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
uint32_t get16(const Bytes& b, size_t at) {
  if (at + 2 > b.size()) throw std::runtime_error("zip: cut short");
  return b[at] | (b[at + 1] << 8);
}
uint32_t get32(const Bytes& b, size_t at) { return get16(b, at) | (get16(b, at + 2) << 16); }

}  // namespace

Bytes extraField(uint16_t id, const Bytes& body) {
  Bytes b;
  put16(b, id);
  put16(b, static_cast<uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes buildZip(const ZipTestItem& item) {
  Bytes zip;
  // Both headers hold the same run of fields, so one lambda writes either. The central one has two
  // more bytes in front of versionNeeded, which puts it at offset 6 instead of 4.
  auto header = [&](bool central) {
    put32(zip, central ? 0x02014b50 : 0x04034b50);
    if (central) put16(zip, 63);
    put16(zip, item.versionNeeded);
    put16(zip, item.flags);
    put16(zip, item.method);
    put32(zip, item.dosDateTime);  // time, then date
    put32(zip, item.crc);
    put32(zip, static_cast<uint32_t>(item.data.size()));
    put32(zip, static_cast<uint32_t>(item.uncompressedSize));
    put16(zip, static_cast<uint32_t>(item.name.size()));
    put16(zip, static_cast<uint32_t>(item.extra.size()));
    if (central) {
      put16(zip, 0);   // comment
      put16(zip, 0);   // disk
      put16(zip, 0);   // internal attributes
      put32(zip, 0);   // external attributes
      // Zero is right because the local header is the first thing written to the archive.
      put32(zip, 0);   // local header offset
    }
    zip.insert(zip.end(), item.name.begin(), item.name.end());
    zip.insert(zip.end(), item.extra.begin(), item.extra.end());
  };
  header(false);
  zip.insert(zip.end(), item.data.begin(), item.data.end());
  zip.insert(zip.end(), item.trailer.begin(), item.trailer.end());
  // Taken after the trailer and before the central header, whose size is then the growth since: 54
  // bytes for the name "data.bin" without extra fields (46 + 8).
  const uint32_t cd = static_cast<uint32_t>(zip.size());
  header(true);
  const uint32_t cdSize = static_cast<uint32_t>(zip.size()) - cd;
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, 1);
  put16(zip, 1);
  put32(zip, cdSize);
  put32(zip, cd);
  put16(zip, 0);
  return zip;
}

ZipTestItem readFirstZipItem(const Bytes& zip) {
  // An end record without a comment takes 22 bytes; a smaller size would make the subtraction
  // below wrap.
  if (zip.size() < 22) throw std::runtime_error("zip: too short");
  size_t eocd = zip.size() - 22;
  // Searches backwards, since an archive comment may follow the end record.
  while (get32(zip, eocd) != 0x06054b50) {
    if (eocd == 0) throw std::runtime_error("zip: no end record");
    --eocd;
  }
  const size_t cd = get32(zip, eocd + 16);
  if (get32(zip, cd) != 0x02014b50) throw std::runtime_error("zip: no central header");
  ZipTestItem item;
  item.versionNeeded = static_cast<uint16_t>(get16(zip, cd + 6));
  item.flags = static_cast<uint16_t>(get16(zip, cd + 8));
  item.method = static_cast<uint16_t>(get16(zip, cd + 10));
  item.dosDateTime = get32(zip, cd + 12);
  item.crc = get32(zip, cd + 16);
  const uint32_t csize = get32(zip, cd + 20);
  item.uncompressedSize = get32(zip, cd + 24);
  const uint32_t nameLen = get16(zip, cd + 28), extraLen = get16(zip, cd + 30);
  item.name.assign(zip.begin() + cd + 46, zip.begin() + cd + 46 + nameLen);
  item.extra.assign(zip.begin() + cd + 46 + nameLen, zip.begin() + cd + 46 + nameLen + extraLen);
  const size_t local = get32(zip, cd + 42);
  if (get32(zip, local) != 0x04034b50) throw std::runtime_error("zip: no local header");
  // The local header's own name and extra lengths count here, as they may differ from the central
  // ones.
  const size_t data = local + 30 + get16(zip, local + 26) + get16(zip, local + 28);
  if (data + csize > zip.size()) throw std::runtime_error("zip: data cut short");
  item.data.assign(zip.begin() + data, zip.begin() + data + csize);
  return item;
}

Bytes findExtraField(const Bytes& extra, uint16_t id) {
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint32_t fid = get16(extra, at), size = get16(extra, at + 2);
    // A field that claims more bytes than remain ends the search, with the same empty result as a
    // missing id.
    if (at + 4 + size > extra.size()) break;
    if (fid == id) return Bytes(extra.begin() + at + 4, extra.begin() + at + 4 + size);
    at += 4 + size;
  }
  return {};
}
