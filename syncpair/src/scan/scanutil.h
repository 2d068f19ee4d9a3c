#pragma once
// Small steps the full and the subset scans share.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace Ostrel::scanutil {

// The folder joined with one entry name, one "/" between them.
inline std::u16string joinPath(const std::u16string& folder, const std::u16string& name) {
  if (!folder.empty() && folder.back() == u'/') return folder + name;
  return folder + u"/" + name;
}

// A state record's time field; a text that is no whole number raises std::invalid_argument.
inline int64_t parseTimeField(const std::u16string& text) {
  const std::string narrow(text.begin(), text.end());
  size_t used = 0;
  const long long value = std::stoll(narrow, &used);
  if (used != narrow.size()) throw std::invalid_argument("time field is not a number: " + narrow);
  return value;
}

}  // namespace Ostrel::scanutil
