#pragma once
// What the whole extension shares: the class identity, the module lock count and the module's
// own file.
#include <string>

#include "ostplatform/com.h"

namespace ostshell {

// {5B8E2F41-93A7-4C06-B2D9-7E15A4C38F60}
constexpr ostp::CLSID CLSID_OstShellExt{0x5B8E2F41, 0x93A7, 0x4C06, {0xB2, 0xD9, 0x7E, 0x15, 0xA4, 0xC3, 0x8F, 0x60}};
constexpr const char16_t* kHandlerName = u"OstShell.OstShellExt";
constexpr const char16_t* kClassDescription = u"OstShell.OstShellExt Class";

// The module lock count: each live class factory, each live handler and each LockServer lock
// holds one. Changed only by interlocked operations.
void ModuleAddRef();
void ModuleRelease();
long ModuleLockCount();

// The full path of the file this code was loaded from, or empty.
std::string ModulePath();

// Registration under HKEY_CLASSES_ROOT, and its removal.
ostp::HRESULT RegisterServer();
ostp::HRESULT UnregisterServer();

}  // namespace ostshell
