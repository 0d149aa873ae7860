// Files and commands for the tests: a whole file's bytes, a word quoted for
// the shell, and what a command prints.
#pragma once

#include <stdio.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace ibgp4_test {

inline std::string ReadWholeFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `text` as one word of a shell command.
inline std::string Quote(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// What a command prints on its standard output.
inline std::string CommandOutput(const std::string &command) {
  std::string text;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return text;
  char chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  pclose(pipe);
  return text;
}

}  // namespace ibgp4_test
