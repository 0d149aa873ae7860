// The gp4 tool end to end: every CALS fixture through every source kind, PNG
// and PBM output, batches, damaged files, interruption, usage errors, and the
// tool finding its filter and driver after installation.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/cals_file.h"
#include "support/rasters.h"
#include "tool_support.h"

namespace {

namespace fs = std::filesystem;
using tooltest::Quote;
using tooltest::TempDir;
using tooltest::read;

// Drives the built gp4 program through the shell and judges it by its exit codes, its printed text
// and the files it leaves. Most tests go through gp4(), which returns a Result; the terminal and
// install tests build their own command lines because they need a different setting. Images are
// compared as packed P4 rows: parsePbm and decodePng bring both output formats to that one form,
// and gunzip supplies the expected bitmap of a fixture. Tests share only constants and write into
// their own TempDir, so they need no particular order.
const std::string kGp4 = std::string(GP4_BIN_DIR) + "/gp4";
const fs::path kFixtures = fs::path(IBGP4_FIXTURES) / "gp4";
const fs::path kSample = fs::path(IBGP4_SOURCE_DIR) / "samples" / "drawing.cal";

using tooltest::gp4;
using tooltest::Result;

// The source bitmap of a CALS fixture: NAME.pbm.gz for NAME.gs.cal and
// NAME.im.cal (two encoders of the same bitmap).
fs::path sourceBitmap(const fs::path &cal) {
  std::string stem = cal.stem().string();  // NAME.gs
  // The second ending is cut as well, so page.gs.cal gives page.gs and then page.pbm.gz.
  return cal.parent_path() / (stem.substr(0, stem.rfind('.')) + ".pbm.gz");
}

std::string gunzip(const fs::path &path) {
  std::string data;
  gzFile file = gzopen(path.c_str(), "rb");
  // An unopened file yields an empty string, which parsePbm rejects for lack of the P4 mark.
  if (!file) return data;
  char buffer[65536];
  // gzread returns 0 at the end and -1 on an error, and both end the loop. Data cut short this way
  // fails the size check in parsePbm.
  for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) data.append(buffer, static_cast<size_t>(n));
  gzclose(file);
  return data;
}

