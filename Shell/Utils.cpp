/*
 * Reads the base folder from the environment, makes folders, classifies paths and shows the error
 * box. Paths are built in place in fixed, zero-terminated buffers: ReadEnvironment stores the
 * base, then append and makeFolder add and create one level at a time.
 */
#include "Utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "ostplatform/com.h"
#include "ostplatform/utf.h"

namespace ostshell {

namespace {

size_t length(const char16_t* s) { return std::char_traits<char16_t>::length(s); }

bool makeFolder(const char16_t* path) {
  try {
    const std::string native = ostp::toNative(path);
    // A folder that is already there is success, since every request after the first finds it so.
    return ::mkdir(native.c_str(), 0777) == 0 || errno == EEXIST;
  } catch (...) {
    return false;
  }
}

// Checks the room first and leaves the buffer unchanged when the text does not fit. With size 260
// and 250 characters in use, 9 more fit and 10 do not.
bool append(char16_t* buffer, size_t size, const char16_t* text, size_t count) {
  const size_t have = length(buffer);
  if (have + count + 1 > size) return false;
  std::char_traits<char16_t>::copy(buffer + have, text, count);
  buffer[have + count] = u'\0';
  return true;
}

}  // namespace

bool ReadEnvironment(const char* name, char16_t* buffer) {
  buffer[0] = u'\0';
  const char* value = std::getenv(name);
  std::u16string wide;
  if (value == nullptr || !ostp::decodeUtf8(value, wide) || wide.size() + 1 > kMaxPath) return false;
  // Every folder is made below this value: an empty one would put them at the file-system root,
  // a relative one below whatever folder the host happens to be in.
  if (wide.empty() || wide[0] != u'/') return false;
  std::char_traits<char16_t>::copy(buffer, wide.c_str(), wide.size() + 1);
  return true;
}

int GetDataDir(char16_t* folder) {
  std::char_traits<char16_t>::assign(folder, kMaxPath, u'\0');
  if (!ReadEnvironment("LocalAppData", folder)) return 0;
  for (const char16_t* sub : {u"/Ostrel", u"/Data"})
    if (!append(folder, kMaxPath, sub, length(sub)) || !makeFolder(folder)) return 0;
  return 1;
}

int CreateSubDir(char16_t* path, size_t size, const char16_t* sub, size_t subLength, int log) {
  if (!append(path, size, sub, subLength)) {
    if (log) OSTLOG(UtilsLog(), ERROR, "generated path, but length too long");
    return 0;
  }
  if (makeFolder(path)) return 1;
  if (log) OSTLOG(UtilsLog(), ERROR, "unknown error accessing Ostrel folder");
  return 0;
}

bool IsEncryptedFile(const char16_t* path) {
  static constexpr char16_t kSuffix[] = u".ostrel";
  constexpr size_t kSuffixLength = 7;
  const size_t n = length(path);
  // Turns away a file named just .ostrel and keeps the index below from wrapping under zero.
  if (n <= kSuffixLength) return false;
  for (size_t i = 0; i < kSuffixLength; ++i) {
    char16_t c = path[n - kSuffixLength + i];
    // Folds ASCII letters by hand, so the host's locale has no influence.
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

int ShowError(ostp::WindowHandle window, const char16_t* text) {
  constexpr size_t kBox = 300;
  const std::u16string shown = std::u16string(text) + u"\r\n";
  // The text may have at most 297 characters: 297 + 2 for the line end + 1 for the zero = 300.
  if (shown.size() + 1 > kBox) return ostp::STRSAFE_E_INSUFFICIENT_BUFFER;
  return ostp::messageBox(window, shown, u"Ostrel Error", ostp::MB_OK);
}

int PathTypeBit(const std::u16string& path) {
  struct stat st{};
  bool folder = true;  // a path that cannot be queried counts as a folder
  try {
    const std::string native = ostp::toNative(path);
    // stat follows links, so a link to a folder counts as a folder.
    if (::stat(native.c_str(), &st) == 0) folder = S_ISDIR(st.st_mode);
  } catch (...) {
  }
  // These numbers have to match TypeMask in ShellRequest.h, because WriteCommand tests them
  // against supports.
  if (folder) return 4;
  return IsEncryptedFile(path.c_str()) ? 1 : 2;
}

}  // namespace ostshell
