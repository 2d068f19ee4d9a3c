/*
 * Allocates the two kinds of link map, empty, and hands each to the caller's counted pointer.
 */
#include "archive/LinkNodeMap.h"

#include <new>

#include "core/MxThrow.h"

void createLinkNodeMap(MxPtr<LinkNodeMap>& out) {
  auto* map = new (std::nothrow) LinkNodeMap;
  if (!map) MX_THROW(MxStatus::NoMemory);
  out = map;
}

void createLinkMapMap(MxPtr<LinkMapMap>& out) {
  auto* map = new (std::nothrow) LinkMapMap;
  if (!map) MX_THROW(MxStatus::NoMemory);
  out = map;
}
