#pragma once
// The process-wide table that finds the record of one RAR operation from the integer value the
// RAR layer hands to its callback. Every access is guarded; keys are never -1.
#include <cstdint>
#include <map>
#include <mutex>

#include "MxArchive/MxArchiveItem.h"
#include "MxArchive/MxPtr.h"

class RarExtractArchive;

struct RarCallbackRecord {
  int32_t key = -1;
  MxObject* context = nullptr;        // the context given to the operation
  RarExtractArchive* reader = nullptr;
  MxPtr<MxArchiveItem> item;          // the item concerned, or none
  uint32_t status = 0;                // a failure the callback met (0: none)
  int32_t askedVolume = -1;           // the volume last asked for
  int32_t askCount = 0;               // how often the listener was asked for it
};

class RarCallbackTable {
 public:
  static RarCallbackTable& instance();

  int32_t add(RarCallbackRecord* record);
  RarCallbackRecord* find(int32_t key);
  void remove(int32_t key);

 private:
  RarCallbackTable() = default;
  std::mutex lock_;
  int32_t next_ = 0;
  std::map<int32_t, RarCallbackRecord*> records_;
};

// Registers a record for the time of one operation.
class RarCallbackScope {
 public:
  explicit RarCallbackScope(RarCallbackRecord& record) : record_(record) {
    record_.key = RarCallbackTable::instance().add(&record_);
  }
  ~RarCallbackScope() { RarCallbackTable::instance().remove(record_.key); }
  RarCallbackScope(const RarCallbackScope&) = delete;
  RarCallbackScope& operator=(const RarCallbackScope&) = delete;

 private:
  RarCallbackRecord& record_;
};
