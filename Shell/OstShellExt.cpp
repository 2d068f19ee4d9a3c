#include "OstShellExt.h"

#include "Log.h"
#include "ShellModule.h"

namespace ostshell {

OstShellExt::OstShellExt() {
  ModuleAddRef();
  SetUpLogging(dataDir_);
  OSTLOG(ShellExtLog(), INFO, "*************************** OstShellExt startup *********************************");
}

OstShellExt::~OstShellExt() {
  OSTLOG(ShellExtLog(), INFO, "*************************** OstShellExt exit *********************************");
  ModuleRelease();
}

ostp::HRESULT OstShellExt::QueryInterface(ostp::REFIID iid, void** out) {
  const ostp::QITAB table[] = {{&ostp::IID_IUnknown, 0}, {nullptr, 0}};
  return ostp::QISearch(this, table, iid, out);
}

ostp::ULONG OstShellExt::AddRef() { return refs_.fetch_add(1) + 1; }

ostp::ULONG OstShellExt::Release() {
  const ostp::ULONG left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

}  // namespace ostshell
