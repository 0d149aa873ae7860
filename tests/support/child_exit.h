// The end of a forked child of a test: at once, as std::_Exit ends it (no
// exit handlers, no static destructors, no stdio buffers copied from the
// parent written twice). In a build with clang's source coverage the child
// first writes its counters, which _Exit would lose.
#pragma once

#include <cstdlib>

extern "C" int __llvm_profile_write_file(void) __attribute__((weak));

[[noreturn]] inline void exitChild(int code) {
  if (__llvm_profile_write_file) __llvm_profile_write_file();
  std::_Exit(code);
}
