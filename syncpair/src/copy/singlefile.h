#pragma once
// One plain file into a container, or one container back into a plain file, outside any
// sync pair, with an asset key the caller supplies. Problems are reported on the standard
// error stream; the result says whether the destination was written.
#include <cstdint>
#include <functional>
#include <string>

namespace Ostrel {

// The container is built in a work folder below tempFolder, read back (its content must
// have the source's size and CRC-32, and the source must not have changed meanwhile) and
// then renamed over the destination. Refused when source and destination name the same file (by text, or by
// device and inode when both exist).
bool singleEncrypt(const std::u16string& source, const std::u16string& destination, const std::u16string& tempFolder,
                   const std::string& assetId, int32_t seq, const std::string& key, bool compress);
// Tests: called with the container singleEncrypt has built, before it is checked.
extern std::function<void(const std::u16string& container)> singleEncryptWritten;

// The content of the container, unwrapped with the one key given, renamed over the
// destination. The same refusal as singleEncrypt.
bool singleDecrypt(const std::u16string& source, const std::u16string& destination, const std::u16string& tempFolder,
                   const std::string& assetId, int32_t seq, const std::string& key);

}  // namespace Ostrel
