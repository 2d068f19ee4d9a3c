#pragma once
// Local message sockets (Unix domain, SOCK_SEQPACKET): each send arrives as one message, as
// through a message-mode pipe, and an open descriptor can travel with a message. A client
// talks only to a peer it can trust: the socket's folder and the listening process must both
// belong to the expected user. Failures answer false (or kInvalidHandle) and leave a Win32
// error number in lastError().
#include <cstdint>
#include <string>
#include <string_view>

#include "ostplatform/winfile.h"

namespace ostp {

// Connects to the socket file at path (a native path). Refused with 5 when the folder that
// holds it is not a folder of ownerUid closed to other users' writes, or when the process
// listening on it does not run as ownerUid; 2 when there is no socket file or nobody listens.
FileHandle connectMessageSocket(const std::string& path, uint32_t ownerUid);
// Sends one message; with passFd >= 0 that descriptor goes along with it.
bool sendMessage(FileHandle socket, const void* data, uint32_t size, int passFd);
// Receives one message of at most capacity bytes into buffer (a longer one is cut). A peer
// that went away fails with 109.
bool receiveMessage(FileHandle socket, void* buffer, uint32_t capacity, uint32_t* size);
// Opens an existing regular file for writing without following a link at its end, to hand
// to another process (5 for a link or anything but a regular file). Closed with closeFile.
FileHandle openFileForHandOver(std::u16string_view path);

}  // namespace ostp
