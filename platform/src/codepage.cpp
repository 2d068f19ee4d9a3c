#include "ostplatform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace ostp {
namespace {

constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidParameter = 87;

// The iconv name of a Windows code page number, or false when there is none we accept.
bool iconvName(uint32_t codePage, char (&name)[32]) {
  if (codePage == kCodePageUtf8) {
    std::snprintf(name, sizeof name, "UTF-8");
  } else if (codePage == 1200) {
    std::snprintf(name, sizeof name, "UTF-16LE");
  } else if (codePage == 20127) {
    std::snprintf(name, sizeof name, "ASCII");
  } else if (codePage >= 28591 && codePage <= 28606) {
    std::snprintf(name, sizeof name, "ISO-8859-%u", codePage - 28590);
  } else if (codePage >= 37 && codePage < 65000) {
    std::snprintf(name, sizeof name, "CP%u", codePage);
  } else {
    return false;
  }
  return true;
}

constexpr const char* kUtf16Native =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "UTF-16LE" : "UTF-16BE";

// The conversion descriptors a thread has opened, kept for its later conversions: opening
// one reads the conversion tables, which costs far more than most conversions.
class Converters {
 public:
  ~Converters() {
    for (const Entry& e : entries_) iconv_close(e.cd);
  }
  // The descriptor from one encoding to another, reset to its initial state; (iconv_t)-1
  // with errno set when there is none.
  iconv_t get(const char* to, const char* from) {
    for (Entry& e : entries_) {
      if (std::strcmp(e.to, to) == 0 && std::strcmp(e.from, from) == 0) {
        iconv(e.cd, nullptr, nullptr, nullptr, nullptr);
        return e.cd;
      }
    }
    const iconv_t cd = iconv_open(to, from);
    if (cd == kNone) return cd;
    if (entries_.size() == kKept) {
      iconv_close(entries_.front().cd);
      entries_.erase(entries_.begin());
    }
    Entry e{cd, {}, {}};
    std::snprintf(e.to, sizeof e.to, "%s", to);
    std::snprintf(e.from, sizeof e.from, "%s", from);
    entries_.push_back(e);
    return cd;
  }

  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

 private:
  static constexpr size_t kKept = 8;
  struct Entry {
    iconv_t cd;
    char to[32];
    char from[32];
  };
  std::vector<Entry> entries_;
};

Converters& converters() {
  thread_local Converters kept;
  return kept;
}

template <class Out>
void append(Out& out, const char* bytes, size_t units) {
  const size_t old = out.size();
  out.resize(old + units);
  std::char_traits<char>::copy(reinterpret_cast<char*>(out.data() + old), bytes,
                               units * sizeof(typename Out::value_type));
}

// Converts all of in, appending to out. Answers the Win32 error.
template <class Out>
uint32_t run(iconv_t cd, const char* in, size_t inBytes, Out& out) {
  constexpr size_t kUnit = sizeof(typename Out::value_type);
  char chunk[4096];
  auto* src = const_cast<char*>(in);
  size_t left = inBytes;
  while (left > 0) {
    char* dst = chunk;
    size_t room = sizeof chunk;
    size_t r = iconv(cd, &src, &left, &dst, &room);
    append(out, chunk, static_cast<size_t>(dst - chunk) / kUnit);
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      return kErrorNoUnicodeTranslation;  // EILSEQ, or EINVAL for a truncated sequence
    }
    // Stateless encodings only, but a non-reversible substitution counts as no mapping.
    if (r != 0) return kErrorNoUnicodeTranslation;
  }
  return 0;
}

template <class Out>
uint32_t convert(const char* to, const char* from, const char* in, size_t inBytes, Out& out) {
  out.clear();
  try {
    const iconv_t cd = converters().get(to, from);
    if (cd == Converters::kNone) return errno == ENOMEM ? kErrorNotEnoughMemory : kErrorInvalidParameter;
    uint32_t err = run(cd, in, inBytes, out);
    if (err) out.clear();
    return err;
  } catch (const std::bad_alloc&) {
    out.clear();
    return kErrorNotEnoughMemory;
  }
}

}  // namespace

uint32_t wideToCodePage(std::u16string_view in, uint32_t codePage, std::string& out) {
  char name[32];
  if (!iconvName(codePage, name)) {
    out.clear();
    return kErrorInvalidParameter;
  }
  return convert(name, kUtf16Native, reinterpret_cast<const char*>(in.data()),
                 in.size() * sizeof(char16_t), out);
}

uint32_t codePageToWide(std::string_view in, uint32_t codePage, std::u16string& out) {
  char name[32];
  if (!iconvName(codePage, name)) {
    out.clear();
    return kErrorInvalidParameter;
  }
  return convert(kUtf16Native, name, in.data(), in.size(), out);
}

}  // namespace ostp
