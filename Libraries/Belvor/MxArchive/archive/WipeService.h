#pragma once
// The client of the file-wipe service: the service overwrites files that cannot be overwritten
// in place through an ordinary handle. It listens on a local message socket in a folder that
// belongs to the service's user; a client trusts it only when the folder and the listening
// process belong to that user, and hands it an open descriptor of the file, never a path, so
// the service can wipe only what the caller itself could open for writing.
//
// Request (little-endian, at most 4096 bytes): "Mx" 0x73 0x01; the SHA-1 of the payload (20
// bytes, an integrity check: the peers are authenticated by the operating system); the
// payload: version 1 (u16), progress wanted (u32), wipe kind (u16), the path in UTF-16LE with
// its NUL (for the service's own records). Replies: "Mx" 0x73 0x03, 4 bytes, u64 done, u64
// total (progress); "Mx" 0x73 0x02, u32 status (final: 0 when the content was overwritten).
// Anything else is a failure (320).
#include <cstdint>
#include <string>

#include "MxArchive/MxObject.h"

class ArchiveContext;

struct WipeServiceSettings {
  std::string socketPath = "/run/mxservice/pipe";
  // Its presence tells a service that is not running (322) from one not installed (321).
  std::string unitFile = "/etc/systemd/system/mxservice.service";
  uint32_t serviceUid = 0;
};

// The settings in force; replaced for tests.
WipeServiceSettings wipeServiceSettings();
void setWipeServiceSettings(const WipeServiceSettings& settings);

inline constexpr uint32_t kWipeMessageMax = 4096;

// Asks the service to overwrite the file: 0 when it did, else its status, 320, 321 or 322.
// Never throws for a missing or refused service.
uint32_t requestServiceWipe(ArchiveContext* context, MxObject* sender, MxObject* item,
                            const char16_t* path, uint32_t kind);
