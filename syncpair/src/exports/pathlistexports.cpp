// The host's folder lists for the subset scans.
#include "foundation/exportguard.h"
#include "ostsyncpair.h"
#include "watch/pathlist.h"

using Ostrel::guardedExport;
using Ostrel::nullArgument;

extern "C" {

// Builds a heap-allocated path list for the host, created empty and filled one path per call,
// which a subset scan later reads and, depending on the export, frees.
OST_EXPORT void** ostsync_vw_new(void** list) {
  if (nullArgument("ostsync_vw_new", list, "list")) return list;
  *list = nullptr;
  // Success and failure both return list, so a failed allocation shows only as *list still being
  // null.
  return guardedExport("ostsync_vw_new", list, [&] {
    *list = new Ostrel::PathList();
    return list;
  });
}

OST_EXPORT void ostsync_vw_add(void* list, const char16_t* path) {
  if (nullArgument("ostsync_vw_add", list, "list") || nullArgument("ostsync_vw_add", path, "path")) return;
  guardedExport("ostsync_vw_add", [&] { static_cast<Ostrel::PathList*>(list)->emplace_back(path); });
}

}  // extern "C"
