#pragma once
// The minimal component-object model that our loadable modules speak: result codes, interface
// ids, IUnknown and the class factory, the text form of an id, and the table-driven interface
// lookup. Reference counting and lifetimes follow the usual rules: an interface pointer handed
// out carries one reference, which its receiver releases.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ostp {

using HRESULT = int32_t;
using ULONG = uint32_t;

constexpr HRESULT makeHresult(uint32_t severity, uint32_t facility, uint32_t code) {
  return HRESULT((severity << 31) | ((facility & 0x7FF) << 16) | (code & 0xFFFF));
}
constexpr HRESULT MAKE_HRESULT(uint32_t severity, uint32_t facility, uint32_t code) {
  return makeHresult(severity, facility, code);
}
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t error) {
  return HRESULT(error) <= 0 ? HRESULT(error) : makeHresult(1, 7 /* FACILITY_WIN32 */, error);
}
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001u);
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
constexpr HRESULT E_POINTER = HRESULT(0x80004003u);
constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
constexpr HRESULT E_UNEXPECTED = HRESULT(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = HRESULT(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HRESULT(0x80040111u);
// Bounded text formatting ran out of room.
constexpr HRESULT STRSAFE_E_INSUFFICIENT_BUFFER = HRESULT(0x8007007Au);

struct GUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.data4[i] != b.data4[i]) return false;
    return true;
  }
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
std::u16string guidToString(const GUID& id);
// A new random (version 4) id.
GUID newGuid();

constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT LockServer(int lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// One row of an interface table: the interface and the offset of its pointer in the object.
struct QITAB {
  const IID* iid;
  std::ptrdiff_t offset;
};
// The offset of base interface I within object, for a QITAB row.
template <class I, class C>
std::ptrdiff_t qiOffset(C* object) {
  return reinterpret_cast<char*>(static_cast<I*>(object)) - reinterpret_cast<char*>(object);
}

// Looks iid up in table (ended by a row with a null iid): a match hands out that interface with
// a reference added; IUnknown is answered with the first row's interface; anything else clears
// out and gives E_NOINTERFACE. A null out gives E_POINTER.
HRESULT QISearch(void* object, const QITAB* table, REFIID iid, void** out);

}  // namespace ostp
