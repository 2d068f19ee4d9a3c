/*
 * Gives out integer keys for streams and holds a reference to each stream until its key is
 * removed.
 */
#include "formats/CabHandleTable.h"

#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

CabHandleTable& CabHandleTable::instance() {
  static CabHandleTable table;
  return table;
}

CabHandleTable::~CabHandleTable() {
  // Streams still registered at process exit are closed and released.
  for (auto& [key, stream] : streams_) {
    try {
      if (stream) stream->close();
    } catch (...) {
    }
  }
  streams_.clear();
}

int32_t CabHandleTable::add(MxStream* stream) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  std::lock_guard<std::mutex> guard(lock_);
  for (;;) {
    // Numbering restarts at 1 after INT32_MAX, so keys still in use have to be passed over.
    const int32_t key = next_;
    next_ = (next_ == INT32_MAX) ? 1 : next_ + 1;
    if (key == 0 || key == -1 || streams_.count(key)) continue;
    streams_.emplace(key, MxPtr<MxStream>(stream));
    return key;
  }
}

MxStream* CabHandleTable::find(int32_t key) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = streams_.find(key);
  return it == streams_.end() ? nullptr : it->second.get();
}

void CabHandleTable::remove(int32_t key) {
  // Declared before the guard and so destroyed after it: the stream's last release runs with the
  // lock already free.
  MxPtr<MxStream> released;
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = streams_.find(key);
  if (it == streams_.end()) return;
  released = it->second;
  streams_.erase(it);
}
