#pragma once
// Where the self-extractor stub library lives, and what opens and vouches for it.
//
// The settings come from a system-wide file, $OST_SFX_CONFIG when that is set (tests), else
// /etc/ostrel/sfx.conf. It must not be writable by group or others, and without the variable
// it must belong to root; its owner is the administrator whose files are trusted below. A
// per-user file ($XDG_CONFIG_HOME/ostrel/sfx.conf, else $HOME/.config/ostrel/sfx.conf) is read
// only when the system file says "AllowUserFile = yes"; its values then take precedence.
//
// Lines are "Key = value"; blank lines and lines starting with '#' are ignored. Keys:
//   FileLocation   the stub library file
//   Password1      hex of the first password's scrambled block
//   Password2      hex of the second password's scrambled block
//   HashList       the SHA-256 list of the stubs (system file only; default: the library
//                  path + ".sha256")
//   AllowUserFile  yes/no (system file only)
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostp {

struct SfxConfig {
  bool found = false;  // a usable system file was read
  uid_t admin = 0;     // the owner of the system file
  std::string fileLocation;
  std::string hashList;
  std::vector<uint8_t> password1;
  std::vector<uint8_t> password2;
};

std::string sfxSystemConfigFile();
std::string sfxUserConfigFile();
// The settings as the files give them now. Never throws; missing or unsafe files give what
// the remaining files say (nothing at all without a usable system file).
SfxConfig loadSfxConfig();
// The list of stub hashes that belongs to a library: the configured HashList, else the
// library path + ".sha256".
std::string sfxHashListFor(const SfxConfig& config, const std::string& libraryPath);
// The content of a file that only the administrator can change: owned by root or by admin,
// not writable by group or others, in a folder of the same kind; nothing otherwise.
std::optional<std::string> readAdminOnlyFile(const std::string& path, uid_t admin);

}  // namespace ostp
