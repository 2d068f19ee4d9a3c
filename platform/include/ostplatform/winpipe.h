#pragma once
// Named pipes ("\\server\pipe\name") as Unix domain stream sockets. Every pipe name maps to a
// socket file "<pipe folder>/<name>" whatever the server part says (only local pipes exist
// here). The pipe folder is $OST_PIPE_DIR, else "/tmp/ostplatform-pipes-<uid>".
#include <cstdint>
#include <string>
#include <string_view>

#include "ostplatform/winerror.h"
#include "ostplatform/winfile.h"

namespace ostp {

// Longer than two characters, two '\' (or '/'), a server name of at least one character,
// then "\pipe\" compared without case.
bool isPipeName(std::u16string_view name);
// The socket file of a pipe name: empty when it is no pipe name, names "." or "..", or when
// the pipe folder is not a plain folder of this user or root closed to others' writes (the
// pipe calls then fail with 5).
std::string pipeSocketPath(std::u16string_view name);

// Waits up to timeoutMs for the pipe's server to listen: false with 2 when no such pipe
// appeared in that time.
bool waitNamedPipe(std::u16string_view name, uint32_t timeoutMs);

// Server side, for the services the toolkit talks to and for tests: listen on the pipe name,
// then accept one client at a time. Handles are closed with closeFile.
FileHandle createPipeServer(std::u16string_view name);
FileHandle acceptPipeClient(FileHandle server);

}  // namespace ostp