// The CALS fixtures that come with their source bitmap.
std::vector<fs::path> fixtures() {
  std::vector<fs::path> found;
  if (!fs::exists(kFixtures)) return found;
  for (const auto &entry : fs::directory_iterator(kFixtures)) {
    const fs::path &path = entry.path();
    if (path.extension() == ".cal" && fs::exists(sourceBitmap(path))) found.push_back(path);
  }
  // Directory order is unspecified; sorting makes runs and their failure messages repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

TEST(Gp4Convert, EveryFixtureThroughEverySourceGivesItsSourceBitmap) {
  const std::vector<fs::path> all = fixtures();
  ASSERT_FALSE(all.empty()) << "no CALS fixtures with source bitmaps in " << kFixtures;
  TempDir dir;
  for (const fs::path &cal : all) {
    ibgp4_test::Bitmap expected;
    ASSERT_TRUE(ibgp4_test::ParsePbm(gunzip(sourceBitmap(cal)), expected)) << cal;
    for (const char *source : {"file", "memory", "proc"}) {
      const std::string out = dir.file(cal.stem().string() + "-" + source + ".pbm");
      Result r = gp4("convert -q --source " + std::string(source) + " " + Quote(cal) + " " + Quote(out));
      ASSERT_EQ(r.code, 0) << cal << " " << source << ": " << r.err;
      ibgp4_test::Bitmap image;
      ASSERT_TRUE(ibgp4_test::ParsePbm(read(out), image)) << cal << " " << source;
      EXPECT_EQ(image.width, expected.width) << cal;
      EXPECT_EQ(image.height, expected.height) << cal;
      EXPECT_TRUE(image.bits == expected.bits) << cal << " through " << source << " differs from its source bitmap";
    }
  }
}

TEST(Gp4Convert, AnImageTooLargeToDrawSaysWhy) {
  TempDir dir;
  std::ofstream(dir.file("wide.cal"), std::ios::binary) << ibgp4_test::CalsFileOfSize("040000", "000020");
  Result r = gp4("convert -q " + Quote(dir.file("wide.cal")) + " " + Quote(dir.file("wide.pbm")));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("wide.cal"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("32767 pixels"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir.file("wide.pbm")));
}

TEST(Gp4Convert, BatchGoesOnAfterAFailureAndCountsIt) {
  TempDir dir, out;
  std::ofstream(dir.file("bad.cal")) << std::string(3000, 'x');
  const std::string list = dir.file("list");
  {
    std::ofstream files(list);
    files << kSample.string() << "\n\n" << dir.file("bad.cal") << "\n";
    files << dir.file("missing.cal") << "\n";
  }
  for (const char *jobs : {"1", "3"}) {
    Result r = gp4("convert -q -j " + std::string(jobs) + " --format pbm -o " + Quote(out.path()) +
                   " --files-from " + Quote(list));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("1 converted, 2 failed"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(out.path() / "drawing.pbm"));
    EXPECT_FALSE(fs::exists(out.path() / "bad.pbm"));
    EXPECT_FALSE(fs::exists(out.path() / "missing.pbm"));
  }
  // The list can come from standard input.
  std::ofstream(dir.file("stdin")) << kSample.string() << "\n";
  Result r = gp4("convert -q -o " + Quote(out.path()) + " --files-from -", "", dir.file("stdin"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(out.path() / "drawing.png"));
}

// Damaged image data: the import goes on to the end, but the tool says so,
// exits 1 and keeps the incomplete image only when asked to.
TEST(Gp4Convert, DamagedFile) {
  TempDir dir;
  std::string data = read(kSample);
  for (size_t i = 2048 + 600; i < 2048 + 700; ++i) data[i] = '\0';
  const std::string damaged = dir.file("damaged.cal");
  std::ofstream(damaged, std::ios::binary) << data;
  const std::string out = dir.file("out.pbm");
  Result r = gp4("convert -q " + Quote(damaged) + " " + Quote(out));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("damaged.cal: image data damaged at line "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" of 1100 (error 21)"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
  r = gp4("convert -q --keep-partial " + Quote(damaged) + " " + Quote(out));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(fs::exists(out));
}

// A damaged or cut-short file that the tool fails leaves an existing target
// as it was, like every other failure: it neither replaces it with the
// incomplete image nor removes it (single file and batch).
TEST(Gp4Convert, FailedDamagedFileLeavesAnExistingTargetUntouched) {
  TempDir dir;
  std::string data = read(kSample);
  const std::string size = "rpelcnt: 001700,002200";
  data.replace(8 * 128, size.size(), size);
  const std::string cut = dir.file("cut.cal");
  std::ofstream(cut, std::ios::binary) << data;
  const std::string out = dir.file("out.pbm");
  std::ofstream(out) << "older";
  Result r = gp4("convert -q " + Quote(cut) + " " + Quote(out));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(read(out), "older") << "an existing file is left as it was";
  fs::create_directory(dir.file("batch"));
  const std::string batchOut = dir.file("batch/cut.pbm");
  std::ofstream(batchOut) << "older";
  r = gp4("convert -q --format pbm -o " + Quote(dir.file("batch")) + " " + Quote(cut));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(read(batchOut), "older") << "an existing file is left as it was";
}

// A header that counts more lines than the data holds: every line there is
// drawn, the tool says where the data ended, fails the file and removes the
// image unless asked to keep it.
TEST(Gp4Convert, FileCutShort) {
  TempDir dir;
  std::string data = read(kSample);
  const std::string size = "rpelcnt: 001700,002200";
  data.replace(8 * 128, size.size(), size);
  const std::string cut = dir.file("cut.cal");
  std::ofstream(cut, std::ios::binary) << data;
  const std::string out = dir.file("out.pbm");
  Result r = gp4("convert -q " + Quote(cut) + " " + Quote(out));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cut.cal: image data ends after 1100 of 2200 lines"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
  r = gp4("convert -q --keep-partial " + Quote(cut) + " " + Quote(out));
  EXPECT_EQ(r.code, 1);
  ibgp4_test::Bitmap image;
  ASSERT_TRUE(ibgp4_test::ParsePbm(read(out), image));
  EXPECT_EQ(image.width, 1700);
  EXPECT_EQ(image.height, 2200);
  const std::string &bits = image.bits;
  int wholeRow = (1700 + 7) / 8;
  std::string upper = bits.substr(0, 1100 * wholeRow), lower = bits.substr(1100 * wholeRow);
  EXPECT_NE(upper.find_first_not_of('\0'), std::string::npos) << "the drawing is there";
  EXPECT_EQ(lower.find_first_not_of('\0'), std::string::npos) << "the lines past the data stay white";
}

// The tool stops after an interrupt (here raised by the tool itself after a
// few polls), removes its partial output, and exits 130.
TEST(Gp4Convert, InterruptStopsAndRemovesPartialOutput) {
  TempDir dir;
  for (const char *source : {"file", "memory", "proc"}) {
    const std::string out = dir.file("out.png");
    std::ofstream(out) << "older";
    Result r = gp4("convert -q --source " + std::string(source) + " " + Quote(kSample) + " " + Quote(out),
                   "GP4_INTERRUPT_AFTER_POLLS=50");
    EXPECT_EQ(r.code, 130) << source << r.err;
    EXPECT_EQ(read(out), "older") << "an existing file is left as it was";
    fs::remove(out);
    r = gp4("convert -q --source " + std::string(source) + " " + Quote(kSample) + " " + Quote(out),
            "GP4_INTERRUPT_AFTER_POLLS=50");
    EXPECT_EQ(r.code, 130);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
  }
}

// A second interrupt ends the tool at once, but the driver's temporary files
// of the images in flight (NAME.png.part<pid>-<n>) go with it, alone and in a
// batch of two workers; an existing output is left as it was.
TEST(Gp4Convert, SecondInterruptLeavesNoTemporaryFiles) {
  TempDir in, dir;
  std::string inputs;
  for (const char *name : {"a.cal", "b.cal", "c.cal"}) {
    fs::copy_file(kSample, in.path() / name);
    inputs += " " + Quote((in.path() / name).string());
  }
  struct Case {
    std::string arguments;
    const char *what;
  };
  const Case cases[] = {
      {"convert -q " + Quote(kSample.string()) + " " + Quote(dir.file("a.png")), "one file"},
      {"convert -q -j 2 -o " + Quote(dir.path().string()) + inputs, "a batch"},
  };
  for (const Case &c : cases) {
    std::ofstream(dir.file("a.png")) << "older";
    Result r = gp4(c.arguments, "GP4_INTERRUPT_AFTER_POLLS=50,50");
    EXPECT_EQ(r.code, 130) << c.what << ": " << r.err;
    EXPECT_EQ(read(dir.file("a.png")), "older") << c.what;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos)
          << c.what << " left " << entry.path();
    }
  }
}

// The progress bar is drawn only when standard error is a terminal (here the
// pseudo-terminal of script(1)), and it is cleared before the tool ends.
TEST(Gp4Convert, ProgressBarOnATerminalOnly) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
  TempDir dir;
  const std::string out = dir.file("out.pbm"), transcript = dir.file("transcript");
  const std::string inner = Quote(kGp4) + " convert " + Quote(kSample) + " " + Quote(out);
  const std::string command = "script -qec " + Quote(inner) + " /dev/null >" + Quote(transcript) + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string shown = read(transcript);
  EXPECT_NE(shown.find("] 100%"), std::string::npos) << shown;
  EXPECT_NE(shown.rfind("\r\033[K"), std::string::npos) << "the bar is cleared at the end";
  EXPECT_EQ(gp4("convert " + Quote(kSample) + " " + Quote(out)).err, "") << "no bar without a terminal";
}

