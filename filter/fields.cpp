// The setup block's fixed string fields.
#include "filter.h"

#include <cstring>

namespace flt {

// Copies strings into fixed fields only when text and terminator fit: with capacity 4, "abc" is
// copied while "abcd" empties the field.
bool FitsField(const char *text, size_t capacity) {
  return !text || std::strlen(text) < capacity;
}

bool CopyField(char *field, size_t capacity, const char *text) {
  if (!FitsField(text, capacity)) {
    field[0] = '\0';
    return false;
  }
  if (!text) text = "";
  std::memcpy(field, text, std::strlen(text) + 1);
  return true;
}

}  // namespace flt
