#pragma once
// The link part of a link-capable item (interface id 51): what kind of link it is (1 a
// symbolic link, 2 a hard link) and the item it leads to in the archive's tree.
#include <cstdint>

#include "MxArchive/MxExport.h"

class MxArchiveItem;

class MX_EXPORT SHLink {
 public:
  virtual uint32_t getLinkKind() = 0;
  // The target item, or null when it cannot be found.
  virtual MxArchiveItem* resolveLink(uint32_t kind) = 0;

 protected:
  SHLink() = default;
  SHLink(const SHLink&) = default;
  SHLink& operator=(const SHLink&) = default;
  ~SHLink() = default;
};
