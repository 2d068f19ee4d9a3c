/*
 * Hands out OstShellExt objects through COM: GetClassObject answers for the one class id it knows
 * with a factory, and the factory's CreateInstance makes the handlers. Both create an object that
 * starts with one reference, ask it for the wanted interface, then drop that first reference, so a
 * refused interface destroys the object again.
 */
#include "ClassFactory.h"

#include <new>

#include "OstShellExt.h"
#include "ShellModule.h"

namespace ostshell {

ClassFactory::ClassFactory() { ModuleAddRef(); }
ClassFactory::~ClassFactory() { ModuleRelease(); }

ostp::HRESULT ClassFactory::QueryInterface(ostp::REFIID iid, void** out) {
  const ostp::QITAB table[] = {{&ostp::IID_IClassFactory, ostp::qiOffset<ostp::IClassFactory>(this)}, {nullptr, 0}};
  return ostp::QISearch(this, table, iid, out);
}

ostp::ULONG ClassFactory::AddRef() { return refs_.fetch_add(1) + 1; }

ostp::ULONG ClassFactory::Release() {
  // Taken from the atomic's own result rather than a second read, so exactly one caller sees 0 and
  // deletes.
  const ostp::ULONG left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

ostp::HRESULT ClassFactory::CreateInstance(ostp::IUnknown* outer, ostp::REFIID iid, void** out) {
  if (out) *out = nullptr;
  if (outer != nullptr) return ostp::CLASS_E_NOAGGREGATION;
  OstShellExt* handler = new (std::nothrow) OstShellExt();
  if (handler == nullptr) return ostp::E_OUTOFMEMORY;
  const ostp::HRESULT hr = handler->QueryInterface(iid, out);
  handler->Release();  // the construction reference: destroys the handler when nobody took one
  return hr;
}

// Locks count in the same module counter as living factories, so each lock needs its unlock.
ostp::HRESULT ClassFactory::LockServer(int lock) {
  if (lock)
    ModuleAddRef();
  else
    ModuleRelease();
  return ostp::S_OK;
}

ostp::HRESULT GetClassObject(ostp::REFCLSID clsid, ostp::REFIID iid, void** out) {
  if (out) *out = nullptr;
  if (!(clsid == CLSID_OstShellExt)) return ostp::CLASS_E_CLASSNOTAVAILABLE;
  ClassFactory* factory = new (std::nothrow) ClassFactory();
  if (factory == nullptr) return ostp::E_OUTOFMEMORY;
  const ostp::HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

}  // namespace ostshell
