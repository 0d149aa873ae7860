// The C examples of the documentation compile against the public headers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/shell.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ibgp4_test::Quote;
using ibgp4_test::TempDir;

// The C examples of README.md and docs/host.md compile as strict C99 against
// the public headers (the README's memory-stream fragment inside a function).
TEST(DocExamples, CompileAsC99) {
  if (std::system("command -v cc >/dev/null 2>&1") != 0) GTEST_SKIP() << "no C compiler";
  TempDir dir;
  const fs::path source = IBGP4_SOURCE_DIR;
  const std::string extract = "awk '/^```c/{f=1;n++;next} /^```/{f=0} f{print > (\"" + dir.str() +
                              "/\" P n \".c\")}' P=";
  ASSERT_EQ(std::system((extract + "readme " + Quote((source / "README.md").string())).c_str()), 0);
  ASSERT_EQ(std::system((extract + "host " + Quote((source / "docs" / "host.md").string())).c_str()), 0);
  {
    std::ofstream wrapped(dir.file("readme2-wrapped.c"));
    wrapped << "#include <ibgp4/ibgp4.h>\nvoid example(void) {\n"
            << ibgp4_test::ReadWholeFile(dir.file("readme2.c")) << "}\n";
  }
  for (const char *example : {"readme1.c", "readme2-wrapped.c", "host1.c"}) {
    const std::string command = "cc -std=c99 -pedantic -Wall -Werror -fsyntax-only -I " +
                                Quote((source / "include").string()) + " " + Quote(dir.file(example)) + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << example;
  }
}

}  // namespace
