// Command-line edge cases of gp4 and cfbtool: inputs that are not regular
// files, and output that cannot be written.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tool_support.h"

namespace {

namespace fs = std::filesystem;
using tooltest::quote;
using tooltest::TempDir;

const fs::path kBin = GP4_BIN_DIR;
const fs::path kSample = fs::path(IBGP4_SOURCE_DIR) / "samples" / "drawing.cal";
const fs::path kStorage = fs::path(IBGP4_FIXTURES) / "storage";

struct Result {
  int code = -1;
  std::string err;
};

// Runs TOOL (gp4 or cfbtool) with the arguments, already quoted, standard
// output going to `output`.
Result run(const std::string &tool, const std::string &arguments, const std::string &output = "/dev/null") {
  TempDir scratch;
  const std::string err = scratch.file("err");
  const std::string command = quote((kBin / tool).string()) + " " + arguments + " >" + quote(output) + " 2>" +
                              quote(err) + " </dev/null";
  const int status = std::system(command.c_str());
  Result result;
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.err = tooltest::read(err);
  return result;
}

}  // namespace

// A folder or an unreadable path given as a drawing fails that file with a
// message, through every source, in info and in convert; nothing aborts.
TEST(ReviewGp4, FolderAsInputFailsCleanly) {
  TempDir dir;
  for (const char *source : {"file", "memory", "proc"}) {
    for (const std::string &input : {dir.path().string(), dir.file("missing.cal")}) {
      Result info = run("gp4", std::string("info --source ") + source + " " + quote(input));
      EXPECT_EQ(info.code, 1) << source << " " << input << ": " << info.err;
      EXPECT_NE(info.err.find(input + ": "), std::string::npos) << info.err;
      Result convert =
          run("gp4", std::string("convert -q --source ") + source + " " + quote(input) + " " + quote(dir.file("o.pbm")));
      EXPECT_EQ(convert.code, 1) << source << " " << input << ": " << convert.err;
      EXPECT_NE(convert.err.find(input + ": "), std::string::npos) << convert.err;
      EXPECT_FALSE(fs::exists(dir.file("o.pbm")));
    }
  }
}

// Output that cannot be written (a full device) is a failure, never exit 0.
TEST(ReviewTools, UnwritableStandardOutputFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const char *tool;
    std::string arguments;
  };
  const Case cases[] = {
      {"gp4", "info " + quote(kSample.string())},
      {"gp4", "--version"},
      {"cfbtool", "list " + quote((kStorage / "calc.xls").string())},
      {"cfbtool", "cat " + quote((kStorage / "calc.xls").string()) + " Workbook"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(run(c.tool, c.arguments).code, 0) << c.tool << " " << c.arguments;
    Result full = run(c.tool, c.arguments, "/dev/full");
    EXPECT_EQ(full.code, 1) << c.tool << " " << c.arguments;
    EXPECT_NE(full.err.find("cannot write"), std::string::npos) << full.err;
  }
}

// A list that cannot be read (a folder, a missing file) is said to be so.
TEST(ReviewGp4, UnreadableListIsReported) {
  TempDir dir, out;
  for (const std::string &list : {dir.path().string(), dir.file("missing.txt")}) {
    Result r = run("gp4", "convert -q -o " + quote(out.path().string()) + " --files-from " + quote(list));
    EXPECT_EQ(r.code, 1) << list << ": " << r.err;
    EXPECT_NE(r.err.find(list + ": cannot read the list"), std::string::npos) << r.err;
  }
}

// gp4 info on a path that cannot be opened says why, beside the filter's code.
TEST(ReviewGp4, InfoSaysWhyAFileCannotBeRead) {
  TempDir dir;
  for (const char *source : {"file", "proc"}) {
    Result r = run("gp4", std::string("info --source ") + source + " " + quote(dir.file("missing.cal")));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << source << ": " << r.err;
    r = run("gp4", std::string("info --source ") + source + " " + quote(dir.path().string()));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << source << ": " << r.err;
  }
}

