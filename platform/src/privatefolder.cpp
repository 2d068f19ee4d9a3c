/*
 * Creates a uniquely named temporary folder and removes it again. makePrivateFolder returns its
 * path with a trailing slash, or an empty string with errno set. removePrivateFolder deletes the
 * direct entries but does not descend, so a folder that holds subfolders stays.
 */
#include "ostplatform/privatefolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ostplatform/utf.h"
#include "ostplatform/winfs.h"

namespace ostp {

std::u16string makePrivateFolder(std::u16string_view parent) {
  std::string base;
  std::u16string root(parent.empty() ? tempPath() : std::u16string(parent));
  if (!encodeUtf8(root, base)) {
    errno = EILSEQ;
    return {};
  }
  if (base.empty() || base.back() != '/') base += '/';
  std::string pattern = base + "mxp-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable copy ending in null.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (!::mkdtemp(buffer.data())) return {};  // mkdtemp makes it with mode 0700
  std::u16string out;
  if (!decodeUtf8(buffer.data(), out)) {
    ::rmdir(buffer.data());
    // Set after rmdir, which may change errno itself.
    errno = EILSEQ;
    return {};
  }
  return out + u'/';
}

void removePrivateFolder(std::u16string_view folder) {
  std::string path;
  if (folder.empty() || !encodeUtf8(folder, path)) return;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  // closedir closes the duplicate, leaving dir valid for unlinkat throughout the loop.
  if (DIR* d = ::fdopendir(::dup(dir))) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      ::unlinkat(dir, e->d_name, 0);
    }
    ::closedir(d);
  }
  ::close(dir);
  ::rmdir(path.c_str());
}

}  // namespace ostp
