// Small text helpers of the tool.
#pragma once

#include <cctype>
#include <string>

namespace gp4tool {

inline std::string lowerCase(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The name of an input or an output in messages: "-" is standard input or
// standard output.
inline std::string displayName(const std::string &input) { return input == "-" ? "standard input" : input; }
inline std::string outputName(const std::string &output) { return output == "-" ? "standard output" : output; }

}  // namespace gp4tool
