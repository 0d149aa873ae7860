// Chief header of the filter interface: the host records, the setup block and
// the helpers shared by the entry, setup, reporting and file-information code.
#pragma once

#include <ibgp4/filter.h>
#include <ibgp4/platform.h>

#include <cstddef>

namespace flt {

// Copies text into one of the setup block's fixed string fields (capacity
// bytes, terminator included). A text that does not fit is refused: the field
// is left empty and the call answers false, so no cut name is ever used.
// A null text counts as empty.
bool CopyField(char *field, size_t capacity, const char *text);

template <size_t N>
bool CopyField(char (&field)[N], const char *text) {
  return CopyField(field, N, text);
}

// Whether text (null counts as empty) fits a field of capacity bytes.
bool FitsField(const char *text, size_t capacity);

}  // namespace flt
