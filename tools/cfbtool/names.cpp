#include "tools/cfbtool/names.h"

#include <cstdio>

namespace cfbtool {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A two-byte UTF-8 sequence of U+0080 to U+00FF at `at`: the Latin-1 byte
// it stands for, or -1.
int Latin1At(const std::string &text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  if ((lead != 0xC2 && lead != 0xC3) || at + 1 >= text.size()) return -1;
  const unsigned char next = static_cast<unsigned char>(text[at + 1]);
  if ((next & 0xC0) != 0x80) return -1;
  return (lead & 0x03) << 6 | (next & 0x3F);
}

}  // namespace

std::string Escape(const std::string &name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c > 0x7E || c == '/' || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::vector<std::string> SplitPath(const std::string &path) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/') {
      parts.emplace_back();
    } else if (Latin1At(path, i) >= 0) {
      parts.back() += static_cast<char>(Latin1At(path, i));
      ++i;
    } else if (path[i] == '\\' && i + 3 < path.size() && path[i + 1] == 'x' &&
               HexDigit(path[i + 2]) >= 0 && HexDigit(path[i + 3]) >= 0) {
      parts.back() += static_cast<char>(HexDigit(path[i + 2]) * 16 + HexDigit(path[i + 3]));
      i += 3;
    } else {
      parts.back() += path[i];
    }
  }
  return parts;
}

}  // namespace cfbtool