// Two inputs of one batch with the same name in different folders would write
// the same output: the later one is refused, so no image is silently lost.
TEST(ReviewGp4, BatchRefusesASecondInputForTheSameOutput) {
  TempDir in, out;
  fs::create_directories(in.path() / "a");
  fs::create_directories(in.path() / "b");
  fs::copy_file(kSample, in.path() / "a" / "page.cal");
  fs::copy_file(kSample, in.path() / "b" / "page.cal");
  for (const char *jobs : {"1", "2"}) {
    Result r = run("gp4", std::string("convert -q -j ") + jobs + " -o " + quote(out.path().string()) + " " +
                              quote(in.file("a/page.cal")) + " " + quote(in.file("b/page.cal")));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(in.file("b/page.cal") + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 converted, 1 failed"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(out.path() / "page.png"));
  }
  // The same input named twice is converted once, and that is no failure.
  Result twice = run("gp4", "convert -q -j 2 -o " + quote(out.path().string()) + " " + quote(in.file("a/page.cal")) +
                                " " + quote(in.file("a/page.cal")));
  EXPECT_EQ(twice.code, 0) << twice.err;
  EXPECT_NE(twice.err.find("1 converted, 0 failed"), std::string::npos) << twice.err;
}

// A failure to create or write the output names the output, not only the input.
TEST(ReviewGp4, OutputFailuresNameTheOutput) {
  TempDir dir;
  fs::create_directories(dir.path() / "taken.png");  // a folder where the image should go
  const std::string outputs[] = {dir.file("missing/out.png"), dir.file("taken.png")};
  for (const std::string &out : outputs) {
    Result r = run("gp4", "convert -q " + quote(kSample.string()) + " " + quote(out));
    EXPECT_EQ(r.code, 1) << out;
    EXPECT_NE(r.err.find(out), std::string::npos) << r.err;
  }
}

// The C examples of README.md and docs/host.md compile as strict C99 against
// the public headers (the README's memory-stream fragment inside a function).
TEST(ReviewDocs, CExamplesCompileAsC99) {
  if (std::system("command -v cc >/dev/null 2>&1") != 0) GTEST_SKIP() << "no C compiler";
  TempDir dir;
  const fs::path source = IBGP4_SOURCE_DIR;
  const std::string extract = "awk '/^```c/{f=1;n++;next} /^```/{f=0} f{print > (\"" + dir.path().string() +
                              "/\" P n \".c\")}' P=";
  ASSERT_EQ(std::system((extract + "readme " + quote((source / "README.md").string())).c_str()), 0);
  ASSERT_EQ(std::system((extract + "host " + quote((source / "docs" / "host.md").string())).c_str()), 0);
  {
    std::ofstream wrapped(dir.file("readme2-wrapped.c"));
    wrapped << "#include <ibgp4/ibgp4.h>\nvoid example(void) {\n" << tooltest::read(dir.file("readme2.c")) << "}\n";
  }
  for (const char *example : {"readme1.c", "readme2-wrapped.c", "host1.c"}) {
    const std::string command = "cc -std=c99 -pedantic -Wall -Werror -fsyntax-only -I " +
                                quote((source / "include").string()) + " " + quote(dir.file(example)) + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << example;
  }
}

// Files named "stdin" or "stdout" are files like any other to the tool (the
// stream library takes those exact names for the process's streams).
TEST(ReviewGp4, FilesNamedStdinAreFiles) {
  TempDir dir;
  fs::copy_file(kSample, dir.path() / "stdin");
  fs::copy_file(kSample, dir.path() / "stdout");
  const std::string gp4 = quote((kBin / "gp4").string());
  const std::string listing = dir.file("listing");
  const std::string command = "cd " + quote(dir.path().string()) + " && " + gp4 + " info stdin stdout </dev/null >" +
                              quote(listing) + " 2>&1 && " + gp4 + " convert -q stdin out.pbm </dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << tooltest::read(listing);
  EXPECT_EQ(tooltest::read(listing), "stdin: 1700x1100, 200 dpi, 8.50x5.50 in, orientation 0,270\n"
                                     "stdout: 1700x1100, 200 dpi, 8.50x5.50 in, orientation 0,270\n");
  EXPECT_TRUE(fs::exists(dir.path() / "out.pbm"));
}

// Paths longer than the filter's 143-character names convert: an input is
// then read through the tool's stream procedure, an output opened by the
// tool and handed to the driver as a descriptor (here a 600-character path).
TEST(ReviewGp4, LongPathsConvert) {
  TempDir dir;
  const std::string name = std::string(200, 'n') + ".cal";
  fs::copy_file(kSample, dir.path() / name);
  const std::string out = dir.file("out.pbm");
  Result r = run("gp4", "convert -q " + quote(dir.file(name)) + " " + quote(out));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(out));
  fs::path deep = dir.path();
  while (deep.string().size() < 450) deep /= std::string(100, 'd');
  fs::create_directories(deep);
  const std::string longOut = (deep / (std::string(600 - deep.string().size() - 5, 'o') + ".pbm")).string();
  ASSERT_EQ(longOut.size(), 600u);
  for (const char *format : {"png", "pbm"}) {
    Result longRun = run("gp4", std::string("convert -q --format ") + format + " " + quote(dir.file(name)) + " " +
                                    quote(longOut));
    EXPECT_EQ(longRun.code, 0) << format << ": " << longRun.err;
    EXPECT_EQ(tooltest::read(longOut).substr(0, 2), std::string(format) == "pbm" ? "P4" : "\x89P") << format;
  }
  EXPECT_TRUE(tooltest::read(longOut) == tooltest::read(out)) << "the same image as by a short path";
  for (const auto &entry : fs::directory_iterator(deep))
    EXPECT_EQ(entry.path().string(), longOut) << "nothing else is left beside it";
}
