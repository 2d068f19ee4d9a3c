#pragma once
// Passes the bytes of one archive item through and reports them to the archive context's
// listeners: a begin before the first byte, progress after every read or write, and an end
// when the item is finished. A listener's cancel becomes MxException 4.
#include "MxArchive/MxString.h"
#include "core/ContextNotify.h"
#include "core/FilteredStream.h"

class ProgressStream : public FilteredStream {
 public:
  ProgressStream(ContextNotify* context, MxObject* archive);
  ~ProgressStream() override;

  void* getInterface(uint32_t id) override;
  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  // Finishes the current item with status 0.
  void close() override;

  // Finishes the current item, then takes the next one.
  void open(MxStream* stream, MxObject* item, int32_t operation, uint64_t size,
            const char16_t* name);

 private:
  void beginIfDue();
  void reportProgress(uint64_t added);
  void finish(uint32_t status);

  MxPtr<MxObject> archive_;
  MxPtr<MxObject> item_;
  int32_t operation_ = 2;
  MxString name_;
  uint64_t done_ = 0;
  uint64_t size_ = 0;
  bool beginPending_ = true;
  bool finished_ = true;
  ContextNotify* context_;
  MxPtr<MxObject> contextRef_;
};

MxPtr<ProgressStream, MxStream> createProgressStream(ContextNotify* context, MxObject* archive);
// The context is the object's answer to class id 101, or none.
MxPtr<ProgressStream, MxStream> createProgressStreamFrom(MxObject* object, MxObject* archive);
