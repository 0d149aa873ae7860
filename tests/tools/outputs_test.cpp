// Where gp4 and cfbtool write: outputs that cannot be created or written
// name the output; a full standard output is a failure; a symbolic link
// (such as /dev/stdout) is never replaced; TIFF on an appending standard
// output is whole or fails; names up to the file system's limit and paths of
// any length are written; two inputs of a batch never share an output; a
// stop ends a write to a reader that does not read. Every case runs in a
// scratch folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/rasters.h"
#include "tool_support.h"

extern char **environ;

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

const fs::path kStorage = fs::path(IBGP4_FIXTURES) / "storage";

// Output that cannot be written (a full device) is a failure, never exit 0.
TEST(ToolsOutputs, AFullStandardOutputIsAFailure) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const char *tool;
    std::string arguments;
  };
  const Case cases[] = {
      {"gp4", "info " + Quote(kSample.string())},
      {"gp4", "--version"},
      {"cfbtool", "list " + Quote((kStorage / "calc.xls").string())},
      {"cfbtool", "cat " + Quote((kStorage / "calc.xls").string()) + " Workbook"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(runTool(c.tool, c.arguments).code, 0) << c.tool << " " << c.arguments;
    Result full = runTool(c.tool, c.arguments, "/dev/full");
    EXPECT_EQ(full.code, 1) << c.tool << " " << c.arguments;
    EXPECT_NE(full.err.find("cannot write"), std::string::npos) << full.err;
  }
}

// A symbolic link as OUT that leads to a regular file, as /dev/stdout does
// when standard output is redirected to a file, is not the tools' to
// replace: renaming a temporary file over it would turn the system's
// /dev/stdout into a regular file (as root). Here the link is made in the
// scratch folder, pointing where /dev/stdout points.
TEST(ToolsOutputs, ALinkLikeDevStdoutIsNeverReplaced) {
  TempDir dir;
  const fs::path link = dir.path() / "stdout";
  fs::create_symlink("/proc/self/fd/1", link);
  const std::string captured = dir.file("captured.png");
  const int code = exitStatus(toolCommand("gp4") + " convert -q --format png " + Quote(kSample.string()) + " " +
                       Quote(link.string()) + " >" + Quote(captured) + " 2>/dev/null </dev/null");
  EXPECT_TRUE(isSymlink(link)) << "gp4 replaced the link with a regular file";
  if (code == 0) {
    EXPECT_EQ(tooltest::read(captured).substr(0, 4), "\x89PNG") << "exit 0 but nothing reached stdout";
  }

  fs::remove(link);
  fs::create_symlink("/proc/self/fd/1", link);
  fs::create_directory(dir.path() / "tree");
  writeFile(dir.path() / "tree" / "a", "hello");
  const std::string doc = dir.file("captured.cfb");
  const int cfb = exitStatus("cd " + Quote(dir.path().string()) + " && " + toolCommand("cfbtool") + " create stdout tree >" +
                      Quote(doc) + " 2>/dev/null </dev/null");
  EXPECT_TRUE(isSymlink(link)) << "cfbtool replaced the link with a regular file";
  if (cfb == 0) {
    EXPECT_GT(fs::file_size(doc), 0u) << "exit 0 but nothing reached stdout";
  }
}

// Output names up to the file system's 255 bytes are names like any other:
// a temporary file beside OUT must not need a longer name than OUT.
TEST(ToolsOutputs, NamesUpTo255BytesAreWritten) {
  TempDir dir;
  for (size_t length : {240u, 250u, 255u}) {
    const std::string png = std::string(length - 4, 'p') + ".png";
    const int code = exitStatus("cd " + Quote(dir.path().string()) + " && " + toolCommand("gp4") + " convert -q " +
                         Quote(kSample.string()) + " " + png + " >/dev/null 2>&1 </dev/null");
    EXPECT_EQ(code, 0) << "gp4, a name of " << length << " bytes";
    EXPECT_TRUE(fs::exists(dir.path() / png)) << length;

    fs::create_directories(dir.path() / "tree");
    writeFile(dir.path() / "tree" / "a", "hello");
    const std::string doc = std::string(length - 4, 'c') + ".cfb";
    const int cfb = exitStatus("cd " + Quote(dir.path().string()) + " && " + toolCommand("cfbtool") + " create " + doc +
                        " tree >/dev/null 2>&1 </dev/null");
    EXPECT_EQ(cfb, 0) << "cfbtool, a name of " << length << " bytes";
  }
}

// A failure to create or write the output names the output, not only the input.
TEST(Gp4Outputs, FailuresNameTheOutput) {
  TempDir dir;
  fs::create_directories(dir.path() / "taken.png");  // a folder where the image should go
  const std::string outputs[] = {dir.file("missing/out.png"), dir.file("taken.png")};
  for (const std::string &out : outputs) {
    Result r = runTool("gp4", "convert -q " + Quote(kSample.string()) + " " + Quote(out));
    EXPECT_EQ(r.code, 1) << out;
    EXPECT_NE(r.err.find(out), std::string::npos) << r.err;
  }
}

