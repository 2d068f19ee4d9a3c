#pragma once
// The notifications a pair keeps for its host, in the order they were added. A first sync
// adds one for every file, so they are kept packed: in blocks of 64 KiB, with no allocation
// of its own, each text as what differs from the same text of the notification before it in
// its block (the units it shares at the start and at the end with that one are counted, not
// kept: the notifications of files copied one after another differ in a name or two), every
// UTF-16 unit kept in one to three bytes (any unit comes back as it was, a lone surrogate
// too). A notification is read back as the record {type, message, more}; the list is read
// in order, one at a given place from the start of its block.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Ostrel {

// {type ("ERROR" or "SYNC"), message, more (empty or a JSON object text)}.
using Notification = std::vector<std::u16string>;

class NotificationList {
 public:
  using value_type = Notification;

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Notification;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Notification;
    const_iterator() = default;
    const_iterator(const NotificationList* list, size_t at) : list_(list), at_(at) {}
    Notification operator*() const { return (*list_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    const NotificationList* list_ = nullptr;
    size_t at_ = 0;
  };
  using iterator = const_iterator;

  // Keeps the first three texts of n (those it lacks as empty ones).
  void push_back(const Notification& n);
  void add(std::u16string_view type, std::u16string_view message, std::u16string_view more);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear();
  Notification operator[](size_t i) const;
  Notification back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // f(type, message, more) for every notification in order, without a record of each.
  template <class F>
  void forEach(F&& f) const {
    std::u16string texts[3];
    for (const Block& block : blocks_) {
      const unsigned char* s = block.start();
      for (auto& t : texts) t.clear();
      for (size_t i = 0; i < block.count; ++i) {
        s = readNext(s, texts);
        f(static_cast<const std::u16string&>(texts[0]), static_cast<const std::u16string&>(texts[1]),
          static_cast<const std::u16string&>(texts[2]));
      }
    }
  }

  friend bool operator==(const NotificationList& a, const std::vector<Notification>& b);

 private:
  static constexpr size_t kBlock = 64 * 1024;
  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    size_t used = 0;
    size_t first = 0;  // the number of the block's first notification
    size_t count = 0;
    const unsigned char* start() const { return reinterpret_cast<const unsigned char*>(bytes.get()); }
  };
  // Reads the notification at s over the one before it in texts (empty ones for a block's
  // first); returns where the next one begins.
  static const unsigned char* readNext(const unsigned char* s, std::u16string (&texts)[3]);

  std::vector<Block> blocks_;
  size_t count_ = 0;
  // The texts of the last notification added (what the next one is kept against).
  std::u16string last_[3];
};

}  // namespace Ostrel
