#pragma once
// Walks a folder (or an item set) in tree order: optionally recursive (a folder before its
// contents, sub-folders before files), filtered by item kind, required and excluded flag
// bits. The folder must outlive the iterator and stay unchanged while it is used.
#include <cstdint>

#include "MxArchive/MxArchiveFolder.h"
#include "MxArchive/MxPtr.h"

class ArchiveIterator : public MxObjectImpl<MxIterator> {
 public:
  ArchiveIterator(MxArchiveFolder* folder, uint32_t flags, bool recursive, uint32_t excluded);

  void* getInterface(uint32_t id) override;
  void reset() override;
  bool hasNext() override;
  MxArchiveItem* next() override;

 private:
  MxArchiveItem* fetch();
  bool accepts(MxArchiveItem* item) const;

  MxArchiveFolder* folder_;
  MxPtr<ArchiveIterator> sub_;
  MxArchiveItem* lookAhead_ = nullptr;
  uint32_t kindMask_;
  bool recursive_;
  uint32_t position_ = 0;
  uint32_t required_;
  uint32_t excluded_;
};

// A plain iterator for sort key 0, else a sorted one (null folder: 104).
void createArchiveIterator(MxPtr<MxIterator>& out, MxArchiveFolder* folder, uint32_t flags,
                           bool recursive, uint32_t sortKey, uint32_t excluded);
