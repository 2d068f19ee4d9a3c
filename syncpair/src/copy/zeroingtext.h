#pragma once
// A byte text that overwrites its characters with zeros before it lets go of them: on
// clear, on reassignment and on destruction. For archive passwords and asset keys.
#include <openssl/crypto.h>

#include <string>
#include <utility>

namespace Ostrel {

// Zeros every byte the string owns (its whole capacity, inline or on the heap).
inline void cleanseString(std::string& s) {
  if (s.capacity() != 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

class ZeroingText {
 public:
  ZeroingText() = default;
  explicit ZeroingText(std::string s) : s_(std::move(s)) {}
  ZeroingText(const ZeroingText&) = delete;
  ZeroingText& operator=(const ZeroingText&) = delete;
  ~ZeroingText() { cleanseString(s_); }

  // Takes the text; the source is left empty (its old buffer moves here, nothing stays behind).
  void assign(std::string&& s) {
    cleanseString(s_);
    s_ = std::move(s);
  }
  // Copies the bytes into room reserved up front, so no grown-out buffer is left uncleansed.
  void assignCopy(const char* data, size_t n) {
    cleanseString(s_);
    s_.reserve(n);
    s_.assign(data, n);
  }
  void clear() { cleanseString(s_); }

  const std::string& str() const { return s_; }
  bool empty() const { return s_.empty(); }
  size_t size() const { return s_.size(); }

 private:
  std::string s_;
};

}  // namespace Ostrel
