#include "core/MxLibrary.h"

#include <cstddef>
#include <mutex>

#include "MxArchive/MxObject.h"
#include "core/FileSystem.h"
#include "core/MxCompressMethodTable.h"

namespace {

struct Stage {
  void (*load)();
  void (*unload)();  // null: nothing to tear down
};

// The fixed order of the process-wide statics. Later stages may use earlier ones; unload
// runs backwards. Steps of the other subsystems take their place in this list:
//   1. cabinet reader handle table        2. crypto provider set-up lock
//   3. the file system object             4. wipe-service hash handle
//   5. RAR reader callback table          6. compression-method table
//   7. codec statics
constexpr Stage kStages[] = {
    {&FileSystem::createInstance, &FileSystem::releaseInstance},
    {&mxLoadCompressMethodTable, nullptr},
};

std::mutex stageMutex;
bool loaded = false;

}  // namespace

const char16_t* mxGetBuildStringBelvor() {
#ifdef NDEBUG
  return u"MxArchive88u release";
#else
  return u"MxArchive88u debug";
#endif
}

void mxLibraryLoad() {
  std::lock_guard<std::mutex> lock(stageMutex);
  if (loaded) return;
  for (const Stage& stage : kStages) stage.load();
  loaded = true;
}

void mxLibraryUnload() {
  std::lock_guard<std::mutex> lock(stageMutex);
  if (!loaded) return;
  for (size_t i = std::size(kStages); i-- > 0;)
    if (kStages[i].unload) kStages[i].unload();
  loaded = false;
}

namespace {
// Runs ahead of the library's other initialisers, before any export can be called: stages
// build on nothing but constant-initialised state.
__attribute__((constructor(200))) void onLibraryLoad() { mxLibraryLoad(); }
__attribute__((destructor(200))) void onLibraryUnload() { mxLibraryUnload(); }
}  // namespace
