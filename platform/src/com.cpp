/*
 * Makes random GUIDs, formats GUIDs as text and looks up interfaces in a table of offsets, adding
 * a reference to the pointer it returns.
 */
#include "ostplatform/com.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include <cstdio>

namespace ostp {

GUID newGuid() {
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();  // no random source: nothing can be made safely
  raw[6] = (raw[6] & 0x0F) | 0x40;
  raw[8] = (raw[8] & 0x3F) | 0x80;
  GUID g{};
  g.data1 = raw[0] | raw[1] << 8 | raw[2] << 16 | uint32_t(raw[3]) << 24;
  g.data2 = static_cast<uint16_t>(raw[4] | raw[5] << 8);
  g.data3 = static_cast<uint16_t>(raw[6] | raw[7] << 8);
  std::memcpy(g.data4, raw + 8, 8);
  return g;
}

std::u16string guidToString(const GUID& id) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(id.data1),
                unsigned(id.data2), unsigned(id.data3), id.data4[0], id.data4[1], id.data4[2], id.data4[3],
                id.data4[4], id.data4[5], id.data4[6], id.data4[7]);
  // The text is 38 characters: 32 hex digits, four hyphens and two braces. The terminating zero
  // stays behind in buf.
  return std::u16string(buf, buf + 38);
}

HRESULT QISearch(void* object, const QITAB* table, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  for (const QITAB* row = table; row->iid != nullptr; ++row) {
    if (*row->iid == iid) {
      auto* found = reinterpret_cast<IUnknown*>(static_cast<char*>(object) + row->offset);
      found->AddRef();
      *out = found;
      return S_OK;
    }
  }
  // A table without a row for IUnknown still answers for it with its first row, so repeated
  // queries through one table give the same identity pointer.
  if (iid == IID_IUnknown && table->iid != nullptr) {
    auto* found = reinterpret_cast<IUnknown*>(static_cast<char*>(object) + table->offset);
    found->AddRef();
    *out = found;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

}  // namespace ostp
