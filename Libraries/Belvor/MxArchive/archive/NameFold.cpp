/*
 * Folds names through one table of 65536 units, filled on first use and only read afterwards.
 * Comparing and folding in place both look units up there, so they agree on what counts as equal.
 */
#include "archive/NameFold.h"

#include <locale.h>
#include <wctype.h>

namespace {

struct FoldTable {
  FoldTable() {
    // If the locale cannot be made, c is null and only A to Z are folded.
    locale_t c = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    for (uint32_t u = 0; u < 0x10000; ++u) {
      char16_t folded = static_cast<char16_t>(u);
      if (u >= 'A' && u <= 'Z') {
        folded = static_cast<char16_t>(u + 32);
      } else if (c && u >= 0x80 && (u < 0xD800 || u > 0xDFFF)) {
        const wint_t lower = towlower_l(static_cast<wint_t>(u), c);
        if (lower < 0x10000) folded = static_cast<char16_t>(lower);
      }
      units[u] = folded;
    }
    if (c) freelocale(c);
  }
  char16_t units[0x10000];
};

const FoldTable& table() {
  static const FoldTable instance;
  return instance;
}

}  // namespace

char16_t foldNameUnit(char16_t c) { return table().units[c]; }

int compareNamesIgnoreCase(const char16_t* a, const char16_t* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  const char16_t* units = table().units;
  for (;; ++a, ++b) {
    const char16_t ca = units[*a], cb = units[*b];
    if (ca != cb) return ca < cb ? -1 : 1;
    // Both names end here. A shorter name has already lost above: "ab" against "abc" compares 0
    // with "c" and gives -1.
    if (ca == 0) return 0;
  }
}

void foldName(MxString& text) {
  char16_t* s = text.str();
  if (!s) return;
  const char16_t* units = table().units;
  for (; *s; ++s) *s = units[*s];
}
