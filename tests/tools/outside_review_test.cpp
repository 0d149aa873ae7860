// Faults found by trying gp4 and cfbtool from outside: outputs reached
// through a symbolic link, TIFF on an appending standard output, the checker
// and convert disagreeing on a header, output names near the file system's
// limit, a stop while the output's reader does not read, and the memory of a
// piped input. Every case runs in a scratch folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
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
using tooltest::quote;
using tooltest::TempDir;

const fs::path kBin = GP4_BIN_DIR;
const fs::path kSample = fs::path(IBGP4_SOURCE_DIR) / "samples" / "drawing.cal";

int run(const std::string &command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string tool(const char *name) { return quote((kBin / name).string()); }

bool isSymlink(const fs::path &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The sample with one of its 128-byte header records replaced.
std::string sampleWithRecord(int record, const std::string &text) {
  std::string file = tooltest::read(kSample);
  std::string line = text;
  line.resize(128, ' ');
  file.replace(static_cast<size_t>(record) * 128, 128, line);
  return file;
}

void write(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

}  // namespace

// A symbolic link as OUT that leads to a regular file, as /dev/stdout does
// when standard output is redirected to a file, is not the tools' to
// replace: renaming a temporary file over it would turn the system's
// /dev/stdout into a regular file (as root). Here the link is made in the
// scratch folder, pointing where /dev/stdout points.
TEST(OutsideReview, LinkLikeDevStdoutIsNeverReplaced) {
  TempDir dir;
  const fs::path link = dir.path() / "stdout";
  fs::create_symlink("/proc/self/fd/1", link);
  const std::string captured = dir.file("captured.png");
  const int code = run(tool("gp4") + " convert -q --format png " + quote(kSample.string()) + " " +
                       quote(link.string()) + " >" + quote(captured) + " 2>/dev/null </dev/null");
  EXPECT_TRUE(isSymlink(link)) << "gp4 replaced the link with a regular file";
  if (code == 0) {
    EXPECT_EQ(tooltest::read(captured).substr(0, 4), "\x89PNG") << "exit 0 but nothing reached stdout";
  }

  fs::remove(link);
  fs::create_symlink("/proc/self/fd/1", link);
  fs::create_directory(dir.path() / "tree");
  write(dir.path() / "tree" / "a", "hello");
  const std::string doc = dir.file("captured.cfb");
  const int cfb = run("cd " + quote(dir.path().string()) + " && " + tool("cfbtool") + " create stdout tree >" +
                      quote(doc) + " 2>/dev/null </dev/null");
  EXPECT_TRUE(isSymlink(link)) << "cfbtool replaced the link with a regular file";
  if (cfb == 0) {
    EXPECT_GT(fs::file_size(doc), 0u) << "exit 0 but nothing reached stdout";
  }
}

// TIFF written to a standard output opened for appending (`>> out.tif`):
// libtiff's seek back to the header cannot take effect there, so either the
// file is a whole, readable TIFF of the drawing's pixels or the run fails.
TEST(OutsideReview, TiffOnAppendingStandardOutputIsWholeOrFails) {
  TempDir dir;
  const std::string pbm = dir.file("ref.pbm"), tif = dir.file("out.tif");
  ASSERT_EQ(run(tool("gp4") + " convert -q " + quote(kSample.string()) + " " + quote(pbm)), 0);
  const int code = run(tool("gp4") + " convert -q --format tiff " + quote(kSample.string()) + " - >>" + quote(tif) +
                       " 2>/dev/null </dev/null");
  if (code != 0) return;
  ibgp4_test::Bitmap expected, got;
  ASSERT_TRUE(ibgp4_test::ParsePbm(tooltest::read(pbm), expected));
  EXPECT_TRUE(ibgp4_test::ReadTiff(tif, got)) << "exit 0, but libtiff cannot read the TIFF";
  EXPECT_TRUE(got == expected) << "exit 0, but not the drawing's pixels";
}

// gp4 info is the checker of what convert refuses: for each header both
// must agree (info exit 0 exactly when convert succeeds).
TEST(OutsideReview, InfoAndConvertAgreeOnEveryHeader) {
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
    write(file, sampleWithRecord(c.record, c.text));
    const int info = run(tool("gp4") + " info " + quote(file.string()) + " >/dev/null 2>&1 </dev/null");
    const int convert = run(tool("gp4") + " convert -q " + quote(file.string()) + " " +
                            quote(dir.file("case.pbm")) + " >/dev/null 2>&1 </dev/null");
    EXPECT_EQ(info == 0, convert == 0) << "'" << c.text << "': info exits " << info << ", convert " << convert;
  }
}

// Output names up to the file system's 255 bytes are names like any other:
// a temporary file beside OUT must not need a longer name than OUT.
TEST(OutsideReview, OutputNamesUpTo255BytesAreWritten) {
  TempDir dir;
  for (size_t length : {240u, 250u, 255u}) {
    const std::string png = std::string(length - 4, 'p') + ".png";
    const int code = run("cd " + quote(dir.path().string()) + " && " + tool("gp4") + " convert -q " +
                         quote(kSample.string()) + " " + png + " >/dev/null 2>&1 </dev/null");
    EXPECT_EQ(code, 0) << "gp4, a name of " << length << " bytes";
    EXPECT_TRUE(fs::exists(dir.path() / png)) << length;

    fs::create_directories(dir.path() / "tree");
    write(dir.path() / "tree" / "a", "hello");
    const std::string doc = std::string(length - 4, 'c') + ".cfb";
    const int cfb = run("cd " + quote(dir.path().string()) + " && " + tool("cfbtool") + " create " + doc +
                        " tree >/dev/null 2>&1 </dev/null");
    EXPECT_EQ(cfb, 0) << "cfbtool, a name of " << length << " bytes";
  }
}

// SIGTERM stops a run whose output is a FIFO whose reader holds it open but
// does not read (a stalled consumer, a scheduler stopping the job): gp4 must
// end, not wait in write() until the reader goes away.
TEST(OutsideReview, SigtermEndsAWriteToAStalledReader) {
  TempDir dir;
  const std::string fifo = dir.file("out.pbm");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // not inherited by gp4
  ASSERT_GE(reader, 0);
  // A drawing whose PBM is far larger than a pipe holds.
  const std::string command = "exec " + tool("gp4") + " convert -q --format pbm " + quote(kSample.string()) + " " +
                              quote(fifo) + " </dev/null >/dev/null 2>/dev/null";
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

#ifndef IBGP4_SANITIZED
// A piped input is read through a buffer; a valid drawing followed by 200 MB
// of other bytes (or any large piped file) must not be held whole: one
// conversion stays within the tens of MiB a file's conversion takes.
TEST(OutsideReview, PipedInputKeepsMemoryBounded) {
  TempDir dir;
  const std::string command = "(cat " + quote(kSample.string()) + "; head -c 200000000 /dev/zero) | " + tool("gp4") +
                              " convert -q - " + quote(dir.file("out.pbm")) + " >/dev/null 2>&1";
  ASSERT_EQ(run(command), 0);
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  EXPECT_LT(usage.ru_maxrss, 64L * 1024) << "peak KiB of the largest child: " << usage.ru_maxrss;
}
#endif
