/*
 * Packs notifications into byte blocks and unpacks them again. add writes each of the three texts
 * through putText as its difference from the same text in last_, and readNext replays those
 * differences through getText in the same order. Writer and reader must therefore start from the
 * same state: both begin a block with empty texts and go forward without skipping.
 */
#include "state/notificationlist.h"

#include <algorithm>
#include <cstring>

namespace Ostrel {

namespace {

// The bytes the units of text take, and room for three lengths.
size_t encodedSize(std::u16string_view text) {
  // A 64-bit length takes at most 10 bytes at 7 bits each, so three take 30. The sum is an upper
  // bound, since shared units are counted here but not written.
  size_t n = 30;
  for (const char16_t c : text) n += c < 0x80 ? 1 : (c < 0x800 ? 2 : 3);
  return n;
}

// Seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes 0xAC
// 0x02.
char* putLength(char* d, uint64_t n) {
  while (n >= 0x80) {
    *d++ = static_cast<char>(0x80 | (n & 0x7F));
    n >>= 7;
  }
  *d++ = static_cast<char>(n);
  return d;
}

const unsigned char* getLength(const unsigned char* s, uint64_t& n) {
  n = 0;
  for (int shift = 0;; shift += 7) {
    const unsigned char b = *s++;
    n |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return s;
  }
}

// text as the units it shares at its start and at its end with before (counted), and the
// units between them.
char* putText(char* d, std::u16string_view text, std::u16string_view before) {
  size_t head = 0;
  const size_t most = std::min(text.size(), before.size());
  while (head < most && text[head] == before[head]) ++head;
  // The tail may use only what the head left of the shorter text, so the two never overlap: "aaa"
  // after "aa" gives head 2, tail 0, middle "a".
  size_t tail = 0;
  while (tail < most - head && text[text.size() - 1 - tail] == before[before.size() - 1 - tail]) ++tail;
  const std::u16string_view middle = text.substr(head, text.size() - head - tail);
  d = putLength(d, head);
  d = putLength(d, tail);
  d = putLength(d, middle.size());
  for (const char16_t c : middle) {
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

// Turns text (the text before) into the one kept at s; returns where the next begins.
const unsigned char* getText(const unsigned char* s, std::u16string& text) {
  uint64_t head = 0, tail = 0, middle = 0;
  s = getLength(s, head);
  s = getLength(s, tail);
  s = getLength(s, middle);
  // text must be the very text putText compared with. From "/a/x.txt" to "/a/yy.txt", head is 3,
  // middle 2, tail 4: ".txt" moves from 4 to 5, then "yy" fills 3 and 4.
  const size_t before = text.size();
  const size_t after = head + middle + tail;
  // The shared end moves to its new place, then the middle is written before it.
  if (after > before) {
    text.resize(after);
    std::copy_backward(text.begin() + (before - tail), text.begin() + before, text.begin() + after);
  } else {
    // The shared end is moved before the resize, which would otherwise cut it off.
    std::copy(text.begin() + (before - tail), text.begin() + before, text.begin() + (head + middle));
    text.resize(after);
  }
  for (size_t i = head; i < head + middle; ++i) {
    const unsigned char b = *s++;
    char16_t c;
    if (b < 0x80) {
      c = b;
    } else if (b < 0xE0) {
      c = static_cast<char16_t>((b & 0x1F) << 6 | (s[0] & 0x3F));
      s += 1;
    } else {
      c = static_cast<char16_t>((b & 0x0F) << 12 | (s[0] & 0x3F) << 6 | (s[1] & 0x3F));
      s += 2;
    }
    text[i] = c;
  }
  return s;
}

}  // namespace

void NotificationList::push_back(const Notification& n) {
  static const std::u16string none;
  add(n.size() > 0 ? n[0] : none, n.size() > 1 ? n[1] : none, n.size() > 2 ? n[2] : none);
}

void NotificationList::add(std::u16string_view type, std::u16string_view message, std::u16string_view more) {
  const std::u16string_view texts[3] = {type, message, more};
  size_t need = 0;
  for (const auto& t : texts) need += encodedSize(t);
  // Room is checked for the worst case, as putText checks no bounds. A notification never spans
  // two blocks; one larger than kBlock gets a block of its own size.
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < need) {
    Block block;
    block.size = std::max(kBlock, need);
    block.bytes = std::make_unique_for_overwrite<char[]>(block.size);
    block.first = count_;
    blocks_.push_back(std::move(block));
    // The first notification is written against empty texts, so a block can be read without the
    // one before it.
    for (auto& t : last_) t.clear();
  }
  Block& block = blocks_.back();
  char* d = block.bytes.get() + block.used;
  for (size_t k = 0; k < 3; ++k) {
    d = putText(d, texts[k], last_[k]);
    last_[k].assign(texts[k]);
  }
  block.used = static_cast<size_t>(d - block.bytes.get());
  ++block.count;
  ++count_;
}

void NotificationList::clear() {
  blocks_.clear();
  blocks_.shrink_to_fit();
  count_ = 0;
  for (auto& t : last_) t = std::u16string();
}

const unsigned char* NotificationList::readNext(const unsigned char* s, std::u16string (&texts)[3]) {
  for (auto& t : texts) s = getText(s, t);
  return s;
}

// i must be below size(). Everything from the block's start up to i is decoded, so forEach is
// cheaper for a full pass.
Notification NotificationList::operator[](size_t i) const {
  // The block that holds it: the last whose first notification is not after it.
  const auto block = std::prev(std::upper_bound(blocks_.begin(), blocks_.end(), i,
                                                [](size_t at, const Block& b) { return at < b.first; }));
  std::u16string texts[3];
  const unsigned char* s = block->start();
  for (size_t k = block->first; k <= i; ++k) s = readNext(s, texts);
  return Notification{std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

bool operator==(const NotificationList& a, const std::vector<Notification>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // a[i] always has three texts, so a shorter record in b is unequal even where push_back would
    // have filled it up.
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace Ostrel
