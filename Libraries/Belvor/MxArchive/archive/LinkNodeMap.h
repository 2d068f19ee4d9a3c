#pragma once
// Items or files that share their data (hard links): extraction maps an item's identity to the
// path it was written to ("LinkExtractMap"), adding maps a volume to such a map of file
// identities ("LinkCreateMap").
#include <cstdint>
#include <map>

#include "MxArchive/MxPtr.h"
#include "core/MxStringObject.h"

class LinkNodeMap : public MxObjectImpl<MxObject> {
 public:
  void* getInterface(uint32_t id) override { return id == MxClsid::LinkNodeMap ? this : nullptr; }
  MxStringObject* find(uint64_t key) const {
    const auto it = nodes_.find(key);
    return it == nodes_.end() ? nullptr : it->second.get();
  }
  void set(uint64_t key, MxStringObject* path) { nodes_[key] = path; }

 private:
  std::map<uint64_t, MxPtr<MxStringObject>> nodes_;
};

class LinkMapMap : public MxObjectImpl<MxObject> {
 public:
  void* getInterface(uint32_t id) override { return id == MxClsid::LinkMapMap ? this : nullptr; }
  LinkNodeMap* find(uint64_t key) const {
    const auto it = maps_.find(key);
    return it == maps_.end() ? nullptr : it->second.get();
  }
  void set(uint64_t key, LinkNodeMap* map) { maps_[key] = map; }

 private:
  std::map<uint64_t, MxPtr<LinkNodeMap>> maps_;
};

// 101 when memory runs out.
void createLinkNodeMap(MxPtr<LinkNodeMap>& out);
void createLinkMapMap(MxPtr<LinkMapMap>& out);
