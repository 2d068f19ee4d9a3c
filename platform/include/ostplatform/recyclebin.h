#pragma once
// The recycle bin of the desktop: the shell's file operation for deletions, and the trash
// folders of the desktop's trash convention behind it. An item on the volume of the home
// trash ($XDG_DATA_HOME/Trash, by default ~/.local/share/Trash) goes there; an item on any
// other volume goes to "$topdir/.Trash-$uid" at the top of its own volume. Each trashed item
// gets an info file ("[Trash Info]", its percent-encoded original path and the deletion date)
// so that the desktop's trash tools list it and can put it back. Items are moved, never
// copied: an item that cannot be moved within its volume is not trashed.
#include <cstdint>
#include <string>
#include <string_view>

namespace ostp {

// The shell's file operation, as far as deletions go.
constexpr uint32_t FO_DELETE = 3;
constexpr uint16_t FOF_NOCONFIRMATION = 0x0010;
constexpr uint16_t FOF_ALLOWUNDO = 0x0040;

struct ShFileOpStruct {
  void* hwnd = nullptr;
  uint32_t wFunc = 0;
  // Paths, each ended by a zero character, the list ended by one more.
  std::u16string pFrom;
  std::u16string pTo;
  uint16_t fFlags = 0;
  bool fAnyOperationsAborted = false;
};

// FO_DELETE of every path in pFrom: to the trash with FOF_ALLOWUNDO, else removed with
// everything below it. 0 when every path went; otherwise the Win32 error of the first that
// did not (the rest are not tried). Any other function gives kErrorInvalidParameter.
int shFileOperation(ShFileOpStruct& op);

// Where a trashed item went.
struct TrashedItem {
  std::string file;      // the item inside the trash's "files" folder
  std::string infoFile;  // its ".trashinfo" file
};

// Moves the item (a link itself, not its target) into the trash of its volume. 0 on success,
// otherwise the errno of the failure; the item is then where it was and no info file is left.
int moveToTrash(std::u16string_view path, TrashedItem* out = nullptr);

// The home trash folder: $XDG_DATA_HOME/Trash when that variable holds an absolute path,
// else $HOME/.local/share/Trash. Empty when neither can be found.
std::string homeTrashFolder();

// The path text as a trash info file carries it: every byte other than letters, digits,
// "-", "_", ".", "~" and "/" as "%" and two upper-case hex digits.
std::string trashPercentEncode(std::string_view path);

}  // namespace ostp
