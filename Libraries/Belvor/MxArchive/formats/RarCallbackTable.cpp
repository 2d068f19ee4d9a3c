/*
 * Hands out integer keys for records that their callers own, so a key that has been removed is
 * found as null instead of leading to a dead record.
 */
#include "formats/RarCallbackTable.h"

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

RarCallbackTable& RarCallbackTable::instance() {
  static RarCallbackTable table;
  return table;
}

int32_t RarCallbackTable::add(RarCallbackRecord* record) {
  if (!record) MX_THROW(MxStatus::InvalidArgument);
  std::lock_guard<std::mutex> guard(lock_);
  for (;;) {
    int32_t key = next_;
    if (key == -1) key = 0;
    next_ = key == INT32_MAX ? 0 : key + 1;
    // After INT32_MAX the keys start again at 0, so one may still be in use by a long operation
    // and is passed over.
    if (records_.count(key)) continue;
    records_.emplace(key, record);
    return key;
  }
}

RarCallbackRecord* RarCallbackTable::find(int32_t key) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = records_.find(key);
  return it == records_.end() ? nullptr : it->second;
}

void RarCallbackTable::remove(int32_t key) {
  std::lock_guard<std::mutex> guard(lock_);
  records_.erase(key);
}
