#include "core/MxCompressMethodTable.h"

#include <cstddef>
#include <iterator>
#include <new>

namespace {

constexpr MX_COMPRESS_METHOD kTableMethods[] = {
    MX_CM_IMPLODE, MX_CM_DEFLATE, MX_CM_DEFLATE64, MX_CM_VESK_IMPLODE,
    MX_CM_BZIP2,   MX_CM_LZMA,    MX_CM_PPMD,      MX_CM_END,
};
constexpr size_t kTableSize = std::size(kTableMethods);

// Built in place at load, so the table needs no dynamic initialiser of its own and lives on
// after unload for any caller still running.
alignas(MxCompressMethod) unsigned char tableStorage[kTableSize * sizeof(MxCompressMethod)];

}  // namespace

void mxLoadCompressMethodTable() {
  auto* table = reinterpret_cast<MxCompressMethod*>(tableStorage);
  for (size_t i = 0; i < kTableSize; ++i) new (&table[i]) MxCompressMethod(kTableMethods[i]);
}

const MxCompressMethod* mxCompressMethodTable() {
  return std::launder(reinterpret_cast<const MxCompressMethod*>(tableStorage));
}
