/*
 * Writes flat JSON objects and escaped JSON text in UTF-16, and passes notifications to an
 * observer. Names are escaped when they enter the builder, values only when mapToJSON writes them,
 * so a value must be stored unescaped unless it went in through putRaw.
 */
#include "foundation/jsonbuilder.h"

#include <atomic>

namespace Ostrel {

namespace {

void appendUnitEscape(std::u16string& out, char16_t c) {
  static constexpr char16_t hex[] = u"0123456789abcdef";
  out += u"\\u";
  out.push_back(hex[(c >> 12) & 0xF]);
  out.push_back(hex[(c >> 8) & 0xF]);
  out.push_back(hex[(c >> 4) & 0xF]);
  out.push_back(hex[c & 0xF]);
}

bool needsEscape(char16_t c) { return c == u'"' || c == u'\\' || c < 0x20 || (c >= 0xD800 && c <= 0xDFFF); }

// The escaped form of one character that needs it.
void appendEscaped(std::u16string& out, char16_t c) {
  switch (c) {
    case u'"': out += u"\\\""; break;
    case u'\\': out += u"\\\\"; break;
    case u'\b': out += u"\\b"; break;
    case u'\f': out += u"\\f"; break;
    case u'\n': out += u"\\n"; break;
    case u'\r': out += u"\\r"; break;
    case u'\t': out += u"\\t"; break;
    default: appendUnitEscape(out, c);
  }
}

// The escaped text appended to out: runs of characters that need no escape go in whole.
void appendJsonEscaped(std::u16string& out, std::u16string_view text) {
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!needsEscape(text[i])) continue;
    // plain marks the start of the run not yet written. For a"b this appends a, then the escaped
    // quote, and the b follows after the loop.
    out.append(text, plain, i - plain);
    appendEscaped(out, text[i]);
    plain = i + 1;
  }
  out.append(text, plain, std::u16string_view::npos);
}

}  // namespace

std::u16string jsonEscape(const std::u16string& text) {
  std::u16string out;
  out.reserve(text.size() + 8);
  appendJsonEscaped(out, text);
  return out;
}

void jsonEscapeTo(std::u16string_view text, const std::function<void(std::u16string_view)>& put) {
  size_t plain = 0;  // start of the run of characters written as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (!needsEscape(c)) continue;
    if (i > plain) put(text.substr(plain, i - plain));
    // This piece is a temporary that ends with the call, so put must use or copy the characters
    // before it returns.
    put(jsonEscape(std::u16string(1, c)));
    plain = i + 1;
  }
  if (text.size() > plain) put(text.substr(plain));
}

std::u16string& JsonBuilder::jsonEntry(const std::u16string& name) { return values[jsonEscape(name)]; }

// The value is written without quotes or escaping, so it must already be valid JSON, such as a
// number or a nested object.
void JsonBuilder::putRaw(const std::u16string& name, const std::u16string& value) {
  const std::u16string key = jsonEscape(name);
  values[key] = value;
  raw[key] = true;
}

std::u16string JsonBuilder::mapToJSON() const {
  // Two braces, and for each member four quotes, a colon and a comma. Escapes in values are not
  // counted; the text then simply grows.
  size_t length = 2;
  for (const auto& [name, value] : values) length += name.size() + value.size() + 6;
  std::u16string out;
  out.reserve(length + 8);
  out += u'{';
  bool first = true;
  for (const auto& [name, value] : values) {
    if (!first) out += u',';
    first = false;
    out += u'"';
    out += name;
    out += u"\":";
    // A name that putRaw never marked is written as a quoted text.
    auto r = raw.find(name);
    if (r != raw.end() && r->second) {
      out += value;
    } else {
      out += u'"';
      appendJsonEscaped(out, value);
      out += u'"';
    }
  }
  out += u'}';
  return out;
}

std::u16string jsonObject(std::initializer_list<std::pair<std::u16string, std::u16string>> members) {
  JsonBuilder builder;
  // A name given twice keeps its last value.
  for (const auto& [name, value] : members) builder.jsonEntry(name) = value;
  return builder.mapToJSON();
}

namespace {
std::atomic<NotificationObserver> observer{nullptr};
}  // namespace

void setNotificationObserver(NotificationObserver o) { observer.store(o); }

void observeNotification(const std::u16string& type, const std::u16string& message, const std::u16string& more) {
  // Loaded once, so an observer removed between the test and the call cannot lead to a null call;
  // the old one may still run just after it was replaced.
  if (const NotificationObserver o = observer.load()) o(type, message, more);
}

}  // namespace Ostrel
