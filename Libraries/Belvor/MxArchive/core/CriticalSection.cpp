/*
 * Turns a failed lock of the recursive mutex into a result code, so that lock can be noexcept.
 */
#include "core/CriticalSection.h"

#include <cerrno>
#include <system_error>

uint32_t CriticalSection::lock() noexcept {
  try {
    mutex_.lock();
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value() == EAGAIN || e.code().value() == ENOMEM ? 0x8007000Eu : 0x80004005u;
  } catch (...) {
    return 0x80004005u;
  }
}

void CriticalSection::unlock() noexcept { mutex_.unlock(); }
