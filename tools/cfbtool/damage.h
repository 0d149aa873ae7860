// What is damaged in a compound document the library cannot open.
//
// The library says only that a document cannot be opened; the tool reads
// the header and the tables it names itself, with the library's rules
// (version 3: 512-byte sectors, 64-byte mini sectors), to say what is wrong.

#pragma once

#include <string>

namespace cfbtool {

// What is damaged in a document whose signature is right, or "" when the
// tool finds nothing (the library's reading is then the only judge).
std::string DescribeDamage(const char *file);

}  // namespace cfbtool
