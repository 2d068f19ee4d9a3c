#pragma once
// Chosen items and folder entries, in the order added, answering the folder interface so
// that an operation can take the set in place of a folder.
#include <cstdint>
#include <vector>

#include "MxArchive/MxArchiveFolder.h"
#include "MxArchive/MxPtr.h"

class ArchiveItemSet : public MxObjectImpl<MxArchiveItemSet> {
 public:
  static MxPtr<ArchiveItemSet> create();

  void* getInterface(uint32_t id) override;
  // flags 0: files and folders.
  void createIterator(MxPtr<MxIterator>& out, uint32_t flags, bool recursive, uint32_t sortKey,
                      uint32_t excluded) override;
  uint32_t getItemCount(uint32_t kindMask, bool recursive) override;
  MxArchiveItem* getItem(uint32_t index, uint32_t kindMask) override;
  // The first folder, then the first item, named exactly so; not recursive.
  MxArchiveItem* findItem(const char16_t* name, uint32_t kindMask) override;

  void add(MxArchiveItem* item) override;
  void addContents(MxArchiveFolder* folder) override;
  bool contains(MxArchiveItem* item, uint32_t depth) override;
  void clear() override;
  uint32_t getStatistics(MxItemStatistics* out, uint32_t kindMask, uint32_t excluded,
                         uint32_t depth) override;
  int32_t forEach(void* argument, MxItemVisitor visitor, void* userData, uint32_t kindMask,
                  uint32_t excluded, uint32_t depth) override;

 private:
  ArchiveItemSet() = default;

  std::vector<MxPtr<MxArchiveItem>> items_;
  std::vector<MxPtr<MxArchiveItem>> folders_;
};
