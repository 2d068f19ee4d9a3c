#pragma once
// The class factory that hands out the extension's handler.
#include <atomic>

#include "ostplatform/com.h"

namespace ostshell {

class ClassFactory final : public ostp::IClassFactory {
 public:
  ClassFactory();  // one reference, one module lock
  ClassFactory(const ClassFactory&) = delete;
  ClassFactory& operator=(const ClassFactory&) = delete;

  ostp::HRESULT QueryInterface(ostp::REFIID iid, void** out) override;
  ostp::ULONG AddRef() override;
  ostp::ULONG Release() override;
  ostp::HRESULT CreateInstance(ostp::IUnknown* outer, ostp::REFIID iid, void** out) override;
  ostp::HRESULT LockServer(int lock) override;

 private:
  ~ClassFactory();
  std::atomic<ostp::ULONG> refs_{1};
};

// The class object for clsid, asked for interface iid.
ostp::HRESULT GetClassObject(ostp::REFCLSID clsid, ostp::REFIID iid, void** out);

}  // namespace ostshell
