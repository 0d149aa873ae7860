// Entry names as cfbtool shows and reads them: bytes below 0x20 or above
// 0x7E, '/' and '\\' as \\xNN; a PATH given in UTF-8 finds the Latin-1 names
// that `create` stores.
#pragma once

#include <string>
#include <vector>

namespace cfbtool {

// A name as the tool prints it.
std::string Escape(const std::string &name);

// The names of a PATH, '/' between them, \\xNN and two-byte UTF-8 for
// U+0080 to U+00FF read back as the bytes they stand for.
std::vector<std::string> SplitPath(const std::string &path);

}  // namespace cfbtool
