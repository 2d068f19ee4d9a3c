// The loadable module's entry points.
#include "ClassFactory.h"
#include "Log.h"
#include "ShellModule.h"
#include "ShellRequest.h"

#define OST_EXPORT extern "C" __attribute__((visibility("default")))

using ostp::HRESULT;

OST_EXPORT void ExternalCommandW(ostp::WindowHandle window, void* /*instance*/, const char16_t* commandLine,
                                 int /*show*/) {
  // No exception may leave this C entry point and reach the host, so whatever is thrown ends here
  // without a result.
  try {
    char16_t dataDir[ostshell::kMaxPath];
    ostshell::SetUpLogging(dataDir);
    OSTLOG(ostshell::ShellExtLog(), INFO,
           "************************* ExternalCommand startup *********************************");
    OSTLOG(ostshell::ShellExtLog(), INFO, "arg is %s, hwnd is 0x%lx",
           commandLine ? ostshell::Narrow(commandLine).c_str() : "", reinterpret_cast<unsigned long>(window));
    // A null command line travels on as an empty path. That path cannot be queried, counts as a
    // folder (4) and is turned down by the open command, which accepts only 1.
    ostshell::IssueOpenCommand(commandLine ? commandLine : u"", window);
    OSTLOG(ostshell::ShellExtLog(), INFO,
           "************************* ExternalCommand exit *********************************");
  } catch (...) {
  }
}

// S_FALSE keeps the module loaded while objects still run its code.
OST_EXPORT HRESULT DllCanUnloadNow() { return ostshell::ModuleLockCount() > 0 ? ostp::S_FALSE : ostp::S_OK; }

OST_EXPORT HRESULT DllGetClassObject(ostp::REFCLSID clsid, ostp::REFIID iid, void** out) {
  return ostshell::GetClassObject(clsid, iid, out);
}

OST_EXPORT HRESULT DllRegisterServer() {
  // Registration builds strings and may throw; the host then gets E_FAIL instead of an exception.
  try {
    return ostshell::RegisterServer();
  } catch (...) {
    return ostp::E_FAIL;
  }
}

OST_EXPORT HRESULT DllUnregisterServer() {
  try {
    return ostshell::UnregisterServer();
  } catch (...) {
    return ostp::E_FAIL;
  }
}
