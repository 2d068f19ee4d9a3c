#include "ostplatform/shell.h"

#include <new>

#include "ostplatform/winerror.h"

namespace ostp {

Menu::~Menu() {
  for (MenuItem& item : items) delete item.submenu;
}

HMENU CreatePopupMenu() { return new (std::nothrow) Menu(); }

void DestroyMenu(HMENU menu) { delete menu; }

uint32_t InsertMenuItem(HMENU menu, unsigned position, const MenuItem& item) {
  if (menu == nullptr) return kErrorInvalidMenuHandle;
  const size_t at = position < menu->items.size() ? position : menu->items.size();
  menu->items.insert(menu->items.begin() + std::ptrdiff_t(at), item);
  return kErrorSuccess;
}

}  // namespace ostp
