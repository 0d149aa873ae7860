// A library that publishes no entry table of its own. It links the filter
// library, which does export fltLoadPointers, so a loader that looked the
// name up through the library's dependencies would find the wrong table.
#include <ibgp4/graphics.h>

extern "C" __attribute__((visibility("default"))) int PlainLibraryAnswer(void) {
  return UnxGetProcAddr(nullptr, "x") == nullptr ? 42 : 0;
}
