#pragma once
// Runs part of a test in a child process whose address space may hardly grow: how code
// behaves when memory runs out, without taking it from the test program. The sanitizers'
// allocators do not keep to such a limit; tests that use this skip under them.
#include <cstddef>
#include <functional>

namespace ostp::test {

struct ChildEnd {
  bool exited = false;  // false: a signal ended the child
  int status = -1;      // its exit code, or the signal that ended it
};

// Forks. The child limits its address space to what it holds plus room bytes; with fill, it
// then takes every block of 24 bytes and more that the allocator can still hand out; then it
// exits with body's answer (2 when the limit could not be set). The parent waits for it.
ChildEnd runWithAddressRoom(size_t room, bool fill, const std::function<int()>& body);

}  // namespace ostp::test
