#include <algorithm>

#include "codec/CompressStream.h"
#include "codec/DeflateCb.h"
#include "codec/ExplodeCb.h"
#include "codec/ImplodeCb.h"
#include "codec/InflateCb.h"

// The sizes are those of the toolkit's published work areas; where a coder of this build needs
// more (64-bit layouts, the engine's decode tables) its own size is given instead.
uint32_t codecWorkSize(uint32_t kind) {
  switch (kind) {
    case 8:
    case 9:
      return std::max<uint32_t>(506028, deflateCbWorkSize());
    case 10:
      return std::max<uint32_t>(36330, implodeCbWorkSize());
    case 12:
    case 0x800C:
      return 16472;
    case 0x8001:
      return 49481;
    case 0x8006:
      return std::max<uint32_t>(30362, explodeCbWorkSize());
    case 0x8008:
    case 0x8009:
      return std::max<uint32_t>(134900, inflateCbWorkSize());
    case 0x800A:
      return std::max<uint32_t>(12596, explodeVeskCbWorkSize());
    case 0x8010:
      return 576;
    default:
      return 0;
  }
}