// TIFF written to a standard output opened for appending (`>> out.tif`):
// libtiff's seek back to the header cannot take effect there, so either the
// file is a whole, readable TIFF of the drawing's pixels or the run fails.
TEST(Gp4Outputs, TiffOnAppendingStandardOutputIsWholeOrFails) {
  TempDir dir;
  const std::string pbm = dir.file("ref.pbm"), tif = dir.file("out.tif");
  ASSERT_EQ(exitStatus(toolCommand("gp4") + " convert -q " + Quote(kSample.string()) + " " + Quote(pbm)), 0);
  const int code = exitStatus(toolCommand("gp4") + " convert -q --format tiff " + Quote(kSample.string()) + " - >>" + Quote(tif) +
                       " 2>/dev/null </dev/null");
  if (code != 0) return;
  ibgp4_test::Bitmap expected, got;
  ASSERT_TRUE(ibgp4_test::ParsePbm(tooltest::read(pbm), expected));
  EXPECT_TRUE(ibgp4_test::ReadTiff(tif, got)) << "exit 0, but libtiff cannot read the TIFF";
  EXPECT_TRUE(got == expected) << "exit 0, but not the drawing's pixels";
}

// Paths longer than the filter's 143-character names convert: an input is
// then read through the tool's stream procedure, an output opened by the
// tool and handed to the driver as a descriptor (here a 600-character path).
TEST(Gp4Outputs, LongPathsConvert) {
  TempDir dir;
  const std::string name = std::string(200, 'n') + ".cal";
  fs::copy_file(kSample, dir.path() / name);
  const std::string out = dir.file("out.pbm");
  Result r = runTool("gp4", "convert -q " + Quote(dir.file(name)) + " " + Quote(out));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(out));
  fs::path deep = dir.path();
  while (deep.string().size() < 450) deep /= std::string(100, 'd');
  fs::create_directories(deep);
  const std::string longOut = (deep / (std::string(600 - deep.string().size() - 5, 'o') + ".pbm")).string();
  ASSERT_EQ(longOut.size(), 600u);
  for (const char *format : {"png", "pbm"}) {
    Result longRun = runTool("gp4", std::string("convert -q --format ") + format + " " + Quote(dir.file(name)) + " " +
                                    Quote(longOut));
    EXPECT_EQ(longRun.code, 0) << format << ": " << longRun.err;
    EXPECT_EQ(tooltest::read(longOut).substr(0, 2), std::string(format) == "pbm" ? "P4" : "\x89P") << format;
  }
  EXPECT_TRUE(tooltest::read(longOut) == tooltest::read(out)) << "the same image as by a short path";
  for (const auto &entry : fs::directory_iterator(deep))
    EXPECT_EQ(entry.path().string(), longOut) << "nothing else is left beside it";
}

// Two inputs of one batch with the same name in different folders would write
// the same output: the later one is refused, so no image is silently lost.
TEST(Gp4Batches, ASecondInputForTheSameOutputIsRefused) {
  TempDir in, out;
  fs::create_directories(in.path() / "a");
  fs::create_directories(in.path() / "b");
  fs::copy_file(kSample, in.path() / "a" / "page.cal");
  fs::copy_file(kSample, in.path() / "b" / "page.cal");
  for (const char *jobs : {"1", "2"}) {
    Result r = runTool("gp4", std::string("convert -q -j ") + jobs + " -o " + Quote(out.path().string()) + " " +
                              Quote(in.file("a/page.cal")) + " " + Quote(in.file("b/page.cal")));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(in.file("b/page.cal") + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 converted, 1 failed"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(out.path() / "page.png"));
  }
  // The same input named twice is converted once, and that is no failure.
  Result twice = runTool("gp4", "convert -q -j 2 -o " + Quote(out.path().string()) + " " + Quote(in.file("a/page.cal")) +
                                " " + Quote(in.file("a/page.cal")));
  EXPECT_EQ(twice.code, 0) << twice.err;
  EXPECT_NE(twice.err.find("1 converted, 0 failed"), std::string::npos) << twice.err;
}

// SIGTERM stops a run whose output is a FIFO whose reader holds it open but
// does not read (a stalled consumer, a scheduler stopping the job): gp4 must
// end, not wait in writeFile() until the reader goes away.
TEST(Gp4Signals, SigtermEndsAWriteToAStalledReader) {
  TempDir dir;
  const std::string fifo = dir.file("out.pbm");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // not inherited by gp4
  ASSERT_GE(reader, 0);
  // A drawing whose PBM is far larger than a pipe holds.
  const std::string command = "exec " + toolCommand("gp4") + " convert -q --format pbm " + Quote(kSample.string()) + " " +
                              Quote(fifo) + " </dev/null >/dev/null 2>/dev/null";
  const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ), 0);
  // Whatever the outcome, no gp4 outlives the test.
  struct Reaper {
    pid_t &pid;
    int reader;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      close(reader);
    }
  } reaper{pid, reader};
  // Wait until the pipe is (nearly) full and stays so: gp4 is then blocked
  // writing the rest.
  int held = 0, last = -1, steady = 0;
  for (int i = 0; i < 1000 && steady < 5; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ioctl(reader, FIONREAD, &held);
    steady = held > 60000 && held == last ? steady + 1 : 0;
    last = held;
  }
  ASSERT_EQ(steady, 5) << "gp4 did not fill the FIFO (" << held << " bytes in it)";
  kill(pid, SIGTERM);
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 500 && ended == 0; i++) {
    ended = waitpid(pid, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ended, pid) << "gp4 still runs 5 s after SIGTERM, blocked on its output";
  if (ended == pid) pid = -1;  // reaped
}

}  // namespace
