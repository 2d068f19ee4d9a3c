#pragma once
// The user's ignore filter: a JSON document whose "filters" entries name a text a path must
// begin with, end with, or both, each compared with or without case.
#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>
#include <string>
#include <utility>

namespace Ostrel {

// One "start" or "end" directive of a filter entry.
struct FDirective {
  std::u16string value;
  bool present = false;       // the entry gave a non-empty text
  bool caseSensitive = true;  // false only when the entry's case key is exactly "off"
};

// Not locked: the copy handler that owns it drives it from one thread at a time.
class IgnoreFilter {
 public:
  IgnoreFilter();
  ~IgnoreFilter();

  // Reads a UTF-8 filter document. On success it replaces the one in force and sets the
  // filter; a document that cannot be read is logged and changes nothing.
  void reset(const char* json);
  // Stops the filter (callers stop asking); the document stays until the next reset.
  void clear();
  bool filterIsSet() const { return filterSet; }

  // True when the path (absolute, "/" separators, a folder with a trailing "/") is to be
  // left alone. Does not look at filterIsSet. Any failure answers false, so a broken
  // filter never hides a path from the sync.
  bool ignore(std::u16string path);

  // entry: one (key, subtree) element of the "filters" array (the tree's value_type).
  static FDirective directive(const std::pair<const std::string, boost::property_tree::ptree>& entry,
                              const std::string& key,
                              const std::string& caseKey);
  static bool matchStart(FDirective start, std::u16string path);
  static bool matchEnd(FDirective end, std::u16string path);
  static bool matchStartEnd(FDirective start, FDirective end, std::u16string path);
  static void setDirectiveValue(std::u16string& value, std::string text);

 private:
  // Held by pointer so that the many files including this header need not parse the tree's
  // templates.
  std::unique_ptr<boost::property_tree::ptree> tree;
  bool filterSet = false;
};

}  // namespace Ostrel
