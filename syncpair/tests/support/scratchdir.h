#pragma once
// A fresh folder under /tmp for one test, removed with everything in it afterwards.
#include <filesystem>
#include <string>
#include <string_view>

namespace ostest {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return root_; }
  // The path of a child as wide text with "/" separators, as the engine takes paths.
  std::u16string wide(std::string_view rel = {}) const;
  // Writes bytes to a child file (parents created) and returns its path.
  std::filesystem::path write(std::string_view rel, std::string_view bytes) const;
  std::filesystem::path mkdir(std::string_view rel) const;

 private:
  std::filesystem::path root_;
};

}  // namespace ostest
