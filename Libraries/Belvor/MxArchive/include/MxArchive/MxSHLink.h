#pragma once
// The link part of a link-capable item (interface id 51): what kind of link it is (1 a
// symbolic link, resolved from the folder that holds the item; 2 a hard link, resolved from
// the archive's root), the target path it stores and the item it leads to in the archive's tree.
#include <cstdint>

#include "MxArchive/MxExport.h"

class MxArchiveItem;
class MxString;

class MX_EXPORT MxSHLink {
 public:
  virtual uint32_t getLinkKind() = 0;
  // Writes the target path text; answers the link kind (0 with an empty text for none).
  virtual uint32_t getLinkPath(MxString& out) = 0;
  // The item at the end of the chain of links, or null when it cannot be found within 32
  // hops, or when it lies inside the link item itself and allowInside is false.
  virtual MxArchiveItem* resolveLink(bool allowInside) = 0;

 protected:
  MxSHLink() = default;
  MxSHLink(const MxSHLink&) = default;
  MxSHLink& operator=(const MxSHLink&) = default;
  ~MxSHLink() = default;
};
