#pragma once
// The reader of text-encoded files (uuencode, xxencode, and Base64 after a "begin-base64"
// line): one entry, named by its "begin" line. Text before that line (mail headers, notes) is
// skipped; the body ends at "end" ("====" for Base64).
#include <cstdint>

#include "MxArchive/MxStat.h"
#include "formats/SingleMemberExtractArchive.h"

class UUDecodeArchive : public SingleMemberExtractArchive {
 public:
  // mode: 0 or 1 uuencode, 2 Base64, 3 xxencode.
  explicit UUDecodeArchive(uint32_t mode);

  void* getInterface(uint32_t id) override;
  // 12 for a reader made for xxencode, else 11.
  uint32_t getArchiveType() override { return type_; }
  uint32_t getMode() const { return mode_; }

  // Reads lines up to the first usable "begin" line (a "begin-base64" line switches the
  // reader to Base64) and fills stat from the archive stream and the line: the name (its last
  // component) and the Unix permission bits in the high half of the attributes. False when
  // there is none.
  bool readBeginLine(MxStream* lines, MxStat& stat);

 protected:
  // Listing also decodes the body once for the entry's size. 1009 without a "begin" line.
  uint32_t readMember(MxStream* source, bool listing, MxPtr<BaseArchiveItem>& out) override;
  MxPtr<MxStream> createDecoder(MxStream* source, MxArchiveItem* item, MxPtr<MxStream>& buffered) override;

 private:
  // The decoder of the body over a line stream that stands after the "begin" line.
  MxPtr<MxStream> bodyDecoder(MxStream* lines);

  uint32_t mode_;
  uint32_t type_;
  // A sequential reader's line stream, already past the "begin" line, for the decoder.
  MxPtr<MxStream> pendingLines_;
};

// A reader for mode 0 to 3 (104 for another).
MxPtr<UUDecodeArchive> createUUDecodeArchive(uint32_t mode);
