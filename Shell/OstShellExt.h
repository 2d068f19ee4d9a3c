#pragma once
// The extension's handler object.
#include <atomic>

#include "Utils.h"
#include "ostplatform/com.h"

namespace ostshell {

class OstShellExt final : public ostp::IUnknown {
 public:
  OstShellExt();  // one reference, one module lock; sets up logging
  OstShellExt(const OstShellExt&) = delete;
  OstShellExt& operator=(const OstShellExt&) = delete;

  ostp::HRESULT QueryInterface(ostp::REFIID iid, void** out) override;
  ostp::ULONG AddRef() override;
  ostp::ULONG Release() override;

 private:
  ~OstShellExt();

  std::atomic<ostp::ULONG> refs_{1};
  char16_t dataDir_[kMaxPath] = {};
};

}  // namespace ostshell
