#include "state/notificationlist.h"

#include <algorithm>
#include <cstring>

namespace Ostrel {

namespace {

size_t encodedSize(std::u16string_view text) {
  size_t n = 10;  // the length, at most
  for (const char16_t c : text) n += c < 0x80 ? 1 : (c < 0x800 ? 2 : 3);
  return n;
}

char* putLength(char* d, uint64_t n) {
  while (n >= 0x80) {
    *d++ = static_cast<char>(0x80 | (n & 0x7F));
    n >>= 7;
  }
  *d++ = static_cast<char>(n);
  return d;
}

char* putText(char* d, std::u16string_view text) {
  d = putLength(d, text.size());
  for (const char16_t c : text) {
    if (c < 0x80) {
      *d++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *d++ = static_cast<char>(0xC0 | (c >> 6));
      *d++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *d++ = static_cast<char>(0xE0 | (c >> 12));
      *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *d++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return d;
}

const unsigned char* getText(const unsigned char* s, std::u16string& text) {
  uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    const unsigned char b = *s++;
    n |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  text.resize(n);
  for (char16_t& c : text) {
    const unsigned char b = *s++;
    if (b < 0x80) {
      c = b;
    } else if (b < 0xE0) {
      c = static_cast<char16_t>((b & 0x1F) << 6 | (s[0] & 0x3F));
      s += 1;
    } else {
      c = static_cast<char16_t>((b & 0x0F) << 12 | (s[0] & 0x3F) << 6 | (s[1] & 0x3F));
      s += 2;
    }
  }
  return s;
}

}  // namespace

void NotificationList::push_back(const Notification& n) {
  static const std::u16string none;
  add(n.size() > 0 ? n[0] : none, n.size() > 1 ? n[1] : none, n.size() > 2 ? n[2] : none);
}

void NotificationList::add(std::u16string_view type, std::u16string_view message, std::u16string_view more) {
  const size_t need = encodedSize(type) + encodedSize(message) + encodedSize(more);
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < need) {
    Block block;
    block.size = std::max(kBlock, need);
    block.bytes = std::make_unique<char[]>(block.size);
    blocks_.push_back(std::move(block));
  }
  Block& block = blocks_.back();
  char* d = block.bytes.get() + block.used;
  index_.push_back(static_cast<uint64_t>(blocks_.size() - 1) << 40 | block.used);
  d = putText(d, type);
  d = putText(d, message);
  d = putText(d, more);
  block.used = static_cast<size_t>(d - block.bytes.get());
}

void NotificationList::clear() {
  blocks_.clear();
  index_.clear();
  blocks_.shrink_to_fit();
  index_.shrink_to_fit();
}

void NotificationList::read(size_t i, std::u16string& type, std::u16string& message, std::u16string& more) const {
  const uint64_t at = index_[i];
  const Block& block = blocks_[at >> 40];
  const auto* s = reinterpret_cast<const unsigned char*>(block.bytes.get()) + (at & ((uint64_t{1} << 40) - 1));
  s = getText(s, type);
  s = getText(s, message);
  getText(s, more);
}

Notification NotificationList::operator[](size_t i) const {
  Notification n(3);
  read(i, n[0], n[1], n[2]);
  return n;
}

bool operator==(const NotificationList& a, const std::vector<Notification>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace Ostrel
