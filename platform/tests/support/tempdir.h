#pragma once
// A unique temporary folder for one test, removed with everything in it afterwards.
#include <filesystem>
#include <string>

namespace ostp::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::u16string wide() const;
  std::filesystem::path write(const std::string& relative, const std::string& content) const;
  std::filesystem::path mkdir(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace ostp::test
