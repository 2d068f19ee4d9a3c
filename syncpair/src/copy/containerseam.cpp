// The production container access: the container functions themselves.
#include "copy/containerseam.h"

#include <cstdlib>
#include <cstring>

#include "copy/containers.h"

namespace Ostrel {

// Adapts the UTF-16 container calls to string arguments, handing their status codes back unchanged
// and keeping no state between calls.
ContainerAccess defaultContainerAccess() {
  ContainerAccess a;
  a.readMember = [](const std::u16string& archive, const std::u16string& member,
                    const std::u16string& folder, std::string& bytes) {
    char* block = nullptr;
    // An empty folder is passed as null, which stands for the current folder.
    const int r = get_zip_meta_w(archive.c_str(), member.c_str(), folder.empty() ? nullptr : folder.c_str(),
                                 &block);
    // No length comes with the block, so a member holding "ab", a zero byte and "cd" gives just
    // "ab"; on failure bytes keeps its old value.
    if (r == 0 && block) bytes.assign(block, std::strlen(block));
    // The calloc block is ours to release; after a failure it is null, which free ignores.
    std::free(block);
    return r;
  };
  a.updateMeta = [](const std::u16string& archive, const std::u16string& metaFile) {
    return zip_update_meta_w(archive.c_str(), metaFile.c_str());
  };
  return a;
}

}  // namespace Ostrel
