#pragma once
// The key file of the command-line host: the asset id with its sequence and the key text.
//
//   # comment lines and empty lines are ignored
//   asset = <asset id>:<sequence>
//   key = <key text>
//
// The file must be a regular file that neither the group nor other users can read or write.
#include <string>

namespace ostsynchost {

struct KeyFile {
  std::string assetId;  // without the sequence
  int sequence = 0;
  std::string key;      // wiped by the destructor
  KeyFile() = default;
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;
  ~KeyFile();
  // "<asset id>:<sequence>", as the engine names an asset.
  std::string assetText() const { return assetId + ":" + std::to_string(sequence); }
};

// Reads and checks the file; on failure returns false with a message for the user in error
// (which never holds any part of the key).
bool readKeyFile(const std::string& path, KeyFile& out, std::string& error);

// Overwrites the characters of a text with zeros, then empties it.
void wipe(std::string& text);

}  // namespace ostsynchost
