/*
 * Decides from a JSON filter document whether a path is to be left alone. reset parses the
 * document into the tree; ignore walks its "filters" entries in order, has directive read the
 * start and end texts of each, and compares them with the path. The set flag is kept apart from
 * the tree: it only tells callers whether to ask.
 */
#include "foundation/ignorefilter.h"

#include "foundation/log.h"
#include "foundation/textutil.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

namespace Ostrel {

namespace pt = boost::property_tree;

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

// Both sides are folded, as a folded path could never match a directive that still holds capitals.
void foldIfInsensitive(const FDirective& d, std::u16string& value, std::u16string& path) {
  if (d.caseSensitive) return;
  value = toLowerAscii(value);
  path = toLowerAscii(path);
}

}  // namespace

// The tree has to exist from the start, since reset swaps into it and ignore reads it.
IgnoreFilter::IgnoreFilter() : tree(std::make_unique<pt::ptree>()) { clear(); }

// Defined here because the header only declares the tree type, and deleting it needs the full
// definition.
IgnoreFilter::~IgnoreFilter() = default;

void IgnoreFilter::reset(const char* json) {
  // Null becomes an empty text, which is not a JSON document, so it ends in the catch below and
  // the old filter stays.
  const std::string text = json ? json : "";
  try {
    std::stringstream ss;
    ss << text;
    // Read into a fresh tree so that a document that fails half-way leaves the old one.
    pt::ptree fresh;
    pt::read_json(ss, fresh);
    tree->swap(fresh);
    filterSet = true;
  } catch (const std::exception& e) {
    OST_LOG(Log::ignoreFilter(), 0, "Reading JSON failed: %s", e.what());
    std::u16string wide;
    utf8ToWide(text, wide);
    OST_LOG(Log::ignoreFilter(), 0, "json: %ls", wide);
  }
}

void IgnoreFilter::clear() { filterSet = false; }

bool IgnoreFilter::ignore(std::u16string path) {
  OST_LOG(Log::ignoreFilter(), 3, "Checking %ls", path);
  try {
    const pt::ptree& filters = tree->get_child("filters");
    for (const auto& entry : filters) {
      const FDirective start = directive(entry, "start", "startcase");
      const FDirective end = directive(entry, "end", "endcase");
      OST_LOG(Log::ignoreFilter(), 3, "startswith? %s, case sensitive? %s | endswith? %s, case sensitive? %s",
              boolText(start.present), boolText(start.caseSensitive), boolText(end.present),
              boolText(end.caseSensitive));
      // An entry with both directives decides alone, whatever its answer.
      if (start.present && end.present) return matchStartEnd(start, end, path);
      // With a single directive only a match ends the search; a miss goes on to the next entry.
      if (start.present && matchStart(start, path)) return true;
      if (end.present && matchEnd(end, path)) return true;
    }
    return false;
  } catch (...) {
    // A tree without "filters", such as the empty one before the first reset, ends here too.
    OST_LOG(Log::ignoreFilter(), 0, "Error...");
    return false;
  }
}

FDirective IgnoreFilter::directive(const pt::ptree::value_type& entry, const std::string& key,
                                   const std::string& caseKey) {
  FDirective d;
  try {
    const std::string& text = entry.second.get_child(key).data();
    // An empty text counts as absent, because every path starts and ends with it and the entry
    // would match everything.
    if (!text.empty()) {
      setDirectiveValue(d.value, text);
      d.present = true;
    }
  } catch (const pt::ptree_bad_path& e) {
    OST_LOG(Log::ignoreFilter(), 3, "Field not present: %s", e.what());
    return d;
  }
  OST_LOG(Log::ignoreFilter(), 3, "Has directive: %s", key);
  try {
    // The comparison is exact: "OFF" or false leaves the case sensitivity on.
    if (entry.second.get_child(caseKey).data() == "off") d.caseSensitive = false;
  } catch (const pt::ptree_bad_path& e) {
    OST_LOG(Log::ignoreFilter(), 3, "Case sensitive is ON: %s", e.what());
  }
  return d;
}

bool IgnoreFilter::matchStart(FDirective start, std::u16string path) {
  foldIfInsensitive(start, start.value, path);
  return path.starts_with(start.value);
}

bool IgnoreFilter::matchEnd(FDirective end, std::u16string path) {
  foldIfInsensitive(end, end.value, path);
  return path.ends_with(end.value);
}

bool IgnoreFilter::matchStartEnd(FDirective start, FDirective end, std::u16string path) {
  // matchStart gets a copy of the path, so it is still whole when it is moved into matchEnd. The
  // two parts may overlap: "ab" and "bc" both match "abc".
  return matchStart(std::move(start), path) && matchEnd(std::move(end), std::move(path));
}

void IgnoreFilter::setDirectiveValue(std::u16string& value, std::string text) {
  // Text that is not UTF-8 becomes the converter's error text, which no real path matches.
  utf8ToWide(std::move(text), value);
}

}  // namespace Ostrel
