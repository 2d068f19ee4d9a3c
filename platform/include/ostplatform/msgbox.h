#pragma once
// Message boxes. A program with a user interface installs a handler that shows the box and
// returns the button chosen; without one the box is written to standard error and answered
// as if it had been closed (IDCANCEL, or IDOK for a box that has only an OK button).
#include <functional>
#include <string>
#include <string_view>

namespace ostp {

using WindowHandle = void*;

constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

using MessageBoxHandler =
    std::function<int(WindowHandle owner, std::u16string_view text, std::u16string_view caption, unsigned type)>;

// Installs handler (an empty one removes it) and returns the one it replaces.
MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler);
int messageBox(WindowHandle owner, std::u16string_view text, std::u16string_view caption, unsigned type);

}  // namespace ostp
