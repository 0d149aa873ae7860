// What gp4 reads: folders and missing files fail cleanly through every
// source, lists that cannot be read are named, files called "stdin" are
// files, info says why a file cannot be read and agrees with convert on
// every header, and a piped input is read through a bounded buffer. Every
// case runs in a scratch folder.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tool_support.h"

namespace {

namespace fs = std::filesystem;
using tooltest::exitStatus;
using tooltest::isSymlink;
using tooltest::kBin;
using tooltest::kSample;
using tooltest::Quote;
using tooltest::Result;
using tooltest::runTool;
using tooltest::TempDir;
using tooltest::toolCommand;
using tooltest::writeFile;

// The sample with one of its 128-byte header records replaced.
std::string sampleWithRecord(int record, const std::string &text) {
  std::string file = tooltest::read(kSample);
  std::string line = text;
  line.resize(128, ' ');
  file.replace(static_cast<size_t>(record) * 128, 128, line);
  return file;
}


// A folder or an unreadable path given as a drawing fails that file with a
// message, through every source, in info and in convert; nothing aborts.
TEST(Gp4Inputs, AFolderOrAMissingFileFailsCleanly) {
  TempDir dir;
  for (const char *source : {"file", "memory", "proc"}) {
    for (const std::string &input : {dir.path().string(), dir.file("missing.cal")}) {
      Result info = runTool("gp4", std::string("info --source ") + source + " " + Quote(input));
      EXPECT_EQ(info.code, 1) << source << " " << input << ": " << info.err;
      EXPECT_NE(info.err.find(input + ": "), std::string::npos) << info.err;
      Result convert =
          runTool("gp4", std::string("convert -q --source ") + source + " " + Quote(input) + " " + Quote(dir.file("o.pbm")));
      EXPECT_EQ(convert.code, 1) << source << " " << input << ": " << convert.err;
      EXPECT_NE(convert.err.find(input + ": "), std::string::npos) << convert.err;
      EXPECT_FALSE(fs::exists(dir.file("o.pbm")));
    }
  }
}

// Files named "stdin" or "stdout" are files like any other to the tool (the
// stream library takes those exact names for the process's streams).
TEST(Gp4Inputs, FilesNamedStdinAreFiles) {
  TempDir dir;
  fs::copy_file(kSample, dir.path() / "stdin");
  fs::copy_file(kSample, dir.path() / "stdout");
  const std::string gp4 = Quote((kBin / "gp4").string());
  const std::string listing = dir.file("listing");
  const std::string command = "cd " + Quote(dir.path().string()) + " && " + gp4 + " info stdin stdout </dev/null >" +
                              Quote(listing) + " 2>&1 && " + gp4 + " convert -q stdin out.pbm </dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << tooltest::read(listing);
  EXPECT_EQ(tooltest::read(listing), "stdin: 1700x1100, 200 dpi, 8.50x5.50 in, orientation 0,270\n"
                                     "stdout: 1700x1100, 200 dpi, 8.50x5.50 in, orientation 0,270\n");
  EXPECT_TRUE(fs::exists(dir.path() / "out.pbm"));
}

// A list that cannot be read (a folder, a missing file) is said to be so.
TEST(Gp4Inputs, AnUnreadableListIsReported) {
  TempDir dir, out;
  for (const std::string &list : {dir.path().string(), dir.file("missing.txt")}) {
    Result r = runTool("gp4", "convert -q -o " + Quote(out.path().string()) + " --files-from " + Quote(list));
    EXPECT_EQ(r.code, 1) << list << ": " << r.err;
    EXPECT_NE(r.err.find(list + ": cannot read the list"), std::string::npos) << r.err;
  }
}

// gp4 info on a path that cannot be opened says why, beside the filter's code.
TEST(Gp4Info, SaysWhyAFileCannotBeRead) {
  TempDir dir;
  for (const char *source : {"file", "proc"}) {
    Result r = runTool("gp4", std::string("info --source ") + source + " " + Quote(dir.file("missing.cal")));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << source << ": " << r.err;
    r = runTool("gp4", std::string("info --source ") + source + " " + Quote(dir.path().string()));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << source << ": " << r.err;
  }
}

// gp4 info is the checker of what convert refuses: for each header both
// must agree (info exit 0 exactly when convert succeeds).
TEST(Gp4Info, AgreesWithConvertOnEveryHeader) {
  TempDir dir;
  const struct {
    int record;
    const char *text;
  } cases[] = {
      {6, "rtype:1"},                    // no blank after the colon
      {8, "rpelcnt:\t001700,001100"},    // a tab
      {8, "rpelcnt: +1700,+1100"},       // signs
      {8, "rpelcnt 001700,001100"},      // no colon
      {8, "rpelcnt: 1700 ,1100"},        // a blank before the comma
      {8, "rpelcnt: 001700,001100"},     // as written by ImageMagick (agrees today)
      {6, "rtype: 2"},                   // refused by both today
  };
  for (const auto &c : cases) {
    const fs::path file = dir.path() / "case.cal";
    writeFile(file, sampleWithRecord(c.record, c.text));
    const int info = exitStatus(toolCommand("gp4") + " info " + Quote(file.string()) + " >/dev/null 2>&1 </dev/null");
    const int convert = exitStatus(toolCommand("gp4") + " convert -q " + Quote(file.string()) + " " +
                            Quote(dir.file("case.pbm")) + " >/dev/null 2>&1 </dev/null");
    EXPECT_EQ(info == 0, convert == 0) << "'" << c.text << "': info exits " << info << ", convert " << convert;
  }
}

#ifndef IBGP4_SANITIZED
// A piped input is read through a buffer; a valid drawing followed by 200 MB
// of other bytes (or any large piped file) must not be held whole: one
// conversion stays within the tens of MiB a file's conversion takes.
TEST(Gp4Pipes, APipedInputKeepsMemoryBounded) {
  TempDir dir;
  const std::string command = "(cat " + Quote(kSample.string()) + "; head -c 200000000 /dev/zero) | " + toolCommand("gp4") +
                              " convert -q - " + Quote(dir.file("out.pbm")) + " >/dev/null 2>&1";
  ASSERT_EQ(exitStatus(command), 0);
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  EXPECT_LT(usage.ru_maxrss, 64L * 1024) << "peak KiB of the largest child: " << usage.ru_maxrss;
}
#endif

}  // namespace
