/*
 * Passes message boxes to a handler that can be installed at run time, or prints them to standard
 * error when there is none.
 */
#include "ostplatform/msgbox.h"

#include <cstdio>
#include <mutex>

#include "ostplatform/utf.h"

namespace ostp {

namespace {
std::mutex handlerLock;
MessageBoxHandler& currentHandler() {
  static MessageBoxHandler handler;
  return handler;
}
}  // namespace

// Returns the handler that was set before, so a caller can put it back later.
MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler) {
  std::lock_guard<std::mutex> guard(handlerLock);
  std::swap(currentHandler(), handler);
  return handler;
}

int messageBox(WindowHandle owner, std::u16string_view text, std::u16string_view caption, unsigned type) {
  MessageBoxHandler handler;
  {
    std::lock_guard<std::mutex> guard(handlerLock);
    // Copied under the lock but called after its release, so a handler may itself call into this
    // file without deadlock.
    handler = currentHandler();
  }
  if (handler) return handler(owner, text, caption, type);
  std::string text8, caption8;
  if (!encodeUtf8(text, text8)) text8 = "(text not shown: invalid UTF-16)";
  if (!encodeUtf8(caption, caption8)) caption8.clear();
  std::fprintf(stderr, "[%s] %s\n", caption8.c_str(), text8.c_str());
  std::fflush(stderr);
  // Nobody can choose here, so a box with more than an OK button counts as cancelled.
  return (type & 0xF) == MB_OK ? IDOK : IDCANCEL;
}

}  // namespace ostp
