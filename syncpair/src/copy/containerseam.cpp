// Until the container layer is part of the engine, reading and rewriting a metadata member
// fail (the callers treat that as "no password" / "not updated" and retry later). The
// container layer replaces these two bodies with calls of its own functions.
#include "copy/containerseam.h"

#include "foundation/log.h"

namespace Ostrel {

ContainerAccess defaultContainerAccess() {
  ContainerAccess a;
  a.readMember = [](const std::u16string& archive, const std::u16string&, const std::u16string&, std::string&) {
    OST_LOG(Log::copyHandler(), 0, "container reading not available: %ls", archive);
    return kContainerUnavailable;
  };
  a.updateMeta = [](const std::u16string& archive, const std::u16string&) {
    OST_LOG(Log::copyHandler(), 0, "container update not available: %ls", archive);
    return kContainerUnavailable;
  };
  return a;
}

}  // namespace Ostrel
