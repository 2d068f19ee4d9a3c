#pragma once
// The notifications a pair keeps for its host, in the order they were added. A first sync
// adds one for every file, so they are kept packed: each as its three texts, every UTF-16
// unit in one to three bytes (any unit comes back as it was, a lone surrogate too), in
// blocks of 64 KiB, with no allocation of its own. A notification is read back as the
// record {type, message, more}.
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
  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  void clear();
  Notification operator[](size_t i) const;
  Notification back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // f(type, message, more) for every notification in order, without a record of each.
  template <class F>
  void forEach(F&& f) const {
    std::u16string type, message, more;
    for (size_t i = 0; i < size(); ++i) {
      read(i, type, message, more);
      f(static_cast<const std::u16string&>(type), static_cast<const std::u16string&>(message),
        static_cast<const std::u16string&>(more));
    }
  }

  friend bool operator==(const NotificationList& a, const std::vector<Notification>& b);

 private:
  static constexpr size_t kBlock = 64 * 1024;
  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    size_t used = 0;
  };
  void read(size_t i, std::u16string& type, std::u16string& message, std::u16string& more) const;

  std::vector<Block> blocks_;
  // Block number in the high 24 bits, offset in the low 40.
  std::vector<uint64_t> index_;
};

}  // namespace Ostrel
