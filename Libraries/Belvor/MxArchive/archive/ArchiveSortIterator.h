#pragma once
// Items of a folder or set collected by a plain iterator and sorted by one of the sort keys
// (MxSortKey in MxArchiveFolder.h); bit 0x8000 reverses the order.
#include <cstdint>
#include <vector>

#include "MxArchive/MxArchiveFolder.h"
#include "MxArchive/MxPtr.h"

class ArchiveSortIterator : public MxObjectImpl<MxIterator> {
 public:
  static MxPtr<ArchiveSortIterator> create(MxArchiveFolder* folder, uint32_t flags,
                                           bool recursive, uint32_t sortKey, uint32_t excluded);

  void* getInterface(uint32_t id) override;
  void reset() override { position_ = 0; }
  bool hasNext() override { return position_ < items_.size(); }
  MxArchiveItem* next() override;

  // Strict less-than of the key (without 0x8000); false for keys that do not sort.
  static bool less(uint32_t key, MxArchiveItem* a, MxArchiveItem* b);

 private:
  ArchiveSortIterator() = default;

  std::vector<MxArchiveItem*> items_;
  size_t position_ = 0;
};
