#pragma once
// The file manager's side of a context-menu extension: the selection handed to it (a data
// object offering the selected paths, or an array of shell items), the menu it fills, the
// invoke record, and the interfaces of a context-menu handler and of a command object.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostplatform/com.h"
#include "ostplatform/msgbox.h"

namespace ostp {

constexpr IID IID_IDataObject{0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IContextMenu{0x000214E4, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IShellExtInit{0x000214E8, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IShellItem{0x43826D1E, 0xE718, 0x42EE, {0xBC, 0x55, 0xA1, 0xE2, 0x61, 0xC3, 0x7B, 0xFE}};
constexpr IID IID_IShellItemArray{0xB63EA76D, 0x1F85, 0x456F, {0xA1, 0x9C, 0x48, 0x15, 0x9E, 0xFA, 0x85, 0x8B}};
constexpr IID IID_IEnumShellItems{0x70629033, 0xE363, 0x4A28, {0xA5, 0x67, 0x0D, 0xB7, 0x80, 0x06, 0xE6, 0xD7}};
constexpr IID IID_IExecuteCommand{0x7F9185B0, 0xCB92, 0x43C5, {0x80, 0xA9, 0x92, 0x27, 0x7A, 0x4F, 0x7B, 0x54}};
constexpr IID IID_IObjectWithSelection{0x1C9CD5BB, 0x98E9, 0x4491, {0xA6, 0x0F, 0x31, 0xAA, 0xCC, 0x72, 0xB8, 0x3C}};
constexpr IID IID_IInitializeCommand{0x85075ACF, 0x231F, 0x40EA, {0x96, 0x10, 0xD2, 0x6B, 0x7B, 0x58, 0xF6, 0x38}};

// ---- The menu model: a menu records the entries inserted into it.

using BitmapHandle = void*;

struct MenuItem {
  bool separator = false;
  std::u16string text;
  unsigned id = 0;
  struct Menu* submenu = nullptr;  // owned by the item's menu
  BitmapHandle bitmap = nullptr;
};

struct Menu {
  std::vector<MenuItem> items;
  ~Menu();
};
using HMENU = Menu*;

HMENU CreatePopupMenu();
// Destroys menu and the sub-menus of its items.
void DestroyMenu(HMENU menu);
// Inserts item before position (at the end when position is past it). Returns 0 or a Win32
// error: kErrorInvalidMenuHandle for a null menu.
uint32_t InsertMenuItem(HMENU menu, unsigned position, const MenuItem& item);

// ---- Bitmaps for menu items.

// A picture of width by height pixels, rows from top to bottom, each pixel 0xAARRGGBB.
struct Bitmap {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<uint32_t> pixels;
};

constexpr unsigned LR_LOADTRANSPARENT = 0x20;
constexpr unsigned LR_DEFAULTSIZE = 0x40;

// A module's bitmap resources are files shipped beside it: resource id of the module
// "<folder>/<name>.<extension>" is the bitmap file "<folder>/<name>.res/<id>.bmp".
std::string BitmapResourcePath(const std::string& modulePath, unsigned id);
// Reads a bitmap file (uncompressed, 1, 4, 8, 24 or 32 bits per pixel) at its own size. With
// LR_LOADTRANSPARENT every pixel of the top-left pixel's colour becomes transparent; every other
// pixel is opaque. Null when the file is missing, damaged or of another kind.
BitmapHandle LoadBitmapFile(const std::string& path, unsigned flags);
// LoadBitmapFile on bitmap resource id of the module at modulePath.
BitmapHandle LoadBitmapResource(const std::string& modulePath, unsigned id, unsigned flags);
// The picture of a loaded bitmap (null for a null handle).
const Bitmap* BitmapOf(BitmapHandle bitmap);
// Frees a loaded bitmap; a null handle is ignored.
void DeleteBitmap(BitmapHandle bitmap);

// ---- Selections.

// A data object; the one format a context-menu handler reads is the list of dropped paths.
class IDataObject : public IUnknown {
 public:
  // The selected paths, in selection order (an entry may be empty: a position that yields no
  // path). A failed result (E_FAIL) when the object offers no path list.
  virtual HRESULT GetDropFiles(std::vector<std::u16string>* files) = 0;

 protected:
  ~IDataObject() = default;
};

enum SIGDN : uint32_t { SIGDN_NORMALDISPLAY = 0, SIGDN_FILESYSPATH = 0x80058000u };

class IShellItem : public IUnknown {
 public:
  // The name of the item of the given kind, in task memory (taskMemFree) owned by the caller.
  virtual HRESULT GetDisplayName(SIGDN kind, char16_t** name) = 0;

 protected:
  ~IShellItem() = default;
};

class IEnumShellItems : public IUnknown {
 public:
  // Hands out up to count items (each with a reference); S_OK when all count were given.
  virtual HRESULT Next(ULONG count, IShellItem** items, ULONG* fetched) = 0;

 protected:
  ~IEnumShellItems() = default;
};

class IShellItemArray : public IUnknown {
 public:
  virtual HRESULT EnumItems(IEnumShellItems** items) = 0;

 protected:
  ~IShellItemArray() = default;
};

class IPropertyBag : public IUnknown {
 protected:
  ~IPropertyBag() = default;
};

// ---- The handler's interfaces.

class IShellExtInit : public IUnknown {
 public:
  virtual HRESULT Initialize(const void* folder, IDataObject* data, void* key) = 0;

 protected:
  ~IShellExtInit() = default;
};

constexpr unsigned CMF_NORMAL = 0x0;
constexpr unsigned CMF_DEFAULTONLY = 0x1;
constexpr unsigned CMF_EXPLORE = 0x4;
constexpr unsigned CMF_ITEMMENU = 0x80;

struct CMINVOKECOMMANDINFO {
  uint32_t cbSize = sizeof(CMINVOKECOMMANDINFO);
  uint32_t fMask = 0;
  WindowHandle hwnd = nullptr;
  // A verb text, or a menu offset in the low 16 bits of an otherwise zero pointer (see
  // MakeIntVerb).
  const char* lpVerb = nullptr;
  const char* lpParameters = nullptr;
  const char* lpDirectory = nullptr;
  int nShow = 0;
};
inline const char* MakeIntVerb(unsigned offset) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(offset & 0xFFFF));
}
inline bool IsIntVerb(const char* verb) { return (reinterpret_cast<uintptr_t>(verb) >> 16) == 0; }

class IContextMenu : public IUnknown {
 public:
  virtual HRESULT QueryContextMenu(HMENU menu, unsigned indexMenu, unsigned idCmdFirst, unsigned idCmdLast,
                                   unsigned flags) = 0;
  virtual HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) = 0;
  virtual HRESULT GetCommandString(uintptr_t idCmd, unsigned type, unsigned* reserved, char* name,
                                   unsigned size) = 0;

 protected:
  ~IContextMenu() = default;
};

struct POINT {
  long x = 0;
  long y = 0;
};

class IExecuteCommand : public IUnknown {
 public:
  virtual HRESULT SetKeyState(uint32_t keyState) = 0;
  virtual HRESULT SetParameters(const char16_t* parameters) = 0;
  virtual HRESULT SetPosition(POINT point) = 0;
  virtual HRESULT SetShowWindow(int show) = 0;
  virtual HRESULT SetNoShowUI(int noShowUI) = 0;
  virtual HRESULT SetDirectory(const char16_t* directory) = 0;
  virtual HRESULT Execute() = 0;

 protected:
  ~IExecuteCommand() = default;
};

class IObjectWithSelection : public IUnknown {
 public:
  virtual HRESULT SetSelection(IShellItemArray* items) = 0;
  virtual HRESULT GetSelection(REFIID iid, void** out) = 0;

 protected:
  ~IObjectWithSelection() = default;
};

class IInitializeCommand : public IUnknown {
 public:
  virtual HRESULT Initialize(const char16_t* commandName, IPropertyBag* bag) = 0;

 protected:
  ~IInitializeCommand() = default;
};

}  // namespace ostp
