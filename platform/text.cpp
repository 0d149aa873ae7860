// Case conversion and case-blind comparison of byte strings, ASCII letters
// only, whatever the locale.
#include "platform.h"

#include <cstdlib>

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes are compared as signed 8-bit values, so 0x80 and above sort first.
int32_t folded(char c) { return static_cast<signed char>(upper(c)); }

}  // namespace

// A null string is left alone by the conversions and compares as an empty
// string, as the filter's other string calls take it.
extern "C" char *strupr(char *text) {
  for (char *p = text; p && *p; ++p) *p = upper(*p);
  return text;
}

extern "C" char *strlower(char *text) {
  for (char *p = text; p && *p; ++p) *p = lower(*p);
  return text;
}

extern "C" char *strlwr(char *text) { return strlower(text); }

// Both comparisons return the second string's folded character minus the
// first's where they differ: positive when the first sorts before the second.
extern "C" int32_t stricmp(const char *first, const char *second) {
  if (!first) first = "";
  if (!second) second = "";
  while (*first && *second && folded(*first) == folded(*second)) {
    ++first;
    ++second;
  }
  return folded(*second) - folded(*first);
}

extern "C" int32_t strnicmp(const char *first, const char *second, uint32_t count) {
  if (!first) first = "";
  if (!second) second = "";
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t a = folded(first[i]), b = folded(second[i]);
    if (a != b) return b - a;
    if (a == 0) break;
  }
  return 0;
}

extern "C" double dabs(double value) { return value > 0 ? value : -value; }
