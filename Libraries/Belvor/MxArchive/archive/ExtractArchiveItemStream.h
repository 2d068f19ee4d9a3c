#pragma once
// The stream a reader hands out for one item's data: it forwards every stream operation to
// the stream that produces the bytes, answers interface queries for the item too, and keeps
// the reader's buffered view of the archive alive while it lives.
#include <cstdint>

#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStream.h"

class ExtractArchiveItemStream : public MxObjectImpl<MxStream> {
 public:
  ExtractArchiveItemStream(MxStream* source, MxObject* item, int32_t openFlags,
                           MxStream* bufferedSource);
  ~ExtractArchiveItemStream() override;

  // The open flags of the item (the line-end mode in bits 8 to 11, ...).
  int32_t getOpenFlags() const { return openFlags_; }
  MxObject* getItem() const { return item_; }
  // The stream kept alive beside the source (a reader's buffer or decryption layer), or null.
  MxStream* getBufferedSource() const { return bufferedSource_.get(); }

  void* getInterface(uint32_t id) override;
  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  void flush() override;
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  uint64_t tell() override;
  int32_t getDisk() override;
  int32_t getDiskCount() override;
  bool isOpen() override;
  MxPtr<MxStream> clone() override { return {}; }
  void close() override;
  bool setSize(uint64_t size) override;
  uint32_t getStat(MxStat* stat) override;
  bool reserve(uint32_t count, uint32_t flags) override;
  void copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead,
              uint64_t* bytesWritten) override;

 private:
  MxStream& source();

  MxPtr<MxStream> source_;
  MxObject* item_;  // borrowed: the reader keeps the item alive
  int32_t openFlags_;
  MxPtr<MxStream> bufferedSource_;
};

// The readers' item-stream factory.
void createItemStream(MxPtr<MxStream>& out, MxStream* source, MxObject* item, int32_t openFlags,
                      MxStream* bufferedSource);
