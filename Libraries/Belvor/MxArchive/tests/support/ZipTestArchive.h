#pragma once
// Single-item ZIP archives for cipher tests: written around given item data, and the first
// item of an archive made by a real tool found again.
#include <cstdint>
#include <string>

#include "CryptoTestSupport.h"

struct ZipTestItem {
  std::string name = "data.bin";
  uint16_t versionNeeded = 20;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t dosDateTime = 0x5A215C3D;
  uint32_t crc = 0;
  uint64_t uncompressedSize = 0;
  Bytes extra;  // whole extra fields (id, size, body)
  Bytes data;   // the item's data as stored (compressed size = its length)
  Bytes trailer;  // written after the data in the local part (a data descriptor)
};

Bytes extraField(uint16_t id, const Bytes& body);
Bytes buildZip(const ZipTestItem& item);
// The first central directory entry and its local data (throws std::runtime_error when the
// archive cannot be read this simply).
ZipTestItem readFirstZipItem(const Bytes& archive);
// The body of the first extra field with that id, or empty.
Bytes findExtraField(const Bytes& extra, uint16_t id);