TEST(Gp4, UsageHelpAndVersion) {
  struct Case {
    std::string arguments;
    int code;
  };
  const Case cases[] = {
      {"", 2},
      {"frobnicate", 2},
      {"convert", 2},
      {"convert a.cal", 2},
      {"convert a.cal b.gif", 2},
      {"convert --format gif a.cal b.png", 2},
      {"convert a.cal b.png --dpi", 2},
      {"convert --dpi 0 a.cal b.png", 2},
      {"convert --dpi 65536 a.cal b.png", 2},
      {"convert --dpi 3e2 a.cal b.png", 2},
      {"convert -j 0 -o /tmp a.cal", 2},
      {"convert --source disk a b.png", 2},
      {"convert --bogus a b.png", 2},
      {"info", 2},
      {"--help", 0},
      {"--version", 0},
  };
  for (const Case &c : cases) {
    Result r = gp4(c.arguments);
    EXPECT_EQ(r.code, c.code) << c.arguments << ": " << r.err;
  }
  EXPECT_NE(gp4("--help").out.find("usage: gp4"), std::string::npos);
  EXPECT_NE(gp4("--version").out.find("0x07000007"), std::string::npos);
  Result missing = gp4("convert /nonexistent/x.cal /tmp/x.png");
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("x.cal"), std::string::npos);
}

// After `cmake --install` the tool finds the filter and the driver in the
// installed library folder, from any working directory.
TEST(Gp4, WorksAfterInstall) {
  TempDir prefix, work;
  const std::string install = "cmake --install " + Quote(IBGP4_BINARY_DIR) + " --prefix " + Quote(prefix.path()) +
                              " >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0);
  fs::path installed;
  for (const auto &entry : fs::recursive_directory_iterator(prefix.path()))
    if (entry.path().filename() == "gp4" && entry.is_regular_file()) installed = entry.path();
  ASSERT_FALSE(installed.empty());
  // The TIFF and PDF writers are modules beside the driver: they are found there too.
  for (const char *name : {"sample.png", "sample.tif", "sample.pdf"}) {
    const std::string command = "cd " + Quote(work.path()) + " && env -u LD_LIBRARY_PATH " + Quote(installed) +
                                " convert -q " + Quote(kSample) + " " + name;
    EXPECT_EQ(std::system(command.c_str()), 0) << name;
  }
  ibgp4_test::Bitmap png;
  EXPECT_TRUE(ibgp4_test::ReadPng(work.file("sample.png"), png));
  EXPECT_EQ(png.width, 1700);
  EXPECT_EQ(png.height, 1100);
  EXPECT_GT(fs::file_size(work.file("sample.tif")), 1000u);
  EXPECT_GT(fs::file_size(work.file("sample.pdf")), 1000u);
}

}  // namespace
