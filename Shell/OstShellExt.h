/*
 * Declares one reference-counted object that a file manager can drive in two ways. On the menu
 * path, Initialize takes the selection, QueryContextMenu adds the entries and InvokeCommand runs
 * one of them. On the command path, SetSelection has to come before Execute, which otherwise
 * returns E_UNEXPECTED. All interfaces share one reference count.
 */
#pragma once
// The extension's handler: a context-menu handler for files and folders, and a command object
// that opens a selection of shell items.
#include <atomic>
#include <list>
#include <string>
#include <vector>

#include "ShellRequest.h"
#include "Utils.h"
#include "ostplatform/shell.h"

namespace ostshell {

class OstShellExt final : public ostp::IShellExtInit,
                          public ostp::IContextMenu,
                          public ostp::IExecuteCommand,
                          public ostp::IObjectWithSelection,
                          public ostp::IInitializeCommand {
 public:
  OstShellExt();  // one reference, one module lock; sets up logging
  OstShellExt(const OstShellExt&) = delete;
  OstShellExt& operator=(const OstShellExt&) = delete;

  // IUnknown, shared by every interface.
  ostp::HRESULT QueryInterface(ostp::REFIID iid, void** out) override;
  ostp::ULONG AddRef() override;
  ostp::ULONG Release() override;

  // IShellExtInit
  ostp::HRESULT Initialize(const void* folder, ostp::IDataObject* data, void* key) override;

  // IContextMenu
  ostp::HRESULT QueryContextMenu(ostp::HMENU menu, unsigned indexMenu, unsigned idCmdFirst, unsigned idCmdLast,
                                 unsigned flags) override;
  ostp::HRESULT InvokeCommand(ostp::CMINVOKECOMMANDINFO* info) override;
  ostp::HRESULT GetCommandString(uintptr_t idCmd, unsigned type, unsigned* reserved, char* name,
                                 unsigned size) override;

  // IExecuteCommand
  ostp::HRESULT SetKeyState(uint32_t) override { return ostp::S_OK; }
  // These setters accept their argument and drop it, so Execute cannot depend on any of them.
  ostp::HRESULT SetParameters(const char16_t*) override { return ostp::S_OK; }
  ostp::HRESULT SetPosition(ostp::POINT) override { return ostp::S_OK; }
  ostp::HRESULT SetShowWindow(int) override { return ostp::S_OK; }
  ostp::HRESULT SetNoShowUI(int) override { return ostp::S_OK; }
  ostp::HRESULT SetDirectory(const char16_t*) override { return ostp::S_OK; }
  ostp::HRESULT Execute() override;

  // IObjectWithSelection
  ostp::HRESULT SetSelection(ostp::IShellItemArray* items) override;
  ostp::HRESULT GetSelection(ostp::REFIID iid, void** out) override;

  // IInitializeCommand
  ostp::HRESULT Initialize(const char16_t* commandName, ostp::IPropertyBag* bag) override;

 private:
  // Private, so outside code can neither delete the object nor put it on the stack; its life ends
  // through Release.
  ~OstShellExt();

  int GetDBPath();
  void GetCommands();
  void AddCommand(int group, const ostCommand& command);

  // Starts at one: the creator owns this first reference and has to release it.
  std::atomic<ostp::ULONG> refs_{1};
  int menuGroup_ = 0;
  const char16_t* menuText_ = u"&Ostrel";
  ostp::BitmapHandle menuBitmap_ = nullptr;  // bitmap resource 101 of the module, or null
  std::list<std::u16string> paths_;
  // InvokeCommand spends this list even when it refuses the verb, so a second call fails; a null
  // record leaves it in place.
  std::vector<ostCommand> commands_;
  // Combined TypeMask bits: an encrypted file and a folder give 1 | 4 = 5.
  int typeMask_ = 0;
  char dbPath_[kMaxPath] = {};
  char16_t dataDir_[kMaxPath] = {};
  // A counted reference, released when SetSelection replaces it or is given null.
  ostp::IShellItemArray* selection_ = nullptr;
};

}  // namespace ostshell
