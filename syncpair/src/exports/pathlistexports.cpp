// The host's folder lists for the subset scans.
#include "ostsyncpair.h"
#include "watch/pathlist.h"

extern "C" {

OST_EXPORT void** ostsync_vw_new(void** list) {
  *list = new Ostrel::PathList();
  return list;
}

OST_EXPORT void ostsync_vw_add(void* list, const char16_t* path) { static_cast<Ostrel::PathList*>(list)->emplace_back(path); }

}  // extern "C"
