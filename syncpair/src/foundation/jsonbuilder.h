#pragma once
// One JSON object in the making: members filled by name, rendered in ascending order of
// their (escaped) names without spaces.
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace Ostrel {

// The text as the body of a JSON string (RFC 8259): quote, backslash and control characters
// escaped, and every UTF-16 surrogate written as \uXXXX, so the result parses the same
// whatever the host's UTF-8 converter makes of characters beyond the basic plane.
std::u16string jsonEscape(const std::u16string& text);
// The same escaped text handed to put in pieces, without a copy of the whole.
void jsonEscapeTo(std::u16string_view text, const std::function<void(std::u16string_view)>& put);

class JsonBuilder {
 public:
  // Member name (escaped) to value text.
  std::map<std::u16string, std::u16string> values;
  // Member names whose value is JSON text written as it is.
  std::map<std::u16string, bool> raw;

  // The value stored under the name, created empty when absent; what is written through it
  // becomes a quoted string member.
  std::u16string& jsonEntry(const std::u16string& name);
  // Stores JSON text under the name, written without quotes or escaping.
  void putRaw(const std::u16string& name, const std::u16string& value);
  // "{", the members as "name":value joined by ",", "}".
  std::u16string mapToJSON() const;
};

// The builder under the name the sync resolution gives it: the notifications' "more" objects.
using JsonMap = JsonBuilder;

// The JSON object text of the given string members, e.g. jsonObject({{u"fullpath", path}}):
// the form every notification's "more" takes.
std::u16string jsonObject(std::initializer_list<std::pair<std::u16string, std::u16string>> members);

// Every notification the engine makes passes here before it is kept or handed on. Nothing
// is installed in a shipped build; the engine's tests install a check that each one renders
// as valid JSON.
using NotificationObserver = void (*)(const std::u16string& type, const std::u16string& message,
                                      const std::u16string& more);
void setNotificationObserver(NotificationObserver observer);
void observeNotification(const std::u16string& type, const std::u16string& message, const std::u16string& more);

}  // namespace Ostrel
