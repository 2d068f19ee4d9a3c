#pragma once
// The two container operations that reading and rewriting a container's metadata member need,
// reached through replaceable functions: the container layer installs the real ones, tests
// put in-memory stand-ins in their place.
#include <functional>
#include <string>

namespace Ostrel {

struct ContainerAccess {
  // Extracts the member of the archive into the folder, reads its bytes into `bytes` and
  // deletes the extracted file. 0 on success, otherwise the container layer's status.
  std::function<int(const std::u16string& archive, const std::u16string& member, const std::u16string& folder,
                    std::string& bytes)>
      readMember;
  // Adds the metadata file to the archive, replacing the member of the same name, and
  // rewrites the archive in place. 0 on success.
  std::function<int(const std::u16string& archive, const std::u16string& metaFile)> updateMeta;
};

// The production functions.
ContainerAccess defaultContainerAccess();

}  // namespace Ostrel
