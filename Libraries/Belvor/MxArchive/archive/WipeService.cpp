/*
 * Asks a separate service over a local message socket to overwrite a file, and returns the outcome
 * as a status. requestServiceWipe copies the settings, connects, sends one request together with
 * an open handle of the file, and reads replies until one is not a progress message or the channel
 * ends. A failure up to and including the send is reported to the context as a single event; after
 * that the context gets a begin, any progress and an end.
 */
#include "archive/WipeService.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "MxArchive/MxException.h"
#include "MxArchive/MxFileWipe.h"
#include "archive/ArchiveContext.h"
#include "ostplatform/msgsocket.h"
#include "ostplatform/winerror.h"

namespace {

// Guards the one settings object, which is copied in and out whole, so a running request keeps the
// values it started with.
std::mutex settingsLock;
WipeServiceSettings& settingsStore() {
  static WipeServiceSettings settings;
  return settings;
}

constexpr uint8_t kRequest[4] = {'M', 'x', 0x73, 0x01};
constexpr uint8_t kFinal[4] = {'M', 'x', 0x73, 0x02};
constexpr uint8_t kProgress[4] = {'M', 'x', 0x73, 0x03};
constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kDigestSize = 20;
constexpr uint32_t kFinalSize = 8;
constexpr uint32_t kProgressSize = 24;

void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
uint32_t get32(const uint8_t* p) {
  // The top byte is widened first because shifting a byte of 0x80 or more by 24 would overflow a
  // signed int; the lower three fit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t get64(const uint8_t* p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }

// The payload is built first because the digest in front covers all of it. A path of 3 units gives
// 2 + 4 + 2 + 6 + 2 = 16 payload bytes and, with 4 marker and 20 digest bytes, a request of 40.
std::vector<uint8_t> buildRequest(const char16_t* path, bool progressWanted, uint32_t kind) {
  std::vector<uint8_t> payload;
  put16(payload, 1);
  put32(payload, progressWanted ? 1 : 0);
  put16(payload, kind & 0xFFFF);
  for (const char16_t* c = path; *c; ++c) put16(payload, *c);
  put16(payload, 0);

  std::vector<uint8_t> request(kRequest, kRequest + 4);
  uint8_t digest[EVP_MAX_MD_SIZE] = {};
  unsigned int digestLength = 0;
  EVP_Digest(payload.data(), payload.size(), digest, &digestLength, EVP_sha1(), nullptr);
  request.insert(request.end(), digest, digest + kDigestSize);
  request.insert(request.end(), payload.begin(), payload.end());
  return request;
}

bool unitFilePresent(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Closes the handle on every way out of the scope. A copy would close it a second time, so objects
// are built in place.
struct HandleCloser {
  ostp::FileHandle handle;
  ~HandleCloser() {
    if (handle != ostp::kInvalidHandle) ostp::closeFile(handle);
  }
};

}  // namespace

WipeServiceSettings wipeServiceSettings() {
  std::lock_guard<std::mutex> hold(settingsLock);
  return settingsStore();
}

void setWipeServiceSettings(const WipeServiceSettings& settings) {
  std::lock_guard<std::mutex> hold(settingsLock);
  settingsStore() = settings;
}

uint32_t requestServiceWipe(ArchiveContext* context, MxObject* sender, MxObject* item,
                            const char16_t* path, uint32_t kind) {
  const WipeServiceSettings settings = wipeServiceSettings();
  // Reports the status to the context, if there is one, and hands it back, so each early exit is a
  // single return.
  auto unreachable = [&](uint32_t status) {
    if (context) context->notifyEvent(sender, item, MX_OP_WIPE_FILE, path, status);
    return status;
  };
  if (!path) return unreachable(MxWipeStatus::ChannelFailed);

  // 1, 2. A service we can trust, or none.
  HandleCloser socket{ostp::connectMessageSocket(settings.socketPath, settings.serviceUid)};
  if (socket.handle == ostp::kInvalidHandle) {
    // Only a socket that does not exist leads on to the unit file test; a connection that failed
    // for another reason counts as a channel failure.
    if (ostp::lastError() != ostp::kErrorFileNotFound)
      return unreachable(MxWipeStatus::ChannelFailed);
    return unreachable(unitFilePresent(settings.unitFile) ? MxWipeStatus::NotRunning
                                                          : MxWipeStatus::NotInstalled);
  }

  // 3. The request, with the open file going along.
  const bool progressWanted = context && context->getListenerCount() > 0;
  const std::vector<uint8_t> request = buildRequest(path, progressWanted, kind);
  // 34 bytes are fixed (24 in front, 8 payload fields, 2 for the NUL), so a path of up to 2031
  // UTF-16 units fits in 4096. Longer ones end here, before the file is opened.
  if (request.size() > kWipeMessageMax) return unreachable(MxWipeStatus::ChannelFailed);
  {
    // The inner scope closes our handle as soon as the message is sent, not after the wait for the
    // replies.
    HandleCloser file{ostp::openFileForHandOver(path)};
    if (file.handle == ostp::kInvalidHandle) return unreachable(MxWipeStatus::ChannelFailed);
    if (!ostp::sendMessage(socket.handle, request.data(), static_cast<uint32_t>(request.size()),
                           file.handle))
      return unreachable(MxWipeStatus::ChannelFailed);
  }

  // 4, 5. Progress until the final reply.
  if (context) context->notifyBegin(sender, item, MX_OP_WIPE_FILE, path, 1000);
  // Stands when the channel ends without a final reply.
  uint32_t result = MxWipeStatus::ChannelFailed;
  try {
    uint8_t reply[kWipeMessageMax];
    uint32_t size = 0;
    while (ostp::receiveMessage(socket.handle, reply, sizeof reply, &size)) {
      // The size is tested before the marker and the two counters are read. A progress message
      // that is too short fails the final test too, and so ends the loop as a failure.
      if (size >= kProgressSize && std::memcmp(reply, kProgress, 4) == 0) {
        if (context)
          context->notifyProgress(sender, item, MX_OP_WIPE_FILE, path, get64(reply + 8),
                                  get64(reply + 16));
        continue;
      }
      if (size >= kFinalSize && std::memcmp(reply, kFinal, 4) == 0) result = get32(reply + 4);
      // Any other reply leaves the file unwiped as far as we know: a failure.
      break;
    }
  } catch (const MxException& e) {
    // An exception from the library, for example out of a progress callback, becomes the result.
    // Others are passed on, but only after notifyEnd, so the begin already sent is always matched.
    result = e.getStatus();
  } catch (...) {
    if (context) context->notifyEnd(sender, item, MX_OP_WIPE_FILE, path, 109);
    throw;
  }

  // 6.
  if (context) context->notifyEnd(sender, item, MX_OP_WIPE_FILE, path, result);
  return result;
}
