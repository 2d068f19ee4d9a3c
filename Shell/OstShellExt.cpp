/*
 * Implements the right-click menu and the double-click command as one COM object. For the menu,
 * Initialize collects the selected paths and a mask of their kinds, QueryContextMenu has
 * GetCommands turn the mask into commands_ and draws that list, and InvokeCommand uses the chosen
 * offset as an index into the same list. For a double click, SetSelection stores the items and
 * Execute reads their paths and runs the open command. Both routes end in
 * ShellRequest::ProcessCommand, and a request that fails is shown to the user. The COM methods
 * that do real work catch exceptions, which must not reach the caller.
 */
#include "OstShellExt.h"

#include <sqlite3.h>

#include <cstring>

#include "Log.h"
#include "ShellModule.h"
#include "ostplatform/taskmem.h"
#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"

namespace ostshell {

namespace {

// The bitmap resource of the top menu item.
constexpr unsigned kMenuBitmap = 101;

// The ids used, entries and top item, are returned in the 16 bits of the result's code.
constexpr size_t kMaxMenuEntries = 0xFFFF - 1;

// GetCommands reads the columns by position, so their order here must match its indexes 0 to 3;
// displayidx sets the order of the entries in the menu.
constexpr const char* kQuery = "SELECT cmd, display, supports, rejects FROM command ORDER BY displayidx";

ostCommand separator() {
  ostCommand s;
  s.cmd = "---";
  return s;
}
// The marker is the command text itself, so a database row whose cmd is "---" is drawn as a
// separator too.
bool isSeparator(const ostCommand& c) { return c.cmd == "---"; }

ostCommand builtIn(const char* cmd, const char16_t* display, int supports, int rejects, bool askwhere) {
  ostCommand c;
  c.cmd = cmd;
  c.display = display;
  c.supports = supports;
  c.rejects = rejects;
  c.askwhere = askwhere;
  return c;
}

// A verb for a log line: its text, or "#<offset>" for a menu offset.
std::string verbText(const char* verb) {
  // An integer verb is a small number stored in the pointer; reading it as text would dereference
  // an invalid address.
  if (ostp::IsIntVerb(verb)) return "#" + std::to_string(reinterpret_cast<uintptr_t>(verb));
  return verb;
}

}  // namespace

OstShellExt::OstShellExt() {
  ModuleAddRef();
  menuBitmap_ = ostp::LoadBitmapResource(ModulePath(), kMenuBitmap, ostp::LR_DEFAULTSIZE | ostp::LR_LOADTRANSPARENT);
  // Must come before the first log line, which would otherwise go out before the root logger has
  // been given its appender.
  SetUpLogging(dataDir_);
  OSTLOG(ShellExtLog(), INFO, "*************************** OstShellExt startup *********************************");
}

OstShellExt::~OstShellExt() {
  OSTLOG(ShellExtLog(), INFO, "*************************** OstShellExt exit *********************************");
  ostp::DeleteBitmap(menuBitmap_);
  if (selection_) selection_->Release();
  // Released last, so the module stays counted as in use during the clean-up above.
  ModuleRelease();
}

ostp::HRESULT OstShellExt::QueryInterface(ostp::REFIID iid, void** out) {
  // Each interface is a separate base at its own place in the object, so the table pairs every id
  // with the offset that yields the right pointer.
  const ostp::QITAB table[] = {
      {&ostp::IID_IContextMenu, ostp::qiOffset<ostp::IContextMenu>(this)},
      {&ostp::IID_IShellExtInit, ostp::qiOffset<ostp::IShellExtInit>(this)},
      {&ostp::IID_IExecuteCommand, ostp::qiOffset<ostp::IExecuteCommand>(this)},
      {&ostp::IID_IObjectWithSelection, ostp::qiOffset<ostp::IObjectWithSelection>(this)},
      {&ostp::IID_IInitializeCommand, ostp::qiOffset<ostp::IInitializeCommand>(this)},
      {nullptr, 0},
  };
  return ostp::QISearch(this, table, iid, out);
}

ostp::ULONG OstShellExt::AddRef() { return refs_.fetch_add(1) + 1; }

ostp::ULONG OstShellExt::Release() {
  const ostp::ULONG left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

ostp::HRESULT OstShellExt::Initialize(const void*, ostp::IDataObject* data, void*) {
  if (data == nullptr) return ostp::E_INVALIDARG;
  try {
    OSTLOG(ShellExtLog(), INFO, "Init right click handler");
    typeMask_ = 0;
    std::vector<std::u16string> files;
    if (ostp::FAILED(data->GetDropFiles(&files))) return ostp::E_FAIL;
    for (const std::u16string& path : files) {
      if (path.empty()) continue;
      // Once every kind is present, further paths cannot change the mask.
      if (typeMask_ != 7) {
        OSTLOG(ShellExtLog(), DEBUG, "Selected path: %s", Narrow(path).c_str());
        typeMask_ |= PathTypeBit(path);
      }
      // Every non-empty path is kept, including those whose kind was no longer looked up; the
      // commands work on the whole list.
      paths_.push_back(path);
    }
    return paths_.empty() ? ostp::E_INVALIDARG : ostp::S_OK;
  } catch (...) {
    return ostp::E_FAIL;
  }
}

int OstShellExt::GetDBPath() {
  char16_t folder[kMaxPath];
  if (!ReadEnvironment("LocalAppData", folder)) {
    OSTLOG(ShellExtLog(), ERROR, "attempted localappdata retrieval but failed");
    return 0;
  }
  // The parent folder has to be handled before its child, so the order of the two names matters.
  for (const std::u16string_view sub : {std::u16string_view(u"/Ostrel"), std::u16string_view(u"/Data")})
    if (!CreateSubDir(folder, kMaxPath, sub.data(), sub.size(), 1)) return 0;
  std::string path;
  if (!ostp::encodeUtf8(folder, path)) return 0;
  path += "/appconfig.db";
  // Measured in bytes after the conversion, since UTF-8 can need more bytes than the wide path had
  // units; the + 1 is the terminator.
  if (path.size() + 1 > sizeof dbPath_) return 0;
  std::memcpy(dbPath_, path.c_str(), path.size() + 1);
  return 1;
}

// Fills commands_ in menu order: database rows as group 1, then the built-in entries as groups 2
// to 4. A database that is absent or cannot be read costs only group 1.
void OstShellExt::GetCommands() {
  sqlite3* db = nullptr;
  // The application owns its database: the extension only reads it, and never creates it.
  if (GetDBPath() && sqlite3_open_v2(dbPath_, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, kQuery, -1, &query, nullptr) == SQLITE_OK) {
      while (sqlite3_step(query) == SQLITE_ROW) {
        const int supports = sqlite3_column_int(query, 2);
        const int rejects = sqlite3_column_int(query, 3);
        // A row must share a kind with the selection. Beyond that, a selection of 1 or 5 hides
        // rows that support kind 2, and a selection of 6 hides rows that do not. Example: mask 5
        // and supports 7 overlap, yet the row is dropped because 7 contains 2.
        if ((typeMask_ & supports) == 0) continue;
        if ((typeMask_ == 1 || typeMask_ == 5) && (supports & 2)) continue;
        if (typeMask_ == 6 && !(supports & 2)) continue;
        // One rejected kind anywhere in the selection is enough to hide the row.
        if (typeMask_ & rejects) continue;
        ostCommand row;
        row.supports = supports;
        row.rejects = rejects;
        row.custom = true;
        if (const auto* cmd = sqlite3_column_text(query, 0)) row.cmd = reinterpret_cast<const char*>(cmd);
        if (const auto* display = static_cast<const char16_t*>(sqlite3_column_text16(query, 1))) row.display = display;
        AddCommand(1, row);
      }
    }
    sqlite3_finalize(query);
  }
  // Runs on every path: SQLite can hand back a handle even when opening fails, and closing a null
  // one does nothing.
  sqlite3_close(db);

  // Built-in entries are chosen by these conditions alone; AddCommand does not test their supports
  // and rejects. Example: a single path with mask 1 and no database rows gives fileedit,
  // filedecrypt, a separator and URI.
  const int mask = typeMask_;
  const bool single = paths_.size() == 1;
  if ((mask & 2) || mask == 4) {
    AddCommand(2, builtIn("adhoc", u"&Encrypt", 7, 0, false));
    AddCommand(2, builtIn("adhoc", u"Encrypt &To....", 7, 0, true));
  }
  if (mask == 1) AddCommand(3, builtIn("fileedit", u"&Open/Edit", 1, -2, false));
  if ((mask & 1) || mask == 4) AddCommand(3, builtIn("filedecrypt", u"De&crypt To...", 5, 0, true));
  if (mask == 1 && single) AddCommand(4, builtIn("URI", u"&Manage Access", 1, -2, false));
  if (mask == 4 && single) AddCommand(4, builtIn("createlocker", u"Create Locker", 4, -5, false));
  OSTLOG(ShellExtLog(), DEBUG, "built menu len=%d for types 0x%x", int(commands_.size()), unsigned(typeMask_));
}

void OstShellExt::AddCommand(int group, const ostCommand& command) {
  if (group != menuGroup_) {
    // Group 0 means that nothing has been added yet, so the menu does not open with a separator.
    // Separators arise only when a later group really adds an entry, so an empty group leaves no
    // double line.
    if (menuGroup_ != 0) commands_.push_back(separator());
    menuGroup_ = group;
  }
  commands_.push_back(command);
}

ostp::HRESULT OstShellExt::QueryContextMenu(ostp::HMENU menu, unsigned indexMenu, unsigned idCmdFirst,
                                            unsigned idCmdLast, unsigned flags) {
  try {
    OSTLOG(ShellExtLog(), INFO, "QueryContextMenu: uFlags=x%x", flags);
    if (!(flags & (ostp::CMF_EXPLORE | ostp::CMF_ITEMMENU))) {
      OSTLOG(ShellExtLog(), DEBUG, "Not an explorer context menu request - exiting QueryContextMenu");
      return ostp::MAKE_HRESULT(0, 0, 0);
    }
    if (flags & ostp::CMF_DEFAULTONLY) {
      OSTLOG(ShellExtLog(), DEBUG, "Query for default");
      return ostp::MAKE_HRESULT(0, 0, 0);
    }
    OSTLOG(ShellExtLog(), INFO, "Query for menu");
    GetCommands();
    // Every id from idCmdFirst to idCmdLast is ours, and no other: the entries and the top item
    // (which takes the id after the last entry) must fit, so the entries that do not are left out.
    // The result carries the number of ids used in 16 bits, which bounds the entries too.
    size_t room = idCmdLast > idCmdFirst ? size_t(idCmdLast - idCmdFirst) : 0;
    if (room > kMaxMenuEntries) room = kMaxMenuEntries;
    // Example: ids 100 to 104 leave room for four entries plus the top item. With room for three,
    // the list fileedit, filedecrypt, separator, URI is cut after the separator, which is then
    // removed as well.
    if (commands_.size() > room) {
      commands_.resize(room);
      while (!commands_.empty() && isSeparator(commands_.back())) commands_.pop_back();
    }
    if (commands_.empty()) {
      OSTLOG(ShellExtLog(), DEBUG, "Nothing generated");
      return ostp::MAKE_HRESULT(0, 0, 0);
    }
    ostp::HMENU popup = ostp::CreatePopupMenu();
    if (popup == nullptr) return ostp::HRESULT_FROM_WIN32(ostp::kErrorNotEnoughMemory);
    // Position, id offset and index in commands_ are the same number, and separators use one too.
    // InvokeCommand depends on this to find the entry, so no element may be skipped here.
    for (size_t p = 0; p < commands_.size(); ++p) {
      ostp::MenuItem item;
      item.id = idCmdFirst + unsigned(p);
      if (isSeparator(commands_[p])) {
        item.separator = true;
        if (const uint32_t err = ostp::InsertMenuItem(popup, unsigned(p), item)) {
          ostp::DestroyMenu(popup);
          return ostp::HRESULT_FROM_WIN32(err);
        }
      } else {
        item.text = commands_[p].display;
        ostp::InsertMenuItem(popup, unsigned(p), item);
      }
    }
    ostp::MenuItem top;
    top.id = idCmdFirst + unsigned(commands_.size());
    top.submenu = popup;
    top.text = menuText_;
    top.bitmap = menuBitmap_;
    // Until this insertion succeeds the popup belongs to this method and has to be destroyed on
    // failure; afterwards it hangs from the caller's menu, so the failure path below leaves it
    // alone.
    if (const uint32_t err = ostp::InsertMenuItem(menu, indexMenu, top)) {
      ostp::DestroyMenu(popup);
      return ostp::HRESULT_FROM_WIN32(err);
    }
    ostp::MenuItem line;
    line.separator = true;
    if (const uint32_t err = ostp::InsertMenuItem(menu, indexMenu + 1, line)) return ostp::HRESULT_FROM_WIN32(err);
    // The code part is the number of ids used, not an error: four entries and the top item return
    // 5.
    return ostp::MAKE_HRESULT(0, 0, uint32_t(commands_.size() + 1));
  } catch (...) {
    return ostp::E_FAIL;
  }
}

ostp::HRESULT OstShellExt::InvokeCommand(ostp::CMINVOKECOMMANDINFO* info) {
  try {
    if (info == nullptr) {
      OSTLOG(ShellExtLog(), INFO, "Invoke command without a command record");
      return ostp::E_INVALIDARG;
    }
    const char* verb = info->lpVerb;
    if (commands_.empty()) {
      OSTLOG(ShellExtLog(), INFO, "Command invoked on empty command list - %s", verbText(verb).c_str());
      return ostp::E_FAIL;
    }
    const auto value = reinterpret_cast<uintptr_t>(verb);
    OSTLOG(ShellExtLog(), INFO, "Invoke command - command list len=%d", int(commands_.size()));
    OSTLOG(ShellExtLog(), INFO, "lpVerb = x%lx, command=%d", static_cast<unsigned long>(value), int(value & 0xFFFF));
    ostp::HRESULT result = ostp::S_OK;
    // The verb must be known to be a number before it is compared. The top item's own offset
    // equals commands_.size() and so counts as out of range.
    if (ostp::IsIntVerb(verb) && value < commands_.size()) {
      const ostCommand command = commands_[value];
      OSTLOG(ShellExtLog(), INFO, "processing user request to %s", Narrow(command.display).c_str());
      ShellRequest request;
      if (request.ProcessCommand(&command, paths_)) {
        OSTLOG(ShellExtLog(), INFO, "user request to %s succeeded", Narrow(command.display).c_str());
      } else {
        // The user has been told about the failure here, so result stays S_OK; E_FAIL is kept for
        // verbs that match no entry.
        ShowError(info->hwnd, request.ErrorText().c_str());
        OSTLOG(ShellExtLog(), ERROR, "request failed %s", Narrow(request.ErrorText()).c_str());
      }
    } else {
      OSTLOG(ShellExtLog(), INFO, "Command out of range - as string = %s", verbText(verb).c_str());
      result = ostp::E_FAIL;
    }
    // The list serves one invocation: another one without a new menu query finds it empty and
    // fails.
    commands_.clear();
    return result;
  } catch (...) {
    OSTLOG(ShellExtLog(), INFO, "Exception in InvokeCommand caused abort");
    return ostp::E_FAIL;
  }
}

// No help text or verb name is offered for any entry.
ostp::HRESULT OstShellExt::GetCommandString(uintptr_t, unsigned, unsigned*, char*, unsigned) {
  return ostp::E_INVALIDARG;
}

ostp::HRESULT OstShellExt::Execute() {
  try {
    OSTLOG(ShellExtLog(), INFO, "Doubleclick execute");
    const ostCommand open = OpenCommand();
    if (selection_ == nullptr) return ostp::E_UNEXPECTED;
    ostp::IEnumShellItems* items = nullptr;
    const ostp::HRESULT hr = selection_->EnumItems(&items);
    if (ostp::FAILED(hr)) return hr;
    ostp::IShellItem* item = nullptr;
    // Items are fetched one at a time and each is released here. Those without a file system path
    // add nothing to paths_, and a returned name is freed by this loop.
    while (items->Next(1, &item, nullptr) == ostp::S_OK && item != nullptr) {
      char16_t* name = nullptr;
      if (ostp::SUCCEEDED(item->GetDisplayName(ostp::SIGDN_FILESYSPATH, &name)) && name != nullptr) {
        paths_.emplace_back(name);
        ostp::taskMemFree(name);
      }
      item->Release();
      item = nullptr;
    }
    items->Release();
    ShellRequest request;
    if (request.ProcessCommand(&open, paths_)) {
      OSTLOG(ShellExtLog(), INFO, "Double click request succeeded");
    } else {
      ShowError(nullptr, request.ErrorText().c_str());
      OSTLOG(ShellExtLog(), ERROR, "Double click request failed ");
    }
    return ostp::S_OK;
  } catch (...) {
    return ostp::E_FAIL;
  }
}

ostp::HRESULT OstShellExt::SetSelection(ostp::IShellItemArray* items) {
  try {
    OSTLOG(ShellExtLog(), INFO, "Doubleclick set selection");
  } catch (...) {
  }
  // The new array is referenced before the old one is released, so setting the same array again
  // cannot destroy it in between. A null argument just clears the selection.
  if (items) items->AddRef();
  if (selection_) selection_->Release();
  selection_ = items;
  return ostp::S_OK;
}

ostp::HRESULT OstShellExt::GetSelection(ostp::REFIID iid, void** out) {
  try {
    OSTLOG(ShellExtLog(), INFO, "Doubleclick get selection");
  } catch (...) {
  }
  if (selection_) return selection_->QueryInterface(iid, out);
  // With no selection the caller still gets a defined null pointer along with the error.
  if (out) *out = nullptr;
  return ostp::E_NOINTERFACE;
}

// Accepts the call so that activation can go on, but keeps nothing from the command name or the
// property bag.
ostp::HRESULT OstShellExt::Initialize(const char16_t*, ostp::IPropertyBag*) {
  try {
    OSTLOG(ShellExtLog(), INFO, "IInitializeCommand ");
    OSTLOG(ShellExtLog(), INFO, "Command is ");
  } catch (...) {
  }
  return ostp::S_OK;
}

}  // namespace ostshell
