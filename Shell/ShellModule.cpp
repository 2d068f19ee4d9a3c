/*
 * Counts what keeps the module loaded, finds the module's own file and writes or removes its
 * registry entries. RegisterServer first needs ModulePath, because the class entry names that
 * file. The handler keys then refer to the class by its id. Removal walks the same three keys.
 */
#include "ShellModule.h"

#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <cstdlib>

#include "Utils.h"
#include "ostplatform/registry.h"
#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"

namespace ostshell {

namespace {

std::atomic<long> lockCount{0};

// The extra one is the terminating zero: a key of 259 characters passes, one of 260 is refused
// before the registry is touched.
ostp::HRESULT setValue(const std::u16string& key, const char16_t* name, const std::u16string& data) {
  // Key paths are composed in 260-character buffers.
  if (key.size() + 1 > kMaxPath) return ostp::STRSAFE_E_INSUFFICIENT_BUFFER;
  return ostp::HRESULT_FROM_WIN32(ostp::regSetString(ostp::RegistryRoot::ClassesRoot, key, name, data));
}

std::u16string clsidKey() { return u"CLSID\\" + ostp::guidToString(CLSID_OstShellExt); }
// For the type * this gives *\shellex\ContextMenuHandlers\OstShell.OstShellExt.
std::u16string handlerKey(const char16_t* type) {
  return std::u16string(type) + u"\\shellex\\ContextMenuHandlers\\" + kHandlerName;
}

}  // namespace

void ModuleAddRef() { lockCount.fetch_add(1); }
void ModuleRelease() { lockCount.fetch_sub(1); }
long ModuleLockCount() { return lockCount.load(); }

std::string ModulePath() {
  // Looking up this function's own address finds this library, not the program that loaded it.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ModulePath), &info) == 0 || info.dli_fname == nullptr) return {};
  char resolved[PATH_MAX];
  if (::realpath(info.dli_fname, resolved) == nullptr) return {};
  return resolved;
}

ostp::HRESULT RegisterServer() {
  const std::string native = ModulePath();
  if (native.empty()) return ostp::HRESULT_FROM_WIN32(ostp::kErrorFileNotFound);
  std::u16string module;
  if (!ostp::decodeUtf8(native, module) || module.size() + 1 > kMaxPath)
    return ostp::HRESULT_FROM_WIN32(ostp::kErrorInsufficientBuffer);
  const std::u16string clsid = ostp::guidToString(CLSID_OstShellExt);
  const std::u16string inproc = clsidKey() + u"\\InprocServer32";
  const struct {
    std::u16string key;
    const char16_t* name;
    std::u16string data;
  } rows[] = {
      {clsidKey(), u"", kClassDescription},
      {inproc, u"", module},
      {inproc, u"ThreadingModel", u"Apartment"},
      {handlerKey(u"*"), u"", clsid},
      {handlerKey(u"Folder"), u"", clsid},
  };
  // Rows are written in order and the first failure stops the loop; rows already written stay.
  for (const auto& row : rows)
    if (const ostp::HRESULT hr = setValue(row.key, row.name, row.data); hr != ostp::S_OK) return hr;
  return ostp::S_OK;
}

ostp::HRESULT UnregisterServer() {
  // The first key that cannot be removed ends the loop and leaves the later ones in place.
  for (const std::u16string& key : {clsidKey(), handlerKey(u"*"), handlerKey(u"Folder")})
    if (const uint32_t err = ostp::regDeleteTree(ostp::RegistryRoot::ClassesRoot, key); err != 0)
      return ostp::HRESULT_FROM_WIN32(err);
  return ostp::S_OK;
}

}  // namespace ostshell
