/*
 * Creates a uniquely named folder, makes files and folders below it on request, and deletes the
 * whole tree when the object goes.
 */
#include "tempdir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "ostplatform/utf.h"

namespace ostp::test {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so the template must be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "ostp-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code form reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::u16string TempDir::wide() const { return ostp::fromNative(path_.string()); }

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content) const {
  const auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::filesystem::path TempDir::mkdir(const std::string& relative) const {
  const auto p = path_ / relative;
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace ostp::test
