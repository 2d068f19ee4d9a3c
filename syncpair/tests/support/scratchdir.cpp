/*
 * Creates a uniquely named folder on construction, builds child paths below it and deletes the
 * tree on destruction.
 */
#include "scratchdir.h"

#include <ostplatform/utf.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace ostest {

ScratchDir::ScratchDir() {
  std::string tmpl = "/tmp/ostsync-test-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real name only after this call.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

std::u16string ScratchDir::wide(std::string_view rel) const {
  std::string s = root_.string();
  if (!rel.empty()) {
    s += '/';
    s += rel;
  }
  return ostp::fromNative(s);
}

std::filesystem::path ScratchDir::write(std::string_view rel, std::string_view bytes) const {
  const auto p = root_ / std::string(rel);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open sets the fail state too, so it is also caught here.
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

std::filesystem::path ScratchDir::mkdir(std::string_view rel) const {
  const auto p = root_ / std::string(rel);
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace ostest
